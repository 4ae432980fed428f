// SPDX-License-Identifier: MIT
// Arbitrary bytes as an archive file for arcpack: unwrapping, reading the
// tables and walking them never crash, hang, read out of bounds or
// allocate beyond the input's bounded expansion; the table read is well
// formed (a directory's end past itself and within the table, files inside
// their parents), and the walk through archives inside ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_build.h"
#include "archive/archive_deep.h"
#include "tree/table_walk.h"

// Tables come from the first MiB; more adds nothing.
static constexpr size_t kMaxInputSize = 1 << 20;

namespace {

// The walk's entries as path and bytes.
std::vector<std::string> Walk(const Archive& archive, const std::vector<uint8_t>& bytes) {
  std::vector<std::string> seen;
  TableWalk walk(archive.table);
  while (walk.Next()) {
    const WalkEntry& entry = walk.entry();
    if (entry.brokenChain || entry.misplaced) continue;
    std::string line(entry.path);
    if (!entry.isDirectory && entry.dataOffset <= bytes.size() &&
        entry.dataLength <= bytes.size() - entry.dataOffset) {
      line += "=" + std::string(bytes.begin() + entry.dataOffset,
                                bytes.begin() + entry.dataOffset + entry.dataLength);
    }
    seen.push_back(line);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputSize) return 0;
  ArchiveCompression compression;
  std::vector<uint8_t> bytes;
  std::string error;
  if (!UnwrapArchive(std::vector<uint8_t>(data, data + size), &compression, &bytes, &error)) {
    return 0;
  }
  if (bytes.size() > kMaxExpansion * size + 16) abort();
  MemoryImage image(bytes.data(), bytes.size());
  Archive archive;
  if (!ReadArchive(image, &archive, &error)) return 0;
  if (archive.format != ArchiveFormat::kU8) {
    // The reader's own tables (RARC's and those SARC's paths make) are
    // always well formed, with what the format keeps for every entry.
    const std::vector<FstEntry>& entries = archive.table.entries;
    const size_t kept = archive.format == ArchiveFormat::kRarc ? archive.attributes.size()
                                                               : archive.sarcFiles.size();
    if (kept != entries.size()) abort();
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].type != 0 &&
          (entries[i].lengthOrEnd <= i || entries[i].lengthOrEnd > entries.size() ||
           entries[i].offsetOrParent >= i)) {
        abort();
      }
    }
  }
  Walk(archive, bytes);
  // Through the archives inside, as list --deep goes: bounded by the
  // budget of one run whatever they declare.
  DeepBudget budget(bytes.size());
  std::string deep_error;
  uint64_t entries = 0;
  WalkDeep(archive.table, image, &budget, [&](const DeepEntry&) { return ++entries < 100000; },
           &deep_error);
  return 0;
}
