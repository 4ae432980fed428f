// SPDX-License-Identifier: MIT
// Archives written: a tree of names and bytes laid out as RARC or U8, new
// from a directory or rebuilt from an archive and an extraction of it.
// Archives are made in memory (game archives are megabytes; both formats
// stop at 4 GiB).
//
// The layout written (both formats): sections and every file's data on
// 32-byte boundaries, zeros between them, the archive's length a multiple
// of 32.
// - RARC: header; info block; directory nodes, depth first from the root
//   (a directory's subdirectories in its entries' order); entries grouped
//   by node in node order, each directory's files and subdirectories in
//   order and then "." and ".."; strings "." and ".." first, then the
//   root's name, then each entry's name in entry order (a directory's node
//   shares its entry's name); file data grouped MRAM, then ARAM, then DVD,
//   each group in entry order. Every hash field holds its name's hash.
// - U8: header; nodes depth first as a disc's table; names in node order
//   after the root's empty name; file data in node order.
// - SARC: header, file table, name table, data. Records sorted by hash
//   (rising), equal hashes by name; names in record order, each padded to
//   4 bytes; each file's data in record order on its boundary (a kept
//   file's as it was, a new one's as kSarcNewFileAlignment says), zeros
//   between; the data offset on the largest boundary; no bytes after the
//   last file. Directories exist only as the paths' parts: an empty one is
//   not kept.
#ifndef ARCHIVE_ARCHIVE_BUILD_H_
#define ARCHIVE_ARCHIVE_BUILD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "tree/tree_scan.h"

/// One entry of an archive to write.
struct ArchiveItem {
  std::string name;
  bool directory = false;
  std::vector<ArchiveItem> children;  // in the archive's order
  std::vector<uint8_t> data;          // a file's bytes
  // RARC: what an entry kept from the archive it was rebuilt from (file ID,
  // type flags, node tag); new entries get the defaults: type flags
  // "file, preload to MRAM" (0x11), the next free ID, the tag from the
  // name (its first 4 characters in upper case, padded with spaces).
  bool kept = false;
  RarcAttributes attributes;
  // SARC: a kept file's hash, stored name (or none) and alignment; a new
  // one's name is its path, its alignment as kSarcNewFileAlignment says.
  SarcAttributes sarc;
};

/// What an archive is besides its tree.
struct ArchiveSettings {
  ArchiveFormat format = ArchiveFormat::kRarc;
  std::string rootName;       // RARC: the root node's name
  bool idsAreIndices = true;  // RARC: file IDs are entry indices
  uint16_t nextFreeId = 0;    // RARC without that: where new IDs start
  SarcSettings sarc;          // SARC: byte order, hash multiplier, version
};

/// The bytes the string table of |format| can address (64 KiB in RARC,
/// 16 MiB in U8 and, for what a scan counts, in SARC): a bound for the
/// names of a tree to scan.
uint64_t StringTableLimit(ArchiveFormat format);

/// Lays |root|'s children out as an archive into |out|. False, with the
/// cause, when the tree does not fit the format: more than 65,535 entries
/// in one RARC directory or (with IDs given out) 65,535 files, names past
/// what the string offsets reach (64 KiB in RARC, 16 MiB in U8), or an
/// archive over 4 GiB - 1 bytes.
bool WriteArchive(const ArchiveItem& root, const ArchiveSettings& settings,
                  std::vector<uint8_t>* out, std::string* error);

/// The tree of |tree| (a scan of a directory) as a new archive's: every
/// file's bytes read through the scan's checked opener, children in the
/// order SortLikeDiscs gives. False, with the cause, when a file cannot be
/// read or changed since the scan, or the files pass 4 GiB - 1 bytes.
bool ReadNewTree(SourceNode* tree, ArchiveItem* root, std::string* error);

/// How a rebuild went.
struct ArchiveRebuildReport {
  bool unchanged = false;  // the archive's own bytes were kept
  uint64_t kept = 0;       // files in place with the same bytes
  uint64_t changed = 0;    // files in place with other bytes
  uint64_t added = 0;      // files of the tree the archive lacks
  uint64_t removed = 0;    // files of the archive the tree lacks
  // Archives inside (files the tree holds as directories, see below),
  // packed back: kept as their own bytes, or made again. File counts above
  // include the files inside them.
  uint64_t archivesKept = 0;
  uint64_t archivesRepacked = 0;
};

/// Rebuilds |archive| (its bytes: |bytes|) with the tree |tree| holds,
/// into |out|. When the tree holds exactly the archive's entries with the
/// same bytes, |out| is the archive's own bytes. Otherwise a new archive:
/// the archive's remaining entries in their order, keeping (RARC) their
/// file IDs, type flags and node tags, the root's name and the ID mode;
/// the tree's new entries after them in each directory, in the order
/// SortLikeDiscs gives. An entry whose kind differs (a file where the
/// archive has a directory) counts as removed and added, except for a
/// directory where the archive has a file holding an archive (RARC, U8,
/// SARC; raw, Yaz0 or Yay0): that directory is the archive's tree, as a
/// deep extraction writes it, and is packed back into the archive's form
/// (format, attributes, order, alignment, compression made with the
/// project's encoder), recursively; an archive whose directory holds
/// exactly its content stays its own bytes.
bool RebuildArchive(const Archive& archive, const std::vector<uint8_t>& bytes, SourceNode* tree,
                    std::vector<uint8_t>* out, ArchiveRebuildReport* report, std::string* error);

/// The same for one file holding an archive, which a scanned tree holds as
/// the directory at the end of |path| (the nodes from a child of |root|
/// down): the file's new bytes into |out| (left empty when nothing inside
/// changed: |report->unchanged|, the file stays itself), compressed as it was with the
/// stream made on |threads| cores (0: all). False, with the cause, when
/// |file| holds no archive or one that cannot be read, or the tree cannot.
/// |scratch|, where given, is memory to unwrap the archive into, which the
/// caller keeps from one call to the next.
bool RepackArchiveFile(const SourceNode& root, const std::vector<const SourceNode*>& path,
                       const std::vector<uint8_t>& file, unsigned threads,
                       std::vector<uint8_t>* out, ArchiveRebuildReport* report,
                       std::string* error, std::vector<uint8_t>* scratch = nullptr);

/// A file to put into an archive (or an image): its path there ("map/
/// course.bin"; through a file holding an archive it goes inside:
/// "Stage.szs/map/course.bin") and its bytes.
struct ArchivePatch {
  std::string path;
  std::shared_ptr<const std::vector<uint8_t>> data;
};

/// Patches that go into archives inside, by the path (its names) of the
/// file holding each archive, in the order first met.
using PatchGroups = std::vector<std::pair<std::vector<std::string>, std::vector<ArchivePatch>>>;

/// Puts |data| for the path |parts| into |groups|: the file holding the
/// archive is |parts| up to index |holder_end| (exclusive), the rest the
/// path inside.
void GroupPatchInside(const std::vector<std::string>& parts, size_t holder_end,
                      const std::shared_ptr<const std::vector<uint8_t>>& data,
                      PatchGroups* groups);

/// What patching did, counted over every archive level.
struct ArchivePatchReport {
  uint64_t replaced = 0;
  uint64_t added = 0;
  uint64_t archivesRepacked = 0;
};

/// Splits |path| at its slashes into plain names; false, with the cause,
/// for an empty path or a part that is empty, "." or "..".
bool SplitPatchPath(const std::string& path, std::vector<std::string>* parts,
                    std::string* error);

/// The archive file |file| (raw or compressed) with |patches| applied,
/// their paths taken from inside it: each file replaced, or added with the
/// directories on the way; a path through a file holding an archive goes
/// into that archive, which is rebuilt the same way. Everything else keeps
/// what RebuildArchive keeps; the file is compressed as it was (the stream
/// made on |threads| cores, 0: all). False, with the cause, when |file|
/// holds no archive, one that cannot be read whole, or a path names a
/// directory or goes through a file that holds no archive.
bool PatchArchiveFile(const std::vector<uint8_t>& file, const std::vector<ArchivePatch>& patches,
                      unsigned threads, std::vector<uint8_t>* out, ArchivePatchReport* report,
                      std::string* error);

#endif  // ARCHIVE_ARCHIVE_BUILD_H_
