// SPDX-License-Identifier: MIT
#include "disc/system_area.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/numbers.h"

namespace {

// Stops at the first NUL or after |size| bytes, whichever comes first, so a field that fills its
// whole width with no terminator still gives all |size| bytes: a 4-byte game code with no NUL
// gives 4 characters.
std::string Text(const uint8_t* bytes, size_t size) {
  size_t length = 0;
  while (length < size && bytes[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

// The 32-byte header plus the code size at 0x14 plus the trailer size at 0x18, widened to 64 bits
// so the sum cannot wrap. With code 0x1000 and trailer 0x200 the length is 0x20 + 0x1000 + 0x200 =
// 0x1220.
uint64_t ApploaderLength(const uint8_t* header) {
  return kApploaderHeaderSize + uint64_t{LoadBigEndian32(header + kApploaderSizeField)} +
         LoadBigEndian32(header + kApploaderTrailerField);
}

uint64_t DolLength(const uint8_t* header) {
  // Starts at the header's size, so a DOL whose sections are all empty still spans its header.
  uint64_t length = kDolHeaderSize;
  for (int k = 0; k < kDolTextSections + kDolDataSections; ++k) {
    const uint32_t offset = LoadBigEndian32(header + kDolOffsetsField + 4 * k);
    const uint32_t size = LoadBigEndian32(header + kDolSizesField + 4 * k);
    // A section of size 0 is skipped, so its offset never counts; with one section at 0x100 of
    // size 0x2000 the length is 0x2100.
    if (size != 0) length = std::max<uint64_t>(length, uint64_t{offset} + size);
  }
  return length;
}

bool LocateSystemArea(ImageReader& image, const DiscHeader& header,
                      SystemArea* area, std::string* error) {
  const uint64_t size = image.Size();
  uint8_t apploader[kApploaderHeaderSize];
  // The size test comes before the read, which also keeps size - kApploaderOffset below from
  // wrapping.
  if (size < kApploaderOffset + kApploaderHeaderSize ||
      image.ReadAt(kApploaderOffset, apploader, sizeof apploader) != sizeof apploader) {
    *error = "the apploader's header lies past the end of the image";
    return false;
  }
  area->apploaderLength = ApploaderLength(apploader);
  // Compared with the bytes left after the offset rather than offset plus length, so a huge length
  // cannot overflow the test.
  if (area->apploaderLength > size - kApploaderOffset) {
    *error = "the apploader (" + Number(area->apploaderLength) +
             " bytes at 0x2440) runs past the end of the image";
    return false;
  }
  area->dolOffset = LoadBigEndian32(header.raw + kDolOffsetField);
  uint8_t dol[kDolHeaderSize];
  // dolOffset > size is tested first so that size - dolOffset never wraps.
  if (area->dolOffset > size || size - area->dolOffset < kDolHeaderSize ||
      image.ReadAt(area->dolOffset, dol, sizeof dol) != sizeof dol) {
    *error = "the main executable's header (at " + Number(area->dolOffset) +
             ") lies past the end of the image";
    return false;
  }
  area->dolLength = DolLength(dol);
  if (area->dolLength > size - area->dolOffset) {
    *error = "the main executable (" + Number(area->dolLength) + " bytes at " +
             Number(area->dolOffset) + ") runs past the end of the image";
    return false;
  }
  return true;
}

bool ReadDiscInfo(ImageReader& image, const DiscHeader& header,
                  const FileSystemTable& table, DiscInfo* info, std::string* error) {
  const uint8_t* raw = header.raw;
  info->gameCode = Text(raw + kGameCodeField, 4);
  info->maker = Text(raw + kMakerField, 2);
  info->discNumber = raw[kDiscNumberField];
  info->version = raw[kVersionField];
  info->title = Text(raw + kTitleField, kTitleSize);
  info->fstOffset = header.fstOffset;
  info->fstSize = header.fstSize;
  info->fstMaxSize = LoadBigEndian32(raw + kFstMaxSizeField);
  info->imageSize = image.Size();
  // Index 0, the root, is skipped; type 0 is a file whose lengthOrEnd is its length, and any other
  // type counts as a directory.
  for (size_t i = 1; i < table.entries.size(); ++i) {
    const FstEntry& entry = table.entries[i];
    if (entry.type == 0) {
      ++info->files;
      info->fileBytes += entry.lengthOrEnd;
    } else {
      ++info->directories;
    }
  }
  SystemArea area;
  // The header fields and counts are already stored in |info|, so on false it is partly filled.
  if (!LocateSystemArea(image, header, &area, error)) return false;
  uint8_t date[kApploaderDateSize];
  // The date is the first 16 bytes of the apploader header, which LocateSystemArea has just read
  // in full, so these bytes lie inside the image.
  image.ReadAt(kApploaderOffset, date, sizeof date);
  info->apploaderDate = Text(date, sizeof date);
  info->apploaderSize = area.apploaderLength;
  // dolOffset came from a 32-bit field, so the narrowing loses nothing.
  info->dolOffset = static_cast<uint32_t>(area.dolOffset);
  info->dolSize = area.dolLength;
  return true;
}
