// SPDX-License-Identifier: MIT
// Arbitrary bytes as a disc image: reading the header and the table must
// never crash, read outside the image, hang or allocate without bound, and
// every name it stores must lie inside what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "disc/disc_image.h"
#include "tree/image_reader.h"

// Large enough for every structure the reader knows; the interesting limits
// are in the table's fields, not in the image's length.
static constexpr size_t kMaxInputSize = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputSize) return 0;
  MemoryImage image(data, size);
  DiscHeader header;
  FileSystemTable table;
  std::string error;
  if (!ReadDiscHeader(image, &header, &error)) return 0;
  if (!ReadFileSystemTable(image, header, &table, &error)) {
    if (!table.entries.empty() || error.empty()) abort();
    return 0;
  }
  // The count cannot exceed what the image holds or the limit.
  if (table.entries.empty() || table.entries.size() > kMaxEntryCount ||
      table.entries.size() * kFstEntrySize > size) {
    abort();
  }
  const char* begin = table.nameBytes.data();
  const char* end = begin + table.nameBytes.size();
  for (const FstEntry& entry : table.entries) {
    if (entry.name.size() > kMaxStoredNameLength) abort();
    if (entry.nameTooLong != (entry.name.size() > kMaxNameLength)) abort();
    if (!entry.name.empty() &&
        (entry.name.data() < begin || entry.name.data() + entry.name.size() > end)) {
      abort();
    }
    if (entry.name.find('\0') != std::string_view::npos) abort();
  }
  return 0;
}
