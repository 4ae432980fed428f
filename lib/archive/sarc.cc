// SPDX-License-Identifier: MIT
#include "archive/sarc.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "common/display_text.h"
#include "common/numbers.h"
#include "tree/table_walk.h"

namespace {

// Numbers in the byte order an archive's byte-order mark gives.
struct ByteOrder {
  // False means big-endian; ReadSarc sets it only when the byte-order mark reads FF FE.
  bool little = false;

  // Example: bytes 12 34 load as 0x3412 when little and 0x1234 otherwise.
  uint16_t Load16(const uint8_t* at) const {
    return little ? static_cast<uint16_t>(at[0] | at[1] << 8)
                  : static_cast<uint16_t>(at[0] << 8 | at[1]);
  }
  uint32_t Load32(const uint8_t* at) const {
    return little ? uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 |
                        uint32_t{at[3]} << 24
                  : uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 |
                        uint32_t{at[3]};
  }
  // k counts bytes from the least significant, which goes to at[0] when little and to the last
  // byte otherwise. Example: 0xFEFF is written FF FE when little and FE FF otherwise, which are
  // the two marks ReadSarc accepts.
  void Store16(uint8_t* at, uint16_t value) const {
    for (int k = 0; k < 2; ++k) at[little ? k : 1 - k] = static_cast<uint8_t>(value >> (8 * k));
  }
  void Store32(uint8_t* at, uint32_t value) const {
    for (int k = 0; k < 4; ++k) at[little ? k : 3 - k] = static_cast<uint8_t>(value >> (8 * k));
  }
};

// The records start right after the SARC and SFAT headers. ReadSarc reads exactly this many bytes
// as its fixed head, and record k lies at kRecordsOffset + k * kSarcRecordSize.
constexpr size_t kRecordsOffset = kSfatOffset + kSfatHeaderSize;

// The largest power of two dividing |start|, at most kSarcMaxAlignment.
uint32_t AlignmentOf(uint64_t start) {
  // Doubles while twice the alignment still divides the start. Example: 384 gives 128 (384 % 256
  // is not 0), an odd start gives 1, and 0 gives kSarcMaxAlignment.
  uint32_t alignment = 1;
  while (alignment < kSarcMaxAlignment && start % (uint64_t{alignment} * 2) == 0) alignment *= 2;
  return alignment;
}

// The tree the paths make, before it is laid out as a table.
struct PathNode {
  // One part of a path; a directory's node is shared by every record whose path runs through it.
  std::string name;
  bool directory = false;
  // Set for directories too (the record that first made them), but LayOut reads it only for files.
  size_t record = 0;  // a file's record
  std::vector<size_t> children;
  // Keyed by name and whether the child is a directory, so a file and a directory of one name
  // become two entries.
  std::map<std::pair<std::string, bool>, size_t> byName;  // a directory's
};

// One record as read.
struct Record {
  // start and end count from the archive's data offset, not from its first byte.
  uint32_t hash;
  uint32_t attributes;
  uint32_t start;
  uint32_t end;
  // True when the top byte of attributes is nonzero; the low 24 bits then give the name's offset
  // in 4-byte units.
  bool named;
  std::string name;  // as stored, or the unnamed file's
};

// Puts the tree into |archive|'s table, depth first from the root, each
// directory's entries in the order their first record came.
void LayOut(const std::vector<PathNode>& nodes, const std::vector<Record>& records,
            uint64_t data_offset, Archive* archive) {
  // A directory entry holds its parent's index in offsetOrParent and one past its last descendant
  // in lengthOrEnd; a file entry holds its absolute offset and its length. Entry 0 is the root,
  // named by the empty name at name offset 0.
  FileSystemTable& table = archive->table;
  table = FileSystemTable();
  std::vector<char>& names = table.nameBytes;
  // Offsets are kept instead of views because names grows and may move while entries are added;
  // the views are made only after the last insert.
  std::vector<std::pair<size_t, size_t>> name_at;  // offset and length kept, by entry
  std::vector<size_t> node_of;                     // by entry
  // node is the directory being walked, entry its table index, and next its next child to place.
  struct Open {
    size_t node;
    size_t entry;
    size_t next;
  };
  FstEntry root{};
  root.type = 1;
  table.entries.push_back(root);
  name_at.push_back({0, 0});
  node_of.push_back(0);
  names.push_back(0);
  std::vector<Open> stack{{0, 0, 0}};
  while (!stack.empty()) {
    // top is read and advanced before any push in this pass, since a push can move the stack's
    // elements.
    Open& top = stack.back();
    const PathNode& dir = nodes[top.node];
    // Once all children are placed, the table size is the index after this directory's last
    // descendant. Example: root, file, dir, file gives the dir and the root both an end of 4.
    if (top.next == dir.children.size()) {
      table.entries[top.entry].lengthOrEnd = static_cast<uint32_t>(table.entries.size());
      stack.pop_back();
      continue;
    }
    const size_t child_index = dir.children[top.next++];
    const PathNode& child = nodes[child_index];
    FstEntry entry{};
    // nameTooLong marks names over kMaxNameLength; nameCut marks names over kMaxStoredNameLength,
    // which are stored cut to kept bytes.
    entry.nameTooLong = child.name.size() > kMaxNameLength;
    entry.nameCut = child.name.size() > kMaxStoredNameLength;
    const size_t kept = std::min(child.name.size(), kMaxStoredNameLength);
    entry.nameOffset = static_cast<uint32_t>(names.size());
    name_at.push_back({names.size(), kept});
    names.insert(names.end(), child.name.begin(), child.name.begin() + static_cast<ptrdiff_t>(kept));
    names.push_back(0);
    if (child.directory) {
      entry.type = 1;
      entry.offsetOrParent = static_cast<uint32_t>(top.entry);
      table.entries.push_back(entry);
      node_of.push_back(child_index);
      stack.push_back({child_index, table.entries.size() - 1, 0});
    } else {
      const Record& record = records[child.record];
      const uint64_t offset = data_offset + record.start;
      entry.type = 0;
      // The absolute offset is the data offset plus the record's start; past 32 bits it is held at
      // 0xFFFFFFFF.
      entry.offsetOrParent = offset > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(offset);
      // ReadSarc has already rejected records that end before they start, so this does not wrap.
      entry.lengthOrEnd = record.end - record.start;
      table.entries.push_back(entry);
      node_of.push_back(child_index);
    }
  }
  table.nameTableSize = names.size();
  // sarcFiles runs parallel to entries; the root and directories keep default attributes.
  archive->sarcFiles.assign(table.entries.size(), SarcAttributes());
  archive->largestAlignment = 0;
  for (size_t i = 0; i < table.entries.size(); ++i) {
    FstEntry& entry = table.entries[i];
    entry.name = std::string_view(names.data() + name_at[i].first, name_at[i].second);
    const PathNode& node = nodes[node_of[i]];
    if (i == 0 || node.directory) continue;
    const Record& record = records[node.record];
    SarcAttributes& attributes = archive->sarcFiles[i];
    attributes.hash = record.hash;
    attributes.named = record.named;
    attributes.storedName = record.name;
    // The boundary the file actually sits on, counted from the archive's first byte; WriteSarc
    // reuses it when the file is kept.
    attributes.alignment = AlignmentOf(data_offset + record.start);
    archive->largestAlignment = std::max(archive->largestAlignment, attributes.alignment);
  }
}

// The records' paths as a tree: directories made from the paths' parts
// (empty parts skipped), files in record order. False when a path nests
// deeper than the tree may.
bool MakeTree(const std::vector<Record>& records, std::vector<PathNode>* nodes,
              std::string* error) {
  // Node 0 is the root directory, and the rest are appended as paths are read.
  nodes->assign(1, PathNode());
  (*nodes)[0].directory = true;
  for (size_t r = 0; r < records.size(); ++r) {
    const std::string& path = records[r].name;
    std::vector<std::string> parts;
    size_t at = 0;
    // at <= size lets the last part be taken. Example: "a//b/" gives the parts "a" and "b",
    // because empty parts are skipped.
    while (at <= path.size()) {
      // find gives npos when no slash is left, and min turns that into the path's end.
      const size_t slash = std::min(path.find('/', at), path.size());
      if (slash > at) parts.push_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    // An unnamed record, or a name made only of slashes, becomes a single file named by the prefix
    // and its hash's 8 hex digits.
    if (parts.empty()) parts.push_back(kSarcUnnamedPrefix + HexDigits(records[r].hash, 8));
    // The count includes the file itself, so kMaxDirectoryDepth parts are still accepted.
    if (parts.size() > kMaxDirectoryDepth) {
      *error = "record " + Number(r) + ": its name nests deeper than " +
               Number(kMaxDirectoryDepth) + " levels";
      return false;
    }
    size_t dir = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
      const bool last = k + 1 == parts.size();
      // The key's flag is true for every part but the last, so the file part never matches a
      // directory.
      const auto key = std::make_pair(parts[k], !last);
      const auto found = (*nodes)[dir].byName.find(key);
      // Directories are shared by every path through them; each file is an
      // entry of its own (two records of one path are two entries).
      if (!last && found != (*nodes)[dir].byName.end()) {
        dir = found->second;
        continue;
      }
      PathNode node;
      node.name = parts[k];
      node.directory = !last;
      node.record = r;
      nodes->push_back(std::move(node));
      const size_t index = nodes->size() - 1;
      (*nodes)[dir].children.push_back(index);
      (*nodes)[dir].byName.emplace(key, index);
      // For the last part this is the new file, and the loop ends there.
      dir = index;
    }
  }
  return true;
}

}  // namespace

// The hash is hash * multiplier + byte, kept modulo 2^32. Example: with multiplier 101, "ab" gives
// 97 * 101 + 98 = 9895. With signedBytes, a byte of 0x80 or more adds its sign-extended value
// (0xE9 adds 0xFFFFFFE9), so only names with such bytes hash differently.
uint32_t SarcNameHash(std::string_view name, uint32_t multiplier, bool signedBytes) {
  uint32_t hash = 0;
  for (const char c : name) {
    const uint32_t byte = signedBytes ? static_cast<uint32_t>(static_cast<int32_t>(
                                            static_cast<signed char>(c)))
                                      : static_cast<uint8_t>(c);
    hash = hash * multiplier + byte;
  }
  return hash;
}

// Reads the fixed head and checks it, then the records and SFNT header, then the name table up to
// the data offset. It decodes each record and its name, then builds the path tree and lays it out
// as the archive's table. On any failure it returns false with a message.
bool ReadSarc(ImageReader& reader, Archive* archive, std::string* error) {
  const uint64_t size = reader.Size();
  uint8_t head[kRecordsOffset];
  if (size < sizeof head || reader.ReadAt(0, head, sizeof head) != sizeof head) {
    *error = "the archive is " + Number(size) + " bytes long, shorter than its " +
             Number(sizeof head) + "-byte header";
    return false;
  }
  ByteOrder order;
  if (head[kSarcByteOrderField] == 0xFF && head[kSarcByteOrderField + 1] == 0xFE) {
    order.little = true;
  } else if (head[kSarcByteOrderField] != 0xFE || head[kSarcByteOrderField + 1] != 0xFF) {
    *error = "its byte-order mark is neither FE FF nor FF FE";
    return false;
  }
  // The SFAT magic must sit right after a SARC header of the expected size, and both declared
  // header sizes must match the constants.
  if (order.Load16(head + kSarcHeaderSizeField) != kSarcHeaderSize ||
      std::memcmp(head + kSfatOffset, "SFAT", 4) != 0 ||
      order.Load16(head + kSfatOffset + 4) != kSfatHeaderSize) {
    *error = "its header is not the 20-byte SARC header followed by the 12-byte SFAT header";
    return false;
  }
  archive->sarc.littleEndian = order.little;
  archive->sarc.version = order.Load16(head + kSarcVersionField);
  archive->sarc.multiplier = order.Load32(head + kSfatOffset + kSfatMultiplierField);
  const uint32_t count = order.Load16(head + kSfatOffset + kSfatCountField);
  const uint64_t data_offset = order.Load32(head + kSarcDataOffsetField);
  // count is 16-bit, and the sum is in 64 bits, so it cannot overflow before the size check.
  const uint64_t sfnt = kRecordsOffset + uint64_t{count} * kSarcRecordSize;
  const uint64_t names_start = sfnt + kSfntHeaderSize;
  if (names_start > size) {
    *error = "its " + Number(count) + " file records and the name table's header reach past the "
             "end of the " + Number(size) + "-byte archive";
    return false;
  }
  // One buffer holds all records plus the SFNT header that follows them.
  std::vector<uint8_t> table(static_cast<size_t>(names_start - kRecordsOffset));
  if (reader.ReadAt(kRecordsOffset, table.data(), table.size()) != table.size()) {
    *error = "the archive was cut short";
    return false;
  }
  const uint8_t* sfnt_head = table.data() + (sfnt - kRecordsOffset);
  if (std::memcmp(sfnt_head, "SFNT", 4) != 0 || order.Load16(sfnt_head + 4) != kSfntHeaderSize) {
    *error = "no SFNT name table after the " + Number(count) + " file records";
    return false;
  }
  // The name table is everything between the SFNT header and the data offset, so the offset must
  // lie within that range.
  if (data_offset < names_start || data_offset > size) {
    *error = "its file data offset " + Number(data_offset) + " lies " +
             (data_offset < names_start ? "before the end of its name table (" +
                                              Number(names_start) + ")"
                                        : "past the end of the " + Number(size) +
                                              "-byte archive");
    return false;
  }
  std::vector<uint8_t> names(static_cast<size_t>(data_offset - names_start));
  if (reader.ReadAt(names_start, names.data(), names.size()) != names.size()) {
    *error = "the archive was cut short";
    return false;
  }

  std::vector<Record> records(count);
  archive->wrongHashes = 0;
  archive->sarc.signedHash = false;
  for (uint32_t r = 0; r < count; ++r) {
    const uint8_t* at = table.data() + size_t{r} * kSarcRecordSize;
    Record& record = records[r];
    record.hash = order.Load32(at);
    record.attributes = order.Load32(at + 4);
    record.start = order.Load32(at + 8);
    record.end = order.Load32(at + 12);
    record.named = (record.attributes >> 24) != 0;
    if (record.end < record.start) {
      *error = "record " + Number(r) + ": its data ends (" + Number(record.end) +
               ") before it starts (" + Number(record.start) + ")";
      return false;
    }
    if (!record.named) continue;
    // Example: attributes 0x01000003 means index 1 with the name at byte 12 of the name table.
    const uint64_t offset = uint64_t{record.attributes & 0xFFFFFF} * 4;
    if (offset >= names.size()) {
      *error = "record " + Number(r) + ": its name offset " + Number(offset) +
               " lies past the end of the name table (" + Number(names.size()) + " bytes)";
      return false;
    }
    const uint8_t* name = names.data() + offset;
    const size_t room = names.size() - static_cast<size_t>(offset);
    // A name runs to its first NUL, or to the end of the name table when none is found.
    const void* end = std::memchr(name, 0, room);
    const size_t length = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - name) : room;
    record.name.assign(reinterpret_cast<const char*>(name), length);
    const uint32_t multiplier = archive->sarc.multiplier;
    // The unsigned hash is tried first. A name that matches only the signed hash marks the whole
    // archive signedHash, and this flag is never cleared again in the loop. A name that matches
    // neither is counted in wrongHashes.
    if (SarcNameHash(record.name, multiplier) != record.hash) {
      if (SarcNameHash(record.name, multiplier, true) == record.hash) {
        archive->sarc.signedHash = true;
      } else {
        ++archive->wrongHashes;
      }
    }
  }
  std::vector<PathNode> nodes;
  if (!MakeTree(records, &nodes, error)) return false;
  archive->dataOffset = static_cast<uint32_t>(data_offset);
  archive->attributes.clear();
  LayOut(nodes, records, data_offset, archive);
  return true;
}

namespace {

// A file as it goes into a SARC.
struct OutFile {
  const ArchiveItem* item;
  std::string name;  // stored (empty when unnamed)
  bool named;
  uint32_t hash;
  uint32_t alignment;
  // Set only in WriteSarc: named files sharing a hash are numbered 1, 2, 3 in sorted order.
  uint32_t index = 0;  // among equal hashes, from 1
  uint64_t start = 0;  // from the file data's start
};

// The suffix from the last dot, kept only when that dot follows the last slash. Example:
// "map/x.bfres" gives ".bfres", while "a.b/c" and "c" give "".
std::string Extension(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// Walks depth first and joins names with '/' with no leading slash, so root-level files keep their
// bare names.
void CollectFiles(const ArchiveItem& dir, const std::string& prefix, const SarcSettings& sarc,
                  std::vector<OutFile>* files) {
  for (const ArchiveItem& child : dir.children) {
    const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
    if (child.directory) {
      CollectFiles(child, path, sarc, files);
      continue;
    }
    OutFile file{&child, path, true, 0, 0};
    // A nonzero alignment marks a file read from an archive, and its stored name, named flag, hash
    // and alignment are kept as read. A kept unnamed file gets an empty name, so its extension is
    // "".
    if (child.kept && child.sarc.alignment != 0) {
      file.named = child.sarc.named;
      file.name = child.sarc.named ? child.sarc.storedName : std::string();
      file.hash = child.sarc.hash;
      file.alignment = child.sarc.alignment;
    } else {
      // A new file is named by its path and hashed with the archive's multiplier and signedness;
      // its alignment stays 0 and is set below.
      file.hash = SarcNameHash(path, sarc.multiplier, sarc.signedHash);
    }
    files->push_back(std::move(file));
  }
}

}  // namespace

bool WriteSarc(const ArchiveItem& root, const ArchiveSettings& settings,
               std::vector<uint8_t>* out, std::string* error) {
  const SarcSettings& sarc = settings.sarc;
  std::vector<OutFile> files;
  CollectFiles(root, "", sarc, &files);
  if (files.size() > 0xFFFF) {
    *error = "the tree holds " + Number(files.size()) +
             " files, more than a SARC's 16-bit count allows (65,535)";
    return false;
  }
  // New files: the largest boundary a kept file of their extension had.
  std::map<std::string, uint32_t> by_extension;
  for (const OutFile& file : files) {
    if (file.alignment == 0) continue;
    uint32_t& alignment = by_extension[Extension(file.name)];
    alignment = std::max(alignment, file.alignment);
  }
  for (OutFile& file : files) {
    if (file.alignment != 0) continue;
    const auto found = by_extension.find(Extension(file.name));
    // kSarcNewFileAlignment applies when no kept file shares the extension.
    file.alignment = found != by_extension.end() ? found->second : kSarcNewFileAlignment;
  }
  // Records are written in ascending hash order, with ties broken by name. The stable sort keeps
  // collection order for files equal in both.
  std::stable_sort(files.begin(), files.end(), [](const OutFile& a, const OutFile& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    return a.name < b.name;
  });
  uint64_t names_size = 0;
  uint32_t largest = 1;
  for (size_t k = 0; k < files.size(); ++k) {
    OutFile& file = files[k];
    if (file.named) {
      // Example: three named files with one hash get 1, 2 and 3; a named file after an unnamed one
      // of the same hash continues from that file's index.
      file.index = k > 0 && files[k - 1].hash == file.hash ? files[k - 1].index + 1 : 1;
      // The index is stored in the attributes' top byte.
      if (file.index > 0xFF) {
        *error = "more than 255 names share the hash " + HexDigits(file.hash, 8);
        return false;
      }
      // Checked before adding this name, because this name's offset is names_size / 4 and must fit
      // in 24 bits.
      if (names_size / 4 > 0xFFFFFF) {
        *error = "the names pass what a SARC's name offsets reach (64 MiB)";
        return false;
      }
      // Each name takes its bytes plus a NUL, rounded up to 4. Example: "abc" takes 4 bytes and
      // "abcd" takes 8.
      names_size += AlignUp(file.name.size() + 1, 4);
    } else {
      file.index = k > 0 && files[k - 1].hash == file.hash ? files[k - 1].index : 0;
    }
    largest = std::max(largest, file.alignment);
  }
  const uint64_t names_start = kRecordsOffset + files.size() * kSarcRecordSize + kSfntHeaderSize;
  // Example: names ending at 0x1234 with a largest alignment of 0x80 put the data at 0x1280.
  const uint64_t data_offset = AlignUp(names_start + names_size, largest);
  uint64_t end = data_offset;
  for (OutFile& file : files) {
    // end counts from the archive's first byte, so each file is aligned in absolute terms, which
    // is what AlignmentOf reads back. Example: end 0x1290 with alignment 0x80 gives 0x1300.
    const uint64_t start = AlignUp(end, file.alignment);
    file.start = start - data_offset;
    end = start + file.item->data.size();
    if (end > kMaxArchiveSize) {
      *error = "the archive would pass 4 GiB - 1 bytes";
      return false;
    }
  }
  std::vector<uint8_t>& bytes = *out;
  // The buffer is zero-filled, so the padding and each name's terminating NUL need no writes.
  bytes.assign(static_cast<size_t>(end), 0);
  ByteOrder order;
  order.little = sarc.littleEndian;
  uint8_t* head = bytes.data();
  std::memcpy(head, "SARC", 4);
  order.Store16(head + kSarcHeaderSizeField, kSarcHeaderSize);
  order.Store16(head + kSarcByteOrderField, 0xFEFF);
  order.Store32(head + kSarcFileSizeField, static_cast<uint32_t>(end));
  order.Store32(head + kSarcDataOffsetField, static_cast<uint32_t>(data_offset));
  order.Store16(head + kSarcVersionField, sarc.version);
  std::memcpy(head + kSfatOffset, "SFAT", 4);
  order.Store16(head + kSfatOffset + 4, kSfatHeaderSize);
  order.Store16(head + kSfatOffset + kSfatCountField, static_cast<uint16_t>(files.size()));
  order.Store32(head + kSfatOffset + kSfatMultiplierField, sarc.multiplier);
  uint8_t* sfnt = head + names_start - kSfntHeaderSize;
  std::memcpy(sfnt, "SFNT", 4);
  order.Store16(sfnt + 4, kSfntHeaderSize);
  uint64_t name_at = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    const OutFile& file = files[k];
    uint8_t* record = head + kRecordsOffset + k * kSarcRecordSize;
    order.Store32(record, file.hash);
    uint32_t attributes = 0;
    if (file.named) {
      // name_at advances exactly as names_size did above, so the offsets match the room that was
      // reserved.
      attributes = file.index << 24 | static_cast<uint32_t>(name_at / 4);
      std::memcpy(head + names_start + name_at, file.name.data(), file.name.size());
      name_at += AlignUp(file.name.size() + 1, 4);
    }
    order.Store32(record + 4, attributes);
    order.Store32(record + 8, static_cast<uint32_t>(file.start));
    order.Store32(record + 12, static_cast<uint32_t>(file.start + file.item->data.size()));
    // An empty file gets no copy; its start and end are equal.
    if (!file.item->data.empty()) {
      std::memcpy(head + data_offset + file.start, file.item->data.data(), file.item->data.size());
    }
  }
  return true;
}
