// SPDX-License-Identifier: MIT
// make_image TREE IMAGE: packs the directory TREE into a GameCube-layout
// disc image, for the bundled sample and the benchmark. Test support only:
// it is not one of the shipped programs.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/image_writer.h"

namespace fs = std::filesystem;

namespace {

std::vector<testimg::Node> ReadTree(const fs::path& dir) {
  std::vector<fs::directory_entry> children(fs::directory_iterator(dir), {});
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.path() < b.path(); });
  std::vector<testimg::Node> nodes;
  for (const fs::directory_entry& child : children) {
    const std::string name = child.path().filename().string();
    if (child.is_directory()) {
      nodes.push_back(testimg::Dir(name, ReadTree(child.path())));
    } else {
      nodes.push_back(testimg::FileFrom(name, child.path().string(),
                                        static_cast<uint32_t>(child.file_size())));
    }
  }
  return nodes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_image TREE IMAGE\n");
    return 1;
  }
  if (!testimg::WriteImageFile(argv[2], ReadTree(argv[1]))) {
    std::fprintf(stderr, "make_image: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
