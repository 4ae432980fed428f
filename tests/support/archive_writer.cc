// SPDX-License-Identifier: MIT
#include "tests/support/archive_writer.h"

#include <algorithm>
#include <cstring>

namespace testarc {
namespace {

// Writes the low 16 bits big-endian at the given offset; the vector must already reach at + 1,
// since nothing here grows it.
void Put16(std::vector<uint8_t>* out, size_t at, uint32_t value) {
  (*out)[at] = static_cast<uint8_t>(value >> 8);
  (*out)[at + 1] = static_cast<uint8_t>(value);
}

void Put32(std::vector<uint8_t>* out, size_t at, uint32_t value) {
  Put16(out, at, value >> 16);
  Put16(out, at + 2, value & 0xFFFF);
}

// Big-endian reads matching Put16 and Put32; callers keep the offset inside the vector.
uint32_t Get16(const std::vector<uint8_t>& in, size_t at) { return in[at] << 8 | in[at + 1]; }

uint32_t Get32(const std::vector<uint8_t>& in, size_t at) {
  return uint32_t{in[at]} << 24 | uint32_t{in[at + 1]} << 16 | uint32_t{in[at + 2]} << 8 |
         in[at + 3];
}

// The hash is kept to 16 bits at every step: hash = hash * 3 + byte, so "a" gives 97 and "ab"
// gives 97 * 3 + 98 = 389.
uint16_t Hash(const std::string& name) {
  uint32_t hash = 0;
  for (unsigned char c : name) hash = (hash * 3 + c) & 0xFFFF;
  return static_cast<uint16_t>(hash);
}

// Rounds up to a multiple of 32: 0 stays 0, 33 becomes 64.
size_t Up32(size_t value) { return (value + 31) & ~size_t{31}; }

}  // namespace

std::vector<uint8_t> BuildRarc(const std::vector<testimg::Node>& top,
                               const std::string& root_name) {
  const testimg::Node root = testimg::Dir(root_name, top);
  // Nodes breadth first.
  struct NodeInfo {
    const testimg::Node* dir;
    uint32_t parent;
    uint32_t firstEntry;
    uint32_t nameOffset;
  };
  // The root has no parent, marked 0xFFFFFFFF, which its ".." entry later stores.
  std::vector<NodeInfo> nodes{{&root, 0xFFFFFFFF, 0, 0}};
  // nodes grows while it is walked, so each directory's subdirectories land behind every node
  // already queued, giving breadth-first order with parents before children.
  for (size_t k = 0; k < nodes.size(); ++k) {
    for (const testimg::Node& child : nodes[k].dir->children) {
      if (child.directory) nodes.push_back({&child, static_cast<uint32_t>(k), 0, 0});
    }
  }
  // Maps a directory back to its node index by address, giving 0 when the address is not found.
  auto node_of = [&](const testimg::Node* dir) {
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (nodes[k].dir == dir) return static_cast<uint32_t>(k);
    }
    return 0u;
  };
  // Strings: the root's name, ".", "..", then every other name.
  std::string strings = root_name + std::string(1, '\0');
  const uint32_t dot = static_cast<uint32_t>(strings.size());
  // The explicit length keeps the embedded NULs, so "." starts at dot and ".." at dot + 2.
  strings += std::string(".\0..\0", 5);
  const uint32_t dotdot = dot + 2;
  struct Entry {
    const testimg::Node* node;
    uint16_t id;
    uint8_t flags;
    uint32_t name;
    uint16_t hash;
    uint32_t data;
    uint32_t size;
  };
  std::vector<Entry> entries;
  uint16_t next_id = 100;
  // For each node in order, its children's entries come first, then its own "." and "..";
  // firstEntry records where that block starts.
  for (size_t k = 0; k < nodes.size(); ++k) {
    nodes[k].firstEntry = static_cast<uint32_t>(entries.size());
    for (const testimg::Node& child : nodes[k].dir->children) {
      const uint32_t name = static_cast<uint32_t>(strings.size());
      strings += child.name + std::string(1, '\0');
      if (child.directory) {
        const uint32_t sub = node_of(&child);
        nodes[sub].nameOffset = name;
        // A directory entry stores the subdirectory's node index as its data, with ID 0xFFFF and
        // size 0x10, and the node takes this same name offset.
        entries.push_back({&child, 0xFFFF, 0x02, name, Hash(child.name), sub, 0x10});
      } else {
        // Files take IDs 100, 101 and so on in entry order, and store their byte count as size.
        entries.push_back({&child, next_id++, 0x11, name, Hash(child.name), 0,
                           static_cast<uint32_t>(child.data.size())});
      }
    }
    entries.push_back({nullptr, 0xFFFF, 0x02, dot, Hash("."), static_cast<uint32_t>(k), 0x10});
    entries.push_back({nullptr, 0xFFFF, 0x02, dotdot, Hash(".."), nodes[k].parent, 0x10});
  }
  // Nodes take 16 bytes from 0x40; the 20-byte entries and the strings follow, each section on a
  // 32-byte boundary, and header offsets are measured from 0x20.
  const size_t node_start = 0x40;
  const size_t entry_start = Up32(node_start + nodes.size() * 16);
  const size_t string_start = Up32(entry_start + entries.size() * 20);
  const size_t data_start = Up32(string_start + strings.size());
  // File data in reverse entry order.
  size_t data_size = 0;
  // Walking entries backwards puts the last file first in the data area; offsets are relative to
  // data_start and each file's space is padded to 32 bytes.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->node == nullptr || it->node->directory) continue;
    it->data = static_cast<uint32_t>(data_size);
    data_size = Up32(data_size + it->node->data.size());
  }
  // The buffer starts zeroed, which fills every alignment gap.
  std::vector<uint8_t> out(data_start + data_size, 0);
  std::memcpy(out.data(), "RARC", 4);
  Put32(&out, 0x04, static_cast<uint32_t>(out.size()));
  Put32(&out, 0x08, 0x20);
  Put32(&out, 0x0C, static_cast<uint32_t>(data_start - 0x20));
  Put32(&out, 0x10, static_cast<uint32_t>(data_size));
  Put32(&out, 0x14, static_cast<uint32_t>(data_size));
  Put32(&out, 0x20, static_cast<uint32_t>(nodes.size()));
  Put32(&out, 0x24, static_cast<uint32_t>(node_start - 0x20));
  Put32(&out, 0x28, static_cast<uint32_t>(entries.size()));
  Put32(&out, 0x2C, static_cast<uint32_t>(entry_start - 0x20));
  Put32(&out, 0x30, static_cast<uint32_t>(strings.size()));
  Put32(&out, 0x34, static_cast<uint32_t>(string_start - 0x20));
  // The ID after the last one given out.
  Put16(&out, 0x38, next_id);
  for (size_t k = 0; k < nodes.size(); ++k) {
    const size_t at = node_start + k * 16;
    // "ROOT" for the root, otherwise the name's first four characters uppercased and space-padded,
    // so "ab" gives "AB  ".
    std::string tag = k == 0 ? "ROOT" : nodes[k].dir->name.substr(0, 4);
    for (char& c : tag) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    tag.resize(4, ' ');
    std::memcpy(out.data() + at, tag.data(), 4);
    Put32(&out, at + 4, nodes[k].nameOffset);
    Put16(&out, at + 8, Hash(nodes[k].dir->name));
    // The count includes the "." and ".." entries every node gets.
    Put16(&out, at + 10, static_cast<uint32_t>(nodes[k].dir->children.size() + 2));
    Put32(&out, at + 12, nodes[k].firstEntry);
  }
  for (size_t e = 0; e < entries.size(); ++e) {
    const size_t at = entry_start + e * 20;
    const Entry& entry = entries[e];
    Put16(&out, at, entry.id);
    Put16(&out, at + 2, entry.hash);
    out[at + 4] = entry.flags;
    Put16(&out, at + 6, entry.name);
    Put32(&out, at + 8, entry.data);
    Put32(&out, at + 12, entry.size);
    // Only file entries carry bytes; directories, "." and ".." have none.
    if (entry.node != nullptr && !entry.node->directory) {
      std::memcpy(out.data() + data_start + entry.data, entry.node->data.data(),
                  entry.node->data.size());
    }
  }
  std::memcpy(out.data() + string_start, strings.data(), strings.size());
  return out;
}

std::vector<uint8_t> BuildU8(const std::vector<testimg::Node>& top) {
  // The table as a disc's; its size is known before the data's place.
  std::vector<testimg::RawEntry> entries;
  std::string names;
  std::vector<std::pair<uint32_t, const testimg::Node*>> files;
  // This first pass, with data placed at 0, serves only to measure the table: 12 bytes per entry
  // plus the name bytes.
  testimg::LayoutTree(top, 0, &entries, &names, &files);
  const size_t table_size = entries.size() * 12 + names.size();
  const size_t data_start = Up32(0x20 + table_size);
  // The second pass uses the real data start, after the 0x20 header and the table rounded up to
  // 32, so the file positions it yields are absolute.
  testimg::LayoutTree(top, static_cast<uint32_t>(data_start), &entries, &names, &files);
  size_t end = data_start;
  // Positions need not be in order, so the end is the farthest file end, never below data_start.
  for (const auto& file : files) end = std::max(end, file.first + file.second->data.size());
  std::vector<uint8_t> out(Up32(end), 0);
  Put32(&out, 0, 0x55AA382D);
  Put32(&out, 4, 0x20);
  Put32(&out, 8, static_cast<uint32_t>(table_size));
  Put32(&out, 12, static_cast<uint32_t>(data_start));
  for (size_t k = 0; k < entries.size(); ++k) {
    const size_t at = 0x20 + k * 12;
    out[at] = entries[k].type;
    // The name offset takes 24 bits: its high byte here, its low 16 bits next.
    out[at + 1] = static_cast<uint8_t>(entries[k].nameOffset >> 16);
    Put16(&out, at + 2, entries[k].nameOffset & 0xFFFF);
    Put32(&out, at + 4, entries[k].offsetOrParent);
    Put32(&out, at + 8, entries[k].lengthOrEnd);
  }
  std::memcpy(out.data() + 0x20 + entries.size() * 12, names.data(), names.size());
  for (const auto& file : files) {
    std::memcpy(out.data() + file.first, file.second->data.data(), file.second->data.size());
  }
  return out;
}

// Section counts and offsets come back from the header, relative to 0x20, and each entry's name is
// compared as a NUL-terminated string, so every match is returned, for example one "." per
// directory.
std::vector<RarcEntry> FindRarcEntries(const std::vector<uint8_t>& bytes,
                                       const std::string& name) {
  std::vector<RarcEntry> found;
  const uint32_t count = Get32(bytes, 0x28);
  const size_t entry_start = 0x20 + Get32(bytes, 0x2C);
  const size_t string_start = 0x20 + Get32(bytes, 0x34);
  for (uint32_t e = 0; e < count; ++e) {
    const size_t at = entry_start + e * 20;
    const RarcEntry entry{static_cast<uint16_t>(Get16(bytes, at)),
                          static_cast<uint16_t>(Get16(bytes, at + 2)), bytes[at + 4],
                          static_cast<uint16_t>(Get16(bytes, at + 6)), Get32(bytes, at + 8),
                          Get32(bytes, at + 12)};
    if (reinterpret_cast<const char*>(bytes.data() + string_start + entry.nameOffset) == name) {
      found.push_back(entry);
    }
  }
  return found;
}

// Same lookup as FindRarcEntries, but only the first match changes, in ID and flags alone; with no
// match the bytes stay as they were.
void SetRarcEntry(std::vector<uint8_t>* bytes, const std::string& name, uint16_t id,
                  uint8_t flags) {
  const uint32_t count = Get32(*bytes, 0x28);
  const size_t entry_start = 0x20 + Get32(*bytes, 0x2C);
  const size_t string_start = 0x20 + Get32(*bytes, 0x34);
  for (uint32_t e = 0; e < count; ++e) {
    const size_t at = entry_start + e * 20;
    if (reinterpret_cast<const char*>(bytes->data() + string_start + Get16(*bytes, at + 6)) ==
        name) {
      Put16(bytes, at, id);
      (*bytes)[at + 4] = flags;
      return;
    }
  }
}

// hash = hash * multiplier + byte, wrapping modulo 2^32; with 0x65, "a" gives 97 and "ab" gives 97
// * 101 + 98 = 9895.
uint32_t SarcHash(const std::string& name, uint32_t multiplier) {
  uint32_t hash = 0;
  for (unsigned char c : name) hash = hash * multiplier + c;
  return hash;
}

std::vector<uint8_t> BuildSarc(const std::vector<SarcFile>& given, bool little_endian,
                               uint32_t multiplier) {
  // Both helpers follow the chosen byte order, so every field, the byte-order mark included, is
  // written in it.
  auto put16 = [&](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at + (little_endian ? 0 : 1)] = static_cast<uint8_t>(v);
    b[at + (little_endian ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) {
      b[at + (little_endian ? k : 3 - k)] = static_cast<uint8_t>(v >> (8 * k));
    }
  };
  struct Item {
    SarcFile file;
    uint32_t hash;
  };
  std::vector<Item> items;
  for (const SarcFile& file : given) {
    // A given hash replaces the name's, which lets a test force collisions or an order unrelated
    // to the names.
    items.push_back({file, file.hasHash ? file.hash : SarcHash(file.name, multiplier)});
  }
  // Sorted by hash, ties by name; being stable, records equal in both keep their given order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.file.name < b.file.name;
  });
  const size_t n = items.size();
  // Names, last record's first.
  std::vector<uint32_t> name_offset(n, 0);
  std::vector<uint8_t> names;
  // Counting down lays the names out last record first; unnamed records keep offset 0 and add
  // nothing.
  for (size_t k = n; k-- > 0;) {
    if (!items[k].file.named) continue;
    name_offset[k] = static_cast<uint32_t>(names.size());
    names.insert(names.end(), items[k].file.name.begin(), items[k].file.name.end());
    // The do-while always adds at least one NUL, then pads to 4: "abc" takes 4 bytes, "abcd" takes
    // 8.
    do names.push_back(0); while (names.size() % 4 != 0);
  }
  // The 0x14-byte SARC header and 0x0C-byte SFAT header end at 0x20; then 16 bytes per record and
  // the 8-byte SFNT header precede the names.
  const size_t names_start = 0x20 + 16 * n + 8;
  uint32_t largest = 0x100;
  for (const Item& item : items) largest = std::max(largest, item.file.alignment);
  size_t data_offset = names_start + names.size();
  // Rounds up to the largest alignment, at least 0x100: names ending at 0x130 put data at 0x200.
  data_offset = (data_offset + largest - 1) / largest * largest;
  // Data, last record's first.
  std::vector<uint32_t> start(n, 0);
  size_t end = data_offset;
  // Data goes last record first; each start is rounded up as a file position, while start keeps
  // the offset from data_offset that the record stores.
  for (size_t k = n; k-- > 0;) {
    const uint32_t a = items[k].file.alignment;
    end = (end + a - 1) / a * a;
    start[k] = static_cast<uint32_t>(end - data_offset);
    end += items[k].file.data.size();
  }
  // The 16 extra bytes leave zeros after the last file.
  std::vector<uint8_t> b(end + 16, 0);
  std::memcpy(b.data(), "SARC", 4);
  put16(b, 4, 0x14);
  put16(b, 6, 0xFEFF);
  put32(b, 8, static_cast<uint32_t>(b.size()));
  put32(b, 12, static_cast<uint32_t>(data_offset));
  put16(b, 16, 0x0100);
  std::memcpy(b.data() + 0x14, "SFAT", 4);
  put16(b, 0x18, 0x0C);
  put16(b, 0x1A, static_cast<uint32_t>(n));
  put32(b, 0x1C, multiplier);
  uint32_t collision = 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t at = 0x20 + 16 * k;
    // The counter restarts at 1 on each new hash and rises while hashes repeat, so three equal
    // hashes put 1, 2 and 3 in the top byte of the name word.
    collision = k > 0 && items[k - 1].hash == items[k].hash ? collision + 1 : 1;
    put32(b, at, items[k].hash);
    // The low bits hold the name offset in 4-byte units; unnamed records store 0.
    put32(b, at + 4, items[k].file.named ? (collision << 24 | name_offset[k] / 4) : 0);
    put32(b, at + 8, start[k]);
    put32(b, at + 12, static_cast<uint32_t>(start[k] + items[k].file.data.size()));
    std::memcpy(b.data() + data_offset + start[k], items[k].file.data.data(),
                items[k].file.data.size());
  }
  std::memcpy(b.data() + 0x20 + 16 * n, "SFNT", 4);
  put16(b, 0x20 + 16 * n + 4, 8);
  std::memcpy(b.data() + names_start, names.data(), names.size());
  return b;
}

}  // namespace testarc
