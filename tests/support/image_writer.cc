// SPDX-License-Identifier: MIT
#include "tests/support/image_writer.h"

#include <algorithm>
#include <cstdio>

namespace testimg {
namespace {

// With the table at 0x440 the header fills these bytes; each table entry takes kEntrySize bytes (a
// type byte, a 24-bit name offset, then two 32-bit words), and file data starts on kDataAlignment
// boundaries.
constexpr size_t kHeaderSize = 0x440;
constexpr size_t kEntrySize = 12;
constexpr uint32_t kDataAlignment = 32;

// Stores |v| most significant byte first; the caller must keep offset + 4 within |bytes|, as
// operator[] checks nothing.
void PutBigEndian32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v) {
  bytes[offset] = static_cast<uint8_t>(v >> 24);
  bytes[offset + 1] = static_cast<uint8_t>(v >> 16);
  bytes[offset + 2] = static_cast<uint8_t>(v >> 8);
  bytes[offset + 3] = static_cast<uint8_t>(v);
}

uint32_t GetBigEndian32(const std::vector<uint8_t>& bytes, size_t offset) {
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
         (uint32_t{bytes[offset + 2]} << 8) | uint32_t{bytes[offset + 3]};
}

// Rounds up to a multiple of 32: 1114 becomes 1120, and 1120 stays 1120.
uint32_t AlignUp(uint32_t value) {
  return (value + kDataAlignment - 1) / kDataAlignment * kDataAlignment;
}

// A FileFrom node has empty |data|, so its length comes from |size|; any other node's length comes
// from its data.
uint32_t DataSize(const Node& node) {
  return node.source.empty() ? static_cast<uint32_t>(node.data.size()) : node.size;
}

// Appends |nodes| (children of entry |parent|) in depth-first order.
void Emit(const std::vector<Node>& nodes, uint32_t parent, uint32_t* data_pos,
          std::vector<RawEntry>* entries, std::string* names,
          std::vector<std::pair<uint32_t, const Node*>>* data) {
  for (const Node& node : nodes) {
    // The entry's index is the table's size before the push, and its name offset is the name
    // table's size before the name and its NUL are appended.
    const uint32_t index = static_cast<uint32_t>(entries->size());
    const uint32_t name_offset = static_cast<uint32_t>(names->size());
    *names += node.name;
    *names += '\0';
    if (node.directory) {
      // A directory entry holds its parent's index. Its end is patched after its children are
      // emitted, so it is one past its last descendant: in root {d {f}}, entry d (index 1) gets
      // end 3.
      entries->push_back({1, name_offset, parent, 0});
      Emit(node.children, index, data_pos, entries, names, data);
      (*entries)[index].lengthOrEnd = static_cast<uint32_t>(entries->size());
    } else {
      // A file entry holds the current data position and its length; the next file starts at the
      // next 32-byte boundary.
      entries->push_back({0, name_offset, *data_pos, DataSize(node)});
      // The pointer refers into the caller's tree, which must outlive |data|.
      data->push_back({*data_pos, &node});
      *data_pos = AlignUp(*data_pos + DataSize(node));
    }
  }
}

}  // namespace

Node Dir(std::string name, std::vector<Node> children) {
  return Node{std::move(name), true, std::string(), std::move(children), {}, 0};
}

Node File(std::string name, std::string data) {
  return Node{std::move(name), false, std::move(data), {}, {}, 0};
}

Node FileFrom(std::string name, std::string source, uint32_t size) {
  return Node{std::move(name), false, std::string(), {}, std::move(source), size};
}

// Entries are placed from fstOffset, so after SetHeaderWord moves the table they follow it; only
// the low 24 bits of the name offset are kept.
void Image::SetEntry(size_t index, const RawEntry& entry) {
  const size_t at = fstOffset + index * kEntrySize;
  bytes[at] = entry.type;
  bytes[at + 1] = static_cast<uint8_t>(entry.nameOffset >> 16);
  bytes[at + 2] = static_cast<uint8_t>(entry.nameOffset >> 8);
  bytes[at + 3] = static_cast<uint8_t>(entry.nameOffset);
  PutBigEndian32(bytes, at + 4, entry.offsetOrParent);
  PutBigEndian32(bytes, at + 8, entry.lengthOrEnd);
}

RawEntry Image::GetEntry(size_t index) const {
  const size_t at = fstOffset + index * kEntrySize;
  return RawEntry{bytes[at],
                  (uint32_t{bytes[at + 1]} << 16) |
                      (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]},
                  GetBigEndian32(bytes, at + 4), GetBigEndian32(bytes, at + 8)};
}

// Keeps fstOffset and fstSize in step with the header words at 0x424 and 0x428, so later SetEntry
// and GetEntry calls use forged values; a word at any other offset only changes the bytes.
void Image::SetHeaderWord(size_t offset, uint32_t value) {
  PutBigEndian32(bytes, offset, value);
  if (offset == 0x424) fstOffset = value;
  if (offset == 0x428) fstSize = value;
}

void LayoutTree(const std::vector<Node>& top, uint32_t data_start,
                std::vector<RawEntry>* entries, std::string* names,
                std::vector<std::pair<uint32_t, const Node*>>* data) {
  // Entry 0 is the root: a directory with name offset 0 and parent 0. Once all other entries are
  // emitted, its end becomes the total entry count.
  entries->assign(1, RawEntry{1, 0, 0, 0});
  names->clear();
  data->clear();
  uint32_t data_pos = data_start;
  Emit(top, 0, &data_pos, entries, names, data);
  (*entries)[0].lengthOrEnd = static_cast<uint32_t>(entries->size());
}

Image BuildRawImage(const std::vector<RawEntry>& entries,
                    const std::string& names, size_t tail_bytes) {
  Image image;
  image.fstOffset = kDefaultFstOffset;
  // The names follow the entries directly: the root plus one file "a" gives 2 x 12 + 2 = 26.
  image.fstSize = static_cast<uint32_t>(entries.size() * kEntrySize + names.size());
  image.bytes.assign(kHeaderSize + image.fstSize + tail_bytes, 0);
  const char id[] = "GTST01";
  // The bound skips the literal's terminating NUL, so six bytes are written.
  for (size_t k = 0; k + 1 < sizeof id; ++k) image.bytes[k] = static_cast<uint8_t>(id[k]);
  PutBigEndian32(image.bytes, 0x1C, 0xC2339F3D);  // the format's magic word
  PutBigEndian32(image.bytes, 0x424, image.fstOffset);
  PutBigEndian32(image.bytes, 0x428, image.fstSize);
  // The maximum table size equals the actual size, leaving no room.
  PutBigEndian32(image.bytes, 0x42C, image.fstSize);
  for (size_t i = 0; i < entries.size(); ++i) image.SetEntry(i, entries[i]);
  for (size_t k = 0; k < names.size(); ++k) {
    image.bytes[image.fstOffset + entries.size() * kEntrySize + k] =
        static_cast<uint8_t>(names[k]);
  }
  return image;
}

namespace {

// The system area of a whole disc, up to the table: boot, bi2, apploader
// and DOL, with the header's executable and table fields set.
std::vector<uint8_t> SystemArea(uint32_t fst_size, uint32_t fst_max) {
  // Zero-filled up to the table's offset, so the table appended after it lands at kDiscFstOffset.
  std::vector<uint8_t> bytes(kDiscFstOffset, 0);
  const char id[] = "GTST01";
  for (size_t k = 0; k + 1 < sizeof id; ++k) bytes[k] = static_cast<uint8_t>(id[k]);
  bytes[6] = 0;  // disc number
  bytes[7] = 1;  // version
  PutBigEndian32(bytes, 0x1C, 0xC2339F3D);
  const char title[] = "Test Disc";
  for (size_t k = 0; k + 1 < sizeof title; ++k) bytes[0x20 + k] = static_cast<uint8_t>(title[k]);
  PutBigEndian32(bytes, 0x420, kDiscDolOffset);
  PutBigEndian32(bytes, 0x424, kDiscFstOffset);
  PutBigEndian32(bytes, 0x428, fst_size);
  PutBigEndian32(bytes, 0x42C, fst_max);
  for (size_t k = 0x440; k < 0x2440; ++k) bytes[k] = static_cast<uint8_t>(k * 7);
  const char date[] = "2026/12/13";
  for (size_t k = 0; k + 1 < sizeof date; ++k) bytes[0x2440 + k] = static_cast<uint8_t>(date[k]);
  // Apploader header words: entry point, body size 0x1000 and trailer size 0x40. The 0x1040 bytes
  // after the 0x20-byte header are filled below.
  PutBigEndian32(bytes, 0x2440 + 0x10, 0x81200000);
  PutBigEndian32(bytes, 0x2440 + 0x14, 0x1000);
  PutBigEndian32(bytes, 0x2440 + 0x18, 0x40);
  for (size_t k = 0x2460; k < 0x2460 + 0x1040; ++k) bytes[k] = static_cast<uint8_t>(k * 13 + 1);
  const size_t dol = kDiscDolOffset;
  PutBigEndian32(bytes, dol + 0x00, 0x100);   // text 0 offset
  PutBigEndian32(bytes, dol + 0x1C, 0x500);   // data 0 offset
  // Load address of text 0; the next word is data 0's address, and the entry point written below
  // equals text 0's address.
  PutBigEndian32(bytes, dol + 0x48, 0x80003100);
  PutBigEndian32(bytes, dol + 0x64, 0x80003500);
  PutBigEndian32(bytes, dol + 0x90, 0x400);   // text 0 size
  PutBigEndian32(bytes, dol + 0xAC, 0x80);    // data 0 size
  PutBigEndian32(bytes, dol + 0xE0, 0x80003100);
  // DOL offsets 0x100 to 0x500 hold text 0, and 0x500 to 0x580 hold data 0.
  for (size_t k = dol + 0x100; k < dol + 0x580; ++k) bytes[k] = static_cast<uint8_t>(k * 31 + 5);
  return bytes;
}

// The table of |top|, its data start, and every file with its offset; a
// whole disc's system area before the table when |whole|.
Image LayOut(const std::vector<Node>& top,
             std::vector<std::pair<uint32_t, const Node*>>* files, bool whole,
             uint32_t table_room) {
  // Lay out once to learn the table's size, then again with the real start
  // of the data area.
  const uint32_t fst_offset = whole ? kDiscFstOffset : kDefaultFstOffset;
  std::vector<RawEntry> entries;
  std::string names;
  // The first pass uses data start 0 only to count entries and name bytes, which do not depend on
  // it; the second pass clears and refills |files|.
  LayoutTree(top, 0, &entries, &names, files);
  const uint32_t fst_size = static_cast<uint32_t>(entries.size() * kEntrySize + names.size());
  // For one file "a" in BuildImage: 0x440 + 26 = 1114, aligned to 1120 (0x460), where "a" is
  // placed.
  const uint32_t data_start = AlignUp(fst_offset + fst_size + table_room);
  LayoutTree(top, data_start, &entries, &names, files);
  Image image = BuildRawImage(entries, names);
  if (whole) {
    // BuildRawImage put the table at kDefaultFstOffset with no tail, so this copies only the table
    // before the system area replaces the bytes.
    std::vector<uint8_t> table(image.bytes.begin() + kDefaultFstOffset, image.bytes.end());
    image.bytes = SystemArea(fst_size, fst_size + table_room);
    image.bytes.insert(image.bytes.end(), table.begin(), table.end());
    image.fstOffset = kDiscFstOffset;
  }
  image.bytes.resize(data_start, 0);
  return image;
}

Image Fill(Image image, const std::vector<std::pair<uint32_t, const Node*>>& files) {
  for (const auto& [offset, node] : files) {
    // Grows the image to each file's end; files arrive in rising offset order. FileFrom nodes copy
    // nothing here, because their |data| is empty.
    image.bytes.resize(std::max<size_t>(image.bytes.size(), offset + node->data.size()), 0);
    std::copy(node->data.begin(), node->data.end(), image.bytes.begin() + offset);
  }
  return image;
}

}  // namespace

Image BuildImage(const std::vector<Node>& top) {
  std::vector<std::pair<uint32_t, const Node*>> files;
  Image image = LayOut(top, &files, false, 0);
  return Fill(std::move(image), files);
}

Image BuildDiscImage(const std::vector<Node>& top, uint32_t table_room) {
  std::vector<std::pair<uint32_t, const Node*>> files;
  Image image = LayOut(top, &files, true, table_room);
  return Fill(std::move(image), files);
}

bool WriteImageFile(const std::string& path, const std::vector<Node>& top) {
  std::vector<std::pair<uint32_t, const Node*>> files;
  // Only the system area and table are held in memory; file data is streamed after them.
  const Image table = LayOut(top, &files, true, 0);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = std::fwrite(table.bytes.data(), 1, table.bytes.size(), out) == table.bytes.size();
  std::vector<char> buffer(1 << 20);
  uint64_t at = table.bytes.size();
  for (const auto& [offset, node] : files) {
    // Zeros fill the alignment gap before each file; once |ok| is false, no further writes are
    // attempted.
    for (; at < offset; ++at) ok = ok && std::fputc(0, out) != EOF;
    if (node->source.empty()) {
      ok = ok && std::fwrite(node->data.data(), 1, node->data.size(), out) == node->data.size();
      at += node->data.size();
      continue;
    }
    FILE* in = std::fopen(node->source.c_str(), "rb");
    // If a source file cannot be opened, the partly written output is closed and false is
    // returned.
    if (!in) {
      std::fclose(out);
      return false;
    }
    // A short read or write clears |ok| and ends the copy; at most 1 MiB is buffered at a time.
    for (uint64_t left = node->size; left > 0 && ok;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      ok = std::fread(buffer.data(), 1, want, in) == want &&
           std::fwrite(buffer.data(), 1, want, out) == want;
      left -= want;
    }
    std::fclose(in);
    at += node->size;
  }
  return std::fclose(out) == 0 && ok;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace testimg
