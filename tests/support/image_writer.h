// SPDX-License-Identifier: MIT
// Test support: builds GameCube-layout disc images in memory, well-formed
// from a tree, or entry by entry for malformed tables.
#ifndef TESTS_SUPPORT_IMAGE_WRITER_H_
#define TESTS_SUPPORT_IMAGE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testimg {

/// One 12-byte table entry as it is stored.
struct RawEntry {
  uint8_t type;
  uint32_t nameOffset;
  uint32_t offsetOrParent;
  uint32_t lengthOrEnd;
};

/// A directory or file of a tree to build an image from. A file's data is
/// |data|, or, when |source| is set, the |size| bytes of the file |source|.
struct Node {
  std::string name;
  bool directory;
  std::string data;
  std::vector<Node> children;
  std::string source;
  uint32_t size = 0;
};
Node Dir(std::string name, std::vector<Node> children = {});
Node File(std::string name, std::string data);
/// A file whose data is read from |source| when the image is written.
Node FileFrom(std::string name, std::string source, uint32_t size);

/// An image and where its table lies.
struct Image {
  std::vector<uint8_t> bytes;
  uint32_t fstOffset = 0;
  uint32_t fstSize = 0;

  void SetEntry(size_t index, const RawEntry& entry);
  RawEntry GetEntry(size_t index) const;
  void SetHeaderWord(size_t offset, uint32_t value);
};

// Where the table is put: right after the 1088-byte header.
constexpr uint32_t kDefaultFstOffset = 0x440;

/// A well-formed image holding |top| as the root's children, in depth-first
/// order, file data placed after the table on 32-byte boundaries. The table
/// follows the header directly: no apploader or executable.
Image BuildImage(const std::vector<Node>& top);

// Where a whole disc's parts go: the apploader at 0x2440, the executable
// (a DOL) at kDiscDolOffset, the table at kDiscFstOffset.
constexpr uint32_t kDiscDolOffset = 0x4000;
constexpr uint32_t kDiscFstOffset = 0x5000;

/// A whole disc as official ones are laid out: header with game code
/// "GTST", maker "01", title "Test Disc"; bi2; an apploader dated
/// "2026/12/13" of 0x20 + 0x1000 + 0x40 bytes; a DOL of one text and one
/// data section (0x580 bytes); the table, |table_room| bytes of room after
/// it (its maximum size), then the files on 32-byte boundaries.
Image BuildDiscImage(const std::vector<Node>& top, uint32_t table_room = 0);

/// The entries and name table of |top| as a table would store them; file
/// entries' data offsets count from |data_start|; each file's node goes to
/// |files| with its offset.
void LayoutTree(const std::vector<Node>& top, uint32_t data_start,
                std::vector<RawEntry>* entries, std::string* names,
                std::vector<std::pair<uint32_t, const Node*>>* files);

/// An image holding exactly |entries| and |names| as its table at
/// kDefaultFstOffset (fstSize = entries x 12 + names), followed by
/// |tail_bytes| zero bytes.
Image BuildRawImage(const std::vector<RawEntry>& entries,
                    const std::string& names, size_t tail_bytes = 0);

/// Writes the whole disc of |top| (as BuildDiscImage) to |path| without
/// holding file data in memory: data of FileFrom nodes is copied from their
/// source files.
bool WriteImageFile(const std::string& path, const std::vector<Node>& top);

/// Writes |bytes| as the file |path|; false on failure.
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace testimg

#endif  // TESTS_SUPPORT_IMAGE_WRITER_H_
