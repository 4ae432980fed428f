// SPDX-License-Identifier: MIT
// Yay0: the same items as Yaz0 (literals, and references of 3 to 273 bytes
// from 1 to 4096 bytes back), written as three streams: 32-bit mask words
// (one bit an item, most significant first, 1 for a literal), a link table
// (a 16-bit word a reference: (n << 12) | (distance - 1), n = length - 2
// for lengths 3 to 17, else 0) and a chunk table (the literals' bytes and,
// for n = 0, the length - 18), after a 16-byte header ("Yay0", the
// uncompressed size, the link table's offset and the chunk table's, all
// big-endian). A Yaz0 stream's items are the same bits in another order,
// so a Yay0 stream is made by rewriting one.
#ifndef CODEC_YAY0_H_
#define CODEC_YAY0_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/yaz0_format.h"

constexpr size_t kYay0HeaderSize = 16;
constexpr char kYay0Magic[4] = {'Y', 'a', 'y', '0'};
constexpr size_t kYay0SizeField = 4;
constexpr size_t kYay0LinkOffsetField = 8;
constexpr size_t kYay0ChunkOffsetField = 12;

/// Yay0's header fields.
struct Yay0Header {
  uint32_t size;         // the declared uncompressed size
  uint32_t linkOffset;   // from the start of the stream
  uint32_t chunkOffset;  // likewise
};

/// Reads the 16-byte header at |bytes| (|count| bytes there). False, with
/// the cause, when they are too few or the magic is wrong.
bool ParseYay0Header(const uint8_t* bytes, size_t count, Yay0Header* header,
                     std::string* error);

/// The most bytes a stream with |header| can span from its start: each of
/// the declared size's bytes takes at most one item (one mask bit, one
/// chunk byte), and a reference, two link bytes, makes three bytes or
/// more and never comes first. A reader needs no more of a file than this
/// to decode the stream and find where it ends; a stream of literals alone
/// reaches it.
uint64_t Yay0StreamBound(const Yay0Header& header);

/// Rewrites the Yaz0 stream |yaz0| (|size| bytes, as the encoder wrote it,
/// without padding needed) as Yay0: the same items in the same order, the
/// link table right after the mask words and the chunk table right after
/// the link table. Hands it to |sink| in pieces; |length| gets its length.
/// False, with the cause, when |yaz0| is not a whole stream or |sink|
/// refuses a piece.
bool Yaz0ToYay0(const uint8_t* yaz0, size_t size, const ByteSink& sink, uint64_t* length,
                std::string* error);

/// Encodes |size| bytes at |input| into the smallest Yay0 stream there is
/// (laid out as Yaz0ToYay0 lays streams out): the parse with the fewest
/// link and chunk bytes plus 4 bytes for every 32 items begun, which can
/// differ from Yaz0's smallest. Handed to |sink|; |length| gets its length.
/// The longest matches are searched on |threads| cores (0: one per core);
/// the stream is the same on any number. Needs about 24 bytes of memory
/// per input byte; false, with the cause, when they cannot be had or
/// |sink| refuses a piece.
bool EncodeYay0Smallest(const uint8_t* input, uint32_t size, const ByteSink& sink,
                        uint64_t* length, std::string* error, unsigned threads = 1);

/// What a decoding found.
struct Yay0DecodeResult {
  Yay0Header header{};
  uint64_t streamLength = 0;  // the furthest byte of the stream read
};

/// Decodes the Yay0 stream at |data| (|size| bytes: the whole file, as its
/// tables are read at their offsets) into |sink|, in pieces, exactly the
/// declared size (a last reference reaching past it is cut there), with
/// memory independent of the size. Accepted as real files hold them:
/// unused mask bits of the last word, anything after the stream, tables
/// at any offsets inside the data. Refused, with the offset and the cause:
/// a bad magic, a mask word, link or chunk byte past the end of the data,
/// a reference before the start of the output, a sink that refuses a piece.
bool DecodeYay0(const uint8_t* data, size_t size, const ByteSink& sink,
                Yay0DecodeResult* result, std::string* error);

/// The first bytes of the decoding, up to |want|, from the stream at |data|
/// (|size| bytes: its tables lie at their offsets, so the whole stream);
/// fewer where the stream is malformed or declares fewer. For telling what
/// a stream holds by its first bytes.
size_t DecodeYay0Prefix(const uint8_t* data, size_t size, uint8_t* out, size_t want);

#endif  // CODEC_YAY0_H_
