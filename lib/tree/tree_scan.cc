// SPDX-License-Identifier: MIT
#include "tree/tree_scan.h"

#include <algorithm>
#include <cctype>

#include "common/numbers.h"
#include "tree/file_table.h"
#include "tree/table_walk.h"

namespace {

// The most bytes a file of the format holds.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFu;

// Links refused are reported one by one up to this many, then counted.
constexpr size_t kMaxLinkReports = 50;

// Appends |name| after a slash unless |dir| is empty or already ends in one: Join("src", "a") is
// "src/a", Join("/", "a") is "/a", and Join("", "a") is "a".
std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// One walk of a tree: what it has counted, the links it refused, and the
// directories on the way down (a followed link must not lead back into one).
class Scan {
 public:
  // |root| is held by reference, so it must outlive the scan; ScanTree passes the handle the
  // tree's root node owns.
  Scan(const platform::Directory& root, const std::string& root_path, const ScanOptions& options)
      : root_(root), root_path_(root_path), options_(options) {}

  // Reads |dir| (at |path|) into |node|; false on a refusal that ends the
  // scan at once (links only end it when the whole tree has been seen).
  bool Directory(const platform::Directory& dir, const std::string& path, size_t depth,
                 SourceNode* node, std::string* error) {
    // The directory's identity is compared with every directory between it and the root. A match
    // means a followed link has led back into an ancestor, which would otherwise recurse until a
    // limit stops it. When either identity is unknown, the check is skipped for that pair.
    platform::FileIdentity here;
    dir.Identify(&here);
    if (here.Known()) {
      for (const platform::FileIdentity& above : on_the_way_) {
        if (above.Known() && above.Matches(here)) {
          *error = path + ": a link leads back into a directory above it (refused)";
          return false;
        }
      }
    }
    // The directory is pushed before its items are read and popped only after every item succeeds;
    // any false return ends the whole scan.
    on_the_way_.push_back(here);
    std::vector<platform::Directory::Item> items;
    if (!dir.List(&items, error)) {
      *error = path + ": " + *error;
      return false;
    }
    // Each item is passed this directory's depth, and Entry checks that depth plus one against the
    // nesting limit.
    for (const platform::Directory::Item& item : items) {
      if (!Entry(dir, item, Join(path, item.name), depth, node, error)) return false;
    }
    on_the_way_.pop_back();
    return true;
  }

  // Whether links were refused; their report, one line each.
  bool Finish(std::string* error) const {
    // Refused links do not stop the scan, so they are all collected and reported only here. With
    // 53 of them, the report has 50 lines and then "3 more links".
    if (links_ == 0) return true;
    *error = link_report_;
    if (links_ > kMaxLinkReports) {
      *error += "\n" + Number(links_ - kMaxLinkReports) + " more links (not reported one by one)";
    }
    return false;
  }

 private:
  bool Entry(const platform::Directory& dir, const platform::Directory::Item& item,
             const std::string& item_path, size_t depth, SourceNode* node, std::string* error) {
    // count_ starts at 1 for the root, so the root and kMaxEntryCount - 1 entries below it fit.
    if (++count_ > kMaxEntryCount) {
      *error = "the tree holds more than " + Number(kMaxEntryCount) + " entries";
      return false;
    }
    SourceNode child;
    // The host name must have a form in the names' encoding; a name without one ends the scan
    // instead of being mangled.
    if (!platform::HostNameToDisc(item.name, options_.names, &child.name)) {
      *error = item_path + ": the name has no form in the names' encoding (refused; see --names)";
      return false;
    }
    // Each name costs its bytes plus one, the NUL counted as in the format's name table. A
    // directory reached through several followed links is counted again each time.
    name_bytes_ += child.name.size() + 1;
    if (name_bytes_ > options_.maxNameBytes) {
      *error = item_path + ": the tree's names take more than the " +
               Number(options_.maxNameBytes) + " bytes the format's name table addresses" +
               (options_.followLinks ? " (links followed may repeat a directory many times)" : "");
      return false;
    }
    // Full paths are summed because each child keeps its own; deep nesting above many entries can
    // use up this budget while the names stay short.
    path_bytes_ += item_path.size();
    if (path_bytes_ > options_.maxPathBytes) {
      *error = item_path + ": the tree's paths add up to more than " +
               Number(options_.maxPathBytes) + " bytes (names nested deep above many entries)";
      return false;
    }
    child.hostName = item.name;
    child.path = item_path;
    child.identity = item.identity;
    platform::EntryKind kind = item.kind;
    uint64_t size = item.size;
    // A link that Follow refuses is already in the link report: it is left out of |node| and the
    // scan goes on.
    if (kind == platform::EntryKind::kLink) {
      if (!Follow(item_path, &child, &kind, &size)) return true;  // reported
    }
    if (kind == platform::EntryKind::kDirectory) {
      // The root is depth 0, so a directory is refused once it would be kMaxDirectoryDepth + 1
      // levels below the root.
      if (depth + 1 > kMaxDirectoryDepth) {
        *error = item_path + ": directories nest deeper than " + Number(kMaxDirectoryDepth) +
                 " levels";
        return false;
      }
      child.directory = true;
      const platform::Directory sub = Open(dir, child, error);
      if (!sub.IsOpen()) {
        *error = item_path + ": " + *error;
        return false;
      }
      // A followed link's identity was cleared in Follow, and a listed one may be unknown; either
      // way it is taken from the handle actually opened, for the loop check and for
      // TreeFileOpener's later comparison.
      if (child.followed || !child.identity.Known()) sub.Identify(&child.identity);
      if (!Directory(sub, item_path, depth + 1, &child, error)) return false;
    } else if (kind == platform::EntryKind::kFile) {
      // A file is refused when its size does not fit in 32 bits.
      if (size > kMaxFileSize) {
        *error = item_path + ": " + Number(size) + " bytes, more than a disc's file can hold";
        return false;
      }
      child.size = size;
    } else {
      *error = item_path + ": " + platform::DescribeEntryKind(kind) +
               ", not a file or directory (refused)";
      return false;
    }
    // A child joins its parent only after it, and everything below it, has been scanned without a
    // refusal.
    node->children.push_back(std::move(child));
    return true;
  }

  // A link: refused and reported, or, when links are followed and it leads
  // to a file or directory inside the tree, taken for that.
  bool Follow(const std::string& item_path, SourceNode* child, platform::EntryKind* kind,
              uint64_t* size) {
    std::string why = "a symbolic link (refused; -L follows links that stay inside the tree)";
    if (options_.followLinks) {
      std::vector<std::string> parts;
      std::string error;
      platform::EntryKind target_kind = platform::EntryKind::kMissing;
      // ResolveInside yields the target's path parts from the root and the target's kind; its
      // error text is worded to follow "a symbolic link that".
      if (!platform::ResolveInside(root_path_, item_path, &parts, &target_kind, &error)) {
        why = "a symbolic link that " + error + " (refused)";
      } else if (target_kind != platform::EntryKind::kFile &&
                 target_kind != platform::EntryKind::kDirectory) {
        why = "a symbolic link to " + std::string(platform::DescribeEntryKind(target_kind)) +
              " (refused)";
      } else {
        child->followed = true;
        child->target = std::move(parts);
        // The identity listed was the link's own; the target's is filled in below for a file, or
        // by Entry for a directory.
        child->identity = platform::FileIdentity();
        *kind = target_kind;
        if (target_kind == platform::EntryKind::kFile) {
          // The file is opened through |item_path|, and both its size and its identity come from
          // that open file.
          platform::File file = platform::File::OpenForReading(
              item_path, platform::InputKind::kRegularFile, &error);
          if (file.IsOpen() && file.QuerySize(size, &error) && file.Identify(&child->identity)) {
            return true;
          }
          why = "a symbolic link to a file that cannot be read: " + error;
        } else {
          return true;
        }
      }
    }
    // Every refused link is counted, but only the first kMaxLinkReports are written into the
    // report.
    if (++links_ <= kMaxLinkReports) {
      if (!link_report_.empty()) link_report_ += "\n";
      link_report_ += item_path + ": " + why;
    }
    return false;
  }

  // Opens the directory |child| of |dir|: by its name, or, for a followed
  // link, along its target's path from the root.
  platform::Directory Open(const platform::Directory& dir, const SourceNode& child,
                           std::string* error) {
    // A followed link's directory is reached from the root along its target parts. The walk stops
    // at the first part that cannot be opened, returning a closed handle with |error| set.
    if (!child.followed) return dir.OpenChild(child.hostName, error);
    platform::Directory at = root_.OpenChild(".", error);
    for (const std::string& part : child.target) {
      if (!at.IsOpen()) break;
      at = at.OpenChild(part, error);
    }
    return at;
  }

  const platform::Directory& root_;  // the tree's root, opened once
  std::string root_path_;
  ScanOptions options_;
  // Counts the root, so the entry limit includes it.
  size_t count_ = 1;
  uint64_t name_bytes_ = 0;  // the names read so far, each with its NUL
  uint64_t path_bytes_ = 0;  // the paths kept so far
  size_t links_ = 0;
  std::string link_report_;
  std::vector<platform::FileIdentity> on_the_way_;
};

}  // namespace

bool ScanTree(const std::string& root, SourceNode* tree, std::string* error,
              const ScanOptions& options) {
  platform::Directory dir = platform::Directory::OpenExisting(root, error);
  if (!dir.IsOpen()) {
    *error = root + ": " + *error;
    return false;
  }
  return ScanTree(std::move(dir), root, tree, error, options);
}

// The root handle is moved into a shared pointer the tree owns, so Scan and a later TreeFileOpener
// use that same handle. Finish runs only when the walk succeeded, so refused links are reported
// only once the whole tree has been read.
bool ScanTree(platform::Directory root, const std::string& root_path, SourceNode* tree,
              std::string* error, const ScanOptions& options) {
  *tree = SourceNode();
  tree->directory = true;
  tree->path = root_path;
  root.Identify(&tree->identity);
  tree->handle = std::make_shared<const platform::Directory>(std::move(root));
  Scan scan(*tree->handle, root_path, options);
  return scan.Directory(*tree->handle, root_path, 0, tree, error) && scan.Finish(error);
}

// Names are compared byte by byte with letters folded to lower case, then the shorter name comes
// first, then the raw bytes break the tie. "abc" sorts before "ABD" (c before d), "a" before "AB"
// (shorter), and "B" before "b" (bytes).
bool DiscOrder(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t k = 0; k < common; ++k) {
    const int x = std::tolower(static_cast<unsigned char>(a[k]));
    const int y = std::tolower(static_cast<unsigned char>(b[k]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Every level is sorted by its disc name, not its host name.
void SortLikeDiscs(SourceNode* tree) {
  std::sort(tree->children.begin(), tree->children.end(),
            [](const SourceNode& a, const SourceNode& b) { return DiscOrder(a.name, b.name); });
  for (SourceNode& child : tree->children) SortLikeDiscs(&child);
}

// |path| runs from the first node below the root to the file, so every node but the last is a
// directory. open_ keeps the directories of the previous call. The prefix whose nodes match is
// reused and the rest is reopened. For a previous a/b/c/f and now a/b/d/g, a and b are kept and
// only d is opened.
platform::File TreeFileOpener::Open(const std::vector<const SourceNode*>& path,
                                    std::string* error) {
  const size_t dirs = path.empty() ? 0 : path.size() - 1;
  size_t keep = 0;
  while (keep < dirs && keep < open_.size() && open_[keep].node == path[keep]) ++keep;
  open_.resize(keep);
  for (size_t k = keep; k < dirs; ++k) {
    const platform::Directory& parent = k == 0 ? *root_.handle : open_[k - 1].dir;
    const SourceNode& node = *path[k];
    platform::Directory dir = OpenDirectory(parent, node, error);
    platform::FileIdentity seen;
    // A reopened directory must be the one the scan read. If Identify fails, the comparison is
    // skipped.
    if (dir.IsOpen() && dir.Identify(&seen) && !seen.Matches(node.identity)) {
      dir = platform::Directory();
      *error = "is another directory than the one read at first";
    }
    if (!dir.IsOpen()) {
      *error = node.path + ": " + *error;
      return platform::File();
    }
    open_.push_back({path[k], std::move(dir)});
  }
  // An empty path opens nothing above: dirs is 0, so open_ was cleared and the loop did not run.
  if (path.empty()) {
    *error = "no file named";
    return platform::File();
  }
  const SourceNode& node = *path.back();
  const platform::Directory& here = dirs == 0 ? *root_.handle : open_.back().dir;
  platform::File file = OpenFile(here, node, error);
  platform::FileIdentity seen;
  uint64_t size = 0;
  // The file is dropped when its identity differs from the scan's, or its size cannot be read, or
  // its size changed since the scan.
  if (file.IsOpen() && ((file.Identify(&seen) && !seen.Matches(node.identity)) ||
                        !file.QuerySize(&size) || size != node.size)) {
    file = platform::File();
    *error = "is not the file read at first";
  }
  if (!file.IsOpen()) *error = node.path + ": " + *error;
  return file;
}

// The directory of |parts| from the root, each without following a link;
// the root itself for none.
platform::Directory TreeFileOpener::WalkTo(const std::vector<std::string>& parts, size_t count,
                                           std::string* error) const {
  // "." gives a handle of its own to the root, so walking never disturbs the root handle. The walk
  // stops at the first part that fails.
  platform::Directory at = root_.handle->OpenChild(".", error);
  for (size_t k = 0; k < count && at.IsOpen(); ++k) at = at.OpenChild(parts[k], error);
  return at;
}

platform::Directory TreeFileOpener::OpenDirectory(const platform::Directory& parent,
                                                  const SourceNode& node,
                                                  std::string* error) const {
  // A followed directory ignores |parent| and is walked from the root along its target.
  if (!node.followed) return parent.OpenChild(node.hostName, error);
  return WalkTo(node.target, node.target.size(), error);
}

platform::File TreeFileOpener::OpenFile(const platform::Directory& here, const SourceNode& node,
                                        std::string* error) const {
  if (!node.followed) return here.OpenFile(node.hostName, error);
  // An empty target names the root itself, a directory.
  if (node.target.empty()) {
    *error = "is a directory";
    return platform::File();
  }
  // The walk goes to the target's directory, and the last part is then opened there as a file.
  const platform::Directory dir = WalkTo(node.target, node.target.size() - 1, error);
  return dir.IsOpen() ? dir.OpenFile(node.target.back(), error) : platform::File();
}
