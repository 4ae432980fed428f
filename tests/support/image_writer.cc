#include "tests/support/image_writer.h"

#include <cstdio>

namespace testimg {
namespace {

constexpr size_t kHeaderSize = 0x440;
constexpr size_t kEntrySize = 12;
constexpr uint32_t kDataAlignment = 32;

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

uint32_t AlignUp(uint32_t value) {
  return (value + kDataAlignment - 1) / kDataAlignment * kDataAlignment;
}

// Appends |nodes| (children of entry |parent|) in depth-first order.
void Emit(const std::vector<Node>& nodes, uint32_t parent, uint32_t* data_pos,
          std::vector<RawEntry>* entries, std::string* names,
          std::vector<std::pair<uint32_t, std::string>>* data) {
  for (const Node& node : nodes) {
    const uint32_t index = static_cast<uint32_t>(entries->size());
    const uint32_t name_offset = static_cast<uint32_t>(names->size());
    *names += node.name;
    *names += '\0';
    if (node.directory) {
      entries->push_back({1, name_offset, parent, 0});
      Emit(node.children, index, data_pos, entries, names, data);
      (*entries)[index].lengthOrEnd = static_cast<uint32_t>(entries->size());
    } else {
      entries->push_back({0, name_offset, *data_pos,
                          static_cast<uint32_t>(node.data.size())});
      data->push_back({*data_pos, node.data});
      *data_pos = AlignUp(*data_pos + static_cast<uint32_t>(node.data.size()));
    }
  }
}

}  // namespace

Node Dir(std::string name, std::vector<Node> children) {
  return Node{std::move(name), true, std::string(), std::move(children)};
}

Node File(std::string name, std::string data) {
  return Node{std::move(name), false, std::move(data), {}};
}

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

void Image::SetHeaderWord(size_t offset, uint32_t value) {
  PutBigEndian32(bytes, offset, value);
  if (offset == 0x424) fstOffset = value;
  if (offset == 0x428) fstSize = value;
}

void Image::SetBigEndian32(size_t offset, uint32_t value) {
  PutBigEndian32(bytes, offset, value);
}

void LayoutTree(const std::vector<Node>& top, uint32_t data_start,
                std::vector<RawEntry>* entries, std::string* names,
                std::vector<std::pair<uint32_t, std::string>>* data) {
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
  image.fstSize = static_cast<uint32_t>(entries.size() * kEntrySize + names.size());
  image.bytes.assign(kHeaderSize + image.fstSize + tail_bytes, 0);
  const char id[] = "GTST01";
  for (size_t k = 0; k + 1 < sizeof id; ++k) image.bytes[k] = static_cast<uint8_t>(id[k]);
  PutBigEndian32(image.bytes, 0x1C, 0xC2339F3D);  // the format's magic word
  PutBigEndian32(image.bytes, 0x424, image.fstOffset);
  PutBigEndian32(image.bytes, 0x428, image.fstSize);
  PutBigEndian32(image.bytes, 0x42C, image.fstSize);
  for (size_t i = 0; i < entries.size(); ++i) image.SetEntry(i, entries[i]);
  for (size_t k = 0; k < names.size(); ++k) {
    image.bytes[image.fstOffset + entries.size() * kEntrySize + k] =
        static_cast<uint8_t>(names[k]);
  }
  return image;
}

Image BuildImage(const std::vector<Node>& top) {
  // Lay out once to learn the table's size, then again with the real start
  // of the data area.
  std::vector<RawEntry> entries;
  std::string names;
  std::vector<std::pair<uint32_t, std::string>> data;
  LayoutTree(top, 0, &entries, &names, &data);
  const uint32_t data_start = AlignUp(static_cast<uint32_t>(
      kDefaultFstOffset + entries.size() * kEntrySize + names.size()));
  LayoutTree(top, data_start, &entries, &names, &data);
  size_t end = data_start;
  for (const auto& [offset, bytes] : data) {
    end = std::max<size_t>(end, offset + bytes.size());
  }
  Image image = BuildRawImage(entries, names);
  image.bytes.resize(end, 0);
  for (const auto& [offset, bytes] : data) {
    for (size_t k = 0; k < bytes.size(); ++k) {
      image.bytes[offset + k] = static_cast<uint8_t>(bytes[k]);
    }
  }
  return image;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace testimg
