#include "discdump/tree_extract.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/plain_name.h"

namespace {

// A directory the walk is inside. |handle| is closed when the directory was
// not created (refused, failed, or inside one that was not): then nothing
// below it is written.
struct OpenDirectory {
  int32_t endIndex;
  platform::Directory handle;
};

// The directories the walk is inside, outermost first. The bottom entry
// stands for the root and ends at n, which no index reaches, so it is never
// removed.
using DirEndStack = std::vector<OpenDirectory>;

// A directory's path from the disc root, built by following its parent
// indices. A chain that leaves the table or runs longer than the deepest
// nesting extracted (which is how a loop shows) stops there; |*broken| then
// says so and the path holds the part that was found.
std::string DirectoryPath(const std::vector<FstEntry>& entries, size_t index,
                          bool* broken) {
  std::vector<size_t> chain{index};
  *broken = false;
  for (uint32_t p = entries[index].offsetOrParent; p != 0;
       p = entries[p].offsetOrParent) {
    if (p >= entries.size() || chain.size() > kMaxDirectoryDepth) {
      *broken = true;
      break;
    }
    chain.push_back(p);
  }
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += '/';
    path += entries[*it].name;
  }
  return path;
}

// Why a name cannot be used in the directory the walk is in, or nullptr.
const char* NameProblem(const FstEntry& entry) {
  if (entry.nameTooLong) return "name is longer than 255 bytes";
  if (!IsPlainPathPart(entry.name, kHostNameRules)) {
    return "name is not a plain file name on this system (refused)";
  }
  return nullptr;
}

// Copies a file entry's data into |dir|; returns the problem, or empty.
std::string ExtractFile(const FstEntry& entry, ImageReader& image,
                        const platform::Directory& dir) {
  std::string error;
  platform::File out = platform::File::CreateIn(dir, entry.name, &error);
  if (!out.IsOpen()) return "cannot create file: " + error;
  const uint64_t offset = entry.offsetOrParent;
  const uint64_t length = entry.lengthOrEnd;
  const uint64_t image_size = image.Size();
  const uint64_t available =
      offset < image_size ? std::min(length, image_size - offset) : 0;
  bool failed = false;
  const uint64_t copied = image.CopyTo(out, offset, available, &failed);
  if (!out.Close()) failed = true;
  if (failed) return "cannot copy the file's data: " + platform::LastErrorText();
  if (copied < length) {
    return "data runs past the end of the image (" + std::to_string(copied) +
           " of " + std::to_string(length) + " bytes written)";
  }
  return std::string();
}

}  // namespace

size_t ExtractTree(const FileSystemTable& table, ImageReader& image,
                   const platform::Directory& root,
                   const ExtractConsole& console) {
  const std::vector<FstEntry>& entries = table.entries;
  const size_t n = entries.size();
  size_t failures = 0;

  // The root handle is only borrowed; the bottom entry gets its own handle
  // slot but the walk reads |root| for it.
  DirEndStack dir_end_stack;
  dir_end_stack.push_back({static_cast<int32_t>(n), platform::Directory()});
  std::string current_path;

  for (size_t i = 1; i < n; ++i) {
    // Close the directories that end before this entry, innermost first.
    while (dir_end_stack.back().endIndex <= static_cast<int32_t>(i)) {
      dir_end_stack.pop_back();
      const size_t slash = current_path.rfind('/');
      current_path.resize(slash == std::string::npos ? 0 : slash);
    }
    const FstEntry& entry = entries[i];
    const bool at_root = dir_end_stack.size() == 1;
    const platform::Directory& here =
        at_root ? root : dir_end_stack.back().handle;
    const bool here_exists = here.IsOpen();
    const char* name_problem = NameProblem(entry);

    std::string line;
    std::string problem;
    if (entry.type != 0) {
      bool broken_chain = false;
      current_path = DirectoryPath(entries, i, &broken_chain);
      line = current_path;
      platform::Directory child;
      if (!here_exists) {
        problem = "skipped: its parent directory was not extracted";
      } else if (name_problem) {
        problem = name_problem;
      } else if (dir_end_stack.size() > kMaxDirectoryDepth) {
        problem = "directories nest deeper than " +
                  std::to_string(kMaxDirectoryDepth) + " levels (refused)";
      } else {
        std::string error;
        child = here.MakeChild(entry.name, &error);
        if (!child.IsOpen()) problem = "cannot create directory: " + error;
      }
      if (problem.empty() && broken_chain) {
        problem = "its parent indices loop or leave the table";
      }
      dir_end_stack.push_back(
          {static_cast<int32_t>(entry.lengthOrEnd), std::move(child)});
    } else {
      line = current_path;
      line += '/';
      line += entry.name;
      if (!here_exists) {
        problem = "skipped: its directory was not extracted";
      } else if (name_problem) {
        problem = name_problem;
      } else {
        problem = ExtractFile(entry, image, here);
      }
    }
    console.listing(line);
    if (!problem.empty()) {
      ++failures;
      console.diagnostic(line + ": " + problem);
    }
  }
  return failures;
}
