#include "discdump/tree_extract.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/display_text.h"
#include "common/plain_name.h"

namespace {

// Two names that the host takes for the same file: on Windows letters
// match whatever their case.
struct SameFileName {
  bool operator()(std::string_view a, std::string_view b) const {
    if (kHostNameRules == NameRules::kPosix) return a == b;
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
};
struct FileNameHash {
  size_t operator()(std::string_view name) const {
    if (kHostNameRules == NameRules::kPosix) {
      return std::hash<std::string_view>()(name);
    }
    size_t hash = 1469598103934665603u;
    for (char c : name) {
      hash = (hash ^ static_cast<size_t>(
                         std::tolower(static_cast<unsigned char>(c)))) *
             1099511628211u;
    }
    return hash;
  }
};

// A directory the walk is inside. |handle| is closed when the directory was
// not created (refused, failed, or inside one that was not): then nothing
// below it is written.
struct OpenDirectory {
  int32_t endIndex;
  platform::Directory handle;
  size_t pathPartLength;  // what the directory added to the current path
  // The files this run wrote here, to tell when a later entry replaces one.
  std::unordered_set<std::string_view, FileNameHash, SameFileName> files;
};

// The directories the walk is inside, outermost first. The bottom entry
// stands for the root and ends at n, which no index reaches, so it is never
// removed.
using DirEndStack = std::vector<OpenDirectory>;

// The kinds of problems, each reported line by line up to a limit.
enum class Fault {
  kParentMissing,
  kBadName,
  kTooDeep,
  kCannotCreate,
  kBrokenChain,
  kDataMissing,
  kCopyFailed,
  kReplaced,
  kOverBudget,
  kKinds
};

// What the summary line says of the reports of a kind that were left out.
constexpr std::array<const char*, static_cast<size_t>(Fault::kKinds)> kFaultSummary = {
    "skipped because their directory was not extracted",
    "refused for their names",
    "refused for nesting too deep",
    "could not be created",
    "have parent indices that loop or leave the table",
    "have data running past the end of the image",
    "could not be copied",
    "were replaced by a later entry of the same name",
    "refused because the files would take too much space",
};

// Reports problems on the console, each naming its entry; past
// kMaxReportsPerKind of one kind, the rest are counted for one summary.
class FaultReport {
 public:
  explicit FaultReport(const ExtractConsole& console) : console_(console) {}

  void Add(Fault kind, size_t index, std::string_view path,
           std::string_view detail) {
    ++total_;
    size_t& count = counts_[static_cast<size_t>(kind)];
    if (++count > kMaxReportsPerKind) return;
    std::string text = "entry " + std::to_string(index) + " (";
    text += EscapeControlBytes(ShortenMiddle(path, kMaxDiagnosticPathLength));
    text += "): ";
    text += EscapeControlBytes(detail);
    console_.diagnostic(text);
  }

  // The summaries of what was left out.
  void Finish() {
    for (size_t kind = 0; kind < counts_.size(); ++kind) {
      if (counts_[kind] <= kMaxReportsPerKind) continue;
      console_.diagnostic(std::to_string(counts_[kind] - kMaxReportsPerKind) +
                          " more entries " + kFaultSummary[kind] +
                          " (not reported one by one)");
    }
  }

  size_t total() const { return total_; }

 private:
  const ExtractConsole& console_;
  std::array<size_t, static_cast<size_t>(Fault::kKinds)> counts_{};
  size_t total_ = 0;
};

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
  if (entry.nameTooLong) {
    return entry.nameCut ? "name is longer than 4096 bytes (refused)"
                         : "name is longer than 255 bytes (refused)";
  }
  if (!IsPlainPathPart(entry.name, kHostNameRules)) {
    return "name is not a plain file name on this system (refused)";
  }
  return nullptr;
}

struct Problem {
  Fault kind;
  std::string detail;
};

// Copies a file entry's |available| bytes into |dir| under a new file that
// takes the name's place only once written. Returns the problem, if any.
bool ExtractFile(const FstEntry& entry, ImageReader& image,
                 const platform::Directory& dir, uint64_t available,
                 Problem* problem) {
  std::string error;
  platform::NewFile out;
  if (!out.Create(dir, entry.name, &error)) {
    *problem = {Fault::kCannotCreate, "cannot create file: " + error};
    return false;
  }
  bool failed = false;
  const uint64_t copied =
      image.CopyTo(out.file(), entry.offsetOrParent, available, &failed);
  if (failed || copied < available) {
    // What was there before stays; no partial file takes its place.
    *problem = {Fault::kCopyFailed,
                "cannot copy the file's data: " + platform::LastErrorText()};
    return false;
  }
  if (!out.Commit(&error)) {
    *problem = {Fault::kCannotCreate, "cannot create file: " + error};
    return false;
  }
  if (copied < entry.lengthOrEnd) {
    *problem = {Fault::kDataMissing,
                "data runs past the end of the image (" +
                    std::to_string(copied) + " of " +
                    std::to_string(entry.lengthOrEnd) + " bytes written)"};
    return false;
  }
  return true;
}

}  // namespace

size_t ExtractTree(const FileSystemTable& table, ImageReader& image,
                   const platform::Directory& root,
                   const ExtractConsole& console) {
  const std::vector<FstEntry>& entries = table.entries;
  const size_t n = entries.size();
  const uint64_t image_size = image.Size();
  const uint64_t byte_budget = image_size * kMaxWrittenPerImageByte;
  uint64_t bytes_written = 0;
  FaultReport report(console);

  // The root handle is only borrowed; the bottom entry gets its own handle
  // slot but the walk reads |root| for it.
  DirEndStack dir_end_stack;
  dir_end_stack.push_back({static_cast<int32_t>(n), platform::Directory(), 0, {}});
  std::string current_path;

  for (size_t i = 1; i < n; ++i) {
    // Close the directories that end before this entry, innermost first,
    // taking from the path exactly what each one added to it.
    while (dir_end_stack.back().endIndex <= static_cast<int32_t>(i)) {
      const size_t added = dir_end_stack.back().pathPartLength;
      current_path.resize(current_path.size() >= added
                              ? current_path.size() - added
                              : 0);
      dir_end_stack.pop_back();
    }
    const FstEntry& entry = entries[i];
    OpenDirectory& level = dir_end_stack.back();
    const platform::Directory& here =
        dir_end_stack.size() == 1 ? root : level.handle;
    const bool here_exists = here.IsOpen();
    const char* name_problem = NameProblem(entry);

    std::string line;
    Problem problem{Fault::kKinds, std::string()};
    bool ok = true;
    if (entry.type != 0) {
      bool broken_chain = false;
      current_path = DirectoryPath(entries, i, &broken_chain);
      line = current_path;
      platform::Directory child;
      if (!here_exists) {
        problem = {Fault::kParentMissing,
                   "skipped: its parent directory was not extracted"};
      } else if (name_problem) {
        problem = {Fault::kBadName, name_problem};
      } else if (dir_end_stack.size() > kMaxDirectoryDepth) {
        problem = {Fault::kTooDeep, "directories nest deeper than " +
                                        std::to_string(kMaxDirectoryDepth) +
                                        " levels (refused)"};
      } else {
        std::string error;
        child = here.MakeChild(entry.name, &error);
        if (!child.IsOpen()) {
          problem = {Fault::kCannotCreate, "cannot create directory: " + error};
        }
      }
      if (problem.detail.empty() && broken_chain) {
        problem = {Fault::kBrokenChain,
                   "its parent indices loop or leave the table"};
      }
      ok = problem.detail.empty();
      dir_end_stack.push_back({static_cast<int32_t>(entry.lengthOrEnd),
                               std::move(child), entry.name.size() + 1, {}});
    } else {
      line = current_path;
      line += '/';
      line += entry.name;
      const uint64_t offset = entry.offsetOrParent;
      const uint64_t available =
          offset < image_size ? std::min<uint64_t>(entry.lengthOrEnd,
                                                   image_size - offset)
                              : 0;
      if (!here_exists) {
        problem = {Fault::kParentMissing,
                   "skipped: its directory was not extracted"};
      } else if (name_problem) {
        problem = {Fault::kBadName, name_problem};
      } else if (available > byte_budget - bytes_written) {
        problem = {Fault::kOverBudget,
                   "refused: the files would add up to more than " +
                       std::to_string(kMaxWrittenPerImageByte) +
                       " times the image's size"};
      } else {
        const bool written = ExtractFile(entry, image, here, available, &problem);
        if (written || problem.kind == Fault::kDataMissing) {
          bytes_written += available;
          // The later file stays, as it would in any archive, but the one
          // it replaced is lost: that is worth a report.
          if (!level.files.insert(entry.name).second && written) {
            problem = {Fault::kReplaced,
                       "replaces a file of the same name written earlier"};
          }
        }
      }
      ok = problem.detail.empty();
    }
    console.listing(EscapeControlBytes(line));
    if (!ok) report.Add(problem.kind, i, line, problem.detail);
  }
  report.Finish();
  return report.total();
}
