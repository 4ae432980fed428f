// SPDX-License-Identifier: MIT
// Test support: RARC, U8 and SARC archives built in memory, written from the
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

/// A SARC file to write: its stored name (none when |named| is false), its
/// bytes, the boundary its data starts on, and a hash to store instead of
/// the name's (when |hash| is set).
struct SarcFile {
  std::string name;
  std::string data;
  uint32_t alignment = 4;
  bool named = true;
  bool hasHash = false;
  uint32_t hash = 0;
};

/// The SARC name hash as the format describes it (bytes unsigned).
uint32_t SarcHash(const std::string& name, uint32_t multiplier = 0x65);

/// A SARC holding |files|, in either byte order. Laid out unlike the
/// library's writer: the names in the reverse of the records' order, the
/// file data in the reverse of it too, 16 zero bytes after the last file,
/// and the data offset on a 0x100 boundary at least.
std::vector<uint8_t> BuildSarc(const std::vector<SarcFile>& files, bool little_endian,
                               uint32_t multiplier = 0x65);

}  // namespace testarc

#endif  // TESTS_SUPPORT_ARCHIVE_WRITER_H_
