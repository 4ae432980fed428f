// SPDX-License-Identifier: MIT
// Recreates a table's directory tree (a disc's or an archive's) under the
// output root: one walk over the table in index order, creating each
// directory, copying each file out of the container, and reporting one
// listing line per entry.
#ifndef TREE_TREE_EXTRACT_H_
#define TREE_TREE_EXTRACT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "tree/file_table.h"
#include "tree/image_reader.h"
#include "tree/table_walk.h"


// The file bytes one extraction writes at the most, as a multiple of the
// image's size. Files of a real disc never add up to more than the image;
// an image whose entries share data could otherwise make an extraction write
// without end (millions of entries naming the same 4 GiB).
constexpr uint64_t kMaxWrittenPerImageByte = 2;

// How many problems of one kind are reported line by line; the rest of
// that kind are counted and summed up in one line at the end, so no image
// can make the diagnostics grow without bound.
constexpr size_t kMaxReportsPerKind = 50;

// How much of an entry's path a diagnostic shows.
constexpr size_t kMaxDiagnosticPathLength = 200;

/// Where the walk's console output goes. Names are shown with control
/// bytes escaped (\xHH), so a line is always one line and never a
/// terminal command.
struct ExtractConsole {
  /// One listing line (the entry's path from the disc root, no line end,
  /// cut at kMaxListingLine bytes).
  std::function<void(std::string_view)> listing;
  /// One report of an entry that was not extracted whole, naming it by
  /// index and path, or a summary of reports left out.
  std::function<void(std::string_view)> diagnostic;
};

/// Walks entries 1 to n - 1 of |table|, creating directories and files in
/// |root| and below, and reports every entry on |console|. Nothing is ever
/// created outside |root|: names that are not one plain path part are
/// refused, links and special files already on disk are refused and never
/// followed or opened, an existing file is replaced, never written through,
/// and nothing of a directory that could not be created is written. Returns
/// the number of entries that were not extracted whole (a file replaced by
/// a later entry of the same name counts).
size_t ExtractTree(const FileSystemTable& table, ImageReader& image,
                   const platform::Directory& root,
                   const ExtractConsole& console);

/// The same for the entries |include| accepts only: the others are neither
/// created nor listed nor reported (a directory left out takes its
/// subtree with it, so |include| accepts the directories on the way to what
/// it wants).
size_t ExtractTree(const FileSystemTable& table, ImageReader& image,
                   const platform::Directory& root, const ExtractConsole& console,
                   const std::function<bool(const WalkEntry&)>& include);

/// What an extraction does with a regular file already on disk where a
/// file entry goes: replaces it (a new file renamed over it), refuses the
/// entry (reported, a failure: tar's --keep-old-files), or leaves it as it
/// is (reported, not a failure: tar's --skip-old-files). A file this run
/// wrote itself is replaced in every case, as a later entry of the same
/// name does.
enum class ExistingFiles { kReplace, kKeep, kSkip };

struct ExtractOptions {
  /// The entries to write (see the overload above); empty: all.
  std::function<bool(const WalkEntry&)> include;
  ExistingFiles existing = ExistingFiles::kReplace;
  /// How the entries' names become the host's; a name that cannot be
  /// converted is refused and reported, never mangled.
  platform::NameEncoding names = platform::NameEncoding::kRaw;
  /// What messages call the container the data is copied from.
  const char* container = "image";
  /// Writes a file entry some other way than as a copy of its bytes (deep
  /// extraction writes an archive as a directory of its tree). Called for
  /// a file entry that passed every check, after its listing line, with
  /// the directory it goes in and its name there; returns false to have it
  /// copied as usual, true when it took the entry, with what went wrong
  /// (if anything) in |problem|.
  std::function<bool(const WalkEntry& entry, const platform::Directory& dir,
                     const std::string& host_name, std::string* problem)>
      takeOver;
};

/// The same, as |options| say.
size_t ExtractTree(const FileSystemTable& table, ImageReader& image,
                   const platform::Directory& root, const ExtractConsole& console,
                   const ExtractOptions& options);

/// The paths a user asked an extraction for, looked up in a table: each
/// path ("a/b", "/a/b", "a/b/"; "/" is the whole tree) is found or not, and
/// the walk includes what was found, its subtree, and the directories on
/// the way to it. Paths are taken as written ("a/../b" is not resolved).
class PathSelection {
 public:
  /// Nothing asked for (|paths| empty) selects everything.
  PathSelection() = default;
  PathSelection(const FileSystemTable& table, const std::vector<std::string>& paths);
  bool Found(size_t k) const { return found_[k]; }
  /// Whether anything is to be written: everything, or one path found.
  bool AnyFound() const;
  /// The filter for ExtractTree: empty when everything is selected.
  std::function<bool(const WalkEntry&)> Filter() const;

 private:
  bool Includes(const WalkEntry& entry) const;
  std::vector<std::string> wanted_;  // as the walk writes paths
  std::vector<bool> found_;
};

#endif  // TREE_TREE_EXTRACT_H_
