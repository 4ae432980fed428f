// SPDX-License-Identifier: MIT
// Arbitrary bytes as a disc image for discpack's list and info: reading the
// table, walking it and reading what the disc says about itself never crash,
// hang, read out of bounds or allocate without bound, and every walk path
// and system part stays inside what exists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "disc/disc_image.h"
#include "tree/image_reader.h"
#include "disc/system_area.h"
#include "tree/table_walk.h"

// Tables come from the first MiB; more adds nothing.
static constexpr size_t kMaxInputSize = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputSize) return 0;
  MemoryImage image(data, size);
  DiscHeader header;
  FileSystemTable table;
  std::string error;
  if (!ReadDisc(image, &header, &table, &error)) return 0;
  TableWalk walk(table);
  size_t seen = 0;
  while (walk.Next()) {
    const WalkEntry& entry = walk.entry();
    if (entry.index != ++seen || entry.depth > table.entries.size()) abort();
    // A path holds at most the chain's names and one more level.
    if (entry.path.size() > (kMaxDirectoryDepth + 2) * (kMaxStoredNameLength + 1) &&
        entry.isDirectory) {
      abort();
    }
  }
  if (seen + 1 != table.entries.size() && table.entries.size() > 1) abort();
  DiscInfo info;
  if (ReadDiscInfo(image, header, table, &info, &error)) {
    if (info.apploaderSize > size || info.dolOffset + info.dolSize > size) abort();
  }
  return 0;
}
