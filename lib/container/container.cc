// SPDX-License-Identifier: MIT
#include "container/container.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "common/numbers.h"
#include "container/chunk_codec.h"
#include "container/chunked_image.h"
#include "container/padding.h"
#include "platform/digest.h"

namespace {

// The largest disc a container may claim: far past any GameCube disc
// (1.4 GB), it bounds every table a container's fields size.
constexpr uint64_t kMaxDiscSize = uint64_t{16} << 30;
// A whole GameCube disc's length. CISO stores no length: a map that ends
// within a block past it is a whole disc's, cut to it.
constexpr uint64_t kWholeDiscSize = 1459978240;
// The largest chunk or block a reader decompresses into memory.
constexpr uint64_t kMaxChunkSize = uint64_t{64} << 20;

uint64_t LoadLittleEndian64At(const uint8_t* bytes) { return LoadLittleEndian64(bytes); }

// Two big-endian 32-bit reads, high word first: bytes 00 00 00 01 00 00 00 02 give 0x100000002.
uint64_t LoadBigEndian64(const uint8_t* bytes) {
  return uint64_t{LoadBigEndian32(bytes)} << 32 | LoadBigEndian32(bytes + 4);
}

std::string Hex(uint64_t value) { return "0x" + HexDigits(value); }

// Reads exactly |count| bytes at |offset| of |file|; false, with what and
// where, when the file ends first or the read fails.
bool ReadExactly(ImageReader& file, uint64_t offset, uint8_t* out, size_t count,
                 const char* what, std::string* error) {
  std::string cause;
  // The bounds are checked against Size() before reading, in a form where offset + count cannot
  // overflow; a short read that leaves no cause is reported as lying past the end.
  if (offset > file.Size() || count > file.Size() - offset ||
      file.ReadAt(offset, out, count, &cause) != count) {
    *error = std::string(what) + " (" + Number(count) + " bytes at " + Hex(offset) + ") " +
             (cause.empty() ? "lies past the end of the file" : "cannot be read: " + cause);
    return false;
  }
  return true;
}

// CISO: a 0x8000-byte header with a block map; stored blocks follow in
// disc order.
class CisoImage : public ChunkedImage {
 public:
  // The header holds 8 bytes (the magic, then the block size at 4) and then a map of one byte per
  // block filling the rest, so a CISO has at most 0x7FF8 blocks.
  static constexpr uint64_t kHeaderSize = 0x8000;
  static constexpr size_t kMapSize = kHeaderSize - 8;

  bool Open(std::unique_ptr<ImageReader> file, ContainerInfo* info, std::string* error) {
    file_ = std::move(file);
    uint8_t header[kHeaderSize];
    if (!ReadExactly(*file_, 0, header, sizeof header, "the CISO header", error)) return false;
    block_ = LoadLittleEndian32(header + 4);
    // block_ & (block_ - 1) is zero only for powers of two: 0x8000 passes, 0xC000 does not.
    if (block_ < 0x8000 || (block_ & (block_ - 1)) != 0 || block_ > kMaxChunkSize) {
      *error = "the CISO block size " + Number(block_) +
               " (at 0x4) is not a power of two from 32 KiB to 64 MiB";
      return false;
    }
    size_t blocks = 0;
    uint64_t stored = 0;
    // Stored blocks lie back to back after the header in map order, so the n-th stored block is at
    // kHeaderSize + n * block_. With 0x8000 blocks, the map 1 0 1 puts block 0 at 0x8000 and block
    // 2 at 0x10000.
    positions_.assign(kMapSize, kAbsent);
    for (size_t k = 0; k < kMapSize; ++k) {
      const uint8_t mark = header[8 + k];
      if (mark > 1) {
        *error = "the CISO block map holds " + Number(mark) + " at " + Hex(8 + k) +
                 " (only 0 and 1 are valid)";
        return false;
      }
      if (mark == 1) {
        positions_[k] = kHeaderSize + stored * block_;
        ++stored;
        blocks = k + 1;
      }
    }
    // Absent blocks after the last stored one are dropped, so the disc ends with the last stored
    // block; an all-zero map gives an empty disc.
    positions_.resize(blocks);
    last_stored_ = stored;
    size_ = uint64_t{blocks} * block_;
    // Handles a whole disc rounded up to blocks. With 2 MiB blocks, 697 blocks make 1461714944
    // bytes; since 696 blocks make less than 1459978240, the size is cut to the whole disc.
    if (size_ > kWholeDiscSize && size_ - block_ < kWholeDiscSize) size_ = kWholeDiscSize;
    if (size_ > kMaxDiscSize) {
      *error = "the CISO map describes " + Number(size_) + " bytes, more than a disc holds";
      return false;
    }
    info->format = ContainerFormat::kCiso;
    info->chunkSize = block_;
    info->discSize = size_;
    info->storedSize = file_->Size();
    return true;
  }

 protected:
  // An absent block reads as zeros up to the next block's start, or up to the disc's end where the
  // size was cut.
  bool Find(uint64_t offset, size_t* chunk, Span* span, uint64_t* next) const override {
    *chunk = static_cast<size_t>(offset / block_);
    if (SpanOf(*chunk, span)) return true;
    *next = std::min<uint64_t>(size_, (uint64_t{*chunk} + 1) * block_);  // an absent block
    return false;
  }

  // Each span is a full block_, even the last where size_ was cut; ReadAt never reads past size_.
  bool SpanOf(size_t chunk, Span* span) const override {
    if (chunk >= positions_.size() || positions_[chunk] == kAbsent) return false;
    span->start = uint64_t{chunk} * block_;
    span->length = block_;
    return true;
  }

  bool Load(size_t chunk, const Span& span, uint8_t* out, std::string* error) override {
    const uint64_t at = positions_[chunk];
    const uint64_t have = at < file_->Size() ? file_->Size() - at : 0;
    // The last stored block may be short: read as zero-padded.
    const bool last = at == kHeaderSize + (last_stored_ - 1) * block_;
    // For the last block, only the bytes the file still has are read; the rest of |out| keeps the
    // zeros that Get and ReadAhead fill a slot with before calling Load. A last block starting at
    // or past the file's end gives want 0 and fails.
    const size_t want = static_cast<size_t>(last ? std::min<uint64_t>(have, span.length)
                                                 : span.length);
    std::string cause;
    if (want == 0 || file_->ReadAt(at, out, want, &cause) != want) {
      *error = "CISO block " + Number(chunk) + " (" + Number(want) + " bytes at " + Hex(at) +
               ") " + (cause.empty() ? "lies past the end of the file" : "cannot be read: " + cause);
      return false;
    }
    return true;
  }

 private:
  // All ones marks a block the map leaves out.
  static constexpr uint64_t kAbsent = ~uint64_t{0};
  std::unique_ptr<ImageReader> file_;
  uint64_t block_ = 0;
  // The count of stored blocks, used to find the position of the one stored last.
  uint64_t last_stored_ = 0;
  std::vector<uint64_t> positions_;  // in the file, by block; kAbsent: zeros
};

// GCZ: a 32-byte header, a table of block positions and one of Adler-32
// checksums, then the blocks, each zlib-compressed or stored.
class GczImage : public ChunkedImage {
 public:
  // Compared against the first four bytes read little-endian.
  static constexpr uint32_t kMagic = 0xB10BC001;
  static constexpr uint64_t kHeaderSize = 32;
  // The top bit of a table position marks a block stored as it is; the other 63 bits are its
  // offset from data_start_.
  static constexpr uint64_t kStoredBit = uint64_t{1} << 63;

  bool Open(std::unique_ptr<ImageReader> file, ContainerInfo* info, std::string* error) {
    file_ = std::move(file);
    uint8_t header[kHeaderSize];
    if (!ReadExactly(*file_, 0, header, sizeof header, "the GCZ header", error)) return false;
    // A word at 4 equal to 1 is refused with the Wii message; any other value is read on as a
    // GameCube disc.
    if (LoadLittleEndian32(header + 4) == 1) {
      *error = "a GCZ of a Wii disc, which discpack does not read (only GameCube discs)";
      return false;
    }
    data_size_ = LoadLittleEndian64At(header + 8);
    size_ = LoadLittleEndian64At(header + 16);
    block_ = LoadLittleEndian32(header + 24);
    const uint64_t blocks = LoadLittleEndian32(header + 28);
    if (block_ == 0 || block_ > kMaxChunkSize) {
      *error = "the GCZ block size " + Number(block_) + " (at 0x18) is not from 1 to 64 MiB";
      return false;
    }
    // The block count must be the disc size rounded up to whole blocks: 10 bytes in blocks of 4
    // need 3.
    if (size_ > kMaxDiscSize || blocks != (size_ + block_ - 1) / block_) {
      *error = "the GCZ header's disc size " + Number(size_) + " and " + Number(blocks) +
               " blocks of " + Number(block_) + " bytes do not agree";
      return false;
    }
    // The header is followed by 12 bytes for each block (an 8-byte position and a 4-byte
    // checksum), and the data area starts right after them. All data_size_ bytes of it must lie in
    // the file, checked without overflow.
    data_start_ = kHeaderSize + 12 * blocks;
    if (data_start_ > file_->Size() || data_size_ > file_->Size() - data_start_) {
      *error = "the GCZ tables and data (" + Number(data_size_) + " bytes from " +
               Hex(data_start_) + ") reach past the end of the " + Number(file_->Size()) +
               "-byte file";
      return false;
    }
    // Holds all the positions first, then all the checksums after them.
    std::vector<uint8_t> table(static_cast<size_t>(12 * blocks));
    if (!ReadExactly(*file_, kHeaderSize, table.data(), table.size(), "the GCZ block table",
                     error)) {
      return false;
    }
    positions_.resize(static_cast<size_t>(blocks));
    checksums_.resize(static_cast<size_t>(blocks));
    for (size_t k = 0; k < blocks; ++k) {
      positions_[k] = LoadLittleEndian64At(table.data() + 8 * k);
      checksums_[k] = LoadLittleEndian32(table.data() + 8 * blocks + 4 * k);
      const uint64_t at = positions_[k] & ~kStoredBit;
      const uint64_t previous = k == 0 ? 0 : positions_[k - 1] & ~kStoredBit;
      // Positions may neither fall back nor pass the data area, so in Load the next position (or
      // data_size_) minus a block's own is never negative.
      if (at > data_size_ || at < previous) {
        *error = "GCZ block " + Number(k) + " (table entry at " + Hex(kHeaderSize + 8 * k) +
                 ") lies at " + Number(at) + ", " +
                 (at > data_size_ ? "past the data area" : "before the block before it");
        return false;
      }
    }
    info->format = ContainerFormat::kGcz;
    info->method = ContainerMethod::kZlib;
    info->chunkSize = block_;
    info->discSize = size_;
    info->storedSize = file_->Size();
    return true;
  }

 protected:
  bool Find(uint64_t offset, size_t* chunk, Span* span, uint64_t*) const override {
    *chunk = static_cast<size_t>(offset / block_);
    return SpanOf(*chunk, span);
  }

  bool SpanOf(size_t chunk, Span* span) const override {
    if (chunk >= positions_.size()) return false;
    span->start = uint64_t{chunk} * block_;
    // The last block can be shorter: a 10-byte disc in blocks of 4 gives block 2 the span 8 to 10,
    // 2 bytes.
    span->length = std::min<uint64_t>(block_, size_ - span->start);
    return true;
  }

  bool Load(size_t chunk, const Span& span, uint8_t* out, std::string* error) override {
    const uint64_t at = positions_[chunk] & ~kStoredBit;
    // A block's stored bytes run up to the next block's position, or to the end of the data area
    // for the last one.
    const uint64_t end =
        chunk + 1 < positions_.size() ? positions_[chunk + 1] & ~kStoredBit : data_size_;
    const uint64_t stored = end - at;
    const std::string where = "GCZ block " + Number(chunk) + " (at " + Hex(data_start_ + at) + ")";
    // Bounding the stored length at twice the largest block keeps a damaged table from sizing a
    // huge allocation.
    if (stored > 2 * kMaxChunkSize) {
      *error = where + ": " + Number(stored) + " stored bytes, more than a block can need";
      return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(stored));
    if (!ReadExactly(*file_, data_start_ + at, bytes.data(), bytes.size(), where.c_str(), error)) {
      return false;
    }
    // The checksum covers the bytes as stored, so it is checked before anything is decompressed.
    if (Adler32(bytes.data(), bytes.size()) != checksums_[chunk]) {
      *error = where + ": its Adler-32 checksum does not match (the file is damaged)";
      return false;
    }
    ChunkMethod method;
    method.method = (positions_[chunk] & kStoredBit) != 0 ? ContainerMethod::kNone
                                                          : ContainerMethod::kZlib;
    std::string cause;
    // DecompressChunk needs the input to give exactly span.length bytes, so a stored block longer
    // than its span (the last block, whose disc bytes end early) is cut to it first.
    if (method.method == ContainerMethod::kNone && stored > span.length) {
      bytes.resize(static_cast<size_t>(span.length));  // a stored last block may be padded
    }
    if (!DecompressChunk(method, bytes.data(), bytes.size(), out,
                         static_cast<size_t>(span.length), &cause)) {
      *error = where + ": " + cause;
      return false;
    }
    return true;
  }

 private:
  std::unique_ptr<ImageReader> file_;
  uint64_t block_ = 0;
  uint64_t data_start_ = 0;
  uint64_t data_size_ = 0;
  std::vector<uint64_t> positions_;
  std::vector<uint32_t> checksums_;
};

// WIA and RVZ: a head, a disc struct, raw-data records saying which ranges
// of the disc are stored in which groups, and group records saying where
// each chunk lies and how it is stored.
class WiaImage : public ChunkedImage {
 public:
  static constexpr size_t kHeadSize = 0x48;
  static constexpr size_t kDiscStructSize = 0xDC;

  bool Open(std::unique_ptr<ImageReader> file, bool rvz, ContainerInfo* info,
            std::string* error) {
    file_ = std::move(file);
    rvz_ = rvz;
    const char* name = rvz ? "RVZ" : "WIA";
    uint8_t head[kHeadSize];
    if (!ReadExactly(*file_, 0, head, sizeof head, "the file head", error)) return false;
    // The first 0x34 bytes are checked against the 20 raw SHA-1 bytes stored at 0x34 before any
    // head field is trusted.
    if (platform::DigestOf(platform::DigestKind::kSha1, head, 0x34) !=
        std::string(reinterpret_cast<const char*>(head + 0x34), 20)) {
      *error = std::string("the ") + name + " head's SHA-1 (at 0x34) does not match: the file "
               "is damaged";
      return false;
    }
    const uint32_t struct_size = LoadBigEndian32(head + 0x0C);
    // The lower bound, 0xDC = 0xD5 + 7, covers every field read below; the upper bound caps the
    // allocation.
    if (struct_size < kDiscStructSize || struct_size > 0x10000) {
      *error = "the disc struct's size " + Number(struct_size) + " (at 0xc) is not valid";
      return false;
    }
    std::vector<uint8_t> disc(struct_size);
    if (!ReadExactly(*file_, kHeadSize, disc.data(), disc.size(), "the disc struct", error)) {
      return false;
    }
    // The SHA-1 of the whole disc struct is kept in the head at 0x10.
    if (platform::DigestOf(platform::DigestKind::kSha1, disc.data(), disc.size()) !=
        std::string(reinterpret_cast<const char*>(head + 0x10), 20)) {
      *error = "the disc struct's SHA-1 (at 0x10) does not match: the file is damaged";
      return false;
    }
    size_ = LoadBigEndian64(head + 0x24);
    // The messages give field offsets counted from the file start, the struct's offset plus 0x48:
    // the disc type at struct 0 shows as 0x48.
    const uint32_t disc_type = LoadBigEndian32(disc.data());
    if (disc_type == 2) {
      *error = std::string("a ") + name +
               " of a Wii disc, which discpack does not read (only GameCube discs)";
      return false;
    }
    if (disc_type != 1) {
      *error = "the disc type " + Number(disc_type) + " (at 0x48) is neither GameCube nor Wii";
      return false;
    }
    if (size_ > kMaxDiscSize) {
      *error = "the disc size " + Number(size_) + " (at 0x24) is more than a disc holds";
      return false;
    }
    const uint32_t compression = LoadBigEndian32(disc.data() + 0x04);
    // Indexed by the compression number 0 to 5; purge (1) is refused for RVZ and zstd (5) for WIA
    // just below.
    static const ContainerMethod kMethods[] = {
        ContainerMethod::kNone, ContainerMethod::kPurge, ContainerMethod::kBzip2,
        ContainerMethod::kLzma, ContainerMethod::kLzma2, ContainerMethod::kZstd};
    if (compression > 5 || (rvz && compression == 1) || (!rvz && compression == 5)) {
      *error = "the compression " + Number(compression) + " (at 0x4c) is not one " + name +
               " has";
      return false;
    }
    method_.method = kMethods[compression];
    // The size is clamped to the 7-byte array, while all 7 bytes are copied either way, since the
    // struct is at least 0xD5 + 7 bytes long.
    method_.paramSize = std::min<uint8_t>(disc[0xD4], 7);
    std::memcpy(method_.params, disc.data() + 0xD5, 7);
    if (!CheckMethodParams(method_, error)) return false;
    const char* library = "";
    // info->lacking marks a method this build cannot decode, as opposed to a damaged file.
    if (!MethodAvailable(method_.method, &library)) {
      info->lacking = true;
      *error = std::string(name) + " chunks stored with " + ContainerMethodName(method_.method) +
               " need " + library + ", which this build of discpack lacks";
      return false;
    }
    chunk_ = LoadBigEndian32(disc.data() + 0x0C);
    // Both formats allow multiples of 2 MiB; RVZ also allows powers of two from 32 KiB to 2 MiB.
    // All are capped at kMaxChunkSize, so 0x10000 passes only for RVZ and 0x600000 passes for
    // both.
    const bool power = chunk_ >= 0x8000 && chunk_ <= 0x200000 && (chunk_ & (chunk_ - 1)) == 0;
    const bool multiple = chunk_ >= 0x200000 && chunk_ % 0x200000 == 0;
    if (!(multiple || (rvz && power)) || chunk_ > kMaxChunkSize) {
      *error = "the chunk size " + Number(chunk_) + " (at 0x54) is not one " + name + " allows";
      return false;
    }
    // Kept so that Load can lay these 0x80 bytes over the start of the disc.
    std::memcpy(first_bytes_, disc.data() + 0x10, sizeof first_bytes_);
    if (LoadBigEndian32(disc.data() + 0x90) != 0) {
      *error = "the file holds partition records, which only Wii discs have";
      return false;
    }
    const uint32_t raw_count = LoadBigEndian32(disc.data() + 0xB4);
    const uint64_t raw_offset = LoadBigEndian64(disc.data() + 0xB8);
    const uint32_t raw_stored = LoadBigEndian32(disc.data() + 0xC0);
    const uint32_t group_count = LoadBigEndian32(disc.data() + 0xC4);
    const uint64_t group_offset = LoadBigEndian64(disc.data() + 0xC8);
    const uint32_t group_stored = LoadBigEndian32(disc.data() + 0xD0);
    // RVZ group records carry a third word, the packed size, which WIA's lack.
    const size_t group_size = rvz ? 12 : 8;
    // Allows one group per whole chunk of the disc, plus one more, plus one per raw record. For
    // example, 1459978240 bytes in 2 MiB chunks with one record allow 696 + 1 + 1 = 698.
    const uint64_t most_groups = size_ / chunk_ + 1 + raw_count;
    if (raw_count > 4096 || group_count > most_groups) {
      *error = "the file claims " + Number(raw_count) + " raw-data records and " +
               Number(group_count) + " group records, more than a disc of " + Number(size_) +
               " bytes in chunks of " + Number(chunk_) + " can have";
      return false;
    }
    std::vector<uint8_t> raw, groups;
    // A raw-data record takes 24 bytes: offset, length, first group and group count.
    if (!ReadTable(raw_offset, raw_stored, size_t{raw_count} * 24, "the raw-data records",
                   &raw, error) ||
        !ReadTable(group_offset, group_stored, size_t{group_count} * group_size,
                   "the group records", &groups, error)) {
      return false;
    }
    groups_.resize(group_count);
    for (size_t g = 0; g < group_count; ++g) {
      const uint8_t* at = groups.data() + g * group_size;
      // Group offsets are stored in 4-byte units: a word of 0x100 means file offset 0x400.
      groups_[g].offset = uint64_t{LoadBigEndian32(at)} * 4;
      groups_[g].stored = LoadBigEndian32(at + 4);
      // A zero packed size means the chunk is not packed; WIA chunks always get zero.
      groups_[g].packed = rvz ? LoadBigEndian32(at + 8) : 0;
    }
    // The chunks of each record, in disc order, none overlapping another.
    for (size_t r = 0; r < raw_count; ++r) {
      const uint8_t* at = raw.data() + r * 24;
      const uint64_t offset = LoadBigEndian64(at);
      const uint64_t length = LoadBigEndian64(at + 8);
      const uint32_t first = LoadBigEndian32(at + 16);
      const uint32_t count = LoadBigEndian32(at + 20);
      const std::string which = "raw-data record " + Number(r);
      if (offset > size_ || length > size_ - offset) {
        *error = which + " (" + Number(length) + " bytes at disc offset " + Number(offset) +
                 ") reaches past the disc's " + Number(size_) + " bytes";
        return false;
      }
      // A record's chunks start at its offset rounded down to 32 KiB. For example, offset 0x9000
      // and length 0x10000 with 2 MiB chunks give start 0x8000 and end 0x19000, which needs
      // exactly one group.
      const uint64_t start = offset / 0x8000 * 0x8000;
      const uint64_t end = offset + length;
      // The named groups must lie within the table, checked without overflow, and must number one
      // per chunk of the rounded-down range.
      if (first > group_count || count > group_count - first ||
          uint64_t{count} != (end - start + chunk_ - 1) / chunk_) {
        *error = which + " names groups " + Number(first) + " to " +
                 Number(uint64_t{first} + count) + " of " + Number(group_count) +
                 ", not the chunks of its " + Number(end - start) + " bytes";
        return false;
      }
      for (uint32_t k = 0; k < count; ++k) {
        Piece piece;
        piece.start = start + uint64_t{k} * chunk_;
        // Every piece is one chunk long except the last, which ends where the record ends.
        piece.length = std::min<uint64_t>(chunk_, end - piece.start);
        piece.group = first + k;
        pieces_.push_back(piece);
      }
    }
    // Sorting by start and then refusing overlaps leaves disjoint pieces in disc order, which
    // Find's binary search needs; a record whose rounded-down start reaches into the one before it
    // is caught here.
    std::sort(pieces_.begin(), pieces_.end(),
              [](const Piece& a, const Piece& b) { return a.start < b.start; });
    for (size_t k = 1; k < pieces_.size(); ++k) {
      if (pieces_[k].start < pieces_[k - 1].start + pieces_[k - 1].length) {
        *error = "two raw-data records cover disc offset " + Number(pieces_[k].start);
        return false;
      }
    }
    info->format = rvz ? ContainerFormat::kRvz : ContainerFormat::kWia;
    info->method = method_.method;
    // The compression level is a signed word at struct 0x08.
    info->level = static_cast<int32_t>(LoadBigEndian32(disc.data() + 0x08));
    info->chunkSize = chunk_;
    info->discSize = size_;
    info->storedSize = file_->Size();
    return true;
  }

 protected:
  bool Find(uint64_t offset, size_t* chunk, Span* span, uint64_t* next) const override {
    // upper_bound finds the first piece starting after |offset|, so only the piece before it can
    // hold the offset. With pieces at [0, 0x200000) and [0x400000, ...), offset 0x300000 falls in
    // no piece, and next becomes 0x400000.
    auto after = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                  [](uint64_t at, const Piece& piece) { return at < piece.start; });
    if (after != pieces_.begin()) {
      const Piece& piece = *(after - 1);
      if (offset < piece.start + piece.length) {
        *chunk = static_cast<size_t>(after - 1 - pieces_.begin());
        span->start = piece.start;
        span->length = piece.length;
        return true;
      }
    }
    *next = after == pieces_.end() ? size_ : after->start;
    return false;
  }

  bool SpanOf(size_t chunk, Span* span) const override {
    if (chunk >= pieces_.size()) return false;
    span->start = pieces_[chunk].start;
    span->length = pieces_[chunk].length;
    return true;
  }

  bool Load(size_t chunk, const Span& span, uint8_t* out, std::string* error) override {
    const Piece& piece = pieces_[chunk];
    const Group& group = groups_[piece.group];
    const std::string where = "group " + Number(piece.group) + " (at " + Hex(group.offset) + ")";
    // In RVZ the top bit of the stored size marks a compressed group; WIA groups always go through
    // the file's method.
    const bool compressed = !rvz_ || (group.stored & 0x80000000u) != 0;
    const uint64_t stored = rvz_ ? group.stored & 0x7FFFFFFFu : group.stored;
    // A group with no stored bytes is read as all zeros.
    if (stored == 0) {
      std::memset(out, 0, static_cast<size_t>(span.length));
    } else {
      // The bound keeps a damaged record from sizing a huge allocation.
      if (stored > 2 * kMaxChunkSize) {
        *error = where + ": " + Number(stored) + " stored bytes, more than a chunk can need";
        return false;
      }
      std::vector<uint8_t> bytes(static_cast<size_t>(stored));
      if (!ReadExactly(*file_, group.offset, bytes.data(), bytes.size(), where.c_str(), error)) {
        return false;
      }
      std::string cause;
      if (!Decode(bytes, compressed, group.packed, span, out, &cause)) {
        *error = where + ": " + cause;
        return false;
      }
    }
    // The disc's first bytes are the disc struct's copy.
    if (span.start < sizeof first_bytes_) {
      const size_t count =
          static_cast<size_t>(std::min<uint64_t>(sizeof first_bytes_ - span.start, span.length));
      std::memcpy(out, first_bytes_ + span.start, count);
    }
    return true;
  }

 private:
  // A group record: its byte offset in the file (already times 4), the raw stored-size word (in
  // RVZ with the compressed flag in its top bit), and the packed size or 0.
  struct Group {
    uint64_t offset = 0;
    uint32_t stored = 0;
    uint32_t packed = 0;
  };
  // A chunk's place on the disc and the index of the group record that holds it.
  struct Piece {
    uint64_t start = 0;
    uint64_t length = 0;
    size_t group = 0;
  };

  // A table stored with the file's method: |stored| bytes at |offset|,
  // |size| once decompressed.
  bool ReadTable(uint64_t offset, uint32_t stored, size_t size, const char* what,
                 std::vector<uint8_t>* out, std::string* error) {
    // An empty table reads nothing; otherwise |stored| bytes must yield exactly |size|, unpurged
    // when the method is purge.
    out->assign(size, 0);
    if (size == 0) return true;
    std::vector<uint8_t> bytes(stored);
    if (!ReadExactly(*file_, offset, bytes.data(), bytes.size(), what, error)) return false;
    std::string cause;
    const bool ok = method_.method == ContainerMethod::kPurge
                        ? Unpurge(bytes, out->data(), size, &cause)
                        : DecompressChunk(method_, bytes.data(), bytes.size(), out->data(), size,
                                          &cause);
    if (!ok) *error = std::string(what) + " (at " + Hex(offset) + "): " + cause;
    return ok;
  }

  // A chunk's stored bytes made into its disc bytes: decompressed with
  // the file's method where |compressed|, then (RVZ) unpacked where
  // |packed| gives the packed form's size.
  bool Decode(const std::vector<uint8_t>& bytes, bool compressed, uint32_t packed,
              const Span& span, uint8_t* out, std::string* error) {
    const size_t length = static_cast<size_t>(span.length);
    // Unpacked chunks are copied, unpurged or decompressed straight into |out|; packed ones are
    // first made into a |packed|-byte buffer and then unpacked.
    if (packed == 0) {
      if (!compressed) {
        ChunkMethod none;
        return DecompressChunk(none, bytes.data(), bytes.size(), out, length, error);
      }
      if (method_.method == ContainerMethod::kPurge) return Unpurge(bytes, out, length, error);
      return DecompressChunk(method_, bytes.data(), bytes.size(), out, length, error);
    }
    // The bound keeps a damaged record from sizing a huge allocation.
    if (packed > 2 * kMaxChunkSize) {
      *error = "a packed size of " + Number(packed) + " bytes, more than a chunk can need";
      return false;
    }
    std::vector<uint8_t> form(packed);
    if (compressed) {
      if (!DecompressChunk(method_, bytes.data(), bytes.size(), form.data(), form.size(), error)) {
        return false;
      }
    } else {
      ChunkMethod none;
      if (!DecompressChunk(none, bytes.data(), bytes.size(), form.data(), form.size(), error)) {
        return false;
      }
    }
    return Unpack(form, span, out, error);
  }

  // RVZ's packed form: records of data as it is, or of padding from a seed.
  static bool Unpack(const std::vector<uint8_t>& form, const Span& span, uint8_t* out,
                     std::string* error) {
    size_t in = 0;
    uint64_t made = 0;
    while (in < form.size()) {
      if (form.size() - in < 4) {
        *error = "the packed chunk ends inside a record's size (at " + Number(in) + ")";
        return false;
      }
      // Each record starts with a big-endian word: its low 31 bits count the disc bytes it makes,
      // and a clear top bit means that many bytes follow as they are.
      const uint32_t n = LoadBigEndian32(form.data() + in);
      in += 4;
      const uint64_t count = n & 0x7FFFFFFFu;
      // Checked before any copy or generation, so no record writes past the span.
      if (count > span.length - made) {
        *error = "the packed chunk's record at " + Number(in - 4) + " makes " + Number(count) +
                 " bytes, past the chunk's " + Number(span.length);
        return false;
      }
      if ((n & 0x80000000u) == 0) {
        if (count > form.size() - in) {
          *error = "the packed chunk's data record at " + Number(in - 4) +
                   " runs past its end";
          return false;
        }
        std::memcpy(out + made, form.data() + in, static_cast<size_t>(count));
        in += static_cast<size_t>(count);
      } else {
        // A set top bit means a seed of kPaddingSeedWords big-endian words follows, from which the
        // padding is generated.
        if (form.size() - in < 4 * kPaddingSeedWords) {
          *error = "the packed chunk's padding record at " + Number(in - 4) +
                   " ends inside its seed";
          return false;
        }
        uint32_t seed[kPaddingSeedWords];
        for (size_t w = 0; w < kPaddingSeedWords; ++w) {
          seed[w] = LoadBigEndian32(form.data() + in + 4 * w);
        }
        in += 4 * kPaddingSeedWords;
        PaddingGenerator generator(seed);
        // The generator is advanced by how far this record's disc offset lies into its
        // kPaddingAlignment block, so padding that starts mid-block comes out as it does on the
        // disc.
        generator.Skip((span.start + made) % kPaddingAlignment);
        generator.Generate(out + made, static_cast<size_t>(count));
      }
      made += count;
    }
    // The records must fill the span exactly; a shortfall would leave bytes no record made.
    if (made != span.length) {
      *error = "the packed chunk makes " + Number(made) + " bytes, not its " +
               Number(span.length);
      return false;
    }
    return true;
  }

  // WIA's purge: segments (offset, length, bytes) in rising order, then the
  // SHA-1 of all before it; bytes no segment covers are zero.
  static bool Unpurge(const std::vector<uint8_t>& bytes, uint8_t* out, size_t length,
                      std::string* error) {
    // The last 20 bytes are the SHA-1 of everything before them, checked before any segment is
    // read.
    if (bytes.size() < 20) {
      *error = "the purged chunk is shorter than its SHA-1";
      return false;
    }
    const size_t end = bytes.size() - 20;
    if (platform::DigestOf(platform::DigestKind::kSha1, bytes.data(), end) !=
        std::string(reinterpret_cast<const char*>(bytes.data() + end), 20)) {
      *error = "the purged chunk's SHA-1 does not match: the file is damaged";
      return false;
    }
    std::memset(out, 0, length);
    size_t in = 0;
    uint64_t covered = 0;
    while (in < end) {
      if (end - in < 8) {
        *error = "the purged chunk ends inside a segment's head (at " + Number(in) + ")";
        return false;
      }
      // A segment head is two big-endian 32-bit words, the offset in the chunk and the byte count.
      const uint64_t offset = LoadBigEndian32(bytes.data() + in);
      const uint64_t count = LoadBigEndian32(bytes.data() + in + 4);
      in += 8;
      // A segment may touch the one before it but not overlap it: (0, 4) then (4, 2) passes, while
      // (0, 4) then (2, 2) is refused. Segments must also lie within the chunk and within the
      // input.
      if (offset < covered || offset > length || count > length - offset ||
          count > end - in) {
        *error = "the purged chunk's segment at " + Number(in - 8) + " (" + Number(count) +
                 " bytes at " + Number(offset) + ") is out of order or out of bounds";
        return false;
      }
      std::memcpy(out + offset, bytes.data() + in, static_cast<size_t>(count));
      in += static_cast<size_t>(count);
      covered = offset + count;
    }
    return true;
  }

  std::unique_ptr<ImageReader> file_;
  bool rvz_ = false;
  ChunkMethod method_;
  uint64_t chunk_ = 0;
  uint8_t first_bytes_[0x80] = {};
  std::vector<Group> groups_;
  std::vector<Piece> pieces_;  // in disc order
};

}  // namespace

// kPlain, and any value the switch does not list, is named "ISO".
const char* ContainerFormatName(ContainerFormat format) {
  switch (format) {
    case ContainerFormat::kCiso: return "CISO";
    case ContainerFormat::kGcz: return "GCZ";
    case ContainerFormat::kWia: return "WIA";
    case ContainerFormat::kRvz: return "RVZ";
    case ContainerFormat::kPlain: break;
  }
  return "ISO";
}

const char* ContainerMethodName(ContainerMethod method) {
  switch (method) {
    case ContainerMethod::kPurge: return "purge";
    case ContainerMethod::kBzip2: return "bzip2";
    case ContainerMethod::kLzma: return "LZMA";
    case ContainerMethod::kLzma2: return "LZMA2";
    case ContainerMethod::kZstd: return "zstd";
    case ContainerMethod::kZlib: return "zlib";
    case ContainerMethod::kNone: break;
  }
  return "none";
}

// A head shorter than four bytes, or one matching no magic, is a plain image; the GCZ magic is
// compared little-endian.
ContainerFormat DetectContainer(const uint8_t* head, size_t count) {
  if (count < 4) return ContainerFormat::kPlain;
  if (std::memcmp(head, "CISO", 4) == 0) return ContainerFormat::kCiso;
  if (LoadLittleEndian32(head) == GczImage::kMagic) return ContainerFormat::kGcz;
  if (std::memcmp(head, "WIA\x01", 4) == 0) return ContainerFormat::kWia;
  if (std::memcmp(head, "RVZ\x01", 4) == 0) return ContainerFormat::kRvz;
  return ContainerFormat::kPlain;
}

// The library name is set even when the library is present. Any other method, zlib included, is
// reported as available with an empty name.
bool MethodAvailable(ContainerMethod method, const char** library) {
  const char* needs = "";
  bool have = true;
  switch (method) {
    case ContainerMethod::kZstd:
      needs = "libzstd";
#ifndef GAMEDATA_HAVE_ZSTD
      have = false;
#endif
      break;
    case ContainerMethod::kLzma:
    case ContainerMethod::kLzma2:
      needs = "liblzma";
#ifndef GAMEDATA_HAVE_LZMA
      have = false;
#endif
      break;
    case ContainerMethod::kBzip2:
      needs = "libbz2";
#ifndef GAMEDATA_HAVE_BZ2
      have = false;
#endif
      break;
    default:
      break;
  }
  if (library != nullptr) *library = needs;
  return have;
}

bool OpenContainer(std::unique_ptr<ImageReader> file, std::unique_ptr<ImageReader>* disc,
                   ContainerInfo* info, std::string* error) {
  *info = ContainerInfo();
  uint8_t head[4] = {};
  // A file that cannot give four bytes is taken as a plain image.
  const size_t got = file->ReadAt(0, head, sizeof head);
  info->format = DetectContainer(head, got);
  switch (info->format) {
    // A plain image is the disc itself, passed through unchanged.
    case ContainerFormat::kPlain:
      info->storedSize = info->discSize = file->Size();
      *disc = std::move(file);
      return true;
    case ContainerFormat::kCiso: {
      auto image = std::make_unique<CisoImage>();
      // The image owns the file from here, so on failure the file goes with it and |disc| is left
      // untouched.
      if (!image->Open(std::move(file), info, error)) return false;
      *disc = std::move(image);
      return true;
    }
    case ContainerFormat::kGcz: {
      auto image = std::make_unique<GczImage>();
      if (!image->Open(std::move(file), info, error)) return false;
      *disc = std::move(image);
      return true;
    }
    case ContainerFormat::kWia:
    case ContainerFormat::kRvz: {
      auto image = std::make_unique<WiaImage>();
      if (!image->Open(std::move(file), info->format == ContainerFormat::kRvz, info, error)) {
        return false;
      }
      *disc = std::move(image);
      return true;
    }
  }
  return false;
}
