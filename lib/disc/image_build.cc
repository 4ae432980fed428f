// SPDX-License-Identifier: MIT
#include "disc/image_build.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include "common/byte_order.h"
#include "common/numbers.h"
#include "platform/platform.h"
#include "disc/disc_image.h"
#include "disc/system_area.h"
#include "tree/table_walk.h"

namespace {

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
// new file that takes the name when complete, or to standard output,
// where nothing is skipped: every byte is written in order.
class ImageWriter {
 public:
  explicit ImageWriter(TreeFiles* files) : files_(files) {}

  bool Open(const BuildOutput& out, std::string* error) {
    path_ = out.path;
    if (out.file != nullptr) {
      out_ = out.file;
      given_ = true;
    } else if (out.standardOutput) {
      path_ = "standard output";
      stream_ = platform::File::StandardOutput(error);
      out_ = &stream_;
    } else if (out_file_.CreateAtPath(out.path, error)) {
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
      std::string cause;
      if (!stream_.Close(&cause)) return Failed(cause, error);
      return true;
    }
    std::string cause;
    if (!out_->SetSize(total, &cause)) return Failed(cause, error);
    if (given_) return true;
    if (!out_file_.Commit(error)) {
      *error = path_ + ": " + *error;
      return false;
    }
    return true;
  }

 private:
  // A write that failed for |cause|, taken where it failed.
  bool Failed(const std::string& cause, std::string* error) {
    *error = path_ + ": cannot write: " + cause;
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
      std::string cause;
      if (!out_->Skip(until - pos_, &cause)) return Failed(cause, error);
      pos_ = until;
    }
    return Zeros(until, error);
  }

  bool Zeros(uint64_t until, std::string* error) {
    static const std::vector<uint8_t> zeros(kHoleAtLeast, 0);
    while (pos_ < until) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(zeros.size(), until - pos_));
      std::string cause;
      if (!out_->WriteAll(zeros.data(), count, &cause)) return Failed(cause, error);
      pos_ += count;
    }
    return true;
  }

  bool Put(const Piece& piece, ImageReader* base, std::string* error) {
    if (piece.zeros) return Fill(piece.offset + piece.length, nullptr, error);
    if (piece.bytes != nullptr) {
      std::string cause;
      if (!out_->WriteAll(piece.bytes->data(), static_cast<size_t>(piece.length), &cause)) {
        return Failed(cause, error);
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
  bool given_ = false;     // the caller's file: not committed here
  uint64_t pos_ = 0;
};

// The pieces of the tree's files, at their placed offsets.
void AddFilePieces(const std::vector<FlatEntry>& flat, std::vector<Piece>* pieces) {
  for (size_t i = 0; i < flat.size(); ++i) {
    const FlatEntry& entry = flat[i];
    if (entry.node->directory || entry.node->size == 0) continue;
    if (entry.node->content) {
      pieces->push_back(Piece::Memory(entry.offset, *entry.node->content));
    } else if (entry.node->fromImage) {
      pieces->push_back(Piece::Image(entry.offset, entry.node->size, entry.node->imageOffset));
    } else {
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
  if (!file->IsOpen() || !file->QuerySize(size, error)) {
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

// What writing a rebuild takes: the tree in the image's order, its
// entries, the table's and header's bytes and the pieces, which point into
// them (so it stays where it was made).
struct RebuildWork {
  SourceNode tree;
  std::vector<FlatEntry> flat;
  std::vector<uint8_t> headerBytes;
  std::vector<uint8_t> tableBytes;
  std::vector<Piece> pieces;
};

namespace {

using Range = std::pair<uint64_t, uint64_t>;  // start, end

bool Overlaps(const std::vector<Range>& ranges, uint64_t start, uint64_t end) {
  for (const Range& range : ranges) {
    if (start < range.second && range.first < end) return true;
  }
  return false;
}

// What an image uses (each part of its system area, the table, every file
// that holds bytes) and so the room each thing has: up to the next thing
// in use. The last thing's room has no end (the image's end is no thing
// in use: it grows with it).
class RoomMap {
 public:
  explicit RoomMap(const std::vector<Range>& used) {
    for (const Range& range : used) {
      starts_.push_back(range.first);
      last_used_ = std::max(last_used_, range.second);
    }
    std::sort(starts_.begin(), starts_.end());
  }
  // The room at |offset| of a thing that held |length| bytes there. One
  // that held none occupies nothing, so a thing starting at the same
  // offset ends its room.
  uint64_t RoomAt(uint64_t offset, uint64_t length) const {
    const auto next = length > 0 ? std::upper_bound(starts_.begin(), starts_.end(), offset)
                                 : std::lower_bound(starts_.begin(), starts_.end(), offset);
    if (next == starts_.end()) return std::numeric_limits<uint64_t>::max();
    return *next > offset ? *next - offset : 0;
  }
  uint64_t LastUsed() const { return last_used_; }

 private:
  std::vector<uint64_t> starts_;
  uint64_t last_used_ = 0;
};

// Plans the rebuild of a disc with a tree (see BuildFromImage), one named
// step after another, without writing a byte.
class Rebuilder {
 public:
  Rebuilder(const DiscRead& disc, const BuildOptions& options, RebuildPlan* plan,
            RebuildWork* work)
      : work_(*work), disc_(disc), table_(disc.table), options_(options),
        system_(options.system), plan_(plan), report_(&plan->report) {}

  bool Run(const SourceNode& source, std::string* error) {
    if (!IndexImage(error) || !OrderLikeImage(source, error) || !CheckTreeIsExtraction(error)) {
      return false;
    }
    KeepTableBytesIfSameEntries();
    FindSystemArea();
    const RoomMap room(UsedRanges());
    PlaceSystemParts(room);
    PlaceFilesInPlace(room);
    if (!PlaceWhatMoves(error) || !MakeTableAndHeader(error)) return false;
    MakePieces();
    Describe();
    return true;
  }

 private:
  // Where every entry of the image is, by its path, and how many files it
  // has. A real table's paths add up to a few megabytes; a hostile one's
  // could to gigabytes.
  bool IndexImage(std::string* error) {
    uint64_t path_bytes = 0;
    TableWalk walk(table_);
    while (walk.Next()) {
      path_bytes += walk.entry().path.size();
      if (path_bytes > kMaxPathBytes) {
        *error = "damaged image: its entries' paths add up to more than " +
                 std::to_string(kMaxPathBytes >> 20) + " MiB";
        return false;
      }
      if (original_.emplace(walk.entry().path, walk.entry().index).second &&
          !walk.entry().isDirectory) {
        ++image_files_;
      }
    }
    return true;
  }

  // The image's file entry at |path|, or null.
  const FstEntry* KnownFile(const std::string& path, size_t* index = nullptr) const {
    const auto found = original_.find(path);
    if (found == original_.end() || table_.entries[found->second].type != 0) return nullptr;
    if (index != nullptr) *index = found->second;
    return &table_.entries[found->second];
  }

  // The tree in the image's order (entries it did not have follow, in disc
  // order), its entries and the size of its table.
  bool OrderLikeImage(const SourceNode& source, std::string* error) {
    SourceNode& tree = work_.tree;
    tree = source;
    std::function<void(SourceNode*, const std::string&)> order =
        [&](SourceNode* dir, const std::string& path) {
          // Each child's index in the image, looked up once (not in every
          // comparison of the sort).
          std::vector<SourceNode>& children = dir->children;
          std::vector<size_t> key(children.size()), order_of(children.size());
          for (size_t k = 0; k < children.size(); ++k) {
            const auto found = original_.find(path + "/" + children[k].name);
            key[k] = found == original_.end() ? table_.entries.size() : found->second;
            order_of[k] = k;
          }
          std::stable_sort(order_of.begin(), order_of.end(), [&](size_t a, size_t b) {
            if (key[a] != key[b]) return key[a] < key[b];
            return DiscOrder(children[a].name, children[b].name);
          });
          std::vector<SourceNode> sorted;
          sorted.reserve(children.size());
          for (const size_t k : order_of) sorted.push_back(std::move(children[k]));
          children = std::move(sorted);
          for (SourceNode& child : dir->children) {
            if (child.directory) order(&child, path + "/" + child.name);
          }
        };
    order(&tree, "");
    Flatten(tree, "", 0, &work_.flat);
    return TableSize(work_.flat, &table_size_, error);
  }

  // A tree that holds fewer than half the image's files is most likely not
  // an extraction of it: refused unless forced.
  bool CheckTreeIsExtraction(std::string* error) {
    size_t known_files = 0;
    for (const FlatEntry& entry : work_.flat) {
      if (!entry.node->directory && KnownFile(entry.discPath) != nullptr) ++known_files;
    }
    report_->filesRemoved = image_files_ - known_files;
    if (!options_.force && known_files * 2 < image_files_) {
      *error = "the tree holds only " + Number(known_files) + " of the image's " +
               Number(image_files_) + " files: is it the folder that extract wrote (its " +
               "files/ folder, or the folder extract --sys wrote)? Use --force to build it " +
               "anyway";
      return false;
    }
    return true;
  }

  // The same entries in the same order keep the image's table bytes (its
  // name table may be laid out otherwise than ours), with new file fields.
  void KeepTableBytesIfSameEntries() {
    const std::vector<FlatEntry>& flat = work_.flat;
    same_entries_ = flat.size() + 1 == table_.entries.size();
    for (size_t i = 0; same_entries_ && i < flat.size(); ++i) {
      const FstEntry& old = table_.entries[i + 1];
      const FlatEntry& now = flat[i];
      same_entries_ = (old.type != 0) == now.node->directory && old.name == now.node->name &&
                      !old.nameTooLong &&
                      (!now.node->directory ||
                       (old.offsetOrParent == now.parent && old.lengthOrEnd == now.end));
    }
    if (same_entries_) table_size_ = disc_.header.fstSize;
  }

  // The image's system area, where it can be found; where not, the report
  // says why (its bytes then count as in use by nothing).
  void FindSystemArea() {
    std::string problem;
    located_ = LocateSystemArea(disc_.image, disc_.header, &area_, &problem);
    if (!located_) report_->systemAreaProblem = problem;
    system_parts_ = {{0, kBootSize}};
    if (located_) {
      system_parts_.push_back({kBi2Offset, kBi2Offset + kBi2Size});
      system_parts_.push_back({kApploaderOffset, kApploaderOffset + area_.apploaderLength});
      system_parts_.push_back({area_.dolOffset, area_.dolOffset + area_.dolLength});
    }
  }

  std::vector<Range> UsedRanges() const {
    std::vector<Range> used = system_parts_;
    const DiscHeader& header = disc_.header;
    if (header.fstSize > 0) {
      used.push_back({header.fstOffset, uint64_t{header.fstOffset} + header.fstSize});
    }
    for (size_t i = 1; i < table_.entries.size(); ++i) {
      const FstEntry& entry = table_.entries[i];
      if (entry.type == 0 && entry.lengthOrEnd > 0) {
        used.push_back(
            {entry.offsetOrParent, uint64_t{entry.offsetOrParent} + entry.lengthOrEnd});
      }
    }
    return used;
  }

  // What the output holds already where it stands (the header, bi2, and
  // the apploader at its fixed place, as long as it now is), then the
  // executable and the table while they fit up to the next thing in use
  // and touch nothing placed, so that no unchanged file has to move for
  // them.
  void PlaceSystemParts(const RoomMap& room) {
    in_place_.Add(0, kBootSize);
    has_system_ = located_ || system_ != nullptr;
    const uint64_t apploader_length = system_ ? system_->apploaderSize : area_.apploaderLength;
    last_used_ = room.LastUsed();
    if (has_system_) {
      in_place_.Add(kBi2Offset, kBi2Offset + kBi2Size);
      in_place_.Add(kApploaderOffset, kApploaderOffset + apploader_length);
      last_used_ = std::max(last_used_, kApploaderOffset + apploader_length);
    }
    dol_offset_ = area_.dolOffset;
    dol_length_ = system_ ? system_->dolSize : area_.dolLength;
    if (has_system_) {
      dol_moves_ = !located_ || dol_length_ > room.RoomAt(area_.dolOffset, area_.dolLength) ||
                   in_place_.Overlaps(area_.dolOffset, area_.dolOffset + dol_length_);
      if (!dol_moves_) in_place_.Add(dol_offset_, dol_offset_ + dol_length_);
    }
    const DiscHeader& header = disc_.header;
    fst_offset_ = header.fstOffset;
    table_moves_ = table_size_ > room.RoomAt(header.fstOffset, header.fstSize) ||
                   in_place_.Overlaps(header.fstOffset, header.fstOffset + table_size_);
    if (!table_moves_) in_place_.Add(fst_offset_, fst_offset_ + table_size_);
  }

  // Files stay while they fit up to the next thing in use and touch
  // nothing placed and no part of the image's system area. In-place files
  // never share bytes (two entries naming the same data are split).
  void PlaceFilesInPlace(const RoomMap& room) {
    std::vector<FlatEntry>& flat = work_.flat;
    file_moves_.assign(flat.size(), false);
    stays_.assign(table_.entries.size(), false);
    for (size_t i = 0; i < flat.size(); ++i) {
      FlatEntry& entry = flat[i];
      if (entry.node->directory) continue;
      ++report_->files;
      size_t index = 0;
      const FstEntry* old = KnownFile(entry.discPath, &index);
      if (old != nullptr) {
        const uint64_t offset = old->offsetOrParent;
        const uint64_t end = offset + entry.node->size;
        const bool clear = entry.node->size == 0 ||
                           (entry.node->size <= room.RoomAt(offset, old->lengthOrEnd) &&
                            !in_place_.Overlaps(offset, end) &&
                            !Overlaps(system_parts_, offset, end));
        if (clear) {
          entry.offset = offset;
          in_place_.Add(offset, end);
          stays_[index] = true;
          ++(entry.node->size == old->lengthOrEnd ? report_->filesKept : report_->filesChanged);
          continue;
        }
      }
      file_moves_[i] = true;
      ++(old != nullptr ? report_->filesMoved : report_->filesAdded);
    }
  }

  // What moves, in that order (executable, table, files), past every byte
  // in use, the grown things in place included; then the image's length,
  // refused past a disc's.
  bool PlaceWhatMoves(std::string* error) {
    const uint64_t last_used = std::max(last_used_, in_place_.LastEnd());
    uint64_t cursor = AlignUp(last_used, options_.alignment);
    const uint64_t system_alignment = std::max(options_.alignment, kSystemAlignment);
    auto place_past = [&](uint64_t length, uint64_t alignment) {
      const uint64_t offset = AlignUp(cursor, alignment);
      cursor = AlignUp(offset + length, options_.alignment);
      return offset;
    };
    if (dol_moves_) {
      dol_offset_ = place_past(dol_length_, kSystemAlignment);
      report_->dolMoved = true;
      in_place_.Add(dol_offset_, dol_offset_ + dol_length_);
    }
    if (table_moves_) {
      fst_offset_ = place_past(table_size_, system_alignment);
      report_->tableMoved = true;
      in_place_.Add(fst_offset_, fst_offset_ + table_size_);
    }
    std::vector<FlatEntry>& flat = work_.flat;
    for (size_t i = 0; i < flat.size(); ++i) {
      if (file_moves_[i]) flat[i].offset = place_past(flat[i].node->size, options_.alignment);
    }
    const uint64_t image_size = disc_.image.Size();
    total_ = std::max(image_size, in_place_.LastEnd());
    for (const FlatEntry& entry : flat) {
      if (!entry.node->directory) total_ = std::max(total_, entry.offset + entry.node->size);
    }
    return CheckFits(total_, std::max(image_size, kStandardDiscSize), error);
  }

  // The table's bytes (the image's own with new file fields, or new ones)
  // and the header's, with the header's maximum table size raised to the
  // table's where it is below it.
  bool MakeTableAndHeader(std::string* error) {
    const DiscHeader& header = disc_.header;
    std::vector<uint8_t>& table_bytes = work_.tableBytes;
    const std::vector<FlatEntry>& flat = work_.flat;
    if (same_entries_) {
      table_bytes.resize(table_size_);
      std::string cause;
      if (disc_.image.ReadAt(header.fstOffset, table_bytes.data(), table_bytes.size(),
                             &cause) != table_size_) {
        *error = "cannot read the image's table: " +
                 (cause.empty() ? std::string("the image was cut short") : cause);
        return false;
      }
      for (size_t i = 0; i < flat.size(); ++i) {
        if (flat[i].node->directory) continue;
        uint8_t* at = table_bytes.data() + (i + 1) * kFstEntrySize;
        StoreBigEndian32(at + kEntryOffsetOrParentField, static_cast<uint32_t>(flat[i].offset));
        StoreBigEndian32(at + kEntryLengthOrEndField, static_cast<uint32_t>(flat[i].node->size));
      }
    } else {
      table_bytes = MakeTable(flat, table_size_);
    }
    fst_max_ = static_cast<uint32_t>(
        std::max<uint64_t>(LoadBigEndian32(header.raw + kFstMaxSizeField), table_size_));
    std::vector<uint8_t>& header_bytes = work_.headerBytes;
    header_bytes =
        system_ ? system_->boot : std::vector<uint8_t>(header.raw, header.raw + kBootSize);
    if (has_system_) {
      StoreBigEndian32(header_bytes.data() + kDolOffsetField, static_cast<uint32_t>(dol_offset_));
    }
    StoreBigEndian32(header_bytes.data() + kFstOffsetField, static_cast<uint32_t>(fst_offset_));
    StoreBigEndian32(header_bytes.data() + kFstSizeField, static_cast<uint32_t>(table_size_));
    StoreBigEndian32(header_bytes.data() + kFstMaxSizeField, fst_max_);
    ApplyHeaderOptions(options_, &header_bytes);
    return true;
  }

  // The pieces to write: header, table, system files given or the moved
  // executable, the tree's files, and zeros where files no longer are.
  void MakePieces() {
    std::vector<Piece>& pieces = work_.pieces;
    pieces = {Piece::Memory(0, work_.headerBytes), Piece::Memory(fst_offset_, work_.tableBytes)};
    if (system_ != nullptr) {
      report_->systemChanged = true;
      pieces.push_back(Piece::Memory(kBi2Offset, system_->bi2));
      pieces.push_back(Piece::OpenFile(kApploaderOffset, system_->apploaderSize,
                                       system_->apploader, Join(system_->path, "apploader.img")));
      pieces.push_back(Piece::OpenFile(dol_offset_, system_->dolSize, system_->dol,
                                       Join(system_->path, "main.dol")));
    } else if (report_->dolMoved) {
      pieces.push_back(Piece::Image(dol_offset_, dol_length_, area_.dolOffset));
    }
    AddFilePieces(work_.flat, &pieces);
    AddClearedPieces(table_, stays_, in_place_, system_parts_, disc_.image.Size(), &pieces,
                     &report_->bytesCleared);
  }

  // What the plan tells its caller.
  void Describe() {
    for (const FlatEntry& entry : work_.flat) {
      if (!entry.node->directory) {
        plan_->files.push_back({entry.discPath, entry.offset, entry.node->size});
      }
    }
    plan_->dolOffset = has_system_ ? dol_offset_ : 0;
    plan_->fstOffset = fst_offset_;
    plan_->fstSize = work_.tableBytes.size();
    plan_->fstMax = fst_max_;
    plan_->imageSize = total_;
    report_->imageSize = total_;
  }

  RebuildWork& work_;
  const DiscRead& disc_;
  const FileSystemTable& table_;
  const BuildOptions& options_;
  const SystemFiles* system_;
  RebuildPlan* plan_;
  BuildReport* report_;

  std::map<std::string, size_t> original_;  // the image's entries by path
  size_t image_files_ = 0;
  uint64_t table_size_ = 0;
  bool same_entries_ = false;
  SystemArea area_{};
  bool located_ = false;
  std::vector<Range> system_parts_;  // of the image's system area found
  bool has_system_ = false;          // the output has a system area
  PlacedRanges in_place_;            // what the output holds where it stands
  uint64_t last_used_ = 0;
  uint64_t dol_offset_ = 0;
  uint64_t dol_length_ = 0;
  bool dol_moves_ = false;
  uint64_t fst_offset_ = 0;
  bool table_moves_ = false;
  uint32_t fst_max_ = 0;
  std::vector<bool> file_moves_;  // by flat entry
  std::vector<bool> stays_;       // image files kept in place, by table index
  uint64_t total_ = 0;
};

}  // namespace

RebuildPlan::RebuildPlan() = default;
RebuildPlan::~RebuildPlan() = default;
RebuildPlan::RebuildPlan(RebuildPlan&&) noexcept = default;
RebuildPlan& RebuildPlan::operator=(RebuildPlan&&) noexcept = default;

bool PlanRebuild(const DiscRead& disc, const SourceNode& tree, const BuildOptions& options,
                 RebuildPlan* plan, std::string* error) {
  *plan = RebuildPlan();
  // Made where it stays: the pieces point into it.
  auto work = std::make_unique<RebuildWork>();
  Rebuilder rebuilder(disc, options, plan, work.get());
  if (!rebuilder.Run(tree, error)) return false;
  plan->work = std::move(work);
  return true;
}

bool WriteRebuild(const RebuildPlan& plan, ImageReader& image, const BuildOutput& out,
                  std::string* error) {
  TreeFiles files(plan.work->tree, plan.work->flat);
  ImageWriter writer(&files);
  return writer.Open(out, error) &&
         writer.Write(plan.work->pieces, &image, plan.imageSize, error);
}

bool BuildFromImage(const DiscRead& disc, const SourceNode& tree, const BuildOutput& out,
                    const BuildOptions& options, BuildReport* report, std::string* error) {
  RebuildPlan plan;
  if (!PlanRebuild(disc, tree, options, &plan, error)) return false;
  *report = plan.report;
  return WriteRebuild(plan, disc.image, out, error);
}

bool BuildFromSystemArea(const SystemFiles& system, const SourceNode& source,
                         const BuildOutput& out, const BuildOptions& options,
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
  if (!writer.Open(out, error) || !writer.Write(pieces, nullptr, total, error)) return false;
  report->imageSize = total;
  return true;
}
