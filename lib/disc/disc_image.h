// SPDX-License-Identifier: MIT
// The two structures of a GameCube disc image that the disc library reads: the disc
// header at the start of the image and the file-system table it points to.
//
// The header is 1088 bytes; of it only fstOffset (0x424) and fstSize (0x428)
// matter here. The file-system table holds an array of 12-byte entries,
// entry 0 being the root directory whose lengthOrEnd is the entry count N,
// followed directly by the name table of NUL-terminated names. All numbers
// are big-endian.
//
// Everything read from an image is untrusted: the readers check each offset
// and count against the image before using it, and refuse an image whose
// table reaches past its end or describes more than the limits below.
#ifndef DISC_DISC_IMAGE_H_
#define DISC_DISC_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "disc/image_reader.h"

// Disc header layout.
constexpr size_t kDiscHeaderSize = 0x440;
constexpr size_t kFstOffsetField = 0x424;
constexpr size_t kFstSizeField = 0x428;
// Every GameCube disc holds this word at 0x1C; nothing here needs it, but a
// file without it is told apart from a damaged disc in messages.
constexpr size_t kDiscMagicField = 0x1C;
constexpr uint32_t kDiscMagic = 0xC2339F3D;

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

/// The disc header: its raw bytes and the two table fields in host order.
struct DiscHeader {
  uint8_t raw[kDiscHeaderSize];
  uint32_t fstOffset;
  uint32_t fstSize;
};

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

/// Reads the disc header. Fails, with the reason in |error|, on an image
/// shorter than the header.
bool ReadDiscHeader(ImageReader& image, DiscHeader* header, std::string* error);

/// Reads the file-system table the header points to, entries first and then
/// every entry's name. Fails, with the reason in |error| and the table left
/// empty, when the table starts inside the disc header, the entry array or
/// the table reaches past the end of the image, or the entry count is above
/// kMaxEntryCount.
bool ReadFileSystemTable(ImageReader& image, const DiscHeader& header,
                         FileSystemTable* table, std::string* error);

/// The same for a table of |fst_size| bytes at |fst_offset| wherever it
/// lies: the part shared with the archives of the same shape (U8).
bool ReadTableAt(ImageReader& image, uint64_t fst_offset, uint64_t fst_size,
                 FileSystemTable* table, std::string* error);

/// False, with the entry, its name offset and the table's size in
/// |error|, when an entry (1 to n - 1) names a place past the name table.
/// Such a name reads as empty; discdump then refuses the entry alone, the
/// other programs the whole table, since an empty name cannot be listed,
/// selected or rebuilt as anything true.
bool CheckNamesInside(const FileSystemTable& table, std::string* error);

/// Reads the disc header and then the table it points to: what every
/// reader of an image does first.
bool ReadDisc(ImageReader& image, DiscHeader* header, FileSystemTable* table,
              std::string* error);

#endif  // DISC_DISC_IMAGE_H_
