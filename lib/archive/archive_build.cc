// SPDX-License-Identifier: MIT
#include "archive/archive_build.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "common/byte_order.h"
#include "common/numbers.h"
#include "archive/archive_deep.h"
#include "archive/sarc.h"
#include "tree/table_walk.h"

namespace {

constexpr uint8_t kNewFileFlags = kRarcFlagFile | kRarcFlagMram;
// RARC entry name offsets are 16 bits, U8's 24.
constexpr uint64_t kMaxRarcStrings = 0x10000;
constexpr uint64_t kMaxU8Strings = 0x1000000;

uint64_t Align(uint64_t value) { return AlignUp(value, kArchiveAlignment); }

// Strings as a table of NUL-terminated names.
class Strings {
 public:
  uint32_t Add(const std::string& name) {
    const uint32_t at = static_cast<uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    bytes_.push_back(0);
    return at;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Which preload group a RARC file's data goes in: MRAM, ARAM, DVD.
int LoadGroup(uint8_t flags) {
  if (flags & kRarcFlagMram) return 0;
  if (flags & kRarcFlagAram) return 1;
  if (flags & kRarcFlagDvd) return 2;
  return 0;
}

bool WriteRarc(const ArchiveItem& root, const ArchiveSettings& settings,
               std::vector<uint8_t>* out, std::string* error) {
  // Nodes depth first; each remembers its item and its parent node.
  struct Node {
    const ArchiveItem* item;
    uint32_t parent;
    uint32_t firstEntry = 0;
    uint32_t nameOffset = 0;
  };
  std::vector<Node> nodes;
  struct Pending {
    const ArchiveItem* item;
    uint32_t parent;
  };
  std::vector<Pending> stack{{&root, kRarcNoParent}};
  std::map<const ArchiveItem*, uint32_t> node_of;
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    node_of[at.item] = static_cast<uint32_t>(nodes.size());
    nodes.push_back({at.item, at.parent});
    const uint32_t self = static_cast<uint32_t>(nodes.size() - 1);
    for (auto it = at.item->children.rbegin(); it != at.item->children.rend(); ++it) {
      if (it->directory) stack.push_back({&*it, self});
    }
  }

  // Entries grouped by node; strings; IDs.
  Strings strings;
  strings.Add(".");
  strings.Add("..");
  const uint32_t root_name = strings.Add(settings.rootName);
  struct Entry {
    const ArchiveItem* item;  // null for "." and ".."
    uint16_t id;
    uint8_t flags;
    uint32_t nameOffset;
    uint16_t hash;
    uint32_t data;  // a directory's node; a file's data offset, once placed
    uint32_t size;
  };
  std::vector<Entry> entries;
  uint32_t next_id = settings.nextFreeId;
  for (const Node& node : nodes) {
    for (const ArchiveItem& child : node.item->children) {
      if (!child.directory && child.kept && !settings.idsAreIndices &&
          child.attributes.fileId != kRarcDirectoryId) {
        next_id = std::max<uint32_t>(next_id, child.attributes.fileId + 1u);
      }
    }
  }
  for (size_t n = 0; n < nodes.size(); ++n) {
    Node& node = nodes[n];
    node.firstEntry = static_cast<uint32_t>(entries.size());
    if (node.item->children.size() + 2 > 0xFFFF) {
      *error = "a directory holds " + Number(node.item->children.size()) +
               " entries, more than a RARC directory can (65,533)";
      return false;
    }
    for (const ArchiveItem& child : node.item->children) {
      Entry entry{};
      entry.item = &child;
      entry.nameOffset = strings.Add(child.name);
      entry.hash = ArchiveNameHash(child.name);
      if (child.directory) {
        entry.id = kRarcDirectoryId;
        entry.flags = child.kept ? child.attributes.flags : kRarcFlagDirectory;
        entry.data = node_of[&child];
        entry.size = kRarcDirectoryEntrySize;
        nodes[entry.data].nameOffset = entry.nameOffset;
      } else {
        entry.flags = child.kept ? child.attributes.flags : kNewFileFlags;
        if (settings.idsAreIndices) {
          entry.id = static_cast<uint16_t>(entries.size());
        } else if (child.kept) {
          entry.id = child.attributes.fileId;
        } else {
          entry.id = static_cast<uint16_t>(next_id++);
        }
        entry.size = static_cast<uint32_t>(child.data.size());
      }
      entries.push_back(entry);
    }
    entries.push_back({nullptr, kRarcDirectoryId, kRarcFlagDirectory, 0, ArchiveNameHash("."),
                       static_cast<uint32_t>(n), kRarcDirectoryEntrySize});
    entries.push_back({nullptr, kRarcDirectoryId, kRarcFlagDirectory, 2, ArchiveNameHash(".."),
                       node.parent, kRarcDirectoryEntrySize});
  }
  nodes[0].nameOffset = root_name;
  if (entries.size() >= 0xFFFF || next_id > 0xFFFF) {
    *error = "the archive needs " + Number(std::max<uint64_t>(entries.size(), next_id)) +
             " entries or file IDs, more than RARC's 16-bit IDs allow";
    return false;
  }
  if (strings.bytes().size() > kMaxRarcStrings) {
    *error = "the names take " + Number(strings.bytes().size()) +
             " bytes, more than the 64 KiB a RARC string table can address";
    return false;
  }

  // Where everything goes.
  const uint64_t node_start = kRarcInfoOffset + kRarcInfoSize;
  const uint64_t entry_start = Align(node_start + nodes.size() * kRarcNodeSize);
  const uint64_t string_start = Align(entry_start + entries.size() * kRarcEntrySize);
  const uint64_t string_size = Align(strings.bytes().size());
  const uint64_t data_start = string_start + string_size;
  uint64_t data_at = 0;
  uint64_t group_size[3] = {0, 0, 0};
  for (int group = 0; group < 3; ++group) {
    const uint64_t group_start = data_at;
    for (Entry& entry : entries) {
      if (entry.item == nullptr || entry.item->directory || LoadGroup(entry.flags) != group) {
        continue;
      }
      entry.data = static_cast<uint32_t>(std::min<uint64_t>(data_at, kMaxArchiveSize));
      data_at = Align(data_at + entry.item->data.size());
      if (data_start + data_at > kMaxArchiveSize) {
        *error = "the archive would pass 4 GiB - 1 bytes";
        return false;
      }
    }
    group_size[group] = data_at - group_start;
  }
  const uint64_t total = data_start + data_at;

  std::vector<uint8_t>& bytes = *out;
  bytes.assign(static_cast<size_t>(total), 0);
  uint8_t* head = bytes.data();
  StoreBigEndian32(head, kRarcMagic);
  StoreBigEndian32(head + kRarcFileSizeField, static_cast<uint32_t>(total));
  StoreBigEndian32(head + kRarcHeaderSizeField, kRarcHeaderSize);
  StoreBigEndian32(head + kRarcDataOffsetField, static_cast<uint32_t>(data_start - kRarcInfoOffset));
  StoreBigEndian32(head + kRarcDataSizeField, static_cast<uint32_t>(data_at));
  StoreBigEndian32(head + kRarcMramSizeField, static_cast<uint32_t>(group_size[0]));
  StoreBigEndian32(head + kRarcAramSizeField, static_cast<uint32_t>(group_size[1]));
  StoreBigEndian32(head + kRarcDvdSizeField, static_cast<uint32_t>(group_size[2]));
  uint8_t* info = head + kRarcInfoOffset;
  StoreBigEndian32(info + kRarcNodeCountField, static_cast<uint32_t>(nodes.size()));
  StoreBigEndian32(info + kRarcNodeOffsetField, static_cast<uint32_t>(node_start - kRarcInfoOffset));
  StoreBigEndian32(info + kRarcEntryCountField, static_cast<uint32_t>(entries.size()));
  StoreBigEndian32(info + kRarcEntryOffsetField, static_cast<uint32_t>(entry_start - kRarcInfoOffset));
  StoreBigEndian32(info + kRarcStringSizeField, static_cast<uint32_t>(string_size));
  StoreBigEndian32(info + kRarcStringOffsetField,
                   static_cast<uint32_t>(string_start - kRarcInfoOffset));
  StoreBigEndian16(info + kRarcNextIdField,
                   static_cast<uint16_t>(settings.idsAreIndices ? entries.size() : next_id));
  info[kRarcIdsAreIndicesField] = settings.idsAreIndices ? 1 : 0;

  for (size_t n = 0; n < nodes.size(); ++n) {
    uint8_t* at = head + node_start + n * kRarcNodeSize;
    const ArchiveItem& item = *nodes[n].item;
    char tag[4] = {' ', ' ', ' ', ' '};
    if (n == 0) {
      std::memcpy(tag, "ROOT", 4);
    } else if (item.kept) {
      std::memcpy(tag, item.attributes.tag, 4);
    } else {
      for (size_t k = 0; k < 4 && k < item.name.size(); ++k) {
        tag[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(item.name[k])));
      }
    }
    std::memcpy(at + kRarcNodeTagField, tag, 4);
    StoreBigEndian32(at + kRarcNodeNameField, nodes[n].nameOffset);
    StoreBigEndian16(at + kRarcNodeHashField,
                     ArchiveNameHash(n == 0 ? settings.rootName : item.name));
    StoreBigEndian16(at + kRarcNodeCountOfEntriesField,
                     static_cast<uint16_t>(item.children.size() + 2));
    StoreBigEndian32(at + kRarcNodeFirstEntryField, nodes[n].firstEntry);
  }
  for (size_t e = 0; e < entries.size(); ++e) {
    const Entry& entry = entries[e];
    uint8_t* at = head + entry_start + e * kRarcEntrySize;
    StoreBigEndian16(at + kRarcEntryIdField, entry.id);
    StoreBigEndian16(at + kRarcEntryHashField, entry.hash);
    at[kRarcEntryFlagsField] = entry.flags;
    StoreBigEndian16(at + kRarcEntryNameField, static_cast<uint16_t>(entry.nameOffset));
    StoreBigEndian32(at + kRarcEntryDataField, entry.data);
    StoreBigEndian32(at + kRarcEntrySizeField, entry.size);
    if (entry.item != nullptr && !entry.item->directory && !entry.item->data.empty()) {
      std::memcpy(head + data_start + entry.data, entry.item->data.data(),
                  entry.item->data.size());
    }
  }
  std::memcpy(head + string_start, strings.bytes().data(), strings.bytes().size());
  return true;
}

bool WriteU8(const ArchiveItem& root, std::vector<uint8_t>* out, std::string* error) {
  // Nodes depth first, as a disc's table.
  struct Node {
    const ArchiveItem* item;
    uint32_t parent;
    uint32_t next = 0;
    uint32_t nameOffset = 0;
    uint64_t data = 0;
  };
  std::vector<Node> nodes{{&root, 0}};
  Strings strings;
  strings.Add("");
  // Each directory's children are numbered in order; a directory's
  // subtree follows it. A stack of (directory node, next child).
  struct Open {
    uint32_t node;
    size_t child;
  };
  std::vector<Open> stack{{0, 0}};
  while (!stack.empty()) {
    Open& top = stack.back();
    const ArchiveItem& dir = *nodes[top.node].item;
    if (top.child == dir.children.size()) {
      nodes[top.node].next = static_cast<uint32_t>(nodes.size());
      stack.pop_back();
      continue;
    }
    const ArchiveItem& child = dir.children[top.child++];
    const uint32_t parent = top.node;
    nodes.push_back({&child, parent});
    nodes.back().nameOffset = strings.Add(child.name);
    if (nodes.size() > kMaxEntryCount) {
      *error = "the tree holds more than " + Number(kMaxEntryCount) + " entries";
      return false;
    }
    if (child.directory) stack.push_back({static_cast<uint32_t>(nodes.size() - 1), 0});
  }
  if (strings.bytes().size() > kMaxU8Strings) {
    *error = "the names take " + Number(strings.bytes().size()) +
             " bytes, more than the 16 MiB a U8 string table can address";
    return false;
  }
  const uint64_t table_size = nodes.size() * kFstEntrySize + strings.bytes().size();
  const uint64_t data_start = Align(kU8HeaderSize + table_size);
  uint64_t at = data_start;
  for (Node& node : nodes) {
    if (node.item->directory || &node == &nodes[0]) continue;
    node.data = at;
    at = Align(at + node.item->data.size());
    if (at > kMaxArchiveSize) {
      *error = "the archive would pass 4 GiB - 1 bytes";
      return false;
    }
  }
  std::vector<uint8_t>& bytes = *out;
  bytes.assign(static_cast<size_t>(at), 0);
  StoreBigEndian32(bytes.data(), kU8Magic);
  StoreBigEndian32(bytes.data() + kU8TableOffsetField, kU8HeaderSize);
  StoreBigEndian32(bytes.data() + kU8TableSizeField, static_cast<uint32_t>(table_size));
  StoreBigEndian32(bytes.data() + kU8DataOffsetField, static_cast<uint32_t>(data_start));
  for (size_t n = 0; n < nodes.size(); ++n) {
    uint8_t* entry = bytes.data() + kU8HeaderSize + n * kFstEntrySize;
    const Node& node = nodes[n];
    const bool directory = n == 0 || node.item->directory;
    entry[kEntryTypeField] = directory ? 1 : 0;
    entry[kEntryNameOffsetField] = static_cast<uint8_t>(node.nameOffset >> 16);
    entry[kEntryNameOffsetField + 1] = static_cast<uint8_t>(node.nameOffset >> 8);
    entry[kEntryNameOffsetField + 2] = static_cast<uint8_t>(node.nameOffset);
    if (directory) {
      StoreBigEndian32(entry + kEntryOffsetOrParentField, node.parent);
      StoreBigEndian32(entry + kEntryLengthOrEndField, node.next);
    } else {
      StoreBigEndian32(entry + kEntryOffsetOrParentField, static_cast<uint32_t>(node.data));
      StoreBigEndian32(entry + kEntryLengthOrEndField,
                       static_cast<uint32_t>(node.item->data.size()));
      if (!node.item->data.empty()) {
        std::memcpy(bytes.data() + node.data, node.item->data.data(), node.item->data.size());
      }
    }
  }
  std::memcpy(bytes.data() + kU8HeaderSize + nodes.size() * kFstEntrySize,
              strings.bytes().data(), strings.bytes().size());
  return true;
}

// The bytes of the files below |dir|, as scanned.
uint64_t FileBytes(const SourceNode& dir) {
  uint64_t total = 0;
  for (const SourceNode& child : dir.children) {
    total += child.directory ? FileBytes(child) : child.size;
  }
  return total;
}

// Refuses a tree whose files could not fit an archive, before any is read.
bool FitsAnArchive(const SourceNode& tree, std::string* error) {
  if (FileBytes(tree) <= kMaxArchiveSize) return true;
  *error = "the tree's files pass 4 GiB - 1 bytes, more than an archive can hold";
  return false;
}

// Reads the bytes of tree files through the scan's checked opener.
class TreeBytes {
 public:
  explicit TreeBytes(const SourceNode& root) : opener_(root) {}

  bool Read(const std::vector<const SourceNode*>& path, std::vector<uint8_t>* data,
            std::string* error) {
    const SourceNode& node = *path.back();
    if (node.content) {  // bytes made in memory: an archive packed back
      *data = *node.content;
      return true;
    }
    platform::File file = opener_.Open(path, error);
    if (!file.IsOpen()) {
      *error += " (it changed while the archive was built)";
      return false;
    }
    data->assign(static_cast<size_t>(node.size), 0);
    std::string cause;
    if (node.size > 0 && file.ReadAt(0, data->data(), data->size(), &cause) != data->size()) {
      *error = node.path + ": cannot read: " + (cause.empty() ? "it was cut short" : cause);
      return false;
    }
    return true;
  }

  // Whether the file at the end of |path| holds exactly |length| bytes
  // equal to those at |data|, read in pieces (no copy of it is kept).
  bool Same(const std::vector<const SourceNode*>& path, const uint8_t* data, uint64_t length) {
    const SourceNode& node = *path.back();
    if (node.content || node.size != length) return false;
    std::string error;
    platform::File file = opener_.Open(path, &error);
    if (!file.IsOpen()) return false;
    uint8_t buffer[1 << 16];
    for (uint64_t done = 0; done < length;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, length - done));
      if (file.ReadAt(done, buffer, want, &error) != want ||
          std::memcmp(buffer, data + done, want) != 0) {
        return false;
      }
      done += want;
    }
    return true;
  }

 private:
  TreeFileOpener opener_;
};

bool ReadChildren(const SourceNode& dir, TreeBytes* reader, std::vector<const SourceNode*>* path,
                  ArchiveItem* item, std::string* error);

// |source| as a new item: a file with its bytes, or a directory with its
// children. |path| holds the directories above it.
bool ReadEntry(const SourceNode& source, TreeBytes* reader, std::vector<const SourceNode*>* path,
               ArchiveItem* entry, std::string* error) {
  path->push_back(&source);
  entry->name = source.name;
  entry->directory = source.directory;
  const bool ok = source.directory ? ReadChildren(source, reader, path, entry, error)
                                   : reader->Read(*path, &entry->data, error);
  path->pop_back();
  return ok;
}

bool ReadChildren(const SourceNode& dir, TreeBytes* reader, std::vector<const SourceNode*>* path,
                  ArchiveItem* item, std::string* error) {
  for (const SourceNode& child : dir.children) {
    ArchiveItem entry;
    if (!ReadEntry(child, reader, path, &entry, error)) return false;
    item->children.push_back(std::move(entry));
  }
  return true;
}

// The archive's own tree, as its table holds it: items with their
// attributes, each file's data its bytes in the archive (empty where they
// lie past its end). Entries extraction refuses (misplaced, or on a broken
// parent chain) are left out. Returns whether the tree is the whole table:
// nothing left out, no data past the end.
bool ArchiveTree(const Archive& archive, const std::vector<uint8_t>& bytes, ArchiveItem* root) {
  std::vector<ArchiveItem*> levels{root};
  TableWalk walk(archive.table);
  bool whole = true;
  while (walk.Next()) {
    const WalkEntry& entry = walk.entry();
    levels.resize(std::min(levels.size(), entry.depth + 1));
    // Refused by extraction, or below a directory left out.
    if (entry.brokenChain || entry.misplaced || levels.size() < entry.depth + 1) {
      whole = false;
      continue;
    }
    ArchiveItem item;
    item.name = std::string(entry.fst->name);
    item.directory = entry.isDirectory;
    if (!archive.attributes.empty()) {
      item.kept = true;
      item.attributes = archive.attributes[entry.index];
    }
    if (!archive.sarcFiles.empty()) {
      item.kept = true;
      item.sarc = archive.sarcFiles[entry.index];
    }
    if (!entry.isDirectory) {
      const bool inside = entry.dataOffset <= bytes.size() &&
                          entry.dataLength <= bytes.size() - entry.dataOffset;
      if (inside) {
        item.data.assign(bytes.begin() + static_cast<ptrdiff_t>(entry.dataOffset),
                         bytes.begin() + static_cast<ptrdiff_t>(entry.dataOffset + entry.dataLength));
      }
      whole = whole && inside;
    }
    ArchiveItem* parent = levels.back();
    parent->children.push_back(std::move(item));
    if (entry.isDirectory) levels.push_back(&parent->children.back());
  }
  return whole;
}

// The settings an archive is rebuilt with: its own.
ArchiveSettings SettingsOf(const Archive& archive) {
  ArchiveSettings settings;
  settings.format = archive.format;
  settings.rootName = archive.rootName;
  settings.idsAreIndices = archive.format == ArchiveFormat::kRarc && archive.idsAreIndices;
  settings.nextFreeId = archive.nextFreeId;
  settings.sarc = archive.sarc;
  return settings;
}

// What a rebuild carries down the tree: the tree's reader, the path from
// the scan's root to where it is, the archive levels it went into and what
// they may unwrap.
struct MergeContext {
  TreeBytes* reader;
  std::vector<const SourceNode*> path;
  DeepBudget* budget;
  // Memory the outermost archive is unwrapped into, kept by the caller
  // from one archive to the next (fresh pages cost a fault each).
  std::vector<uint8_t>* scratch = nullptr;
  int level = 0;
  unsigned threads = 0;
};

uint64_t CountFiles(const ArchiveItem& item) {
  if (!item.directory) return 1;
  uint64_t files = 0;
  for (const ArchiveItem& child : item.children) files += CountFiles(child);
  return files;
}

bool Merge(const SourceNode& dir, MergeContext* context, ArchiveItem* item,
           ArchiveRebuildReport* report, bool* reshaped, std::string* error);

// Whether the directory |dir| (at the end of |context->path|) holds
// exactly the entries of |archive| (its bytes: |bytes|), every file with
// the same bytes; |files| gets how many files. False also where the quick
// look cannot tell: an entry refused or cut short, a directory standing
// for an archive inside.
bool TreeMatchesArchive(const SourceNode& dir, MergeContext* context, const Archive& archive,
                        const std::vector<uint8_t>& bytes, uint64_t* files) {
  std::vector<const SourceNode*> levels{&dir};
  const size_t base = context->path.size();
  std::vector<size_t> seen{0};  // entries met in each open directory
  // Each open directory's children by name: a look-up per entry.
  auto index = [](const SourceNode& node) {
    std::map<std::string_view, const SourceNode*> names;
    for (const SourceNode& child : node.children) names.emplace(child.name, &child);
    return names;
  };
  std::vector<std::map<std::string_view, const SourceNode*>> by_name{index(dir)};
  TableWalk walk(archive.table);
  bool same = true;
  while (same && walk.Next()) {
    const WalkEntry& entry = walk.entry();
    if (entry.brokenChain || entry.misplaced || entry.depth + 1 > levels.size()) {
      same = false;
      break;
    }
    while (levels.size() > entry.depth + 1) {
      same = same && seen.back() == levels.back()->children.size();
      levels.pop_back();
      seen.pop_back();
      by_name.pop_back();
      context->path.pop_back();
    }
    if (!same) break;
    const auto found = by_name.back().find(entry.fst->name);
    const SourceNode* match = found == by_name.back().end() ? nullptr : found->second;
    if (match == nullptr || match->directory != entry.isDirectory) {
      same = false;
      break;
    }
    ++seen.back();
    if (entry.isDirectory) {
      levels.push_back(match);
      seen.push_back(0);
      by_name.push_back(index(*match));
      context->path.push_back(match);
      continue;
    }
    context->path.push_back(match);
    same = entry.dataOffset <= bytes.size() && entry.dataLength <= bytes.size() - entry.dataOffset &&
           context->reader->Same(context->path, bytes.data() + entry.dataOffset, entry.dataLength);
    context->path.pop_back();
    ++*files;
  }
  while (same && !levels.empty()) {
    same = seen.back() == levels.back()->children.size();
    levels.pop_back();
    seen.pop_back();
  }
  context->path.resize(base);
  return same;
}

// Packs the directory |dir| back into the archive |file| holds (a file
// whose place the directory took), as RebuildArchive does, into |out|;
// when nothing inside changed, |*kept| is set and |out| left alone: the
// file stays itself. False with empty |error| when |file| holds no
// archive.
bool RepackInto(const SourceNode& dir, MergeContext* context, const std::vector<uint8_t>& file,
                std::vector<uint8_t>* out, bool* kept, ArchiveRebuildReport* report,
                std::string* error) {
  *kept = false;
  NestedArchive nested;
  std::vector<uint8_t>* scratch = context->scratch;
  context->scratch = nullptr;  // for this level only
  if (scratch != nullptr) nested.bytes.swap(*scratch);
  struct GiveBack {
    std::vector<uint8_t>* scratch;
    std::vector<uint8_t>& bytes;
    ~GiveBack() {
      if (scratch != nullptr) scratch->swap(bytes);
    }
  } give_back{scratch, nested.bytes};
  std::string cause;
  switch (OpenNestedArchive(file.data(), file.size(), context->budget, &nested, &cause)) {
    case NestedResult::kNotAnArchive:
      return false;
    case NestedResult::kDamaged:
      *error = dir.path + ": the archive it stands for cannot be read: " + cause;
      return false;
    case NestedResult::kOpened:
      break;
  }
  if (context->level >= kMaxArchiveLevels) {
    *error = dir.path + ": archives nest deeper than " + Number(kMaxArchiveLevels) + " levels";
    return false;
  }
  // Most archives of a tree are unchanged: told without building the tree
  // of items.
  uint64_t files = 0;
  if (TreeMatchesArchive(dir, context, nested.archive, nested.bytes, &files)) {
    report->kept += files;
    ++report->archivesKept;
    *kept = true;
    return true;
  }
  ArchiveItem merged;
  merged.directory = true;
  const bool whole = ArchiveTree(nested.archive, nested.bytes, &merged);
  ArchiveRebuildReport inner;
  bool reshaped = false;
  ++context->level;
  const bool ok = Merge(dir, context, &merged, &inner, &reshaped, error);
  --context->level;
  if (!ok) return false;
  report->kept += inner.kept;
  report->changed += inner.changed;
  report->added += inner.added;
  report->removed += inner.removed;
  report->archivesKept += inner.archivesKept;
  report->archivesRepacked += inner.archivesRepacked;
  if (whole && !reshaped && inner.changed == 0 && inner.archivesRepacked == 0) {
    ++report->archivesKept;
    *kept = true;
    return true;
  }
  std::vector<uint8_t> bytes;
  if (!WriteArchive(merged, SettingsOf(nested.archive), &bytes, error) ||
      !WrapArchive(bytes, nested.compression, false, out, error, context->threads)) {
    *error = dir.path + ": " + *error;
    return false;
  }
  ++report->archivesRepacked;
  return true;
}

// Fits the tree |dir| into the archive's directory |item|: what remains
// keeps its place and attributes, what is new follows. |*reshaped| is set
// where an entry (of any kind, empty directories too) went or came. A
// directory where the archive has a file holding an archive is packed
// back into that file (archives as folders).
bool Merge(const SourceNode& dir, MergeContext* context, ArchiveItem* item,
           ArchiveRebuildReport* report, bool* reshaped, std::string* error) {
  std::vector<bool> used(dir.children.size(), false);
  std::vector<ArchiveItem> kept;
  // The tree's entries by name and kind, each matched once, in tree order:
  // a look-up per archive entry, not a search.
  std::map<std::pair<std::string_view, bool>, std::vector<size_t>> by_name;
  for (size_t k = dir.children.size(); k-- > 0;) {
    by_name[{dir.children[k].name, dir.children[k].directory}].push_back(k);
  }
  auto take = [&](std::string_view name, bool directory) {
    const auto found = by_name.find({name, directory});
    if (found == by_name.end() || found->second.empty()) return dir.children.size();
    const size_t match = found->second.back();
    found->second.pop_back();
    return match;
  };
  for (ArchiveItem& child : item->children) {
    size_t match = take(child.name, child.directory);
    // A file whose place a directory took: the archive it holds, as a
    // folder.
    bool folder = false;
    if (match == dir.children.size() && !child.directory) {
      match = take(child.name, true);
      folder = match != dir.children.size();
    }
    if (match == dir.children.size()) {
      report->removed += CountFiles(child);
      *reshaped = true;
      continue;
    }
    used[match] = true;
    const SourceNode& source = dir.children[match];
    context->path.push_back(&source);
    bool ok = true;
    if (folder) {
      std::vector<uint8_t> data;
      bool kept = false;
      ok = RepackInto(source, context, child.data, &data, &kept, report, error);
      if (ok) {
        if (!kept) child.data = std::move(data);
      } else if (error->empty()) {
        // No archive in it: the file went and a directory came.
        report->removed += 1;
        *reshaped = true;
        used[match] = false;
        context->path.pop_back();
        continue;
      }
    } else if (source.directory) {
      ok = Merge(source, context, &child, report, reshaped, error);
    } else {
      std::vector<uint8_t> data;
      ok = context->reader->Read(context->path, &data, error);
      if (ok) {
        ++(data == child.data ? report->kept : report->changed);
        child.data = std::move(data);
      }
    }
    context->path.pop_back();
    if (!ok) return false;
    kept.push_back(std::move(child));
  }
  for (size_t k = 0; k < dir.children.size(); ++k) {
    if (used[k]) continue;
    ArchiveItem entry;
    if (!ReadEntry(dir.children[k], context->reader, &context->path, &entry, error)) return false;
    report->added += CountFiles(entry);
    *reshaped = true;
    kept.push_back(std::move(entry));
  }
  item->children = std::move(kept);
  return true;
}

}  // namespace

uint64_t StringTableLimit(ArchiveFormat format) {
  return format == ArchiveFormat::kRarc ? kMaxRarcStrings : kMaxU8Strings;
}

bool WriteArchive(const ArchiveItem& root, const ArchiveSettings& settings,
                  std::vector<uint8_t>* out, std::string* error) {
  switch (settings.format) {
    case ArchiveFormat::kRarc: return WriteRarc(root, settings, out, error);
    case ArchiveFormat::kU8: return WriteU8(root, out, error);
    case ArchiveFormat::kSarc: break;
  }
  return WriteSarc(root, settings, out, error);
}

bool ReadNewTree(SourceNode* tree, ArchiveItem* root, std::string* error) {
  if (!FitsAnArchive(*tree, error)) return false;
  SortLikeDiscs(tree);
  root->directory = true;
  TreeBytes reader(*tree);
  std::vector<const SourceNode*> path;
  return ReadChildren(*tree, &reader, &path, root, error);
}

bool RebuildArchive(const Archive& archive, const std::vector<uint8_t>& bytes, SourceNode* tree,
                    std::vector<uint8_t>* out, ArchiveRebuildReport* report, std::string* error) {
  *report = ArchiveRebuildReport();
  if (!FitsAnArchive(*tree, error)) return false;
  SortLikeDiscs(tree);
  ArchiveItem merged;
  merged.directory = true;
  const bool whole = ArchiveTree(archive, bytes, &merged);
  TreeBytes reader(*tree);
  DeepBudget budget(bytes.size());
  MergeContext context{&reader, {}, &budget};
  bool reshaped = false;
  if (!Merge(*tree, &context, &merged, report, &reshaped, error)) return false;
  // The archive's own bytes stand for it when the tree holds exactly its
  // entries with the same bytes, and every entry of its table was
  // extracted (none was refused or lay past the end).
  if (whole && !reshaped && report->changed == 0 && report->archivesRepacked == 0) {
    report->unchanged = true;
    *out = bytes;
    return true;
  }
  return WriteArchive(merged, SettingsOf(archive), out, error);
}

bool RepackArchiveFile(const SourceNode& root, const std::vector<const SourceNode*>& path,
                       const std::vector<uint8_t>& file, unsigned threads,
                       std::vector<uint8_t>* out, ArchiveRebuildReport* report,
                       std::string* error, std::vector<uint8_t>* scratch) {
  *report = ArchiveRebuildReport();
  TreeBytes reader(root);
  DeepBudget budget(file.size());
  MergeContext context{&reader, path, &budget};
  context.level = 1;
  context.threads = threads;
  context.scratch = scratch;
  error->clear();
  out->clear();
  if (RepackInto(*path.back(), &context, file, out, &report->unchanged, report, error)) {
    return true;
  }
  if (error->empty()) *error = path.back()->path + ": the file it stands for holds no archive";
  return false;
}

bool SplitPatchPath(const std::string& path, std::vector<std::string>* parts,
                    std::string* error) {
  parts->clear();
  size_t at = 0;
  while (at < path.size() && path[at] == '/') ++at;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, slash - at);
    if (part.empty() && slash == path.size() && !parts->empty()) break;  // a trailing slash
    if (part.empty() || part == "." || part == "..") {
      *error = path + ": every part of a path must be a name (not empty, . or ..)";
      return false;
    }
    parts->push_back(part);
    at = slash + 1;
  }
  return true;
}

void GroupPatchInside(const std::vector<std::string>& parts, size_t holder_end,
                      const std::shared_ptr<const std::vector<uint8_t>>& data,
                      PatchGroups* groups) {
  std::string rest;
  for (size_t r = holder_end; r < parts.size(); ++r) rest += (rest.empty() ? "" : "/") + parts[r];
  const std::vector<std::string> holder(parts.begin(), parts.begin() + holder_end);
  auto group = std::find_if(groups->begin(), groups->end(),
                            [&](const auto& g) { return g.first == holder; });
  if (group == groups->end()) {
    groups->push_back({holder, {}});
    group = groups->end() - 1;
  }
  group->second.push_back({rest, data});
}

namespace {

// The child of |dir| named |name|, or null.
ArchiveItem* ChildNamed(ArchiveItem* dir, const std::string& name) {
  for (ArchiveItem& child : dir->children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

bool PatchNested(const std::vector<uint8_t>& file, const std::vector<ArchivePatch>& patches,
                 unsigned threads, int level, std::vector<uint8_t>* out,
                 ArchivePatchReport* report, std::string* error) {
  DeepBudget budget(file.size() + 1);
  NestedArchive nested;
  std::string cause;
  switch (OpenNestedArchive(file.data(), file.size(), &budget, &nested, &cause)) {
    case NestedResult::kNotAnArchive:
      *error = "a file, not an archive";
      return false;
    case NestedResult::kDamaged:
      *error = "its archive cannot be read: " + cause;
      return false;
    case NestedResult::kOpened:
      break;
  }
  ArchiveItem root;
  root.directory = true;
  if (!ArchiveTree(nested.archive, nested.bytes, &root)) {
    *error = "its archive has entries that cannot be kept (damaged, or data past its end)";
    return false;
  }
  // Patches going into an archive inside, by the path of the file that
  // holds it (items are found again once every patch of this level is in:
  // an added entry may move them).
  PatchGroups inside;
  for (const ArchivePatch& patch : patches) {
    std::vector<std::string> parts;
    if (!SplitPatchPath(patch.path, &parts, error)) return false;
    ArchiveItem* dir = &root;
    for (size_t k = 0; k < parts.size(); ++k) {
      const bool last = k + 1 == parts.size();
      ArchiveItem* child = ChildNamed(dir, parts[k]);
      if (child == nullptr) {
        ArchiveItem item;
        item.name = parts[k];
        item.directory = !last;
        if (last) item.data = *patch.data;
        dir->children.push_back(std::move(item));
        if (last) ++report->added;
        dir = &dir->children.back();
        continue;
      }
      if (last) {
        if (child->directory) {
          *error = patch.path + ": a directory in the archive, not a file";
          return false;
        }
        child->data = *patch.data;
        ++report->replaced;
        break;
      }
      if (!child->directory) {
        // Into the archive this file holds: the rest of the path.
        GroupPatchInside(parts, k + 1, patch.data, &inside);
        break;
      }
      dir = child;
    }
  }
  if (level >= kMaxArchiveLevels && !inside.empty()) {
    *error = "archives nest deeper than " + Number(kMaxArchiveLevels) + " levels";
    return false;
  }
  for (auto& [holder, group] : inside) {
    ArchiveItem* item = &root;
    for (const std::string& name : holder) item = ChildNamed(item, name);
    std::vector<uint8_t> repacked;
    if (!PatchNested(item->data, group, threads, level + 1, &repacked, report, error)) {
      std::string where;
      for (const std::string& name : holder) where += (where.empty() ? "" : "/") + name;
      *error = where + ": " + *error;
      return false;
    }
    item->data = std::move(repacked);
  }
  std::vector<uint8_t> bytes;
  if (!WriteArchive(root, SettingsOf(nested.archive), &bytes, error) ||
      !WrapArchive(bytes, nested.compression, false, out, error, threads)) {
    return false;
  }
  ++report->archivesRepacked;
  return true;
}

}  // namespace

bool PatchArchiveFile(const std::vector<uint8_t>& file, const std::vector<ArchivePatch>& patches,
                      unsigned threads, std::vector<uint8_t>* out, ArchivePatchReport* report,
                      std::string* error) {
  *report = ArchivePatchReport();
  return PatchNested(file, patches, threads, 1, out, report, error);
}
