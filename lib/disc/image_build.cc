// SPDX-License-Identifier: MIT
#include "disc/image_build.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include "common/byte_order.h"
#include "platform/platform.h"
#include "disc/disc_image.h"
#include "disc/system_area.h"
#include "tree/table_walk.h"

namespace {

// The most bytes the paths of an image's entries may add up to in a
// rebuild, which indexes them all: far past any real disc.
constexpr uint64_t kMaxTablePathBytes = uint64_t{256} << 20;

// The parts of an output that hold something, none overlapping another:
// whether a new part would touch one is told in logarithmic time, so
// placing n files costs n log n, not n squared.
class PlacedRanges {
 public:
  // Adds [start, end), which touches no part already placed; an empty
  // range holds nothing and is not kept.
  void Add(uint64_t start, uint64_t end) {
    if (start < end) ends_[start] = end;
  }
  // Whether some part starts before |end| and ends after |start|. The parts
  // are disjoint, so the last one starting before |end| ends last of them.
  bool Overlaps(uint64_t start, uint64_t end) const {
    auto it = ends_.lower_bound(end);
    if (it == ends_.begin()) return false;
    --it;
    return it->second > start;
  }
  // Disjoint and in order of their starts, the last part ends last.
  uint64_t LastEnd() const { return ends_.empty() ? 0 : ends_.rbegin()->second; }
  const std::map<uint64_t, uint64_t>& parts() const { return ends_; }

 private:
  std::map<uint64_t, uint64_t> ends_;  // start -> end
};

// The executable and the table start on this boundary.
constexpr uint64_t kSystemAlignment = 0x100;
// Where the header holds the game id and the title.
constexpr size_t kGameIdField = 0;
constexpr size_t kGameIdSize = 6;

std::string Number(uint64_t value) { return std::to_string(value); }

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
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
  at[kEntryTypeField] = type;
  at[kEntryNameOffsetField] = static_cast<uint8_t>(name_offset >> 16);
  at[kEntryNameOffsetField + 1] = static_cast<uint8_t>(name_offset >> 8);
  at[kEntryNameOffsetField + 2] = static_cast<uint8_t>(name_offset);
  StoreBigEndian32(at + kEntryOffsetOrParentField, a);
  StoreBigEndian32(at + kEntryLengthOrEndField, b);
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

// Opens the files of the table for copying, through the scan's opener
// (relative to the scan's directories, never through a link, checked to be
// what the scan saw).
class TreeFiles {
 public:
  TreeFiles(const SourceNode& root, const std::vector<FlatEntry>& flat)
      : opener_(root), flat_(flat) {}

  // The file of entry |index| (1-based, as in the table).
  platform::File Open(uint32_t index, std::string* error) {
    std::vector<const SourceNode*> path;  // from the root down
    for (uint32_t at = index; at != 0; at = flat_[at - 1].parent) {
      path.push_back(flat_[at - 1].node);
    }
    std::reverse(path.begin(), path.end());
    platform::File file = opener_.Open(path, error);
    if (!file.IsOpen()) *error += " (it changed while the image was built)";
    return file;
  }

 private:
  TreeFileOpener opener_;
  const std::vector<FlatEntry>& flat_;
};

// One run of bytes of the image being written, from one of four places.
struct Piece {
  uint64_t offset = 0;
  uint64_t length = 0;
  const std::vector<uint8_t>* bytes = nullptr;  // memory,
  uint32_t entry = 0;                           // a file of the tree (its index),
  const platform::File* file = nullptr;         // a file opened already,
  bool fromImage = false;                       // or the image built on, at
  uint64_t imageOffset = 0;                     // this offset,
  bool zeros = false;                           // or zeros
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
  static Piece Image(uint64_t offset, uint64_t length, uint64_t image_offset) {
    Piece piece;
    piece.offset = offset;
    piece.length = length;
    piece.fromImage = true;
    piece.imageOffset = image_offset;
    piece.name = "the image";
    return piece;
  }
};

// Zeros over bytes no longer in use.
Piece ZerosPiece(uint64_t offset, uint64_t length) {
  Piece piece;
  piece.offset = offset;
  piece.length = length;
  piece.zeros = true;
  piece.name = "zeros";
  return piece;
}

// Zero runs at least this long are skipped over instead of written, so
// that the gaps of an image take no disk space where the host has holes.
constexpr uint64_t kHoleAtLeast = 1 << 16;

// Writes an image front to back: pieces in order, and between them bytes
// from the image built on (or zeros past its end, or without one). To a
// new file that takes the name when complete, or to standard output ("-"),
// where nothing is skipped: every byte is written in order.
class ImageWriter {
 public:
  explicit ImageWriter(TreeFiles* files) : files_(files) {}

  bool Open(const std::string& path, std::string* error) {
    path_ = path;
    if (path == "-") {
      path_ = "standard output";
      stream_ = platform::File::StandardOutput(error);
      out_ = &stream_;
    } else if (out_file_.CreateAtPath(path, error)) {
      out_ = &out_file_.file();
    }
    if (out_ == nullptr || !out_->IsOpen()) {
      *error = path_ + ": " + *error;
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
      if (!Fill(piece.offset, base, error) || !Put(piece, base, error)) return false;
    }
    if (!Fill(std::min(total, base ? base->Size() : 0), base, error)) return false;
    if (stream_.IsOpen()) {
      if (!Zeros(total, error)) return false;
      if (!stream_.Close()) return Failed("cannot write", error);
      return true;
    }
    if (!out_->SetSize(total)) return Failed("cannot write", error);
    if (!out_file_.Commit(error)) {
      *error = path_ + ": " + *error;
      return false;
    }
    return true;
  }

 private:
  // A write that failed just now: the cause is the host's last error.
  bool Failed(const std::string& what, std::string* error) {
    *error = path_ + ": " + what + ": " + platform::LastErrorText();
    return false;
  }

  // Brings the output to |until| with the base image's bytes (its holes
  // kept where the output can have them), or zeros.
  bool Fill(uint64_t until, ImageReader* base, std::string* error) {
    if (until <= pos_) return true;
    if (base != nullptr && pos_ < base->Size()) {
      const uint64_t count = std::min(until, base->Size()) - pos_;
      std::string cause;
      const uint64_t copied = stream_.IsOpen()
                                  ? base->CopyTo(*out_, pos_, count, &cause)
                                  : base->CopyKeepingHoles(*out_, pos_, count, &cause);
      if (copied != count || !cause.empty()) {
        *error = path_ + ": cannot copy from the image: " +
                 (cause.empty() ? std::string("it was cut short") : cause);
        return false;
      }
      pos_ += count;
    }
    if (!stream_.IsOpen() && until - pos_ >= kHoleAtLeast) {
      if (!out_->Skip(until - pos_)) return Failed("cannot write", error);
      pos_ = until;
    }
    return Zeros(until, error);
  }

  bool Zeros(uint64_t until, std::string* error) {
    static const std::vector<uint8_t> zeros(kHoleAtLeast, 0);
    while (pos_ < until) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(zeros.size(), until - pos_));
      if (!out_->WriteAll(zeros.data(), count)) return Failed("cannot write", error);
      pos_ += count;
    }
    return true;
  }

  bool Put(const Piece& piece, ImageReader* base, std::string* error) {
    if (piece.zeros) return Fill(piece.offset + piece.length, nullptr, error);
    if (piece.bytes != nullptr) {
      if (!out_->WriteAll(piece.bytes->data(), static_cast<size_t>(piece.length))) {
        return Failed("cannot write", error);
      }
      pos_ += piece.length;
      return true;
    }
    std::string cause;
    uint64_t copied = 0;
    if (piece.fromImage) {
      copied = base->CopyTo(*out_, piece.imageOffset, piece.length, &cause);
    } else {
      platform::File opened;
      const platform::File* in = piece.file;
      if (in == nullptr) {
        opened = files_->Open(piece.entry, error);
        if (!opened.IsOpen()) return false;
        in = &opened;
      }
      copied = out_->CopyFrom(*in, 0, piece.length, &cause);
    }
    if (!cause.empty()) {
      *error = path_ + ": cannot copy " + piece.name + ": " + cause;
      return false;
    }
    if (copied != piece.length) {
      *error = piece.name + ": it changed while the image was built";
      return false;
    }
    pos_ += piece.length;
    return true;
  }

  TreeFiles* files_;
  std::string path_;
  platform::NewFile out_file_;
  platform::File stream_;  // standard output
  platform::File* out_ = nullptr;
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

// Zeros where files of |table| lay that did not stay in place (removed
// from the tree or moved), so that a removed file's bytes do not live on
// in the image; never over what is still in use (|in_place|: the header,
// bi2, apploader, executable, table and files kept, which a file sharing
// bytes with one that moved may be) nor over the image's system area.
// |cleared| gets the bytes.
void AddClearedPieces(const FileSystemTable& table, const std::vector<bool>& stays,
                      const PlacedRanges& in_place,
                      const std::vector<std::pair<uint64_t, uint64_t>>& system_parts,
                      uint64_t image_size, std::vector<Piece>* pieces, uint64_t* cleared) {
  using Range = std::pair<uint64_t, uint64_t>;
  std::vector<Range> vacated;
  for (size_t i = 1; i < table.entries.size(); ++i) {
    const FstEntry& entry = table.entries[i];
    if (entry.type != 0 || entry.lengthOrEnd == 0 || stays[i]) continue;
    const uint64_t start = entry.offsetOrParent;
    const uint64_t end = std::min<uint64_t>(start + entry.lengthOrEnd, image_size);
    if (start < end) vacated.push_back({start, end});
  }
  std::vector<Range> busy(in_place.parts().begin(), in_place.parts().end());
  busy.insert(busy.end(), system_parts.begin(), system_parts.end());
  // Each list sorted, touching ranges joined; then one sweep takes from
  // each vacated range what the busy ones cover.
  auto join = [](std::vector<Range>* ranges) {
    std::sort(ranges->begin(), ranges->end());
    std::vector<Range> joined;
    for (const Range& range : *ranges) {
      if (!joined.empty() && range.first <= joined.back().second) {
        joined.back().second = std::max(joined.back().second, range.second);
      } else {
        joined.push_back(range);
      }
    }
    ranges->swap(joined);
  };
  join(&vacated);
  join(&busy);
  size_t b = 0;
  for (const Range& range : vacated) {
    uint64_t start = range.first;
    while (start < range.second) {
      while (b < busy.size() && busy[b].second <= start) ++b;
      if (b < busy.size() && busy[b].first <= start) {
        start = busy[b].second;
        continue;
      }
      const uint64_t stop = b < busy.size() ? std::min(range.second, busy[b].first) : range.second;
      pieces->push_back(ZerosPiece(start, stop - start));
      *cleared += stop - start;
      start = stop;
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
  std::string cause;
  if (file.ReadAt(0, bytes->data(), count, &cause) != count) {
    *error = path + ": cannot read: " + (cause.empty() ? std::string("it was cut short") : cause);
    return false;
  }
  return true;
}

// Writes the game id and title |options| asks for into |header|.
void ApplyHeaderOptions(const BuildOptions& options, std::vector<uint8_t>* header) {
  if (!options.gameId.empty()) {
    std::memcpy(header->data() + kGameIdField, options.gameId.data(), kGameIdSize);
  }
  if (options.setTitle) {
    std::fill(header->begin() + kTitleField, header->begin() + kTitleField + kTitleSize, 0);
    std::memcpy(header->data() + kTitleField, options.title.data(), options.title.size());
  }
}

// The largest image a build makes: a whole disc, or the image built on
// where it is larger; and never past what 32-bit offsets reach.
bool CheckFits(uint64_t needed, uint64_t limit, std::string* error) {
  if (needed <= std::min<uint64_t>(limit, 0xFFFFFFFFu)) return true;
  *error = "the tree does not fit the disc: it needs " + Number(needed) +
           " bytes, a disc holds " + Number(kStandardDiscSize);
  return false;
}

}  // namespace

std::string CheckGameId(const std::string& id) {
  if (id.size() != kGameIdSize) {
    return "a game id is 6 characters (a 4-character game code and a 2-character maker)";
  }
  for (char c : id) {
    if (c < 0x21 || c > 0x7E)
      return "a game id holds printable ASCII characters other than the space";
  }
  return std::string();
}

std::string CheckTitle(const std::string& title) {
  if (title.size() > kTitleSize - 1) {
    return "a title holds at most " + Number(kTitleSize - 1) + " bytes";
  }
  if (title.find('\0') != std::string::npos) return "a title cannot hold a NUL byte";
  return std::string();
}

bool OpenSystemFiles(const platform::Directory& sys, const std::string& sys_path,
                     SystemFiles* files, std::string* error) {
  // Every file is opened and checked by its length and header first; the
  // small ones are read, the apploader and the executable copied from the
  // open files in pieces, so no file's size decides the memory taken.
  files->path = sys_path;
  platform::File boot, bi2;
  uint64_t boot_size = 0, bi2_size = 0;
  if (!OpenSystemFile(sys, sys_path, "boot.bin", &boot, &boot_size, error) ||
      !OpenSystemFile(sys, sys_path, "bi2.bin", &bi2, &bi2_size, error) ||
      !OpenSystemFile(sys, sys_path, "apploader.img", &files->apploader, &files->apploaderSize,
                      error) ||
      !OpenSystemFile(sys, sys_path, "main.dol", &files->dol, &files->dolSize, error)) {
    return false;
  }
  const std::string boot_path = Join(sys_path, "boot.bin");
  const std::string bi2_path = Join(sys_path, "bi2.bin");
  const std::string apploader_path = Join(sys_path, "apploader.img");
  const std::string dol_path = Join(sys_path, "main.dol");
  if (boot_size != kBootSize) {
    *error = boot_path + ": " + Number(boot_size) + " bytes, not " + Number(kBootSize);
    return false;
  }
  if (bi2_size != kBi2Size) {
    *error = bi2_path + ": " + Number(bi2_size) + " bytes, not " + Number(kBi2Size);
    return false;
  }
  std::vector<uint8_t> apploader_head, dol_head;
  if (!ReadHead(boot, boot_path, kBootSize, &files->boot, error) ||
      !ReadHead(bi2, bi2_path, kBi2Size, &files->bi2, error)) {
    return false;
  }
  // The disc header must say it is one: a player and every reader tell a
  // GameCube disc by this word.
  if (LoadBigEndian32(files->boot.data() + kDiscMagicField) != kDiscMagic) {
    *error = boot_path + ": no GameCube disc magic word (c2339f3d) at 0x1c: sys/boot.bin must be "
             "the 1088-byte disc header, as extract --sys writes it";
    return false;
  }
  if (files->apploaderSize < kApploaderHeaderSize ||
      !ReadHead(files->apploader, apploader_path, kApploaderHeaderSize, &apploader_head, error) ||
      ApploaderLength(apploader_head.data()) != files->apploaderSize) {
    *error = apploader_path + ": its header does not describe its " +
             Number(files->apploaderSize) + " bytes";
    return false;
  }
  if (files->dolSize < kDolHeaderSize ||
      !ReadHead(files->dol, dol_path, kDolHeaderSize, &dol_head, error) ||
      DolLength(dol_head.data()) > files->dolSize) {
    *error = dol_path + ": its sections reach past its " + Number(files->dolSize) + " bytes";
    return false;
  }
  return true;
}

namespace {

// A rebuild planned: the tree in the image's order, where each of its
// entries and each part of the image goes, and the pieces to write.
// Filled in place (its pieces and entries point into it); not moved.
struct RebuildPlan {
  SourceNode tree;
  std::vector<FlatEntry> flat;
  std::vector<uint8_t> headerBytes;
  std::vector<uint8_t> tableBytes;
  std::vector<Piece> pieces;
  uint64_t total = 0;
  uint64_t dolOffset = 0;
  uint64_t fstOffset = 0;
  uint32_t fstMax = 0;
  BuildReport report;
};

// Plans the rebuild of |image| with |source| (see BuildFromImage): the
// placement rules, without writing a byte.
bool PlanRebuild(const SourceNode& source, ImageReader& image, const BuildOptions& options,
                 RebuildPlan* plan, std::string* error) {
  BuildReport* report = &plan->report;
  DiscHeader header;
  FileSystemTable table;
  if (!ReadDisc(image, &header, &table, error) || !CheckNamesInside(table, error)) {
    *error = "damaged image: " + *error;
    return false;
  }
  const uint64_t image_size = image.Size();
  const SystemFiles* system = options.system;

  // Where every entry of the image is, by its path. A real table's paths
  // add up to a few megabytes; a hostile one's could to gigabytes.
  std::map<std::string, size_t> original;
  size_t image_files = 0;
  uint64_t path_bytes = 0;
  TableWalk walk(table);
  while (walk.Next()) {
    path_bytes += walk.entry().path.size();
    if (path_bytes > kMaxTablePathBytes) {
      *error = "damaged image: its entries' paths add up to more than " +
               std::to_string(kMaxTablePathBytes >> 20) + " MiB";
      return false;
    }
    if (original.emplace(walk.entry().path, walk.entry().index).second &&
        !walk.entry().isDirectory) {
      ++image_files;
    }
  }

  // The tree in the image's order; entries it did not have follow.
  SourceNode& tree = plan->tree;
  tree = source;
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
  std::vector<FlatEntry>& flat = plan->flat;
  Flatten(tree, "", 0, &flat);
  uint64_t table_size = 0;
  if (!TableSize(flat, &table_size, error)) return false;

  // A tree that holds fewer than half the image's files is most likely not
  // an extraction of it: refused unless forced.
  size_t known_files = 0;
  for (const FlatEntry& entry : flat) {
    const auto found = original.find(entry.discPath);
    if (!entry.node->directory && found != original.end() &&
        table.entries[found->second].type == 0) {
      ++known_files;
    }
  }
  report->filesRemoved = image_files - known_files;
  if (!options.force && known_files * 2 < image_files) {
    *error = "the tree holds only " + Number(known_files) + " of the image's " +
             Number(image_files) + " files: is it the folder that extract wrote (its files/ " +
             "folder, or the folder extract --sys wrote)? Use --force to build it anyway";
    return false;
  }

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
  // file that holds bytes. A thing may grow up to the next thing in use.
  using Range = std::pair<uint64_t, uint64_t>;  // start, end
  std::vector<Range> system_parts = {{0, kBootSize}};
  SystemArea area;
  std::string ignored;
  const bool located = LocateSystemArea(image, header, &area, &ignored);
  if (located) {
    system_parts.push_back({kBi2Offset, kBi2Offset + kBi2Size});
    system_parts.push_back({kApploaderOffset, kApploaderOffset + area.apploaderLength});
    system_parts.push_back({area.dolOffset, area.dolOffset + area.dolLength});
  }
  std::vector<Range> used = system_parts;
  if (header.fstSize > 0) {
    used.push_back({header.fstOffset, uint64_t{header.fstOffset} + header.fstSize});
  }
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
  // The room at |offset| of a thing that held |length| bytes there: up to
  // the next thing in use; the last thing's room has no end (the image's
  // end is no thing in use: it grows with it). One that held none occupies
  // nothing, so a thing starting at the same offset ends its room.
  auto room_at = [&](uint64_t offset, uint64_t length) -> uint64_t {
    const auto next = length > 0 ? std::upper_bound(starts.begin(), starts.end(), offset)
                                 : std::lower_bound(starts.begin(), starts.end(), offset);
    if (next == starts.end()) return std::numeric_limits<uint64_t>::max();
    return *next > offset ? *next - offset : 0;
  };
  auto overlaps = [](const std::vector<Range>& ranges, uint64_t start, uint64_t end) {
    for (const Range& range : ranges) {
      if (start < range.second && range.first < end) return true;
    }
    return false;
  };

  // What the output holds already where it stands: the header, bi2, and the
  // apploader (at its fixed place, as long as it now is).
  PlacedRanges in_place;
  in_place.Add(0, kBootSize);
  const bool has_system = located || system != nullptr;
  const uint64_t apploader_length = system ? system->apploaderSize : area.apploaderLength;
  if (has_system) {
    in_place.Add(kBi2Offset, kBi2Offset + kBi2Size);
    in_place.Add(kApploaderOffset, kApploaderOffset + apploader_length);
    last_used = std::max(last_used, kApploaderOffset + apploader_length);
  }
  // First what stays in its place: the executable and the table while
  // they fit up to the next thing in use and touch nothing placed (so that
  // no unchanged file has to move for them), files while they fit and touch
  // nothing placed and no part of the image's system area. In-place files
  // never share bytes (two entries naming the same data are split).
  uint64_t dol_offset = area.dolOffset;
  const uint64_t dol_length = system ? system->dolSize : area.dolLength;
  bool dol_moves = false;
  if (has_system) {
    dol_moves = !located || dol_length > room_at(area.dolOffset, area.dolLength) ||
                in_place.Overlaps(area.dolOffset, area.dolOffset + dol_length);
    if (!dol_moves) in_place.Add(dol_offset, dol_offset + dol_length);
  }
  uint64_t fst_offset = header.fstOffset;
  const bool table_moves = table_size > room_at(header.fstOffset, header.fstSize) ||
                           in_place.Overlaps(header.fstOffset, header.fstOffset + table_size);
  if (!table_moves) in_place.Add(fst_offset, fst_offset + table_size);
  std::vector<bool> file_moves(flat.size(), false);
  std::vector<bool> stays(table.entries.size(), false);  // image files kept in place
  for (size_t i = 0; i < flat.size(); ++i) {
    FlatEntry& entry = flat[i];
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
                          !in_place.Overlaps(offset, end) &&
                          !overlaps(system_parts, offset, end));
      if (clear) {
        entry.offset = offset;
        in_place.Add(offset, end);
        stays[found->second] = true;
        placed = true;
        ++(entry.node->size == old.lengthOrEnd ? report->filesKept : report->filesChanged);
      }
    }
    if (!placed) {
      file_moves[i] = true;
      ++(known ? report->filesMoved : report->filesAdded);
    }
  }
  // Then what moves, in that order, past every byte in use, the grown
  // things in place included.
  last_used = std::max(last_used, in_place.LastEnd());
  uint64_t cursor = AlignUp(last_used, options.alignment);
  const uint64_t system_alignment = std::max(options.alignment, kSystemAlignment);
  auto place_past = [&](uint64_t length, uint64_t alignment) {
    const uint64_t offset = AlignUp(cursor, alignment);
    cursor = AlignUp(offset + length, options.alignment);
    return offset;
  };
  if (dol_moves) {
    dol_offset = place_past(dol_length, kSystemAlignment);
    report->dolMoved = true;
    in_place.Add(dol_offset, dol_offset + dol_length);
  }
  if (table_moves) {
    fst_offset = place_past(table_size, system_alignment);
    report->tableMoved = true;
    in_place.Add(fst_offset, fst_offset + table_size);
  }
  const uint32_t new_max = static_cast<uint32_t>(
      std::max<uint64_t>(LoadBigEndian32(header.raw + kFstMaxSizeField), table_size));
  for (size_t i = 0; i < flat.size(); ++i) {
    if (file_moves[i]) flat[i].offset = place_past(flat[i].node->size, options.alignment);
  }
  uint64_t total = image_size;
  total = std::max(total, in_place.LastEnd());
  for (const FlatEntry& entry : flat) {
    if (!entry.node->directory) total = std::max(total, entry.offset + entry.node->size);
  }
  if (!CheckFits(total, std::max(image_size, kStandardDiscSize), error)) return false;

  // The table's bytes and the header's.
  std::vector<uint8_t>& table_bytes = plan->tableBytes;
  if (same_entries) {
    table_bytes.resize(table_size);
    if (image.ReadAt(header.fstOffset, table_bytes.data(), table_bytes.size()) != table_size) {
      *error = "cannot read the image's table";
      return false;
    }
    for (size_t i = 0; i < flat.size(); ++i) {
      if (flat[i].node->directory) continue;
      uint8_t* at = table_bytes.data() + (i + 1) * kFstEntrySize;
      StoreBigEndian32(at + kEntryOffsetOrParentField, static_cast<uint32_t>(flat[i].offset));
      StoreBigEndian32(at + kEntryLengthOrEndField, static_cast<uint32_t>(flat[i].node->size));
    }
  } else {
    table_bytes = MakeTable(flat, table_size);
  }
  std::vector<uint8_t>& header_bytes = plan->headerBytes;
  header_bytes = system ? system->boot : std::vector<uint8_t>(header.raw, header.raw + kBootSize);
  if (has_system) StoreBigEndian32(header_bytes.data() + kDolOffsetField, static_cast<uint32_t>(dol_offset));
  StoreBigEndian32(header_bytes.data() + kFstOffsetField, static_cast<uint32_t>(fst_offset));
  StoreBigEndian32(header_bytes.data() + kFstSizeField, static_cast<uint32_t>(table_size));
  StoreBigEndian32(header_bytes.data() + kFstMaxSizeField, new_max);
  ApplyHeaderOptions(options, &header_bytes);

  std::vector<Piece>& pieces = plan->pieces;
  pieces = {Piece::Memory(0, header_bytes), Piece::Memory(fst_offset, table_bytes)};
  if (system != nullptr) {
    report->systemChanged = true;
    pieces.push_back(Piece::Memory(kBi2Offset, system->bi2));
    pieces.push_back(Piece::OpenFile(kApploaderOffset, system->apploaderSize, system->apploader,
                                     Join(system->path, "apploader.img")));
    pieces.push_back(
        Piece::OpenFile(dol_offset, system->dolSize, system->dol, Join(system->path, "main.dol")));
  } else if (report->dolMoved) {
    pieces.push_back(Piece::Image(dol_offset, dol_length, area.dolOffset));
  }
  AddFilePieces(flat, &pieces);
  AddClearedPieces(table, stays, in_place, system_parts, image_size, &pieces,
                   &report->bytesCleared);
  plan->total = total;
  plan->dolOffset = has_system ? dol_offset : 0;
  plan->fstOffset = fst_offset;
  plan->fstMax = new_max;
  report->imageSize = total;
  return true;
}

}  // namespace

bool PlanFromImage(const SourceNode& source, ImageReader& image, const BuildOptions& options,
                   RebuildLayout* layout, std::string* error) {
  RebuildPlan plan;
  if (!PlanRebuild(source, image, options, &plan, error)) return false;
  *layout = RebuildLayout();
  for (const FlatEntry& entry : plan.flat) {
    if (!entry.node->directory) layout->files.push_back({entry.discPath, entry.offset, entry.node->size});
  }
  layout->dolOffset = plan.dolOffset;
  layout->fstOffset = plan.fstOffset;
  layout->fstSize = plan.tableBytes.size();
  layout->fstMax = plan.fstMax;
  layout->imageSize = plan.total;
  layout->report = plan.report;
  return true;
}

bool BuildFromImage(const SourceNode& source, ImageReader& image,
                    const std::string& out_path, const BuildOptions& options,
                    BuildReport* report, std::string* error) {
  RebuildPlan plan;
  if (!PlanRebuild(source, image, options, &plan, error)) return false;
  *report = plan.report;
  TreeFiles files(plan.tree, plan.flat);
  ImageWriter writer(&files);
  return writer.Open(out_path, error) && writer.Write(plan.pieces, &image, plan.total, error);
}

bool BuildFromSystemArea(const SystemFiles& system, const SourceNode& source,
                         const std::string& out_path, const BuildOptions& options,
                         BuildReport* report, std::string* error) {
  SourceNode tree = source;
  SortLikeDiscs(&tree);
  std::vector<FlatEntry> flat;
  Flatten(tree, "", 0, &flat);
  uint64_t table_size = 0;
  if (!TableSize(flat, &table_size, error)) return false;

  const uint64_t dol_offset = AlignUp(kApploaderOffset + system.apploaderSize, kSystemAlignment);
  const uint64_t fst_offset = AlignUp(dol_offset + system.dolSize, kSystemAlignment);
  uint64_t cursor = AlignUp(fst_offset + table_size, options.alignment);
  uint64_t end = fst_offset + table_size;
  for (FlatEntry& entry : flat) {
    if (entry.node->directory) continue;
    ++report->files;
    ++report->filesAdded;
    entry.offset = cursor;
    end = cursor + entry.node->size;
    cursor = AlignUp(end, options.alignment);
  }
  if (!CheckFits(end, kStandardDiscSize, error)) return false;
  const std::vector<uint8_t> table_bytes = MakeTable(flat, table_size);
  std::vector<uint8_t> boot = system.boot;
  StoreBigEndian32(boot.data() + kDolOffsetField, static_cast<uint32_t>(dol_offset));
  StoreBigEndian32(boot.data() + kFstOffsetField, static_cast<uint32_t>(fst_offset));
  StoreBigEndian32(boot.data() + kFstSizeField, static_cast<uint32_t>(table_size));
  StoreBigEndian32(boot.data() + kFstMaxSizeField, static_cast<uint32_t>(table_size));
  ApplyHeaderOptions(options, &boot);
  std::vector<Piece> pieces = {
      Piece::Memory(0, boot), Piece::Memory(kBi2Offset, system.bi2),
      Piece::OpenFile(kApploaderOffset, system.apploaderSize, system.apploader,
                      Join(system.path, "apploader.img")),
      Piece::OpenFile(dol_offset, system.dolSize, system.dol, Join(system.path, "main.dol")),
      Piece::Memory(fst_offset, table_bytes)};
  AddFilePieces(flat, &pieces);
  const uint64_t total = options.trim ? end : kStandardDiscSize;
  TreeFiles tree_files(tree, flat);
  ImageWriter writer(&tree_files);
  if (!writer.Open(out_path, error) || !writer.Write(pieces, nullptr, total, error)) return false;
  report->imageSize = total;
  return true;
}
