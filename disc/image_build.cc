#include "disc/image_build.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "common/byte_order.h"
#include "common/platform.h"
#include "disc/disc_image.h"
#include "disc/system_area.h"
#include "disc/table_walk.h"

namespace {

// The system files that follow the header start on this boundary.
constexpr uint64_t kSystemAlignment = 0x100;
// Name offsets are 24 bits.
constexpr uint64_t kMaxNameTableSize = uint64_t{1} << 24;
// The most bytes a file of the format holds.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFu;

std::string Number(uint64_t value) { return std::to_string(value); }

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool ScanDirectory(const platform::Directory& dir, const std::string& path,
                   size_t depth, size_t* count, SourceNode* node, std::string* error) {
  std::vector<platform::Directory::Item> items;
  if (!dir.List(&items, error)) {
    *error = path + ": " + *error;
    return false;
  }
  for (const platform::Directory::Item& item : items) {
    const std::string item_path = Join(path, item.name);
    if (++*count > kMaxEntryCount) {
      *error = "the tree holds more than " + Number(kMaxEntryCount) + " entries";
      return false;
    }
    SourceNode child;
    if (!platform::ToDiscName(item.name, &child.name)) {
      *error = item_path + ": the name has no form in the disc's character set (refused)";
      return false;
    }
    child.hostName = item.name;
    child.path = item_path;
    child.identity = item.identity;
    if (item.kind == platform::EntryKind::kDirectory) {
      if (depth + 1 > kMaxDirectoryDepth) {
        *error = item_path + ": directories nest deeper than " +
                 Number(kMaxDirectoryDepth) + " levels";
        return false;
      }
      child.directory = true;
      const platform::Directory sub = dir.OpenChild(item.name, error);
      if (!sub.IsOpen()) {
        *error = item_path + ": " + *error;
        return false;
      }
      if (!ScanDirectory(sub, item_path, depth + 1, count, &child, error)) return false;
    } else if (item.kind == platform::EntryKind::kFile) {
      if (item.size > kMaxFileSize) {
        *error = item_path + ": " + Number(item.size) +
                 " bytes, more than a disc's file can hold";
        return false;
      }
      child.size = item.size;
    } else {
      *error = item_path + ": " + platform::DescribeEntryKind(item.kind) +
               ", not a file or directory (refused)";
      return false;
    }
    node->children.push_back(std::move(child));
  }
  return true;
}

// Disc order: ASCII letters without regard to case, then the bytes.
bool DiscOrder(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t k = 0; k < common; ++k) {
    const int x = std::tolower(static_cast<unsigned char>(a[k]));
    const int y = std::tolower(static_cast<unsigned char>(b[k]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// An entry of the table to write, in table order.
struct FlatEntry {
  const SourceNode* node;
  std::string discPath;
  uint32_t parent;  // the index of the directory it lies in (0: the root)
  uint32_t end;     // a directory's end index
  uint64_t offset = 0;  // a file's data offset, once placed
};

void Flatten(const SourceNode& dir, const std::string& path, uint32_t parent,
             std::vector<FlatEntry>* flat) {
  for (const SourceNode& child : dir.children) {
    const uint32_t index = static_cast<uint32_t>(flat->size() + 1);
    flat->push_back({&child, path + "/" + child.name, parent, 0});
    if (child.directory) {
      Flatten(child, path + "/" + child.name, index, flat);
      (*flat)[index - 1].end = static_cast<uint32_t>(flat->size() + 1);
    }
  }
}

// The size of the table |flat| makes; false when its names do not fit the
// 24-bit offsets.
bool TableSize(const std::vector<FlatEntry>& flat, uint64_t* size, std::string* error) {
  uint64_t names = 0;
  for (const FlatEntry& entry : flat) names += entry.node->name.size() + 1;
  if (names > kMaxNameTableSize) {
    *error = "the names take " + Number(names) +
             " bytes, more than the 16 MiB a disc's name table can address";
    return false;
  }
  *size = (flat.size() + 1) * kFstEntrySize + names;
  return true;
}

void PutEntry(uint8_t* at, uint8_t type, uint32_t name_offset, uint32_t a, uint32_t b) {
  at[0] = type;
  at[1] = static_cast<uint8_t>(name_offset >> 16);
  at[2] = static_cast<uint8_t>(name_offset >> 8);
  at[3] = static_cast<uint8_t>(name_offset);
  StoreBigEndian32(at + 4, a);
  StoreBigEndian32(at + 8, b);
}

// The table for |flat|, with the files at their placed offsets.
std::vector<uint8_t> MakeTable(const std::vector<FlatEntry>& flat, uint64_t size) {
  std::vector<uint8_t> table(size, 0);
  const uint64_t names_base = (flat.size() + 1) * kFstEntrySize;
  PutEntry(table.data(), 1, 0, 0, static_cast<uint32_t>(flat.size() + 1));
  uint32_t name_offset = 0;
  for (size_t i = 0; i < flat.size(); ++i) {
    const FlatEntry& entry = flat[i];
    uint8_t* at = table.data() + (i + 1) * kFstEntrySize;
    if (entry.node->directory) {
      PutEntry(at, 1, name_offset, entry.parent, entry.end);
    } else {
      PutEntry(at, 0, name_offset, static_cast<uint32_t>(entry.offset),
               static_cast<uint32_t>(entry.node->size));
    }
    std::memcpy(table.data() + names_base + name_offset, entry.node->name.data(),
                entry.node->name.size());
    name_offset += static_cast<uint32_t>(entry.node->name.size() + 1);
  }
  return table;
}

// Opens the files of a scanned tree for copying: each relative to the
// directories of the scan, never through a link, and checked to be the
// file the scan saw (same file, same length), so that a file or directory
// swapped after the scan, for a link or anything else, is refused instead
// of packed. Directories stay open along the path of the last file, as
// files of one directory usually follow one another.
class TreeFiles {
 public:
  TreeFiles(const SourceNode& root, const std::vector<FlatEntry>& flat)
      : root_(root), flat_(flat) {}

  // The file of entry |index| (1-based, as in the table).
  platform::File Open(uint32_t index, std::string* error) {
    const FlatEntry& entry = flat_[index - 1];
    std::vector<uint32_t> chain;  // directories from the root down
    for (uint32_t dir = entry.parent; dir != 0; dir = flat_[dir - 1].parent) {
      chain.push_back(dir);
    }
    std::reverse(chain.begin(), chain.end());
    size_t keep = 0;
    while (keep < chain.size() && keep < open_.size() && open_[keep].index == chain[keep]) {
      ++keep;
    }
    open_.resize(keep);
    for (size_t k = keep; k < chain.size(); ++k) {
      const platform::Directory& parent = k == 0 ? *root_.handle : open_[k - 1].dir;
      const SourceNode& node = *flat_[chain[k] - 1].node;
      platform::Directory dir = parent.OpenChild(node.hostName, error);
      platform::FileIdentity seen;
      if (dir.IsOpen() && dir.Identify(&seen) && !seen.Matches(node.identity)) {
        dir = platform::Directory();
        *error = "is another directory than the one read at first";
      }
      if (!dir.IsOpen()) {
        *error = node.path + ": " + *error + " (it changed while the image was built)";
        return platform::File();
      }
      open_.push_back({chain[k], std::move(dir)});
    }
    const platform::Directory& here = chain.empty() ? *root_.handle : open_.back().dir;
    platform::File file = here.OpenFile(entry.node->hostName, error);
    platform::FileIdentity seen;
    uint64_t size = 0;
    if (file.IsOpen() && ((file.Identify(&seen) && !seen.Matches(entry.node->identity)) ||
                          !file.QuerySize(&size) || size != entry.node->size)) {
      file = platform::File();
      *error = "is not the file read at first";
    }
    if (!file.IsOpen()) *error = entry.node->path + ": " + *error +
                                 " (it changed while the image was built)";
    return file;
  }

 private:
  struct OpenLevel {
    uint32_t index;
    platform::Directory dir;
  };
  const SourceNode& root_;
  const std::vector<FlatEntry>& flat_;
  std::vector<OpenLevel> open_;
};

// One run of bytes of the image being written, from one of three places.
struct Piece {
  uint64_t offset = 0;
  uint64_t length = 0;
  const std::vector<uint8_t>* bytes = nullptr;  // memory,
  uint32_t entry = 0;                           // a file of the tree (its index),
  const platform::File* file = nullptr;         // or a file opened already
  std::string name;                             // for messages: the file's

  static Piece Memory(uint64_t offset, const std::vector<uint8_t>& bytes) {
    Piece piece;
    piece.offset = offset;
    piece.length = bytes.size();
    piece.bytes = &bytes;
    return piece;
  }
  static Piece Entry(uint64_t offset, const FlatEntry& entry, uint32_t index) {
    Piece piece;
    piece.offset = offset;
    piece.length = entry.node->size;
    piece.entry = index;
    piece.name = entry.node->path;
    return piece;
  }
  static Piece OpenFile(uint64_t offset, uint64_t length, const platform::File& file,
                        const std::string& name) {
    Piece piece;
    piece.offset = offset;
    piece.length = length;
    piece.file = &file;
    piece.name = name;
    return piece;
  }
};

// Zero runs at least this long are skipped over instead of written, so
// that the gaps of an image take no disk space where the host has holes.
constexpr uint64_t kHoleAtLeast = 1 << 16;

// Writes an image front to back: pieces in order, and between them bytes
// from the image built on (or zeros past its end, or without one).
class ImageWriter {
 public:
  explicit ImageWriter(TreeFiles* files) : files_(files) {}

  bool Open(const std::string& path, std::string* error) {
    path_ = path;
    if (!out_.CreateAtPath(path, error)) {
      *error = path + ": " + *error;
      return false;
    }
    return true;
  }

  bool Write(std::vector<Piece> pieces, ImageReader* base, uint64_t total,
             std::string* error) {
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    for (const Piece& piece : pieces) {
      if (piece.offset < pos_) {
        *error = "internal layout error: pieces overlap at " + Number(piece.offset);
        return false;
      }
      if (!Fill(piece.offset, base, error) || !Put(piece, error)) return false;
    }
    if (!Fill(std::min(total, base ? base->Size() : 0), base, error)) return false;
    if (!out_.file().SetSize(total)) return Failed("cannot write", error);
    if (!out_.Commit(error)) {
      *error = path_ + ": " + *error;
      return false;
    }
    return true;
  }

 private:
  bool Failed(const std::string& what, std::string* error) {
    *error = path_ + ": " + what + ": " + platform::LastErrorText();
    return false;
  }

  // Brings the output to |until| with the base image's bytes (its holes
  // kept), or zeros.
  bool Fill(uint64_t until, ImageReader* base, std::string* error) {
    if (until <= pos_) return true;
    if (base != nullptr && pos_ < base->Size()) {
      const uint64_t count = std::min(until, base->Size()) - pos_;
      bool failed = false;
      if (base->CopyKeepingHoles(out_.file(), pos_, count, &failed) != count || failed) {
        return Failed("cannot copy from the image", error);
      }
      pos_ += count;
    }
    if (until - pos_ >= kHoleAtLeast) {
      if (!out_.file().Skip(until - pos_)) return Failed("cannot write", error);
      pos_ = until;
    }
    static const std::vector<uint8_t> zeros(kHoleAtLeast, 0);
    while (pos_ < until) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(zeros.size(), until - pos_));
      if (!out_.file().WriteAll(zeros.data(), count)) return Failed("cannot write", error);
      pos_ += count;
    }
    return true;
  }

  bool Put(const Piece& piece, std::string* error) {
    if (piece.bytes != nullptr) {
      if (!out_.file().WriteAll(piece.bytes->data(), static_cast<size_t>(piece.length))) {
        return Failed("cannot write", error);
      }
    } else {
      platform::File opened;
      const platform::File* in = piece.file;
      if (in == nullptr) {
        opened = files_->Open(piece.entry, error);
        if (!opened.IsOpen()) return false;
        in = &opened;
      }
      bool failed = false;
      const uint64_t copied = out_.file().CopyFrom(*in, 0, piece.length, &failed);
      if (failed) return Failed("cannot copy " + piece.name, error);
      if (copied != piece.length) {
        *error = piece.name + ": it changed while the image was built";
        return false;
      }
    }
    pos_ += piece.length;
    return true;
  }

  TreeFiles* files_;
  std::string path_;
  platform::NewFile out_;
  uint64_t pos_ = 0;
};

// The pieces of the tree's files, at their placed offsets.
void AddFilePieces(const std::vector<FlatEntry>& flat, std::vector<Piece>* pieces) {
  for (size_t i = 0; i < flat.size(); ++i) {
    const FlatEntry& entry = flat[i];
    if (!entry.node->directory && entry.node->size > 0) {
      pieces->push_back(Piece::Entry(entry.offset, entry, static_cast<uint32_t>(i + 1)));
    }
  }
}

// A system file of |sys|, opened without following a link, and its length.
bool OpenSystemFile(const platform::Directory& sys, const std::string& sys_path,
                    const char* name, platform::File* file, uint64_t* size,
                    std::string* error) {
  const std::string path = Join(sys_path, name);
  *file = sys.OpenFile(name, error);
  if (!file->IsOpen() || !file->QuerySize(size)) {
    *error = "missing system file " + path + (error->empty() ? "" : ": " + *error);
    return false;
  }
  return true;
}

// Reads the first |count| bytes of |file| (named |path|).
bool ReadHead(const platform::File& file, const std::string& path, size_t count,
              std::vector<uint8_t>* bytes, std::string* error) {
  bytes->resize(count);
  bool failed = false;
  if (file.ReadAt(0, bytes->data(), count, &failed) != count) {
    *error = path + ": cannot read" + (failed ? ": " + platform::LastErrorText()
                                              : std::string(": it was cut short"));
    return false;
  }
  return true;
}

}  // namespace

bool ScanTree(const std::string& root, SourceNode* tree, std::string* error) {
  platform::Directory dir = platform::Directory::OpenExisting(root, error);
  if (!dir.IsOpen()) {
    *error = root + ": " + *error;
    return false;
  }
  return ScanTree(std::move(dir), root, tree, error);
}

bool ScanTree(platform::Directory root, const std::string& root_path,
              SourceNode* tree, std::string* error) {
  *tree = SourceNode();
  tree->directory = true;
  tree->path = root_path;
  root.Identify(&tree->identity);
  tree->handle = std::make_shared<const platform::Directory>(std::move(root));
  size_t count = 1;
  return ScanDirectory(*tree->handle, root_path, 0, &count, tree, error);
}

void SortLikeDiscs(SourceNode* tree) {
  std::sort(tree->children.begin(), tree->children.end(),
            [](const SourceNode& a, const SourceNode& b) { return DiscOrder(a.name, b.name); });
  for (SourceNode& child : tree->children) SortLikeDiscs(&child);
}

bool BuildFromImage(const SourceNode& source, ImageReader& image,
                    const std::string& out_path, BuildReport* report,
                    std::string* error) {
  DiscHeader header;
  FileSystemTable table;
  if (!ReadDisc(image, &header, &table, error)) {
    *error = "damaged image: " + *error;
    return false;
  }
  const uint64_t image_size = image.Size();

  // Where every entry of the image is, by its path.
  std::map<std::string, size_t> original;
  TableWalk walk(table);
  while (walk.Next()) original.emplace(walk.entry().path, walk.entry().index);

  // The tree in the image's order; entries it did not have follow.
  SourceNode tree = source;
  std::function<void(SourceNode*, const std::string&)> order =
      [&](SourceNode* dir, const std::string& path) {
        auto key = [&](const SourceNode& node) {
          const auto found = original.find(path + "/" + node.name);
          return found == original.end() ? table.entries.size() : found->second;
        };
        std::stable_sort(dir->children.begin(), dir->children.end(),
                         [&](const SourceNode& a, const SourceNode& b) {
                           const size_t ka = key(a), kb = key(b);
                           if (ka != kb) return ka < kb;
                           return DiscOrder(a.name, b.name);
                         });
        for (SourceNode& child : dir->children) {
          if (child.directory) order(&child, path + "/" + child.name);
        }
      };
  order(&tree, "");
  std::vector<FlatEntry> flat;
  Flatten(tree, "", 0, &flat);
  uint64_t table_size = 0;
  if (!TableSize(flat, &table_size, error)) return false;

  // The same entries in the same order keep the image's table bytes (its
  // name table may be laid out otherwise than ours), with new file fields.
  bool same_entries = flat.size() + 1 == table.entries.size();
  for (size_t i = 0; same_entries && i < flat.size(); ++i) {
    const FstEntry& old = table.entries[i + 1];
    const FlatEntry& now = flat[i];
    same_entries = (old.type != 0) == now.node->directory && old.name == now.node->name &&
                   !old.nameTooLong &&
                   (!now.node->directory ||
                    (old.offsetOrParent == now.parent && old.lengthOrEnd == now.end));
  }
  if (same_entries) table_size = header.fstSize;

  // What the image uses: each part of the system area, the table, every
  // file that holds bytes. A file may grow up to the next thing in use.
  using Range = std::pair<uint64_t, uint64_t>;  // start, end
  std::vector<Range> system_parts = {{0, kBootSize}};
  SystemArea area;
  std::string ignored;
  if (LocateSystemArea(image, header, &area, &ignored)) {
    system_parts.push_back({kBi2Offset, kBi2Offset + kBi2Size});
    system_parts.push_back({kApploaderOffset, kApploaderOffset + area.apploaderLength});
    system_parts.push_back({area.dolOffset, area.dolOffset + area.dolLength});
  }
  std::vector<Range> used = system_parts;
  if (header.fstSize > 0) used.push_back({header.fstOffset, uint64_t{header.fstOffset} + header.fstSize});
  for (size_t i = 1; i < table.entries.size(); ++i) {
    const FstEntry& entry = table.entries[i];
    if (entry.type == 0 && entry.lengthOrEnd > 0) {
      used.push_back({entry.offsetOrParent, uint64_t{entry.offsetOrParent} + entry.lengthOrEnd});
    }
  }
  uint64_t last_used = 0;
  for (const Range& range : used) last_used = std::max(last_used, range.second);
  std::vector<uint64_t> starts;
  for (const Range& range : used) starts.push_back(range.first);
  std::sort(starts.begin(), starts.end());
  const uint64_t room_limit = std::max(image_size, last_used);
  // The room at |offset| of a thing that held |length| bytes there: up to
  // the next thing in use. One that held none occupies nothing, so a
  // thing starting at the same offset ends its room.
  auto room_at = [&](uint64_t offset, uint64_t length) -> uint64_t {
    const auto next = length > 0 ? std::upper_bound(starts.begin(), starts.end(), offset)
                                 : std::lower_bound(starts.begin(), starts.end(), offset);
    const uint64_t limit = next == starts.end() ? room_limit : *next;
    return limit > offset ? limit - offset : 0;
  };
  auto overlaps = [](const std::vector<Range>& ranges, uint64_t start, uint64_t end) {
    for (const Range& range : ranges) {
      if (start < range.second && range.first < end) return true;
    }
    return false;
  };

  uint64_t cursor = AlignUp(last_used, kFileAlignment);
  // The table: in its place while it fits up to the next thing in use,
  // else past everything, so that no file has to move for it.
  uint64_t fst_offset = header.fstOffset;
  if (table_size > room_at(header.fstOffset, header.fstSize)) {
    fst_offset = cursor;
    cursor = AlignUp(fst_offset + table_size, kFileAlignment);
    report->tableMoved = true;
  }
  const uint32_t new_max = static_cast<uint32_t>(
      std::max<uint64_t>(LoadBigEndian32(header.raw + kFstMaxSizeField), table_size));
  // Files: in place while they fit and touch no system part, else past
  // everything in use. In-place files never share bytes (two entries
  // naming the same data are split).
  std::vector<Range> in_place = {{fst_offset, fst_offset + table_size}};
  for (FlatEntry& entry : flat) {
    if (entry.node->directory) continue;
    ++report->files;
    const auto found = original.find(entry.discPath);
    const bool known = found != original.end() && table.entries[found->second].type == 0;
    bool placed = false;
    if (known) {
      const FstEntry& old = table.entries[found->second];
      const uint64_t offset = old.offsetOrParent;
      const uint64_t end = offset + entry.node->size;
      const bool clear = entry.node->size == 0 ||
                         (entry.node->size <= room_at(offset, old.lengthOrEnd) &&
                          !overlaps(in_place, offset, end) &&
                          !overlaps(system_parts, offset, end));
      if (clear) {
        entry.offset = offset;
        if (entry.node->size > 0) in_place.push_back({offset, end});
        placed = true;
      }
    }
    if (!placed) {
      entry.offset = cursor;
      cursor = AlignUp(cursor + entry.node->size, kFileAlignment);
      ++(known ? report->filesMoved : report->filesAdded);
    }
  }
  uint64_t total = image_size;
  for (const FlatEntry& entry : flat) {
    if (!entry.node->directory) total = std::max(total, entry.offset + entry.node->size);
  }
  total = std::max(total, fst_offset + table_size);
  if (total > std::max(image_size, kStandardDiscSize) || total > 0xFFFFFFFFu) {
    *error = "the tree does not fit the disc: it needs " + Number(total) +
             " bytes, a disc holds " + Number(kStandardDiscSize);
    return false;
  }

  // The table's bytes and the header's.
  std::vector<uint8_t> table_bytes;
  if (same_entries) {
    table_bytes.resize(table_size);
    if (image.ReadAt(header.fstOffset, table_bytes.data(), table_bytes.size()) != table_size) {
      *error = "cannot read the image's table";
      return false;
    }
    for (size_t i = 0; i < flat.size(); ++i) {
      if (flat[i].node->directory) continue;
      uint8_t* at = table_bytes.data() + (i + 1) * kFstEntrySize;
      StoreBigEndian32(at + 4, static_cast<uint32_t>(flat[i].offset));
      StoreBigEndian32(at + 8, static_cast<uint32_t>(flat[i].node->size));
    }
  } else {
    table_bytes = MakeTable(flat, table_size);
  }
  std::vector<uint8_t> header_bytes(header.raw, header.raw + kBootSize);
  StoreBigEndian32(header_bytes.data() + kFstOffsetField, static_cast<uint32_t>(fst_offset));
  StoreBigEndian32(header_bytes.data() + kFstSizeField, static_cast<uint32_t>(table_size));
  StoreBigEndian32(header_bytes.data() + kFstMaxSizeField, new_max);

  std::vector<Piece> pieces = {Piece::Memory(0, header_bytes),
                               Piece::Memory(fst_offset, table_bytes)};
  AddFilePieces(flat, &pieces);
  TreeFiles files(tree, flat);
  ImageWriter writer(&files);
  if (!writer.Open(out_path, error) || !writer.Write(pieces, &image, total, error)) return false;
  report->imageSize = total;
  return true;
}

bool BuildFromSystemArea(const platform::Directory& sys, const std::string& sys_path,
                         const SourceNode& source, bool trim, const std::string& out_path,
                         BuildReport* report, std::string* error) {
  // Every file is opened and checked by its length and header first; the
  // small ones are read, the apploader and the executable copied from the
  // open files in pieces, so no file's size decides the memory taken.
  platform::File files[4];
  uint64_t sizes[4] = {};
  const char* const names[4] = {"boot.bin", "bi2.bin", "apploader.img", "main.dol"};
  for (int k = 0; k < 4; ++k) {
    if (!OpenSystemFile(sys, sys_path, names[k], &files[k], &sizes[k], error)) return false;
  }
  const std::string boot_path = Join(sys_path, "boot.bin");
  const std::string bi2_path = Join(sys_path, "bi2.bin");
  const std::string apploader_path = Join(sys_path, "apploader.img");
  const std::string dol_path = Join(sys_path, "main.dol");
  if (sizes[0] != kBootSize) {
    *error = boot_path + ": " + Number(sizes[0]) + " bytes, not " + Number(kBootSize);
    return false;
  }
  if (sizes[1] != kBi2Size) {
    *error = bi2_path + ": " + Number(sizes[1]) + " bytes, not " + Number(kBi2Size);
    return false;
  }
  std::vector<uint8_t> boot, bi2, apploader_head, dol_head;
  if (!ReadHead(files[0], boot_path, kBootSize, &boot, error) ||
      !ReadHead(files[1], bi2_path, kBi2Size, &bi2, error)) {
    return false;
  }
  const uint64_t apploader_size = sizes[2];
  if (apploader_size < kApploaderHeaderSize ||
      !ReadHead(files[2], apploader_path, kApploaderHeaderSize, &apploader_head, error) ||
      ApploaderLength(apploader_head.data()) != apploader_size) {
    *error = apploader_path + ": its header does not describe its " +
             Number(apploader_size) + " bytes";
    return false;
  }
  const uint64_t dol_size = sizes[3];
  if (dol_size < kDolHeaderSize ||
      !ReadHead(files[3], dol_path, kDolHeaderSize, &dol_head, error) ||
      DolLength(dol_head.data()) > dol_size) {
    *error = dol_path + ": its sections reach past its " + Number(dol_size) + " bytes";
    return false;
  }
  SourceNode tree = source;
  SortLikeDiscs(&tree);
  std::vector<FlatEntry> flat;
  Flatten(tree, "", 0, &flat);
  uint64_t table_size = 0;
  if (!TableSize(flat, &table_size, error)) return false;

  const uint64_t dol_offset = AlignUp(kApploaderOffset + apploader_size, kSystemAlignment);
  const uint64_t fst_offset = AlignUp(dol_offset + dol_size, kSystemAlignment);
  uint64_t cursor = AlignUp(fst_offset + table_size, kFileAlignment);
  uint64_t end = fst_offset + table_size;
  for (FlatEntry& entry : flat) {
    if (entry.node->directory) continue;
    ++report->files;
    entry.offset = cursor;
    end = cursor + entry.node->size;
    cursor = AlignUp(end, kFileAlignment);
  }
  if (end > kStandardDiscSize) {
    *error = "the tree does not fit the disc: it needs " + Number(end) +
             " bytes, a disc holds " + Number(kStandardDiscSize);
    return false;
  }
  const std::vector<uint8_t> table_bytes = MakeTable(flat, table_size);
  StoreBigEndian32(boot.data() + kDolOffsetField, static_cast<uint32_t>(dol_offset));
  StoreBigEndian32(boot.data() + kFstOffsetField, static_cast<uint32_t>(fst_offset));
  StoreBigEndian32(boot.data() + kFstSizeField, static_cast<uint32_t>(table_size));
  StoreBigEndian32(boot.data() + kFstMaxSizeField, static_cast<uint32_t>(table_size));
  std::vector<Piece> pieces = {
      Piece::Memory(0, boot), Piece::Memory(kBi2Offset, bi2),
      Piece::OpenFile(kApploaderOffset, apploader_size, files[2], apploader_path),
      Piece::OpenFile(dol_offset, dol_size, files[3], dol_path),
      Piece::Memory(fst_offset, table_bytes)};
  AddFilePieces(flat, &pieces);
  const uint64_t total = trim ? end : kStandardDiscSize;
  TreeFiles tree_files(tree, flat);
  ImageWriter writer(&tree_files);
  if (!writer.Open(out_path, error) || !writer.Write(pieces, nullptr, total, error)) return false;
  report->imageSize = total;
  return true;
}
