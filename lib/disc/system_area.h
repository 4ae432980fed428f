// SPDX-License-Identifier: MIT
// The parts of a disc outside its file tree that make it boot: the disc
// header (boot.bin), the second header (bi2.bin), the apploader and the main
// executable (a DOL); and what a disc says about itself.
#ifndef DISC_SYSTEM_AREA_H_
#define DISC_SYSTEM_AREA_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "disc/disc_image.h"
#include "tree/image_reader.h"

constexpr uint64_t kBootSize = 0x440;           // boot.bin: bytes 0 to 0x440
constexpr uint64_t kBi2Offset = 0x440;          // bi2.bin
constexpr uint64_t kBi2Size = 0x2000;
constexpr uint64_t kApploaderOffset = 0x2440;   // apploader.img
constexpr size_t kApploaderHeaderSize = 0x20;   // date, entry, sizes
constexpr size_t kApploaderDateSize = 16;
constexpr size_t kApploaderSizeField = 0x14;    // the code's size
constexpr size_t kApploaderTrailerField = 0x18; // the trailer's size
constexpr size_t kDolOffsetField = 0x420;       // in the disc header
constexpr size_t kFstMaxSizeField = 0x42C;
constexpr size_t kDolHeaderSize = 0x100;
constexpr int kDolTextSections = 7;
constexpr int kDolDataSections = 11;
constexpr size_t kDolOffsetsField = 0x00;       // 7 text then 11 data offsets
constexpr size_t kDolSizesField = 0x90;         // the same for sizes
// A standard GameCube disc holds this many bytes.
constexpr uint64_t kStandardDiscSize = 1459978240;
constexpr size_t kGameCodeField = 0x00;         // 4 characters
constexpr size_t kMakerField = 0x04;            // 2 characters
constexpr size_t kDiscNumberField = 0x06;
constexpr size_t kVersionField = 0x07;
constexpr size_t kTitleField = 0x20;
constexpr size_t kTitleSize = 0x3E0;

/// The apploader's whole length from its 32-byte header.
uint64_t ApploaderLength(const uint8_t* header);

/// The DOL's length from its 256-byte header: the largest section end.
uint64_t DolLength(const uint8_t* header);

/// What a disc says about itself.
struct DiscInfo {
  std::string gameCode;  // 4 characters at 0
  std::string maker;     // 2 at 4
  unsigned discNumber = 0;
  unsigned version = 0;
  std::string title;
  uint32_t dolOffset = 0;
  uint64_t dolSize = 0;
  uint32_t fstOffset = 0;
  uint32_t fstSize = 0;
  uint32_t fstMaxSize = 0;
  std::string apploaderDate;
  uint64_t apploaderSize = 0;
  uint64_t files = 0;
  uint64_t directories = 0;
  uint64_t fileBytes = 0;
  uint64_t imageSize = 0;
};

/// Reads what |image| (with its header and table read) says about itself.
/// False, with the cause, when the apploader's or the DOL's header lies
/// past the end of the image.
bool ReadDiscInfo(ImageReader& image, const DiscHeader& header,
                  const FileSystemTable& table, DiscInfo* info, std::string* error);

/// Where each part of the system area lies in an image.
struct SystemArea {
  uint64_t apploaderLength = 0;
  uint64_t dolOffset = 0;
  uint64_t dolLength = 0;
};

/// Finds the system area's parts and checks that each lies inside the
/// image; false, with the part and the cause, otherwise.
bool LocateSystemArea(ImageReader& image, const DiscHeader& header,
                      SystemArea* area, std::string* error);

#endif  // DISC_SYSTEM_AREA_H_
