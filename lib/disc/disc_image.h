// SPDX-License-Identifier: MIT
// The two structures of a GameCube disc image that the disc library reads: the disc
// header at the start of the image and the file-system table it points to.
//
// The header is 1088 bytes; of it only fstOffset (0x424) and fstSize (0x428)
// matter here. The table's shape is the one archives share (tree/file_table.h).
// Everything read from an image is untrusted: the header's fields are
// checked against the image before the table is read.
#ifndef DISC_DISC_IMAGE_H_
#define DISC_DISC_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tree/file_table.h"
#include "tree/image_reader.h"

// Disc header layout.
constexpr size_t kDiscHeaderSize = 0x440;
constexpr size_t kFstOffsetField = 0x424;
constexpr size_t kFstSizeField = 0x428;
// Every GameCube disc holds this word at 0x1C; nothing here needs it, but a
// file without it is told apart from a damaged disc in messages.
constexpr size_t kDiscMagicField = 0x1C;
constexpr uint32_t kDiscMagic = 0xC2339F3D;

/// The disc header: its raw bytes and the two table fields in host order.
struct DiscHeader {
  uint8_t raw[kDiscHeaderSize];
  uint32_t fstOffset;
  uint32_t fstSize;
};

/// Reads the disc header. Fails, with the reason in |error|, on an image
/// shorter than the header.
bool ReadDiscHeader(ImageReader& image, DiscHeader* header, std::string* error);

/// Reads the file-system table the header points to, entries first and then
/// every entry's name (ReadTableAt). Fails, with the reason in |error| and
/// the table left empty, also when the table starts inside the disc header.
bool ReadFileSystemTable(ImageReader& image, const DiscHeader& header,
                         FileSystemTable* table, std::string* error);

/// Reads the disc header and then the table it points to: what every
/// reader of an image does first.
bool ReadDisc(ImageReader& image, DiscHeader* header, FileSystemTable* table,
              std::string* error);

#endif  // DISC_DISC_IMAGE_H_
