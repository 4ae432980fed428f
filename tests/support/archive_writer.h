// SPDX-License-Identifier: MIT
// Test support: RARC and U8 archives built in memory, written from the
// format's description independently of the archive library, and laid out
// unlike its writer (RARC nodes breadth first, the root's name before "."
// and "..", file data in reverse entry order, file IDs counted from 100),
// so a reader that only understands its own writer's layout fails here.
#ifndef TESTS_SUPPORT_ARCHIVE_WRITER_H_
#define TESTS_SUPPORT_ARCHIVE_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/image_writer.h"

namespace testarc {

/// A RARC holding |top| under a root named |root_name|.
std::vector<uint8_t> BuildRarc(const std::vector<testimg::Node>& top,
                               const std::string& root_name = "root");

/// A U8 archive holding |top|.
std::vector<uint8_t> BuildU8(const std::vector<testimg::Node>& top);

/// A RARC entry as stored.
struct RarcEntry {
  uint16_t id;
  uint16_t hash;
  uint8_t flags;
  uint16_t nameOffset;
  uint32_t data;
  uint32_t size;
};

/// The entries of the RARC |bytes| whose name is |name| ("." and ".."
/// included), in entry order.
std::vector<RarcEntry> FindRarcEntries(const std::vector<uint8_t>& bytes, const std::string& name);

/// Sets the file ID and type flags of the first entry named |name|.
void SetRarcEntry(std::vector<uint8_t>* bytes, const std::string& name, uint16_t id,
                  uint8_t flags);

}  // namespace testarc

#endif  // TESTS_SUPPORT_ARCHIVE_WRITER_H_
