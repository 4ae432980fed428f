// SPDX-License-Identifier: MIT
#include "disc/disc_image.h"

#include "common/byte_order.h"
#include "common/numbers.h"

namespace {

}  // namespace

bool ReadDiscHeader(ImageReader& image, DiscHeader* header,
                    std::string* error) {
  // Checked first so that a short image gets a message naming both sizes rather than a failed
  // read.
  if (image.Size() < kDiscHeaderSize) {
    *error = "the image is " + Number(image.Size()) +
             " bytes long, shorter than its " + Number(kDiscHeaderSize) +
             "-byte disc header";
    return false;
  }
  std::string cause;
  // A short read with no cause means the image ended early.
  if (image.ReadAt(0, header->raw, kDiscHeaderSize, &cause) != kDiscHeaderSize) {
    *error = "cannot read the disc header: " +
             (cause.empty() ? std::string("the image was cut short") : cause);
    return false;
  }
  // Both fields are stored big-endian in the raw bytes and kept here in host order.
  header->fstOffset = LoadBigEndian32(header->raw + kFstOffsetField);
  header->fstSize = LoadBigEndian32(header->raw + kFstSizeField);
  return true;
}

bool ReadFileSystemTable(ImageReader& image, const DiscHeader& header,
                         FileSystemTable* table, std::string* error) {
  // The header is the header: a table inside it could not be written
  // back without one overwriting the other.
  if (header.fstOffset < kDiscHeaderSize) {
    // Cleared so that a caller never sees a previous table after this failure.
    table->entries.clear();
    table->nameBytes.clear();
    *error = "the file-system table (offset " + Number(header.fstOffset) +
             ") lies inside the " + Number(kDiscHeaderSize) + "-byte disc header";
    return false;
  }
  return ReadTableAt(image, header.fstOffset, header.fstSize, table, error);
}

bool ReadDisc(ImageReader& image, DiscHeader* header, FileSystemTable* table,
              std::string* error) {
  // Short-circuits: the table is read only once the header is read, and error holds the first
  // failure's reason. header[0] is the same header ReadDiscHeader filled.
  return ReadDiscHeader(image, header, error) &&
         ReadFileSystemTable(image, header[0], table, error);
}
