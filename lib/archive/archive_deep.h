// SPDX-License-Identifier: MIT
// Archives as folders: a file whose content is an archive (RARC, U8 or
// SARC, raw or in Yaz0 or Yay0; told by content, never by name) is taken
// as a directory holding the archive's tree, recursively. Extraction
// writes such a file as a directory of the same name, a listing goes
// through it, and a path can name a file inside it ("/files/Stage.szs/
// map/course.bin").
//
// Bounds: archives nest at most kMaxArchiveLevels deep (deeper ones stay
// files), and the archives unwrapped in one run add up to at most
// kDeepBytesPerSourceByte times the outermost container's size plus
// kDeepBytesBase, so no input (a compressed archive of compressed
// archives) makes the work or the output grow without bound.
#ifndef ARCHIVE_ARCHIVE_DEEP_H_
#define ARCHIVE_ARCHIVE_DEEP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_build.h"
#include "platform/platform.h"
#include "tree/tree_scan.h"
#include "tree/file_table.h"
#include "tree/image_reader.h"
#include "tree/table_walk.h"
#include "tree/tree_extract.h"

/// Archive levels below the outermost container that are opened.
constexpr int kMaxArchiveLevels = 8;
constexpr uint64_t kDeepBytesPerSourceByte = 16;
constexpr uint64_t kDeepBytesBase = uint64_t{256} << 20;

/// What one run may still unwrap (see above), and the bytes of whole
/// paths it may still build (kMaxPathBytes), shared by every level.
class DeepBudget {
 public:
  explicit DeepBudget(uint64_t source_size, uint64_t path_bytes = kMaxPathBytes)
      : left_(source_size * kDeepBytesPerSourceByte + kDeepBytesBase), paths_left_(path_bytes) {}
  /// Takes |bytes|; false (nothing taken) when they are more than is left.
  bool Take(uint64_t bytes) { return TakeFrom(&left_, bytes); }
  /// The same for the bytes of a path built.
  bool TakePath(uint64_t bytes) { return TakeFrom(&paths_left_, bytes); }

 private:
  static bool TakeFrom(uint64_t* left, uint64_t bytes) {
    if (bytes > *left) return false;
    *left -= bytes;
    return true;
  }
  uint64_t left_;
  uint64_t paths_left_;
};

/// The bytes at the start of a file that tell whether it holds an archive.
constexpr size_t kArchiveSniffBytes = 64;

/// An archive found in a file and opened.
struct NestedArchive {
  ArchiveCompression compression = ArchiveCompression::kNone;
  std::vector<uint8_t> bytes;  // the archive, unwrapped
  Archive archive;
};

/// How opening a file as an archive went.
enum class NestedResult {
  kNotAnArchive,  // the file holds something else (it stays a file)
  kOpened,
  kDamaged,       // it starts as an archive but cannot be read (|error|)
};

/// Opens the |length| bytes at |offset| of |source| as an archive when
/// they hold one. Compressed data that is no archive is not one. The
/// unwrapped size is taken from |budget| before it is made; past it, or a
/// stream declaring more than it could hold, is kDamaged with the cause.
NestedResult OpenNestedArchive(ImageReader& source, uint64_t offset, uint64_t length,
                               DeepBudget* budget, NestedArchive* out, std::string* error);

/// The same for a file in memory, seen in place.
NestedResult OpenNestedArchive(const uint8_t* file, size_t size, DeepBudget* budget,
                               NestedArchive* out, std::string* error);

/// Extracts |table| of |image| as ExtractTree does, every file that holds
/// an archive written as a directory of its name holding the archive's
/// tree, to kMaxArchiveLevels levels. Listing lines and diagnostics of
/// entries inside archives carry the whole path. Returns the entries not
/// extracted whole; an archive file whose archive cannot be read is
/// written as a file and counts as one. |paths| (as stored; none: all)
/// choose what is written, as PathSelection does, and may go through
/// archives ("/files/Stage.szs/map"): the archive's directory is then made
/// with only that part of its content. |options.include| is not used.
size_t ExtractTreeDeep(const FileSystemTable& table, ImageReader& image,
                       const platform::Directory& root, const ExtractConsole& console,
                       const ExtractOptions& options, DeepBudget* budget,
                       const std::vector<std::string>& paths = {});

/// One entry of a deep walk: the entry as its own table's walk gives it,
/// its path from the outermost root, and what archive it holds.
struct DeepEntry {
  const WalkEntry* entry;
  std::string path;          // through every archive level
  int level = 0;             // archives above it
  bool isArchive = false;    // a file walked into as an archive
  ArchiveFormat format = ArchiveFormat::kRarc;
  ArchiveCompression compression = ArchiveCompression::kNone;
  std::string problem;       // why a file that starts as an archive cannot be read
  ImageReader* source = nullptr;  // the bytes its offsets count in
};

/// Calls |visit| for every entry of |table| in walk order and, after each
/// file that holds an archive, for the archive's entries (recursively).
/// |visit| returns false to stop. A file that starts as an archive but
/// cannot be read is visited as a file, with the cause in its |problem|.
/// The entries' whole paths are taken from |budget|'s path bytes: past
/// them the walk stops, false with the cause.
/// False when |visit| stopped, or (after the whole walk, with the first
/// such file and its cause in |error|) when an archive could not be read.
bool WalkDeep(const FileSystemTable& table, ImageReader& image, DeepBudget* budget,
              const std::function<bool(const DeepEntry&)>& visit, std::string* error);

/// Where a path through archives leads: the archives opened on the way
/// (outermost first) and the entry's bytes in the innermost source.
struct DeepLocation {
  std::vector<std::unique_ptr<NestedArchive>> archives;
  bool directory = false;
  uint64_t offset = 0;  // a file's data, in the innermost archive (or the image)
  uint64_t length = 0;
  /// The bytes the location's offsets count in.
  ImageReader& Source(ImageReader& image);

 private:
  std::unique_ptr<MemoryImage> inner_;
};

/// Finds |path| ("/a/b.szs/c", "a/b.szs/c"; "/" is the root) in |table|
/// of |image|, opening each archive the path goes through. False, with
/// the cause ("not found", an archive that cannot be read), otherwise.
bool FindDeep(const FileSystemTable& table, ImageReader& image, std::string_view path,
              DeepBudget* budget, DeepLocation* found, std::string* error);

/// What packing a tree's archive folders back did.
struct FolderPackReport {
  uint64_t archivesKept = 0;      // as their own bytes
  uint64_t archivesRepacked = 0;  // made again
  uint64_t filesKept = 0;         // files inside them, as RebuildArchive counts
  uint64_t filesChanged = 0;
  uint64_t filesAdded = 0;
  uint64_t filesRemoved = 0;
};

/// Packs back every directory of |tree| (a scan of what a deep extraction
/// of |table| wrote, maybe changed) that stands where |table| has a file
/// holding an archive: the directory becomes that file again, rebuilt as
/// RepackArchiveFile does. An unchanged one becomes the |image|'s bytes
/// (fromImage); a changed one, its new bytes (content). Archives are made
/// on |threads| cores at once (0: all), one archive per core and each
/// stream on the cores left. False, with the cause, when an archive
/// cannot be read or the tree cannot; the tree is then left as it was.
bool PackArchiveFolders(const FileSystemTable& table, ImageReader& image, SourceNode* tree,
                        unsigned threads, FolderPackReport* report, std::string* error);

/// The tree a rebuild of |image| (whose table is |table|) with |patches|
/// applied takes (see PlanRebuild, which takes a tree made in memory):
/// every entry of the table, each file's bytes left in the image
/// (fromImage), then each patch as PatchArchiveFile applies it, its path
/// from the table's root: a file replaced or added (content), directories
/// on the way made, a path through a file holding an archive going into
/// it (that file rebuilt). False, with the cause, when the table has
/// entries a rebuild would lose, or a patch cannot be applied.
bool PatchImageTree(const FileSystemTable& table, ImageReader& image,
                    const std::vector<ArchivePatch>& patches, unsigned threads, SourceNode* tree,
                    ArchivePatchReport* report, std::string* error);

#endif  // ARCHIVE_ARCHIVE_DEEP_H_
