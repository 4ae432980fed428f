// SPDX-License-Identifier: MIT
#include "tree/tree_extract.h"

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
// not created (refused, failed, left out, or inside one that was not): then
// nothing below it is written.
struct OpenDirectory {
  platform::Directory handle;
  // The files this run wrote here, to tell when a later entry replaces one.
  std::unordered_set<std::string_view, FileNameHash, SameFileName> files;
};

// The kinds of problems, each reported line by line up to a limit.
enum class Fault {
  kParentMissing,
  kBadName,
  kTooDeep,
  kCannotCreate,
  kBrokenChain,
  kMisplaced,
  kDataMissing,
  kCopyFailed,
  kReplaced,
  kOverBudget,
  kExists,
  kKept,  // not a failure: a file on disk kept, as asked
  kTakenOver,  // what the caller did instead of copying a file failed
  kKinds
};

// What the summary line says of the reports of a kind that were left out.
constexpr std::array<const char*, static_cast<size_t>(Fault::kKinds)> kFaultSummary = {
    "skipped because their directory was not extracted",
    "refused for their names",
    "refused for nesting too deep",
    "could not be created",
    "have parent indices that loop or leave the table",
    "have paths that disagree with the table's nesting",
    "have data running past the end of the",  // + the container's noun
    "could not be copied",
    "were replaced by a later entry of the same name",
    "refused because the files would take too much space",
    "were not written over files on disk (--keep-old-files)",
    "were left as the files on disk (--skip-old-files)",
    "were not extracted whole as their content",
};

// Reports problems on the console, each naming its entry; past
// kMaxReportsPerKind of one kind, the rest are counted for one summary.
class FaultReport {
 public:
  FaultReport(const ExtractConsole& console, const char* container)
      : console_(console), container_(container) {}

  void Add(Fault kind, size_t index, std::string_view path,
           std::string_view detail) {
    if (kind != Fault::kKept) ++total_;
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
      std::string what = kFaultSummary[kind];
      if (kind == static_cast<size_t>(Fault::kDataMissing)) what += std::string(" ") + container_;
      console_.diagnostic(std::to_string(counts_[kind] - kMaxReportsPerKind) +
                          " more entries " + what + " (not reported one by one)");
    }
  }

  size_t total() const { return total_; }

 private:
  const ExtractConsole& console_;
  const char* container_;
  std::array<size_t, static_cast<size_t>(Fault::kKinds)> counts_{};
  size_t total_ = 0;
};

// Why a name cannot be used in the directory the walk is in, or nullptr.
// The name is judged as the host will take it (|host_name|, made from the
// stored bytes in the names' encoding, so a Shift-JIS character ending in
// 0x5C is no separator).
const char* NameProblem(const FstEntry& entry, platform::NameEncoding names,
                        std::string* host_name) {
  if (entry.nameTooLong) {
    return entry.nameCut ? "name is longer than 4096 bytes (refused)"
                         : "name is longer than 255 bytes (refused)";
  }
  if (!platform::DiscNameToHost(entry.name, names, host_name)) {
    return "name is not text in the names' encoding (refused; see --names)";
  }
  const bool raw = names == platform::NameEncoding::kRaw;
  if (!IsPlainPathPart(raw ? entry.name : std::string_view(*host_name), kHostNameRules)) {
    return "name is not a plain file name on this system (refused)";
  }
  return nullptr;
}

struct Problem {
  Fault kind;
  std::string detail;
};

// Why an entry whose path is not where the nesting puts it is refused: it
// would be listed at one path and written at another.
std::string MisplacedDetail(const WalkEntry& item) {
  const std::string where =
      item.nestedIn == 0 ? "the root" : "entry " + std::to_string(item.nestedIn);
  if (item.isDirectory) {
    return "its parent field names entry " + std::to_string(item.fst->offsetOrParent) +
           ", but it lies in " + where + " (refused: listed at one path, it would be " +
           "written at another)";
  }
  return "it lies in " + where + ", but a directory before it names another parent " +
         "(refused: listed at one path, it would be written at another)";
}

// Copies a file entry's |available| bytes into |dir| under a new file that
// takes the name's place only once written. Returns the problem, if any.
bool ExtractFile(const FstEntry& entry, const std::string& host_name, ImageReader& image,
                 const char* container, const platform::Directory& dir, uint64_t available,
                 Problem* problem) {
  std::string error;
  platform::NewFile out;
  if (!out.Create(dir, host_name, &error)) {
    *problem = {Fault::kCannotCreate, "cannot create file: " + error};
    return false;
  }
  const uint64_t copied =
      image.CopyTo(out.file(), entry.offsetOrParent, available, &error);
  if (!error.empty() || copied < available) {
    // What was there before stays; no partial file takes its place.
    *problem = {Fault::kCopyFailed,
                "cannot copy the file's data: " +
                    (error.empty() ? std::string("the ") + container + " was cut short" : error)};
    return false;
  }
  if (!out.Commit(&error)) {
    *problem = {Fault::kCannotCreate, "cannot create file: " + error};
    return false;
  }
  if (copied < entry.lengthOrEnd) {
    *problem = {Fault::kDataMissing,
                std::string("data runs past the end of the ") + container + " (" +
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
  return ExtractTree(table, image, root, console, nullptr);
}

size_t ExtractTree(const FileSystemTable& table, ImageReader& image,
                   const platform::Directory& root, const ExtractConsole& console,
                   const std::function<bool(const WalkEntry&)>& include) {
  ExtractOptions options;
  options.include = include;
  return ExtractTree(table, image, root, console, options);
}

size_t ExtractTree(const FileSystemTable& table, ImageReader& image,
                   const platform::Directory& root, const ExtractConsole& console,
                   const ExtractOptions& options) {
  const std::function<bool(const WalkEntry&)>& include = options.include;
  const uint64_t image_size = image.Size();
  const uint64_t byte_budget = image_size * kMaxWrittenPerImageByte;
  uint64_t bytes_written = 0;
  FaultReport report(console, options.container);

  // levels[0] stands for the root (its handle is |root|, borrowed), then one
  // per open directory.
  std::vector<OpenDirectory> levels(1);
  TableWalk walk(table);
  while (walk.Next()) {
    const WalkEntry& item = walk.entry();
    const FstEntry& entry = *item.fst;
    levels.resize(item.depth + 1);
    OpenDirectory& level = levels.back();
    const platform::Directory& here = item.depth == 0 ? root : level.handle;
    if (include && !include(item)) {
      if (item.isDirectory) levels.emplace_back();
      continue;
    }
    const bool here_exists = here.IsOpen();
    std::string host_name;
    const char* name_problem = NameProblem(entry, options.names, &host_name);

    Problem problem{Fault::kKinds, std::string()};
    bool listed = false;
    if (item.isDirectory) {
      platform::Directory child;
      if (!here_exists) {
        problem = {Fault::kParentMissing,
                   "skipped: its parent directory was not extracted"};
      } else if (name_problem) {
        problem = {Fault::kBadName, name_problem};
      } else if (item.brokenChain) {
        problem = {Fault::kBrokenChain,
                   "its parent indices loop or leave the table (refused)"};
      } else if (item.misplaced) {
        problem = {Fault::kMisplaced, MisplacedDetail(item)};
      } else if (item.depth + 1 > kMaxDirectoryDepth) {
        problem = {Fault::kTooDeep, "directories nest deeper than " +
                                        std::to_string(kMaxDirectoryDepth) +
                                        " levels (refused)"};
      } else {
        std::string error;
        child = here.MakeChild(host_name, &error);
        if (!child.IsOpen()) {
          problem = {Fault::kCannotCreate, "cannot create directory: " + error};
        }
      }
      levels.emplace_back();
      levels.back().handle = std::move(child);
    } else {
      const uint64_t available =
          item.dataOffset < image_size
              ? std::min<uint64_t>(item.dataLength, image_size - item.dataOffset)
              : 0;
      if (!here_exists) {
        problem = {Fault::kParentMissing,
                   "skipped: its directory was not extracted"};
      } else if (name_problem) {
        problem = {Fault::kBadName, name_problem};
      } else if (item.misplaced) {
        problem = {Fault::kMisplaced, MisplacedDetail(item)};
      } else if (options.existing != ExistingFiles::kReplace &&
                 here.Inspect(host_name) == platform::EntryKind::kFile &&
                 level.files.count(entry.name) == 0) {
        problem = options.existing == ExistingFiles::kKeep
                      ? Problem{Fault::kExists, "a file of that name exists; not replaced"}
                      : Problem{Fault::kKept, "a file of that name exists; kept as it is"};
      } else if (available > byte_budget - bytes_written) {
        problem = {Fault::kOverBudget,
                   "refused: the files would add up to more than " +
                       std::to_string(kMaxWrittenPerImageByte) +
                       " times the " + options.container + "'s size"};
      } else {
        // What the caller writes for the entry (an archive's content)
        // follows the entry's own listing line.
        std::string taken_problem;
        if (options.takeOver) {
          console.listing(EscapedListingLine("", item.path));
          listed = true;
        }
        if (options.takeOver && options.takeOver(item, here, host_name, &taken_problem)) {
          bytes_written += available;
          if (!taken_problem.empty()) {
            report.Add(Fault::kTakenOver, item.index, item.path, taken_problem);
          }
          continue;
        }
        const bool written = ExtractFile(entry, host_name, image, options.container, here,
                                           available, &problem);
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
    }
    if (!listed) console.listing(EscapedListingLine("", item.path));
    if (!problem.detail.empty()) report.Add(problem.kind, item.index, item.path, problem.detail);
  }
  report.Finish();
  return report.total();
}

PathSelection::PathSelection(const FileSystemTable& table, const std::vector<std::string>& paths) {
  for (std::string path : paths) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    size_t start = 0;
    while (start < path.size() && path[start] == '/') ++start;
    wanted_.push_back("/" + path.substr(start));
    found_.push_back(wanted_.back() == "/");
  }
  if (wanted_.empty()) return;
  TableWalk look(table);
  while (look.Next()) {
    for (size_t k = 0; k < wanted_.size(); ++k) {
      if (look.entry().path == wanted_[k]) found_[k] = true;
    }
  }
}

bool PathSelection::AnyFound() const {
  return wanted_.empty() || std::find(found_.begin(), found_.end(), true) != found_.end();
}

std::function<bool(const WalkEntry&)> PathSelection::Filter() const {
  if (wanted_.empty()) return {};
  return [this](const WalkEntry& entry) { return Includes(entry); };
}

bool PathSelection::Includes(const WalkEntry& entry) const {
  for (size_t k = 0; k < wanted_.size(); ++k) {
    if (!found_[k]) continue;
    const std::string_view w = wanted_[k];
    const std::string_view path = entry.path;
    // What was asked for, what lies below it, and the directories on the
    // way to it.
    auto below = [](std::string_view inner, std::string_view outer) {
      return inner.size() > outer.size() && inner[outer.size()] == '/' &&
             inner.compare(0, outer.size(), outer) == 0;
    };
    if (w == "/" || path == w || below(path, w) || below(w, path)) return true;
  }
  return false;
}
