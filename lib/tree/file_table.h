// SPDX-License-Identifier: MIT
// The file table that GameCube discs and the U8 archives share: an array of
// 12-byte entries, entry 0 being the root directory whose lengthOrEnd is
// the entry count N, followed directly by the name table of NUL-terminated
// names. All numbers are big-endian. RARC archives are read into the same
// shape, so one walk and one safe writer serve all three.
//
// Everything read is untrusted: the reader checks each offset and count
// against the container before using it, and refuses a table that reaches
// past its end or describes more than the limits below.
#ifndef TREE_FILE_TABLE_H_
#define TREE_FILE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tree/image_reader.h"

// File-system table entry layout.
constexpr size_t kFstEntrySize = 12;
constexpr size_t kEntryTypeField = 0;        // 8 bits: 0 file, else directory
constexpr size_t kEntryNameOffsetField = 1;  // 24 bits into the name table
constexpr size_t kEntryOffsetOrParentField = 4;
constexpr size_t kEntryLengthOrEndField = 8;

// The most entries an image may make a reader store. A real disc holds tens
// of thousands at most; the limit keeps a forged count from costing more
// than 128 MiB of memory (32 bytes a record).
constexpr uint32_t kMaxEntryCount = 1u << 22;

// The bytes whole paths may add up to wherever every entry's path is kept
// or built (a scanned tree, a rebuild's index of an image, a walk through
// archives, a diff): far past any real disc or tree (a few megabytes), and
// what keeps long names nested deep above many entries, in a hostile table
// or tree, from making that work and memory grow without bound.
constexpr uint64_t kMaxPathBytes = uint64_t{256} << 20;

// The bytes a name table can address: name offsets are 24 bits.
constexpr uint64_t kMaxNameTableSize = uint64_t{1} << 24;

// The longest name an entry can be created under: Linux and Windows take at
// most 255 bytes or characters for one path part. A longer name is kept
// (for the listing) and flagged, and the entry is refused.
constexpr size_t kMaxNameLength = 255;

// The longest part of a name kept for the listing. Far beyond any real
// name (the longest path Linux takes is 4096 bytes), it bounds the memory
// the name table can take and the length of a listing line.
constexpr size_t kMaxStoredNameLength = 4096;

/// One file-system table entry.
struct FstEntry {
  uint8_t type;             // 0 marks a file, any other value a directory
  bool nameTooLong;         // longer than kMaxNameLength: cannot be created
  bool nameCut;             // the name was cut at kMaxStoredNameLength
  bool nameOutside;         // the name offset lies past the name table:
                            // the name reads as empty
  uint32_t nameOffset;      // 24-bit offset of the name in the name table
  uint32_t offsetOrParent;  // file: data position; directory: parent index
  uint32_t lengthOrEnd;     // file: data length; directory: end index
  std::string_view name;    // the name's bytes, held by the table
};
// 32 bytes a record on 64-bit hosts: the entry limit bounds the table.
static_assert(sizeof(void*) != 8 || sizeof(FstEntry) == 32, "FstEntry grew");

/// The entries in table order; position i holds entry i. The table owns the
/// bytes its entries' names point into, so it can be moved but not copied.
struct FileSystemTable {
  FileSystemTable() = default;
  FileSystemTable(FileSystemTable&&) = default;
  FileSystemTable& operator=(FileSystemTable&&) = default;
  FileSystemTable(const FileSystemTable&) = delete;
  FileSystemTable& operator=(const FileSystemTable&) = delete;

  std::vector<FstEntry> entries;
  std::vector<char> nameBytes;
  uint64_t nameTableSize = 0;  // the bytes a name can start in
};

/// Decodes one 12-byte table entry; its name is left empty.
FstEntry ReadFstEntry(const uint8_t* bytes);

/// How messages name what is read: the table ("file-system table", "node
/// table") and the container it lies in ("image", "archive").
struct TableNouns {
  const char* table = "file-system table";
  const char* container = "image";
};

/// Reads a table of |fst_size| bytes at |fst_offset|, entries first and
/// then every entry's name. Fails, with the reason in |error| (worded with
/// |nouns|) and the table left empty, when the entry array or the table
/// reaches past the end of |image| or the entry count is above
/// kMaxEntryCount.
bool ReadTableAt(ImageReader& image, uint64_t fst_offset, uint64_t fst_size,
                 FileSystemTable* table, std::string* error,
                 const TableNouns& nouns = TableNouns());

/// False, with the entry, its name offset and the table's size in
/// |error|, when an entry (1 to n - 1) names a place past the name table.
/// Such a name reads as empty; discdump then refuses the entry alone, the
/// other programs the whole table, since an empty name cannot be listed,
/// selected or rebuilt as anything true.
bool CheckNamesInside(const FileSystemTable& table, std::string* error);

#endif  // TREE_FILE_TABLE_H_
