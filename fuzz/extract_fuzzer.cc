// SPDX-License-Identifier: MIT
// Arbitrary bytes as a disc image, extracted whole into a fresh directory:
// the run must end, and nothing may appear outside the output root.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "disc/disc_image.h"
#include "tree/image_reader.h"
#include "tree/tree_extract.h"

static constexpr size_t kMaxInputSize = 64 * 1024;
// A tiny image may describe many files that all share its bytes; the harness
// skips images that would write more than this, to keep runs fast.
static constexpr uint64_t kMaxBytesWritten = 8 << 20;

namespace {

std::string ScratchBase() {
  const char* shm = "/dev/shm";
  return access(shm, W_OK) == 0 ? shm : "/tmp";
}

// The names directly inside |dir|.
std::vector<std::string> Children(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputSize) return 0;
  MemoryImage image(data, size);
  DiscHeader header;
  FileSystemTable table;
  std::string error;
  if (!ReadDisc(image, &header, &table, &error)) return 0;
  uint64_t total = 0;
  for (const FstEntry& e : table.entries) {
    if (e.type == 0 && e.offsetOrParent < size) {
      total += std::min<uint64_t>(e.lengthOrEnd, size - e.offsetOrParent);
    }
  }
  if (total > kMaxBytesWritten) return 0;

  // sandbox/ holds the output root and nothing else may appear in it.
  std::string sandbox = ScratchBase() + "/extract_fuzz.XXXXXX";
  if (!mkdtemp(sandbox.data())) abort();
  {
    platform::Directory root =
        platform::Directory::CreateOrOpen(sandbox + "/root", &error);
    if (!root.IsOpen()) abort();
    const ExtractConsole quiet{[](std::string_view) {}, [](std::string_view) {}};
    ExtractTree(table, image, root, quiet);
  }
  const std::vector<std::string> outside = Children(sandbox);
  if (outside.size() != 1 || outside[0] != "root") {
    fprintf(stderr, "written outside the output root\n");
    abort();
  }
  // Nothing but plain files and directories inside, and no links.
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(sandbox, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_symlink(ignored)) abort();
  }
  std::filesystem::remove_all(sandbox, ignored);
  return 0;
}
