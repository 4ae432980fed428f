// SPDX-License-Identifier: MIT
#include "tree/file_table.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/numbers.h"

namespace {

// Entries are read through a buffer of this many at a time.
constexpr size_t kEntriesPerChunk = 4096;

// Why a read came short: its cause, or the container's end (it shrank
// since its size was taken).
std::string ReadFailure(const std::string& cause, const TableNouns& nouns) {
  return cause.empty() ? std::string("the ") + nouns.container + " was cut short" : cause;
}

}  // namespace

FstEntry ReadFstEntry(const uint8_t* bytes) {
  FstEntry entry{};
  entry.type = bytes[kEntryTypeField];
  entry.nameOffset = (uint32_t{bytes[kEntryNameOffsetField]} << 16) |
                     (uint32_t{bytes[kEntryNameOffsetField + 1]} << 8) |
                     uint32_t{bytes[kEntryNameOffsetField + 2]};
  entry.offsetOrParent = LoadBigEndian32(bytes + kEntryOffsetOrParentField);
  entry.lengthOrEnd = LoadBigEndian32(bytes + kEntryLengthOrEndField);
  return entry;
}

bool ReadTableAt(ImageReader& image, uint64_t fst_offset, uint64_t fst_size,
                 FileSystemTable* table, std::string* error, const TableNouns& nouns) {
  table->entries.clear();
  table->nameBytes.clear();
  const uint64_t image_size = image.Size();
  // The table as a whole must lie inside the image.
  if (fst_offset > image_size || fst_size > image_size - fst_offset) {
    *error = std::string("the ") + nouns.table + " (offset " + Number(fst_offset) +
             ", size " + Number(fst_size) + ") reaches past the end of the " +
             Number(image_size) + "-byte " + nouns.container;
    return false;
  }

  // The root entry gives the entry count. Its lengthOrEnd is taken as a
  // signed count, so 0, 1 and anything from 0x80000000 on leave the root
  // alone in the table.
  uint8_t bytes[kFstEntrySize * kEntriesPerChunk];
  if (kFstEntrySize > image_size - fst_offset ||
      image.ReadAt(fst_offset, bytes, kFstEntrySize) != kFstEntrySize) {
    *error = "the root entry at offset " + Number(fst_offset) +
             " lies past the end of the " + nouns.container;
    return false;
  }
  const int32_t root_count =
      static_cast<int32_t>(ReadFstEntry(bytes).lengthOrEnd);
  const uint64_t count = root_count > 1 ? static_cast<uint64_t>(root_count) : 1;
  if (count > kMaxEntryCount) {
    *error = "the table claims " + Number(count) + " entries, more than the " +
             Number(kMaxEntryCount) + " supported";
    return false;
  }
  if (count * kFstEntrySize > image_size - fst_offset) {
    *error = "the entry array (" + Number(count) + " entries from offset " +
             Number(fst_offset) + ") reaches past the end of the " + nouns.container;
    return false;
  }

  // Entry pass: the array, read back to back from fstOffset.
  table->entries.reserve(static_cast<size_t>(count));
  for (uint64_t first = 0; first < count; first += kEntriesPerChunk) {
    const size_t in_chunk =
        static_cast<size_t>(std::min<uint64_t>(kEntriesPerChunk, count - first));
    const size_t want = in_chunk * kFstEntrySize;
    std::string cause;
    if (image.ReadAt(fst_offset + first * kFstEntrySize, bytes, want, &cause) != want) {
      *error = "cannot read the entry array: " + ReadFailure(cause, nouns);
      table->entries.clear();
      return false;
    }
    for (size_t k = 0; k < in_chunk; ++k) {
      table->entries.push_back(ReadFstEntry(bytes + k * kFstEntrySize));
    }
  }

  // Name pass. The name table starts right after the array. A byte at
  // position p of the file-system table joins a name only while p + 1 is
  // still inside the table, so names end before the table's last byte.
  // Only the part of the name table that some name can reach is read: the
  // 24-bit name offsets bound it to 16 MiB plus one stored name.
  const uint64_t names_base = count * kFstEntrySize;
  uint32_t max_name_offset = 0;
  for (const FstEntry& entry : table->entries) {
    max_name_offset = std::max(max_name_offset, entry.nameOffset);
  }
  const uint64_t name_limit = fst_size > 0 ? fst_size - 1 : 0;
  const uint64_t region_size =
      name_limit > names_base
          ? std::min<uint64_t>(name_limit - names_base,
                               uint64_t{max_name_offset} + kMaxStoredNameLength + 1)
          : 0;
  table->nameTableSize = name_limit > names_base ? name_limit - names_base : 0;
  table->nameBytes.resize(static_cast<size_t>(region_size));
  std::string cause;
  if (region_size > 0 &&
      image.ReadAt(fst_offset + names_base,
                   reinterpret_cast<uint8_t*>(table->nameBytes.data()),
                   table->nameBytes.size(), &cause) != region_size) {
    *error = "cannot read the name table: " + ReadFailure(cause, nouns);
    table->entries.clear();
    table->nameBytes.clear();
    return false;
  }
  const char* region = table->nameBytes.data();
  for (FstEntry& entry : table->entries) {
    if (entry.nameOffset >= region_size) {  // the name is empty
      entry.nameOutside = true;
      continue;
    }
    const size_t start = entry.nameOffset;
    const size_t room = static_cast<size_t>(region_size) - start;
    size_t length = 0;
    while (length < room && length <= kMaxStoredNameLength &&
           region[start + length] != '\0') {
      ++length;
    }
    entry.nameTooLong = length > kMaxNameLength;
    entry.nameCut = length > kMaxStoredNameLength;
    entry.name = std::string_view(region + start,
                                  std::min(length, kMaxStoredNameLength));
  }
  return true;
}

bool CheckNamesInside(const FileSystemTable& table, std::string* error) {
  for (size_t i = 1; i < table.entries.size(); ++i) {
    if (!table.entries[i].nameOutside) continue;
    *error = "entry " + std::to_string(i) + ": its name offset " +
             std::to_string(table.entries[i].nameOffset) +
             " lies past the end of the name table (" +
             std::to_string(table.nameTableSize) + " bytes)";
    return false;
  }
  return true;
}

