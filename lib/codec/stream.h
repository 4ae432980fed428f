// SPDX-License-Identifier: MIT
// The front door to compressed streams: which format a stream is (told by
// its magic word, never by a name), encoding one in either format with
// either parse on any number of cores and padding it as a file, and
// decoding one, or several one after another, whatever their formats.
// Every program that compresses or decompresses goes through here, so the
// same content always becomes the same file.
#ifndef CODEC_STREAM_H_
#define CODEC_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/table_memory.h"
#include "codec/yaz0_decoder.h"
#include "codec/yaz0_encoder.h"
#include "codec/yaz0_format.h"

enum class StreamFormat { kYaz0, kYay0 };

/// "Yaz0" or "Yay0".
const char* StreamFormatName(StreamFormat format);

/// Whether |bytes| (|count| of them) start a stream, and which.
bool DetectStream(const uint8_t* bytes, size_t count, StreamFormat* format);

/// Whether a stream's first decoded bytes start an archive (RARC, U8 or
/// SARC: told by the magic word).
bool ContentIsArchive(const uint8_t* first, size_t count);

/// Compressed files are padded with zero bytes to a multiple of this: 16
/// as the format's makers (and kelpress) write them; 32 when the content
/// is an archive, as some games read compressed archives in 32-byte pieces
/// (a multiple of 32 is one of 16 too). One rule for every program, so an
/// archive compressed by kelp and by arcpack is the same file.
constexpr uint64_t kStreamPadding = 16;
constexpr uint64_t kArchiveStreamPadding = 32;
uint64_t StreamPaddingFor(const uint8_t* content, size_t count);

/// How to encode.
struct StreamEncodeOptions {
  StreamFormat format = StreamFormat::kYaz0;
  Yaz0Parse parse = Yaz0Parse::kGreedy;
  unsigned threads = 1;  // cores (0: one per core); the stream is the same on any number
  uint64_t padding = kStreamPadding;  // zeros after the stream up to a multiple of it
  const TableMemory* memory = nullptr;   // the finder's tables (calloc where null)
  const Yaz0Progress* progress = nullptr;  // told of the parse's progress, may be null
};

struct StreamEncodeResult {
  uint64_t length = 0;   // the stream's length, padding not included
  uint64_t padding = 0;  // the zero bytes written after it
  bool outputFailed = false;  // |sink| refused a piece
};

/// Encodes |size| bytes at |input| into one stream as |options| say,
/// followed by its padding, handed to |sink| in pieces. False, with the
/// cause, when memory cannot be had; a piece |sink| refuses sets
/// outputFailed instead (the caller knows why its output failed).
bool EncodeStream(const uint8_t* input, uint32_t size, const ByteSink& sink,
                  const StreamEncodeOptions& options, StreamEncodeResult* result,
                  std::string* error);

/// The first decoded bytes, up to |want|, of the stream whose first |size|
/// bytes are at |stream| (a Yay0 stream's tables lie at their offsets, so
/// it needs them all); fewer where the stream is malformed, declares fewer
/// or is no stream. For telling what a stream holds without decoding it.
size_t StreamPrefix(const uint8_t* stream, size_t size, uint8_t* out, size_t want);

struct StreamDecodeResult {
  StreamFormat format = StreamFormat::kYaz0;
  uint32_t declared = 0;      // the uncompressed size the header gives
  uint64_t streamLength = 0;  // the stream's bytes, header included
};

/// Decodes the one stream held whole in memory at |data| (|size| bytes)
/// into |sink|. False, with the cause, when it is no stream or is damaged,
/// or |sink| refuses a piece.
bool DecodeStream(const uint8_t* data, size_t size, const ByteSink& sink,
                  StreamDecodeResult* result, std::string* error);

/// The largest Yay0 stream taken from a source read front to back: its
/// tables lie at offsets, so it is held whole while it is decoded.
constexpr uint64_t kMaxYay0StreamSize = uint64_t{8} << 30;

struct StreamsDecodeResult {
  uint64_t declared = 0;  // the sizes the streams declare, added up
  size_t streams = 0;     // how many were met (a damaged one counts)
  bool sawYaz0 = false;
  bool sawYay0 = false;
  bool trailing = false;   // bytes that are neither a stream nor padding follow the last
  uint64_t sourceBytes = 0;  // what |source| gave
};

/// Decodes the streams |source| gives, one after another (as files
/// compressed to one output are), each Yaz0 or Yay0, into |sink|; zero
/// bytes may pad each. Stops at the end of the source or at bytes that
/// start no stream (|trailing|). False, with the cause ("stream N: " before
/// it past the first), when a stream is damaged, a read fails or |sink|
/// refuses a piece. With |drain|, what the source still holds after the
/// last stream is read (and counted in sourceBytes) too.
bool DecodeStreams(const Yaz0Source& source, const ByteSink& sink, StreamsDecodeResult* result,
                   std::string* error, bool drain = false);

#endif  // CODEC_STREAM_H_
