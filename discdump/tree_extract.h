// Recreates the disc's directory tree under the output root: one walk over
// the file-system table in index order, creating each directory, copying
// each file out of the image, and reporting one listing line per entry.
#ifndef DISCDUMP_TREE_EXTRACT_H_
#define DISCDUMP_TREE_EXTRACT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/platform.h"
#include "discdump/disc_image.h"
#include "discdump/image_reader.h"

// The deepest directory nesting that is extracted. Each open directory holds
// a descriptor, and a path this deep is already far past what Windows or
// ordinary tools handle; a real disc nests a handful of levels. It also
// bounds how far a directory's parent chain is followed.
constexpr size_t kMaxDirectoryDepth = 256;

/// Where the walk's console output goes.
struct ExtractConsole {
  /// One listing line (the entry's path from the disc root, no line end).
  std::function<void(std::string_view)> listing;
  /// One report of an entry that was not extracted whole, naming it.
  std::function<void(std::string_view)> diagnostic;
};

/// Walks entries 1 to n - 1 of |table|, creating directories and files in
/// |root| and below, and reports every entry on |console|. Nothing is ever
/// created outside |root|: names that are not one plain path part are
/// refused, links already on disk are never followed, and nothing of a
/// directory that could not be created is written. Returns the number of
/// entries that were not extracted whole.
size_t ExtractTree(const FileSystemTable& table, ImageReader& image,
                   const platform::Directory& root,
                   const ExtractConsole& console);

#endif  // DISCDUMP_TREE_EXTRACT_H_
