// SPDX-License-Identifier: MIT
// The archives inside game files, read: RARC (GameCube), U8 (Wii) and SARC
// (the later consoles), raw or wrapped in Yaz0 or Yay0. All three are read
// into the shape of a disc's
// file-system table (entry 0 the root, each directory followed by its
// subtree, a directory's end index past its subtree, file offsets from the
// start of the archive), so that the table walk, the listing and the safe
// writer of the disc library serve archives unchanged. What only RARC has
// (file IDs, type flags, node tags, load sizes) and what only SARC has (name
// hashes, byte order, each file's alignment) is kept beside the table. A
// SARC stores full paths and no directories: its directories are made from
// the paths.
//
// Everything read is untrusted: every offset and count is checked against
// the archive's bytes before use, a directory reached twice (a loop, or two
// entries naming one node) is refused, and nothing an archive declares can
// make the reader allocate beyond a small multiple of its own size.
#ifndef ARCHIVE_ARCHIVE_H_
#define ARCHIVE_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tree/file_table.h"
#include "tree/image_reader.h"

enum class ArchiveFormat { kRarc, kU8, kSarc };

/// How an archive file is wrapped.
enum class ArchiveCompression { kNone, kYaz0, kYay0 };

// RARC: the header, then the info block, then the node, entry and string
// tables, then the file data. Offsets in the header and the info block
// count from kRarcInfoOffset.
constexpr uint32_t kRarcMagic = 0x52415243;  // "RARC"
constexpr size_t kRarcHeaderSize = 0x20;
constexpr size_t kRarcInfoOffset = 0x20;
constexpr size_t kRarcInfoSize = 0x20;
constexpr size_t kRarcFileSizeField = 0x04;
constexpr size_t kRarcHeaderSizeField = 0x08;
constexpr size_t kRarcDataOffsetField = 0x0C;
constexpr size_t kRarcDataSizeField = 0x10;
constexpr size_t kRarcMramSizeField = 0x14;
constexpr size_t kRarcAramSizeField = 0x18;
constexpr size_t kRarcDvdSizeField = 0x1C;
// In the info block (from kRarcInfoOffset).
constexpr size_t kRarcNodeCountField = 0x00;
constexpr size_t kRarcNodeOffsetField = 0x04;
constexpr size_t kRarcEntryCountField = 0x08;
constexpr size_t kRarcEntryOffsetField = 0x0C;
constexpr size_t kRarcStringSizeField = 0x10;
constexpr size_t kRarcStringOffsetField = 0x14;
constexpr size_t kRarcNextIdField = 0x18;
constexpr size_t kRarcIdsAreIndicesField = 0x1A;
// A directory node: tag, name offset, name hash, entry count, first entry.
constexpr size_t kRarcNodeSize = 16;
constexpr size_t kRarcNodeTagField = 0x00;
constexpr size_t kRarcNodeNameField = 0x04;
constexpr size_t kRarcNodeHashField = 0x08;
constexpr size_t kRarcNodeCountOfEntriesField = 0x0A;
constexpr size_t kRarcNodeFirstEntryField = 0x0C;
// An entry: file ID, name hash, type flags, name offset, data offset (a
// directory's: its node), size.
constexpr size_t kRarcEntrySize = 20;
constexpr size_t kRarcEntryIdField = 0x00;
constexpr size_t kRarcEntryHashField = 0x02;
constexpr size_t kRarcEntryFlagsField = 0x04;
constexpr size_t kRarcEntryNameField = 0x06;
constexpr size_t kRarcEntryDataField = 0x08;
constexpr size_t kRarcEntrySizeField = 0x0C;
// Type flags.
constexpr uint8_t kRarcFlagFile = 0x01;
constexpr uint8_t kRarcFlagDirectory = 0x02;
constexpr uint8_t kRarcFlagCompressed = 0x04;
constexpr uint8_t kRarcFlagMram = 0x10;
constexpr uint8_t kRarcFlagAram = 0x20;
constexpr uint8_t kRarcFlagDvd = 0x40;
constexpr uint8_t kRarcFlagYaz0 = 0x80;
constexpr uint16_t kRarcDirectoryId = 0xFFFF;
constexpr uint32_t kRarcDirectoryEntrySize = 0x10;
constexpr uint32_t kRarcNoParent = 0xFFFFFFFF;

// U8: the header, then the node table (the disc table's shape), the string
// table right after it, then the file data.
constexpr uint32_t kU8Magic = 0x55AA382D;
constexpr size_t kU8HeaderSize = 0x20;
constexpr size_t kU8TableOffsetField = 0x04;
constexpr size_t kU8TableSizeField = 0x08;
constexpr size_t kU8DataOffsetField = 0x0C;

// SARC: a 0x14-byte header, the file table's 0x0C-byte header and its
// 16-byte records, the name table's 8-byte header and the names (each
// NUL-terminated and padded to 4 bytes), then the file data. Numbers are in
// the byte order the byte-order mark gives.
constexpr uint32_t kSarcMagic = 0x53415243;  // "SARC"
constexpr size_t kSarcHeaderSize = 0x14;
constexpr size_t kSarcHeaderSizeField = 0x04;
constexpr size_t kSarcByteOrderField = 0x06;
constexpr size_t kSarcFileSizeField = 0x08;
constexpr size_t kSarcDataOffsetField = 0x0C;
constexpr size_t kSarcVersionField = 0x10;
constexpr size_t kSfatOffset = 0x14;
constexpr size_t kSfatHeaderSize = 0x0C;
constexpr size_t kSfatCountField = 0x06;       // from kSfatOffset
constexpr size_t kSfatMultiplierField = 0x08;  // from kSfatOffset
constexpr size_t kSarcRecordSize = 16;
constexpr size_t kSfntHeaderSize = 8;
constexpr uint32_t kSarcMultiplier = 0x65;
constexpr uint16_t kSarcVersion = 0x0100;
// A file's data start is kept on the largest power of two dividing it, up
// to this (what any known file format needs).
constexpr uint32_t kSarcMaxAlignment = 0x2000;
// A file new to an archive starts on the largest boundary a file of the
// same extension had there, or else on this one.
constexpr uint32_t kSarcNewFileAlignment = 0x80;
// The name a file stored without a name (known by its hash alone) is
// extracted under: this and the hash in 8 lower-case hex digits, at the
// archive's top. A file of that name in a rebuild's tree that the archive
// held so is written back without a name.
constexpr char kSarcUnnamedPrefix[] = "_unnamed_";

// Sections and file data of RARC and U8 start on this boundary.
constexpr uint32_t kArchiveAlignment = 32;

// The most bytes an archive (and an archive file) can have: the formats'
// offsets and sizes are 32 bits.
constexpr uint64_t kMaxArchiveSize = 0xFFFFFFFFu;

/// The RARC name hash: hash * 3 + byte for each byte, in 16 bits.
uint16_t ArchiveNameHash(std::string_view name);

/// The SARC name hash: hash * multiplier + byte for each byte, in 32
/// bits; bytes taken as signed when |signedBytes| (as some files were
/// made).
uint32_t SarcNameHash(std::string_view name, uint32_t multiplier, bool signedBytes = false);

/// What a SARC keeps of a file besides its path and data.
struct SarcAttributes {
  uint32_t hash = 0;
  bool named = true;       // a name is stored (else the file is known by hash)
  uint32_t alignment = 0;  // the boundary its data started on (0: none known)
  std::string storedName;  // the name as stored, the path it was read from
};

/// What a SARC is besides its files.
struct SarcSettings {
  bool littleEndian = false;
  uint32_t multiplier = kSarcMultiplier;
  uint16_t version = kSarcVersion;
  bool signedHash = false;  // its names were hashed with signed bytes
};

/// What a RARC keeps of an entry besides its name and data.
struct RarcAttributes {
  uint16_t fileId = kRarcDirectoryId;
  uint8_t flags = 0;
  char tag[4] = {' ', ' ', ' ', ' '};  // a directory's node tag
};

/// An archive read into the disc table's shape.
struct Archive {
  ArchiveFormat format = ArchiveFormat::kRarc;
  FileSystemTable table;
  uint64_t size = 0;  // the archive's bytes (unwrapped)
  // RARC only.
  std::string rootName;
  std::vector<RarcAttributes> attributes;  // by table index
  uint16_t nextFreeId = 0;
  bool idsAreIndices = false;
  uint32_t mramSize = 0;
  uint32_t aramSize = 0;
  uint32_t dvdSize = 0;
  // SARC only.
  SarcSettings sarc;
  std::vector<SarcAttributes> sarcFiles;  // by table index (directories: empty)
  uint32_t dataOffset = 0;                // where the file data starts
  uint32_t largestAlignment = 0;          // of every file's start
  uint64_t wrongHashes = 0;               // stored names whose hash is not theirs
};

/// Tells an archive by its first bytes; false when they are none.
bool DetectArchive(const uint8_t* bytes, size_t count, ArchiveFormat* format);

/// Reads the archive in |bytes|. False, with the cause in |error|, when it
/// is none of the formats, or its tables reach past its end, hold more than
/// the table limits, or nest directories in a loop or deeper than 256
/// levels.
/// A file whose data lies past the end is kept (extraction reports it).
bool ReadArchive(ImageReader& bytes, Archive* archive, std::string* error);

/// The most a wrapped archive may declare per byte of its stream: Yaz0 and
/// Yay0 both give at most 273 bytes for 3 bytes of reference plus its flag
/// bit, under 88 times. A larger declared size is refused before any
/// memory is taken for it.
constexpr uint64_t kMaxExpansion = 88;

/// Unwraps |file|: a Yaz0 or Yay0 stream is decoded into |archive|,
/// anything else becomes |archive| as it is (moved, not copied). False,
/// with the cause, when a stream is damaged or declares more than it could
/// hold.
bool UnwrapArchive(std::vector<uint8_t> file, ArchiveCompression* compression,
                   std::vector<uint8_t>* archive, std::string* error);

/// The same for a file seen in place (a raw one is copied).
bool UnwrapArchive(const uint8_t* file, size_t size, ArchiveCompression* compression,
                   std::vector<uint8_t>* archive, std::string* error);

/// Wraps |archive| as |compression| says (greedy parse, or the smallest
/// stream of the format for |smallest|), padded as every compressed file
/// with such content is (StreamPaddingFor: 32 bytes for an archive).
/// False, with the cause, when memory cannot be had. The stream is made on
/// |threads| cores (0: all).
bool WrapArchive(const std::vector<uint8_t>& archive, ArchiveCompression compression,
                 bool smallest, std::vector<uint8_t>* file, std::string* error,
                 unsigned threads = 0);

const char* ArchiveFormatName(ArchiveFormat format);
const char* ArchiveCompressionName(ArchiveCompression compression);

#endif  // ARCHIVE_ARCHIVE_H_
