// SPDX-License-Identifier: MIT
#include "archive/archive.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/stream.h"
#include "common/byte_order.h"
#include "common/display_text.h"
#include "common/numbers.h"
#include "archive/sarc.h"
#include "tree/table_walk.h"

namespace {

std::string Hex(uint64_t value) { return "0x" + HexDigits(value); }

// The bytes of an archive as read, with bounds-checked access.
class Bytes {
 public:
  // The archive's size is read once here, and every range check below measures against this one
  // value rather than asking the reader again.
  explicit Bytes(ImageReader& reader) : reader_(reader), size_(reader.Size()) {}
  uint64_t size() const { return size_; }
  // Written as two comparisons so that offset + count is never formed and cannot wrap in 64 bits;
  // an empty range at the very end (offset == size_, count 0) is accepted.
  bool Has(uint64_t offset, uint64_t count) const {
    return offset <= size_ && count <= size_ - offset;
  }
  // Reads |count| bytes at |offset| into |out|; false when they are not
  // all there.
  bool Read(uint64_t offset, size_t count, std::vector<uint8_t>* out) {
    // Cleared first, so a range that Has refuses leaves |out| empty.
    out->clear();
    if (!Has(offset, count)) return false;
    out->assign(count, 0);
    // A zero count skips the reader entirely; a reader that returns fewer bytes than asked counts
    // as a failed read.
    return count == 0 || reader_.ReadAt(offset, out->data(), count) == count;
  }

 private:
  ImageReader& reader_;
  uint64_t size_;
};

// The length of the NUL-terminated name at |offset| of |strings|, at most
// kMaxStoredNameLength bytes kept; |too_long| and |cut| as the disc table
// sets them. |offset| lies inside |strings| (the callers refuse others).
size_t NameLength(const std::vector<uint8_t>& strings, size_t offset, bool* too_long,
                  bool* cut) {
  size_t length = 0;
  const size_t room = strings.size() - offset;
  // The loop stops at the NUL, at the end of the table, or one byte past kMaxStoredNameLength, so
  // it never scans more than kMaxStoredNameLength + 1 bytes; a name with no NUL before the table
  // ends takes the rest of the table.
  while (length < room && length <= kMaxStoredNameLength && strings[offset + length] != 0) {
    ++length;
  }
  *too_long = length > kMaxNameLength;
  *cut = length > kMaxStoredNameLength;
  // A name stopped past the cap is returned at the cap, with |cut| set because the count went one
  // byte over it.
  return std::min(length, kMaxStoredNameLength);
}

// Why a table whose entry |who| names offset |offset| of a string table of
// |size| bytes is refused.
std::string NamePastStrings(const std::string& who, uint64_t offset, uint64_t size) {
  return who + ": its name offset " + Number(offset) + " lies past the end of the string table (" +
         Number(size) + " bytes)";
}

// Builds a table's entries with their names where the string table holds
// them: entries that share a name share its bytes, so no archive makes the
// table larger than its entries and its string table. Finish() gives the
// table the string table and points the entries' names into it.
class TableMaker {
 public:
  // The name's offset goes into the entry now and its length is kept aside, because the
  // string_view can only be formed once Finish has copied the string table into the table itself.
  size_t Add(const FstEntry& entry, size_t name_offset, size_t name_length) {
    entries_.push_back(entry);
    entries_.back().nameOffset = static_cast<uint32_t>(name_offset);
    lengths_.push_back(name_length);
    return entries_.size() - 1;
  }
  // The reference is valid only until the next Add, which may grow the vector.
  FstEntry& at(size_t index) { return entries_[index]; }
  size_t size() const { return entries_.size(); }

  // Meant to be called once, after every Add: entries_ is moved out, and each name view points
  // into table->nameBytes; the root's name is offset 0 and length 0, an empty view.
  void Finish(const std::vector<uint8_t>& strings, FileSystemTable* table) {
    table->nameBytes.assign(strings.begin(), strings.end());
    table->nameTableSize = strings.size();
    table->entries = std::move(entries_);
    for (size_t i = 0; i < lengths_.size(); ++i) {
      FstEntry& entry = table->entries[i];
      entry.name = std::string_view(table->nameBytes.data() + entry.nameOffset, lengths_[i]);
    }
  }

 private:
  std::vector<FstEntry> entries_;
  std::vector<size_t> lengths_;
};

// Reads the header and info block in one read, then each table whole, then walks the directories
// depth first with an explicit stack, so that each directory's subtree directly follows its entry
// as the disc table requires.
bool ReadRarc(ImageReader& reader, Archive* archive, std::string* error) {
  Bytes bytes(reader);
  std::vector<uint8_t> head;
  if (!bytes.Read(0, kRarcHeaderSize + kRarcInfoSize, &head)) {
    *error = "the archive is " + Number(bytes.size()) + " bytes long, shorter than its " +
             Number(kRarcHeaderSize + kRarcInfoSize) + "-byte header";
    return false;
  }
  const uint8_t* info = head.data() + kRarcInfoOffset;
  // Offsets are widened to 64 bits before kRarcInfoOffset is added; a stored 0xFFFFFFF0 becomes
  // 0x100000010, which the range check in Bytes::Read then refuses instead of wrapping to a small
  // offset.
  const uint64_t data_start = kRarcInfoOffset + uint64_t{LoadBigEndian32(head.data() + kRarcDataOffsetField)};
  archive->mramSize = LoadBigEndian32(head.data() + kRarcMramSizeField);
  archive->aramSize = LoadBigEndian32(head.data() + kRarcAramSizeField);
  archive->dvdSize = LoadBigEndian32(head.data() + kRarcDvdSizeField);
  const uint32_t node_count = LoadBigEndian32(info + kRarcNodeCountField);
  const uint64_t node_offset = kRarcInfoOffset + uint64_t{LoadBigEndian32(info + kRarcNodeOffsetField)};
  const uint32_t entry_count = LoadBigEndian32(info + kRarcEntryCountField);
  const uint64_t entry_offset = kRarcInfoOffset + uint64_t{LoadBigEndian32(info + kRarcEntryOffsetField)};
  const uint32_t string_size = LoadBigEndian32(info + kRarcStringSizeField);
  const uint64_t string_offset = kRarcInfoOffset + uint64_t{LoadBigEndian32(info + kRarcStringOffsetField)};
  archive->nextFreeId = LoadBigEndian16(info + kRarcNextIdField);
  archive->idsAreIndices = info[kRarcIdsAreIndicesField] != 0;

  // The counts are capped before they size any read, so the node and entry tables cost at most
  // kMaxEntryCount times 16 and 20 bytes; at least one node is needed because node 0 is read as
  // the root.
  if (node_count == 0 || node_count > kMaxEntryCount || entry_count > kMaxEntryCount) {
    *error = "the archive claims " + Number(node_count) + " directories and " +
             Number(entry_count) + " entries (at least 1 and at most " + Number(kMaxEntryCount) +
             " of each are supported)";
    return false;
  }
  std::vector<uint8_t> nodes, entries, strings;
  if (!bytes.Read(node_offset, size_t{node_count} * kRarcNodeSize, &nodes)) {
    *error = "the directory table (" + Number(node_count) + " directories at " +
             Hex(node_offset) + ") reaches past the end of the " + Number(bytes.size()) +
             "-byte archive";
    return false;
  }
  if (!bytes.Read(entry_offset, size_t{entry_count} * kRarcEntrySize, &entries)) {
    *error = "the entry table (" + Number(entry_count) + " entries at " + Hex(entry_offset) +
             ") reaches past the end of the " + Number(bytes.size()) + "-byte archive";
    return false;
  }
  // An empty string table passes here, but the root's name check below then refuses it, since no
  // offset lies inside zero bytes.
  if (!bytes.Read(string_offset, string_size, &strings)) {
    *error = "the string table (" + Number(string_size) + " bytes at " + Hex(string_offset) +
             ") reaches past the end of the " + Number(bytes.size()) + "-byte archive";
    return false;
  }

  // These flags are set by every NameLength call; the root's are never stored, and each entry's
  // are copied into its FstEntry before the next call.
  bool too_long = false, cut = false;
  const uint32_t root_name = LoadBigEndian32(nodes.data() + kRarcNodeNameField);
  if (root_name >= strings.size()) {
    *error = NamePastStrings("the root directory", root_name, strings.size());
    return false;
  }
  archive->rootName = std::string(reinterpret_cast<const char*>(strings.data()) + root_name,
                                 NameLength(strings, root_name, &too_long, &cut));

  // The directories, depth first from the root, in the order of their
  // entries; each node may be met once.
  TableMaker maker;
  std::vector<RarcAttributes> attributes;
  std::vector<bool> visited(node_count, false);
  // Table entry 0 is the root, as in the disc table; its attributes keep the default file ID and
  // take node 0's tag, and marking node 0 visited stops any entry from naming the root as a
  // subdirectory.
  FstEntry root{};
  root.type = 1;
  maker.Add(root, 0, 0);
  attributes.emplace_back();
  std::memcpy(attributes[0].tag, nodes.data() + kRarcNodeTagField, 4);
  visited[0] = true;
  struct Open {
    uint32_t node;
    size_t tableIndex;  // the directory's entry in the table
    uint32_t next;      // its next entry to look at, counted from its first
  };
  std::vector<Open> stack{{0, 0, 0}};
  uint64_t examined = 0;
  while (!stack.empty()) {
    // A reference into the stack, used only before this iteration's push_back, which may
    // reallocate the stack.
    Open& top = stack.back();
    const uint8_t* node = nodes.data() + size_t{top.node} * kRarcNodeSize;
    const uint32_t count = LoadBigEndian16(node + kRarcNodeCountOfEntriesField);
    const uint32_t first = LoadBigEndian32(node + kRarcNodeFirstEntryField);
    // A finished directory's end becomes the table's current size, the index just past its
    // subtree: a root holding two files gets entries 0, 1 and 2 and an end of 3.
    if (top.next >= count) {
      maker.at(top.tableIndex).lengthOrEnd = static_cast<uint32_t>(maker.size());
      stack.pop_back();
      continue;
    }
    // Widened so that first plus the running count cannot wrap before the comparison with
    // entry_count.
    const uint64_t index = uint64_t{first} + top.next++;
    if (index >= entry_count) {
      *error = "directory " + Number(top.node) + " holds entries " + Number(first) + " to " +
               Number(uint64_t{first} + count - 1) + ", past the " + Number(entry_count) +
               " of the entry table";
      return false;
    }
    // Every entry of a sound archive belongs to one directory: looking at
    // more than the table holds means directories share entries, which only
    // a forged archive does (and which could multiply the work).
    if (++examined > entry_count) {
      *error = "directories share entries (more than the " + Number(entry_count) +
               " entries of the table are reached)";
      return false;
    }
    const uint8_t* entry = entries.data() + index * kRarcEntrySize;
    // An entry's name offset is 16 bits, where a node's is 32.
    const uint16_t name_offset = LoadBigEndian16(entry + kRarcEntryNameField);
    if (name_offset >= strings.size()) {
      *error = NamePastStrings("entry " + Number(index), name_offset, strings.size());
      return false;
    }
    const size_t name_length = NameLength(strings, name_offset, &too_long, &cut);
    const std::string_view name(reinterpret_cast<const char*>(strings.data()) + name_offset,
                                name_length);
    const uint16_t id = LoadBigEndian16(entry + kRarcEntryIdField);
    const uint8_t flags = entry[kRarcEntryFlagsField];
    // Either the type flag or the directory ID is enough to treat an entry as a directory.
    const bool directory = (flags & kRarcFlagDirectory) != 0 || id == kRarcDirectoryId;
    const uint32_t data = LoadBigEndian32(entry + kRarcEntryDataField);
    // "." and ".." stand for the directory itself and its parent (none for
    // the root) and are skipped as such; one that names another directory
    // would hide that directory's subtree, so it is refused.
    if (directory && (name == "." || name == "..")) {
      // With the root alone on the stack, ".." may hold kRarcNoParent or 0; deeper down it must
      // name the node one below the top of the stack, the directory that holds this one.
      const bool root = stack.size() == 1;
      const bool expected =
          name == "." ? data == top.node
                      : (root ? data == kRarcNoParent || data == 0
                              : data == stack[stack.size() - 2].node);
      // Accepted "." and ".." entries add nothing to the table, so the table's indices differ from
      // the archive's entry indices.
      if (expected) continue;
      *error = "entry " + Number(index) + " (" + std::string(name) + ") names directory " +
               Number(data) + ", not " + (name == "." ? "its own" : "its parent");
      return false;
    }
    FstEntry out{};
    out.nameTooLong = too_long;
    out.nameCut = cut;
    RarcAttributes attrs;
    attrs.fileId = id;
    attrs.flags = flags;
    if (directory) {
      // Each node may enter the table once; this makes the walk finish and refuses two entries
      // that name one node.
      if (data >= node_count || visited[data]) {
        *error = "entry " + Number(index) + " (" + EscapeControlBytes(ShortenMiddle(name, 200)) +
                 ") names directory " + Number(data) +
                 (data >= node_count ? ", past the " + Number(node_count) + " of the table"
                                     : ", which another entry already holds (a loop)");
        return false;
      }
      // The stack holds the root too, so this refuses a push that would make the stack longer than
      // kMaxDirectoryDepth + 1.
      if (stack.size() > kMaxDirectoryDepth) {
        *error = "directories nest deeper than " + Number(kMaxDirectoryDepth) + " levels";
        return false;
      }
      visited[data] = true;
      out.type = 1;
      // As in the disc table, a directory's offset field holds its parent's table index.
      out.offsetOrParent = static_cast<uint32_t>(top.tableIndex);
      std::memcpy(attrs.tag, nodes.data() + size_t{data} * kRarcNodeSize + kRarcNodeTagField, 4);
      const size_t at = maker.Add(out, name_offset, name_length);
      attributes.push_back(attrs);
      stack.push_back({data, at, 0});
    } else {
      // Offsets from the start of the archive; one that does not fit 32
      // bits lies past any archive's end, and is kept as such.
      const uint64_t offset = data_start + data;
      out.type = 0;
      // data_start and data are each at most about 4 GiB, so their 64-bit sum is exact before it
      // is clamped to 0xFFFFFFFF.
      out.offsetOrParent = offset > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(offset);
      // The stored size is taken as it is, unchecked against the archive's end.
      out.lengthOrEnd = LoadBigEndian32(entry + kRarcEntrySizeField);
      maker.Add(out, name_offset, name_length);
      attributes.push_back(attrs);
    }
  }
  // Done only after the walk, so every entry's name points into the one copy of the string table
  // held by the finished table.
  maker.Finish(strings, &archive->table);
  archive->attributes = std::move(attributes);
  return true;
}

// A U8 node table already has the disc table's shape, so the shared table reader parses it; only
// the header's offset is checked here, and the names are checked to lie inside the table.
bool ReadU8(ImageReader& reader, Archive* archive, std::string* error) {
  Bytes bytes(reader);
  std::vector<uint8_t> head;
  if (!bytes.Read(0, kU8HeaderSize, &head)) {
    *error = "the archive is " + Number(bytes.size()) + " bytes long, shorter than its " +
             Number(kU8HeaderSize) + "-byte header";
    return false;
  }
  const uint32_t table_offset = LoadBigEndian32(head.data() + kU8TableOffsetField);
  const uint32_t table_size = LoadBigEndian32(head.data() + kU8TableSizeField);
  if (table_offset < kU8HeaderSize) {
    *error = "the node table (offset " + Number(table_offset) + ") lies inside the header";
    return false;
  }
  TableNouns nouns;
  nouns.table = "node table";
  nouns.container = "archive";
  if (!ReadTableAt(reader, table_offset, table_size, &archive->table, error, nouns) ||
      !CheckNamesInside(archive->table, error)) {
    return false;
  }
  // U8 keeps nothing beside the table, so attributes from any earlier read are dropped.
  archive->attributes.clear();
  return true;
}


}  // namespace

// For "ab": 0 * 3 + 97 = 97, then 97 * 3 + 98 = 389; larger sums wrap to 16 bits, and bytes are
// taken unsigned.
uint16_t ArchiveNameHash(std::string_view name) {
  uint16_t hash = 0;
  for (const char c : name) hash = static_cast<uint16_t>(hash * 3 + static_cast<uint8_t>(c));
  return hash;
}

// Fewer than four bytes, or any other magic word, gives false and leaves |format> untouched.
bool DetectArchive(const uint8_t* bytes, size_t count, ArchiveFormat* format) {
  if (count < 4) return false;
  const uint32_t magic = LoadBigEndian32(bytes);
  if (magic == kRarcMagic) {
    *format = ArchiveFormat::kRarc;
    return true;
  }
  if (magic == kU8Magic) {
    *format = ArchiveFormat::kU8;
    return true;
  }
  if (magic == kSarcMagic) {
    *format = ArchiveFormat::kSarc;
    return true;
  }
  return false;
}

bool ReadArchive(ImageReader& bytes, Archive* archive, std::string* error) {
  uint8_t magic[4] = {};
  // A shorter archive makes ReadAt return fewer than four bytes, and passing that count makes
  // DetectArchive refuse it.
  const size_t got = bytes.ReadAt(0, magic, sizeof magic);
  // Set before detection, so the size is filled in even when the archive is refused.
  archive->size = bytes.Size();
  if (!DetectArchive(magic, got, &archive->format)) {
    *error = "not a RARC, U8 or SARC archive (no archive magic word at its start)";
    return false;
  }
  // kSarc breaks out to the final return, so any value not matched by a case also goes to
  // ReadSarc.
  switch (archive->format) {
    case ArchiveFormat::kRarc: return ReadRarc(bytes, archive, error);
    case ArchiveFormat::kU8: return ReadU8(bytes, archive, error);
    case ArchiveFormat::kSarc: break;
  }
  return ReadSarc(bytes, archive, error);
}

bool UnwrapArchive(std::vector<uint8_t> file_bytes, ArchiveCompression* compression,
                   std::vector<uint8_t>* archive, std::string* error) {
  StreamFormat format;
  if (!DetectStream(file_bytes.data(), file_bytes.size(), &format)) {
    // With no stream, the bytes are moved, not copied; otherwise the pointer overload decodes from
    // file_bytes, which lives until it returns.
    archive->clear();
    *compression = ArchiveCompression::kNone;
    *archive = std::move(file_bytes);
    return true;
  }
  return UnwrapArchive(file_bytes.data(), file_bytes.size(), compression, archive, error);
}

bool UnwrapArchive(const uint8_t* file, size_t size, ArchiveCompression* compression,
                   std::vector<uint8_t>* archive, std::string* error) {
  // Cleared first, so a refused stream leaves |archive| empty.
  archive->clear();
  StreamFormat format;
  if (!DetectStream(file, size, &format)) {
    *compression = ArchiveCompression::kNone;
    archive->assign(file, file + size);
    return true;
  }
  *compression =
      format == StreamFormat::kYaz0 ? ArchiveCompression::kYaz0 : ArchiveCompression::kYay0;
  if (size < kYaz0HeaderSize) {
    *error = "the compressed stream ends inside its 16-byte header";
    return false;
  }
  const uint32_t declared = LoadBigEndian32(file + kYaz0SizeField);
  // The product is taken in 64 bits; a 100-byte stream may declare at most 8,800 bytes.
  if (declared > kMaxExpansion * size) {
    *error = "the stream declares " + Number(declared) + " bytes, more than its " +
             Number(size) + " bytes can hold";
    return false;
  }
  // The first bytes tell whether an archive is inside at all, before the
  // whole of what the stream declares is made.
  uint8_t first[4];
  // If fewer than four bytes can be decoded, or nothing is declared, the check is skipped and the
  // full decode decides.
  const size_t known = StreamPrefix(file, size, first, sizeof first);
  ArchiveFormat inside;
  if (declared > 0 && known == sizeof first && !DetectArchive(first, known, &inside)) {
    *error = std::string("the ") + StreamFormatName(format) +
             " stream holds no RARC, U8 or SARC archive (its content starts with another magic word)";
    return false;
  }
  // The reservation is bounded by the check on the declared size above.
  archive->reserve(declared);
  StreamDecodeResult result;
  // Decoded pieces are appended to |archive| as they come; the decode statistics are not used.
  return DecodeStream(file, size, ByteSink{AppendPiece, archive}, &result, error);
}

bool WrapArchive(const std::vector<uint8_t>& archive, ArchiveCompression compression,
                 bool smallest, std::vector<uint8_t>* file, std::string* error,
                 unsigned threads) {
  file->clear();
  if (compression == ArchiveCompression::kNone) {
    *file = archive;
    return true;
  }
  // Refused before encoding, because the encoder takes the size as 32 bits and the cast below
  // would otherwise cut it.
  if (archive.size() > kMaxArchiveSize) {
    *error = "the archive is larger than a compressed stream can describe (4 GiB - 1 bytes)";
    return false;
  }
  StreamEncodeOptions options;
  // Only kYay0 picks Yay0; every other compression reaching here gives Yaz0.
  options.format =
      compression == ArchiveCompression::kYay0 ? StreamFormat::kYay0 : StreamFormat::kYaz0;
  options.parse = smallest ? Yaz0Parse::kSmallest : Yaz0Parse::kGreedy;
  options.threads = threads;
  options.padding = StreamPaddingFor(archive.data(), archive.size());
  StreamEncodeResult result;
  return EncodeStream(archive.data(), static_cast<uint32_t>(archive.size()),
                      ByteSink{AppendPiece, file}, options, &result, error);
}

const char* ArchiveFormatName(ArchiveFormat format) {
  switch (format) {
    case ArchiveFormat::kRarc: return "RARC";
    case ArchiveFormat::kU8: return "U8";
    case ArchiveFormat::kSarc: break;
  }
  // kSarc breaks out to this return, as does any value not matched by a case.
  return "SARC";
}

const char* ArchiveCompressionName(ArchiveCompression compression) {
  switch (compression) {
    case ArchiveCompression::kYaz0: return "Yaz0";
    case ArchiveCompression::kYay0: return "Yay0";
    case ArchiveCompression::kNone: break;
  }
  // kNone and any value not matched by a case give "none".
  return "none";
}
