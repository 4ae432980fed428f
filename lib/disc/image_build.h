// SPDX-License-Identifier: MIT
// Making disc images from trees of files: a new layout from a system area
// and a tree, or a modified tree put back into the image it came from,
// where every file and byte that did not change stays where it was.
//
// A build first plans (what goes where, what moves and why) and then
// writes the plan front to back in one pass.
#ifndef DISC_IMAGE_BUILD_H_
#define DISC_IMAGE_BUILD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disc/disc_image.h"
#include "platform/platform.h"
#include "tree/image_reader.h"
#include "tree/tree_scan.h"

/// Files placed after what an image already holds start on this boundary
/// unless asked otherwise, as the files of official discs do.
constexpr uint64_t kFileAlignment = 32 * 1024;
/// The boundaries a build may be asked for: powers of two in this range.
constexpr uint64_t kMinFileAlignment = 4;
constexpr uint64_t kMaxFileAlignment = 32 * 1024;

/// The four system files of a disc (as `extract --sys` writes them), open
/// and checked: boot.bin and bi2.bin of their exact sizes and read, the
/// apploader whose header describes its size, the executable whose
/// sections lie inside it. The apploader and executable are copied from
/// the open files in pieces.
struct SystemFiles {
  std::vector<uint8_t> boot;  // 0x440 bytes
  std::vector<uint8_t> bi2;   // 0x2000 bytes
  platform::File apploader;
  uint64_t apploaderSize = 0;
  platform::File dol;
  uint64_t dolSize = 0;
  std::string path;  // of their directory, for messages
};

/// Opens the system files in |sys| (named |sys_path| in messages) without
/// following links and checks them by their sizes and headers before any
/// is read whole; false, with the file and the cause, otherwise.
bool OpenSystemFiles(const platform::Directory& sys, const std::string& sys_path,
                     SystemFiles* files, std::string* error);

/// What a build may change beyond the tree.
struct BuildOptions {
  uint64_t alignment = kFileAlignment;  // moved, added and new files
  std::string gameId;                   // 6 characters for 0x000, or empty
  bool setTitle = false;
  std::string title;                    // at most 0x3DF bytes, for 0x020
  bool trim = false;                    // a new image: not padded to a disc
  // Rebuilds: refuse a tree that holds fewer than half the image's files
  // unless this is set.
  bool force = false;
  // Rebuilds: system files that take the place of the image's (the layout
  // `extract --sys` writes); nullptr keeps the image's.
  const SystemFiles* system = nullptr;
};

/// Why a game id or title does not fit its field, or empty when it does.
std::string CheckGameId(const std::string& id);
std::string CheckTitle(const std::string& title);

/// What a build did.
struct BuildReport {
  uint64_t imageSize = 0;
  size_t files = 0;
  size_t filesKept = 0;     // rebuilds: at their place, with their length
  size_t filesChanged = 0;  // at their place, with another length
  size_t filesMoved = 0;    // placed past the image's data
  size_t filesAdded = 0;
  size_t filesRemoved = 0;  // in the image, not in the tree
  uint64_t bytesCleared = 0;  // of removed and moved files, now zeros
  bool tableMoved = false;
  bool dolMoved = false;
  bool systemChanged = false;  // system files given took the image's place
  // Rebuilds: why the image's system area (bi2, apploader, executable)
  // could not be found, or empty. Its bytes are then kept where nothing
  // else is written, but are in use by nothing the build knows of.
  std::string systemAreaProblem;
};

/// A disc its caller has read: its bytes, and the header and table read
/// from them (once: the build reads neither again).
struct DiscRead {
  ImageReader& image;
  const DiscHeader& header;
  const FileSystemTable& table;
};

/// Where a built image goes: a new file that takes |path| only when
/// complete, or standard output, written front to back (|path| unused).
struct BuildOutput {
  std::string path;
  bool standardOutput = false;
  /// Or an open file the caller owns and completes (a temporary image on
  /// its way into a container): written from its start, its length set,
  /// nothing renamed; |path| names it in messages.
  platform::File* file = nullptr;
  static BuildOutput File(const std::string& path) { return {path, false, nullptr}; }
  static BuildOutput StandardOutput() { return {std::string(), true, nullptr}; }
  static BuildOutput Into(platform::File* file, const std::string& shown) {
    return {shown, false, file};
  }
};

struct RebuildWork;

/// Where a rebuild puts everything, planned before a byte is written, and
/// what writing it takes.
struct RebuildPlan {
  struct File {
    std::string path;  // from the disc root, "/a/b"
    uint64_t offset;
    uint64_t size;
  };
  std::vector<File> files;  // in table order
  uint64_t dolOffset = 0;   // 0 where the image has no system area
  uint64_t fstOffset = 0;
  uint64_t fstSize = 0;
  uint32_t fstMax = 0;
  uint64_t imageSize = 0;
  BuildReport report;
  std::unique_ptr<RebuildWork> work;  // the bytes and pieces to write

  RebuildPlan();
  ~RebuildPlan();
  RebuildPlan(RebuildPlan&&) noexcept;
  RebuildPlan& operator=(RebuildPlan&&) noexcept;
};

/// Plans the disc |disc| with its tree replaced by |tree|: the system area
/// and every byte no change touches come from the image. The things in
/// use are each part of the system area (header, bi2, apploader,
/// executable), the table and every file of the image that holds bytes. A
/// file keeps its offset while it fits the room up to the next thing in
/// use (an unchanged one always does; a file of no bytes occupies nothing,
/// so a grown one has no room where another starts; the last thing's room
/// has no end) and overlaps no part of the system area (nor a new
/// apploader); others and added ones go past the last byte in use, on the
/// alignment's boundaries. The executable and the table are placed by the
/// same rule (never an unchanged file moves for them); the header's
/// maximum table size (a memory size for games of several discs, not room
/// on this one) is raised to the table's size when it is below it. Entries
/// keep the order of the image; added ones follow in disc order. Nothing
/// is written and no file of the tree read (its nodes' names, kinds and
/// sizes are all it takes), so a tree can be made in memory.
bool PlanRebuild(const DiscRead& disc, const SourceNode& tree, const BuildOptions& options,
                 RebuildPlan* plan, std::string* error);

/// Writes |plan| (made from |image|) to |out| in one pass, front to back.
/// An unmodified extraction gives the image byte for byte, and holes of
/// the image stay holes where the host keeps them.
bool WriteRebuild(const RebuildPlan& plan, ImageReader& image, const BuildOutput& out,
                  std::string* error);

/// PlanRebuild, then WriteRebuild.
bool BuildFromImage(const DiscRead& disc, const SourceNode& tree, const BuildOutput& out,
                    const BuildOptions& options, BuildReport* report, std::string* error);

/// A new image from |system| and |tree|: header, bi2, apploader, DOL and
/// table in that order (the DOL and table on 256-byte boundaries), then
/// the files in table order on the alignment's boundaries; padded to the
/// standard disc size unless |options.trim|. Refuses a tree that does not
/// fit the disc.
bool BuildFromSystemArea(const SystemFiles& system, const SourceNode& tree,
                         const BuildOutput& out, const BuildOptions& options,
                         BuildReport* report, std::string* error);

#endif  // DISC_IMAGE_BUILD_H_
