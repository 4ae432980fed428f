// SPDX-License-Identifier: MIT
#include "codec/yay0.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/byte_order.h"
#include "common/numbers.h"

namespace {

// Decoded bytes are handed on in pieces of this size.
constexpr size_t kPieceSize = 256 << 10;
// The most bytes the items of one mask word produce.
constexpr size_t kMaxWordOutput = 32 * MaxMatchLength;
// The output buffer: the window of history, a piece, and a whole word's
// output past it.
constexpr size_t kOutputCapacity = WindowSize + kPieceSize + kMaxWordOutput + kCopySlack;

void Store32(std::vector<uint8_t>* bytes, uint32_t value) {
  bytes->push_back(static_cast<uint8_t>(value >> 24));
  bytes->push_back(static_cast<uint8_t>(value >> 16));
  bytes->push_back(static_cast<uint8_t>(value >> 8));
  bytes->push_back(static_cast<uint8_t>(value));
}

// Where the three streams of a Yay0 stream being read stand, each checked
// against the end of the data before a read.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size, const Yay0Header& header)
      : data_(data), size_(size), links_(header.linkOffset), chunks_(header.chunkOffset) {}

  bool Mask(uint32_t* word, std::string* error) {
    if (size_ - std::min<size_t>(size_, masks_) < 4) return Past("mask word", masks_, error);
    *word = LoadBigEndian32(data_ + masks_);
    masks_ += 4;
    furthest_ = std::max(furthest_, masks_);
    return true;
  }
  bool Link(uint16_t* link, std::string* error) {
    if (size_ - std::min<size_t>(size_, links_) < 2) return Past("link", links_, error);
    *link = static_cast<uint16_t>(data_[links_] << 8 | data_[links_ + 1]);
    links_ += 2;
    furthest_ = std::max(furthest_, links_);
    return true;
  }
  bool Chunk(uint8_t* byte, std::string* error) {
    if (chunks_ >= size_) return Past("chunk byte", chunks_, error);
    *byte = data_[chunks_++];
    furthest_ = std::max(furthest_, chunks_);
    return true;
  }
  uint64_t furthest() const { return furthest_; }
  uint64_t link_offset() const { return links_; }

  // Whether a whole word's items (at most 32 links and 32 chunk bytes) can
  // be read without a check each; then where the two tables stand, and
  // where they stand after.
  bool RoomForWord() const {
    return size_ - std::min<size_t>(size_, links_) >= 64 &&
           size_ - std::min<size_t>(size_, chunks_) >= 32;
  }
  const uint8_t* links() const { return data_ + links_; }
  const uint8_t* chunks() const { return data_ + chunks_; }
  void Advance(const uint8_t* links, const uint8_t* chunks) {
    links_ = static_cast<uint64_t>(links - data_);
    chunks_ = static_cast<uint64_t>(chunks - data_);
    furthest_ = std::max({furthest_, links_, chunks_});
  }

 private:
  bool Past(const char* what, uint64_t at, std::string* error) {
    *error = std::string("the stream's ") + what + " at offset " + Number(at) +
             " lies past the end of its " + Number(size_) + " bytes";
    return false;
  }

  const uint8_t* data_;
  size_t size_;
  uint64_t masks_ = kYay0HeaderSize;
  uint64_t links_;
  uint64_t chunks_;
  uint64_t furthest_ = kYay0HeaderSize;
};

// Decodes the 32 items of |mask| to |op| (where |total| bytes are out
// already), reading the tables where |reader| stands without checks
// (RoomForWord said they have room). False, with nothing changed, at a
// reference before the start of the output: the careful path then decodes
// the word again and reports it.
bool DecodeWord(uint32_t mask, uint64_t total, Reader& reader, uint8_t* op, size_t* out,
                uint64_t* total_out) {
  const uint8_t* links = reader.links();
  const uint8_t* chunks = reader.chunks();
  uint8_t* const start = op;
  for (int left = 32; left > 0;) {
    // A run of literals: as many as the word's leading ones.
    const int ones = mask == 0xFFFFFFFFu ? 32 : __builtin_clz(~mask);
    const int run = std::min(ones, left);
    if (run > 0) {
      std::memcpy(op, chunks, static_cast<size_t>(run));
      op += run;
      chunks += run;
      left -= run;
      mask = run == 32 ? 0 : mask << run;
      if (left == 0) break;
    }
    // A reference.
    mask <<= 1;
    --left;
    const uint32_t link = uint32_t{links[0]} << 8 | links[1];
    links += 2;
    const uint32_t distance = ReferenceDistance(link);
    const uint32_t length = ReferenceLengthOf(link, ReferenceIsLong(link) ? *chunks++ : 0);
    if (distance > total + static_cast<uint64_t>(op - start)) return false;
    CopyBack(op, distance, length);
    op += length;
  }
  reader.Advance(links, chunks);
  *out += static_cast<size_t>(op - start);
  *total_out += static_cast<uint64_t>(op - start);
  return true;
}

}  // namespace

bool ParseYay0Header(const uint8_t* bytes, size_t count, Yay0Header* header,
                     std::string* error) {
  if (count < kYay0HeaderSize) {
    *error = "not a Yay0 stream: only " + Number(count) + " bytes, shorter than the 16-byte header";
    return false;
  }
  if (std::memcmp(bytes, kYay0Magic, sizeof kYay0Magic) != 0) {
    *error = "not a Yay0 stream: no \"Yay0\" magic at offset 0";
    return false;
  }
  header->size = LoadBigEndian32(bytes + kYay0SizeField);
  header->linkOffset = LoadBigEndian32(bytes + kYay0LinkOffsetField);
  header->chunkOffset = LoadBigEndian32(bytes + kYay0ChunkOffsetField);
  return true;
}

uint64_t Yay0StreamBound(const Yay0Header& header) {
  // At most one item a declared byte; a reference makes three bytes or
  // more and never comes first, so there are at most (size - 1) / 3 of
  // them; a chunk byte is a literal's or a long reference's, one an item.
  const uint64_t items = header.size;
  const uint64_t references = items > 0 ? (items - 1) / 3 : 0;
  const uint64_t mask_end = kYay0HeaderSize + (items + 31) / 32 * 4;
  const uint64_t link_end = uint64_t{header.linkOffset} + 2 * references;
  const uint64_t chunk_end = uint64_t{header.chunkOffset} + items;
  return std::max({mask_end, link_end, chunk_end});
}

bool Yaz0ToYay0(const uint8_t* yaz0, size_t size, const ByteSink& sink, uint64_t* length,
                std::string* error) {
  if (size < kYaz0HeaderSize || std::memcmp(yaz0, kYaz0Magic, 4) != 0) {
    *error = "not a Yaz0 stream";
    return false;
  }
  const uint32_t declared = LoadBigEndian32(yaz0 + kYaz0SizeField);
  std::vector<uint8_t> masks, links, chunks;
  uint32_t mask = 0;
  int bits = 0;
  uint64_t total = 0;
  size_t at = kYaz0HeaderSize;
  auto put_bit = [&](bool literal) {
    mask = mask << 1 | (literal ? 1u : 0u);
    if (++bits == 32) {
      Store32(&masks, mask);
      mask = 0;
      bits = 0;
    }
  };
  while (total < declared) {
    if (at >= size) {
      *error = "the Yaz0 stream ends before its declared size";
      return false;
    }
    const uint8_t flags = yaz0[at++];
    for (int bit = 7; bit >= 0 && total < declared; --bit) {
      if (flags & (1u << bit)) {
        if (at >= size) {
          *error = "the Yaz0 stream ends before its declared size";
          return false;
        }
        put_bit(true);
        chunks.push_back(yaz0[at++]);
        ++total;
        continue;
      }
      const bool long_form = size - at >= 1 && ReferenceIsLong(uint32_t{yaz0[at]} << 8);
      if (size - at < (long_form ? 3u : 2u)) {
        *error = "the Yaz0 stream ends before its declared size";
        return false;
      }
      put_bit(false);
      links.push_back(yaz0[at]);
      links.push_back(yaz0[at + 1]);
      if (long_form) chunks.push_back(yaz0[at + 2]);
      total += ReferenceLength(yaz0 + at);
      at += long_form ? 3 : 2;
    }
  }
  if (bits > 0) Store32(&masks, mask << (32 - bits));
  std::vector<uint8_t> header(kYay0Magic, kYay0Magic + 4);
  const uint64_t link_offset = kYay0HeaderSize + masks.size();
  const uint64_t chunk_offset = link_offset + links.size();
  if (chunk_offset + chunks.size() > 0xFFFFFFFFu) {
    *error = "the stream would be longer than 32-bit offsets reach";
    return false;
  }
  Store32(&header, declared);
  Store32(&header, static_cast<uint32_t>(link_offset));
  Store32(&header, static_cast<uint32_t>(chunk_offset));
  for (const std::vector<uint8_t>* part : {&header, &masks, &links, &chunks}) {
    if (!part->empty() && !sink.write(sink.context, part->data(), part->size())) {
      *error = "cannot write the stream";
      return false;
    }
  }
  *length = chunk_offset + chunks.size();
  return true;
}

bool DecodeYay0(const uint8_t* data, size_t size, const ByteSink& sink,
                Yay0DecodeResult* result, std::string* error) {
  Yay0Header header;
  if (!ParseYay0Header(data, size, &header, error)) return false;
  result->header = header;
  const std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[kOutputCapacity]);
  if (!output) {
    *error = "not enough memory to decode";
    return false;
  }
  uint8_t* const base = output.get();
  Reader reader(data, size, header);
  const uint64_t declared = header.size;
  uint64_t total = 0;
  size_t out = 0;
  size_t sent_up_to = 0;
  uint32_t mask = 0;
  int bits_left = 0;
  while (total < declared) {
    if (out + kMaxWordOutput + kCopySlack > kOutputCapacity) {
      if (!sink.write(sink.context, base + sent_up_to, out - sent_up_to)) {
        *error = "cannot write the decoded data";
        return false;
      }
      std::memmove(base, base + out - WindowSize, WindowSize);
      out = WindowSize;
      sent_up_to = out;
    }
    if (bits_left == 0) {
      if (!reader.Mask(&mask, error)) return false;
      bits_left = 32;
      // The common case: the word's items can neither run out of table nor
      // reach the declared size, so only the distances need checking, and
      // runs of literals go out in one copy each.
      if (declared - total >= kMaxWordOutput && reader.RoomForWord() &&
          DecodeWord(mask, total, reader, base + out, &out, &total)) {
        bits_left = 0;
        continue;
      }
    }
    const bool literal = (mask & 0x80000000u) != 0;
    mask <<= 1;
    --bits_left;
    if (literal) {
      uint8_t byte = 0;
      if (!reader.Chunk(&byte, error)) return false;
      base[out++] = byte;
      ++total;
      continue;
    }
    uint16_t link = 0;
    if (!reader.Link(&link, error)) return false;
    const uint32_t distance = ReferenceDistance(link);
    uint8_t extra = 0;
    if (ReferenceIsLong(link) && !reader.Chunk(&extra, error)) return false;
    uint32_t length = ReferenceLengthOf(link, extra);
    if (distance > total) {
      *error = "the reference ending at link offset " + Number(reader.link_offset()) +
               " reaches " + Number(distance) + " bytes back from output byte " +
               Number(total) + ", before the start of the output";
      return false;
    }
    length = static_cast<uint32_t>(std::min<uint64_t>(length, declared - total));
    CopyBack(base + out, distance, length);
    out += length;
    total += length;
  }
  if (out > sent_up_to && !sink.write(sink.context, base + sent_up_to, out - sent_up_to)) {
    *error = "cannot write the decoded data";
    return false;
  }
  result->streamLength = reader.furthest();
  return true;
}

size_t DecodeYay0Prefix(const uint8_t* data, size_t size, uint8_t* out, size_t want) {
  Yay0Header header;
  std::string ignored;
  if (!ParseYay0Header(data, size, &header, &ignored)) return 0;
  want = std::min<size_t>(want, header.size);
  Reader reader(data, size, header);
  size_t done = 0;
  uint32_t mask = 0;
  int bits_left = 0;
  while (done < want) {
    if (bits_left == 0) {
      if (!reader.Mask(&mask, &ignored)) return done;
      bits_left = 32;
    }
    const bool literal = (mask & 0x80000000u) != 0;
    mask <<= 1;
    --bits_left;
    if (literal) {
      uint8_t byte = 0;
      if (!reader.Chunk(&byte, &ignored)) return done;
      out[done++] = byte;
      continue;
    }
    uint16_t link = 0;
    if (!reader.Link(&link, &ignored)) return done;
    const size_t distance = ReferenceDistance(link);
    uint8_t extra = 0;
    if (ReferenceIsLong(link) && !reader.Chunk(&extra, &ignored)) return done;
    const uint32_t length = ReferenceLengthOf(link, extra);
    if (distance > done) return done;
    for (uint32_t k = 0; k < length && done < want; ++k, ++done) out[done] = out[done - distance];
  }
  return done;
}
