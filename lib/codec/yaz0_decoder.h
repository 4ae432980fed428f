// SPDX-License-Identifier: MIT
// The Yaz0 decoder: any valid stream back into exactly its declared size,
// in pieces, with memory independent of the size (the format refers back
// at most 4096 bytes).
#ifndef CODEC_YAZ0_DECODER_H_
#define CODEC_YAZ0_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/yaz0_format.h"

/// Supplies a stream's bytes in order: fills up to |capacity| bytes of
/// |buffer| and returns how many (0 at the end), setting |*error| to the
/// cause when the read failed (the decoder's message then ends with it).
struct Yaz0Source {
  size_t (*read)(void* context, uint8_t* buffer, size_t capacity, std::string* error);
  void* context;
};

/// The header's fields.
struct Yaz0Header {
  uint32_t size;       // the declared uncompressed size
  uint32_t alignment;  // bytes 8 to 11; 0 from most encoders
};

/// Reads the 16-byte header at |bytes| (|count| bytes there). False, with
/// the cause in |error|, when they are too few or the magic is wrong.
bool ParseYaz0Header(const uint8_t* bytes, size_t count, Yaz0Header* header,
                     std::string* error);

/// What a decoding found.
struct Yaz0DecodeResult {
  Yaz0Header header{};
  uint64_t streamLength = 0;  // the stream's bytes used, header included
  // What the source gave past the stream's end (it reads ahead), in order:
  // where whatever follows the stream starts.
  std::vector<uint8_t> rest;
};

/// Decodes one stream from |source| into |sink|, exactly the declared size
/// (a last back-reference reaching past it is cut there). Accepted as real
/// files hold them: any bytes 8 to 15 of the header, any unused flag bits
/// of the last group, anything after the stream. Refused, with the stream
/// offset and the cause in |error|: a bad magic, a back-reference before
/// the start of the output, a stream that ends before the declared size,
/// a failed read or a sink that refuses a piece. Nothing past the declared
/// size is ever handed to |sink|.
bool DecodeYaz0(const Yaz0Source& source, const ByteSink& sink,
                Yaz0DecodeResult* result, std::string* error);

/// The same for a stream held whole in memory: |size| bytes at |data|.
bool DecodeYaz0(const uint8_t* data, size_t size, const ByteSink& sink,
                Yaz0DecodeResult* result, std::string* error);

/// Decodes the first bytes of the stream whose first |size| bytes are at
/// |stream| (header included) into |out|, up to |want| bytes, and returns
/// how many it could: fewer where the bytes given run out, the stream is
/// malformed or declares fewer. For telling what a stream holds by its
/// first bytes without decoding it whole.
size_t DecodeYaz0Prefix(const uint8_t* stream, size_t size, uint8_t* out, size_t want);

#endif  // CODEC_YAZ0_DECODER_H_
