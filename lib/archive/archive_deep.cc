// SPDX-License-Identifier: MIT
#include "archive/archive_deep.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "archive/archive_build.h"
#include "codec/stream.h"
#include "common/byte_order.h"
#include "common/display_text.h"
#include "common/numbers.h"

namespace {

// Whether the file whose first |count| bytes are |head| (all of it when
// |whole|) holds an archive: its magic word, or a stream whose first
// decoded bytes are one. A Yay0 stream's first bytes need the whole file.
enum class Sniff { kNo, kYes, kNeedWhole };

// Checks the raw magic first, so an uncompressed archive needs no decoding. Otherwise only a
// recognised compressed stream can still qualify, and its decoded start is tested for the same
// magic. kNeedWhole lets a caller holding only a head read the whole file before it decides.
Sniff SniffArchive(const uint8_t* head, size_t count, bool whole) {
  ArchiveFormat format;
  if (DetectArchive(head, count, &format)) return Sniff::kYes;
  StreamFormat stream;
  if (!DetectStream(head, count, &stream)) return Sniff::kNo;
  if (stream == StreamFormat::kYay0 && !whole) return Sniff::kNeedWhole;
  uint8_t first[4];
  // StreamPrefix decodes at most 4 bytes into |first|; |known| is how many it could produce from
  // |count| input bytes, and DetectArchive is handed only those.
  const size_t known = StreamPrefix(head, count, first, sizeof first);
  return DetectArchive(first, known, &format) ? Sniff::kYes : Sniff::kNo;
}

// Unwraps and reads the |size| bytes of the file at |file|.
NestedResult Unwrap(const uint8_t* file, size_t size, DeepBudget* budget, NestedArchive* out,
                    std::string* error) {
  // Order matters: the budget is charged before UnwrapArchive allocates, so a small stream whose
  // header claims a huge size is refused without decoding it.
  StreamFormat stream;
  const bool compressed = DetectStream(file, size, &stream);
  // The unwrapped size, taken from the budget before it is made.
  const uint64_t unwrapped =
      compressed && size >= kYaz0HeaderSize ? LoadBigEndian32(file + kYaz0SizeField) : size;
  // A raw file is charged its own size. A stream is charged the 32-bit big-endian size read at
  // kYaz0SizeField, or the raw size when the file is shorter than kYaz0HeaderSize. Passing the
  // budget counts as damaged, not as no archive, so callers report it.
  if (!budget->Take(unwrapped)) {
    *error = "unwrapping its " + Number(unwrapped) +
             " bytes would pass what one run unwraps (" + Number(kDeepBytesPerSourceByte) +
             " times the input's size and 256 MiB)";
    return NestedResult::kDamaged;
  }
  // Fills |out->compression| and |out->bytes|. ReadArchive then parses those bytes through a view
  // that lives only for this call.
  if (!UnwrapArchive(file, size, &out->compression, &out->bytes, error)) {
    return NestedResult::kDamaged;
  }
  MemoryImage image(out->bytes.data(), out->bytes.size());
  return ReadArchive(image, &out->archive, error) ? NestedResult::kOpened : NestedResult::kDamaged;
}

}  // namespace

// Reads only the first kArchiveSniffBytes (fewer for a shorter file) to decide cheaply. Once the
// file starts like an archive it reads the whole file and hands it to the byte overload. That
// overload sniffs again with the whole file, which settles the Yay0 case that kNeedWhole left
// open.
NestedResult OpenNestedArchive(ImageReader& source, uint64_t offset, uint64_t length,
                               DeepBudget* budget, NestedArchive* out, std::string* error) {
  uint8_t head[kArchiveSniffBytes];
  const size_t count = static_cast<size_t>(std::min<uint64_t>(length, sizeof head));
  // Fewer than 4 bytes, or a failed head read, is taken as no archive rather than as damage.
  if (count < 4 || source.ReadAt(offset, head, count) != count) return NestedResult::kNotAnArchive;
  // |whole| is true only when |length| fits in the head buffer, so the head is the entire file.
  const Sniff sniff = SniffArchive(head, count, count == length);
  if (sniff == Sniff::kNo) return NestedResult::kNotAnArchive;
  // Over kMaxArchiveSize, a file that may merely be Yay0 data with nothing archived inside passes
  // as a plain file. A file that surely starts as an archive is reported damaged.
  if (length > kMaxArchiveSize) {
    if (sniff == Sniff::kNeedWhole) return NestedResult::kNotAnArchive;
    *error = "it starts as an archive but is " + Number(length) +
             " bytes long, more than an archive can have";
    return NestedResult::kDamaged;
  }
  // The whole file is read into memory; this point is reached only for files no larger than
  // kMaxArchiveSize.
  std::vector<uint8_t> file(static_cast<size_t>(length));
  std::string cause;
  if (source.ReadAt(offset, file.data(), file.size(), &cause) != file.size()) {
    *error = "cannot read it: " + (cause.empty() ? std::string("cut short") : cause);
    return NestedResult::kDamaged;
  }
  return OpenNestedArchive(file.data(), file.size(), budget, out, error);
}

NestedResult OpenNestedArchive(const uint8_t* file, size_t size, DeepBudget* budget,
                               NestedArchive* out, std::string* error) {
  // Here a stream must be shown to hold an archive; kNeedWhole cannot come back, because the whole
  // file is given.
  if (size < 4 || SniffArchive(file, size, true) != Sniff::kYes) {
    return NestedResult::kNotAnArchive;
  }
  if (size > kMaxArchiveSize) {
    *error = "it is " + Number(size) + " bytes long, more than an archive can have";
    return NestedResult::kDamaged;
  }
  return Unwrap(file, size, budget, out, error);
}

namespace {

// Declared ahead because LevelSelection below trims paths before the definition further down.
std::string_view Trimmed(std::string_view path);

// The paths asked of one table: those it holds (|direct|), and those that
// go through one of its files holding an archive (the rest of each path,
// by the file's index; |via| selects those files).
struct LevelSelection {
  PathSelection direct;
  PathSelection via;
  // For each file index, the parts of asked paths after that file's own path, to extract from its
  // archive.
  std::map<size_t, std::vector<std::string>> inside;

  // Matches each asked path not found directly against every file. For example, the asked path
  // "Stage.szs/map/course.bin" and the entry path "/Stage.szs" trim to the file path "Stage.szs"
  // (9 characters). The asked path has '/' at index 9, so "map/course.bin" is recorded under that
  // entry's index.
  LevelSelection(const FileSystemTable& table, const std::vector<std::string>& paths)
      : direct(table, paths) {
    std::vector<std::string> files;
    std::vector<bool> found(paths.size(), false);
    for (size_t k = 0; k < paths.size(); ++k) found[k] = direct.Found(k);
    TableWalk walk(table);
    while (walk.Next()) {
      const WalkEntry& entry = walk.entry();
      // Directories cannot hold archives, and entries whose place in the table is damaged are not
      // followed.
      if (entry.isDirectory || entry.brokenChain || entry.misplaced) continue;
      const std::string_view at = Trimmed(entry.path);
      for (size_t k = 0; k < paths.size(); ++k) {
        const std::string_view path = Trimmed(paths[k]);
        // The file path plus '/' must be a strict prefix, with at least one character after the
        // slash.
        if (found[k] || path.size() <= at.size() + 1 || path[at.size()] != '/' ||
            path.compare(0, at.size(), at) != 0) {
          continue;
        }
        inside[entry.index].push_back(std::string(path.substr(at.size() + 1)));
        files.push_back(std::string(entry.path));
        // A path goes through only the first matching file in walk order. It is never tried
        // through a file when it already named an entry directly.
        found[k] = true;  // through the first such file
      }
    }
    // Built last, from one path for each routed request (a file may appear several times), so
    // Filter can let those archive files through to be extracted.
    via = PathSelection(table, files);
  }

  std::function<bool(const WalkEntry&)> Filter() const {
    const auto direct_filter = direct.Filter();
    const auto via_filter = via.Filter();
    // An empty direct filter gives an empty one here too, and |via| is then not consulted.
    if (!direct_filter) return {};
    return [direct_filter, via_filter](const WalkEntry& entry) {
      return direct_filter(entry) || (via_filter && via_filter(entry));
    };
  }
};

// Extracts one table through ExtractTree. Below the nesting cap it installs a takeOver hook that
// turns each file holding a readable archive into a directory and recurses into it. Returns
// ExtractTree's count of failed entries plus the archives found damaged.
size_t ExtractLevel(const FileSystemTable& table, ImageReader& image,
                    const platform::Directory& root, const ExtractConsole& console,
                    const ExtractOptions& options, DeepBudget* budget, int level,
                    const std::vector<std::string>& paths) {
  size_t unreadable = 0;
  ExtractOptions here = options;
  const LevelSelection selection(table, paths);
  // Kept separately so the hook can tell a file asked for itself (all of its archive is taken)
  // from one that only lies on an asked path.
  const auto direct = selection.direct.Filter();
  here.include = paths.empty() ? nullptr : selection.Filter();
  // At kMaxArchiveLevels no hook is set, so deeper files holding archives are written as plain
  // files.
  if (level < kMaxArchiveLevels) {
    // Returning false leaves the entry to ExtractTree as an ordinary file. Returning true means
    // the hook took it, with |problem| set when not all of it was extracted.
    here.takeOver = [&](const WalkEntry& item, const platform::Directory& dir,
                        const std::string& host_name, std::string* problem) {
      // What of the archive is wanted: all of it, or the paths through it.
      static const std::vector<std::string> kAll;
      const auto through = selection.inside.find(item.index);
      // Everything is taken when no paths were asked, when this file itself was asked, or when no
      // asked path goes through it. Otherwise only the remainders routed to this file's index are
      // taken.
      const std::vector<std::string>& wanted =
          paths.empty() || (direct && direct(item)) || through == selection.inside.end()
              ? kAll
              : through->second;
      const uint64_t size = image.Size();
      // Data cut short is copied as far as it goes, and reported so.
      if (item.dataOffset > size || item.dataLength > size - item.dataOffset) return false;
      NestedArchive nested;
      std::string error;
      // The one |budget| is shared by every level, so the cap on unwrapped bytes covers the whole
      // run.
      switch (OpenNestedArchive(image, item.dataOffset, item.dataLength, budget, &nested, &error)) {
        case NestedResult::kNotAnArchive:
          return false;
        case NestedResult::kDamaged:
          // Written as the file it is, and said.
          ++unreadable;
          console.diagnostic("entry " + Number(item.index) + " (" +
                             EscapeControlBytes(ShortenMiddle(item.path, kMaxDiagnosticPathLength)) +
                             "): written as a file: its archive cannot be read: " +
                             EscapeControlBytes(error));
          // The archive's file is still written as plain bytes, with the diagnostic explaining
          // why.
          return false;
        case NestedResult::kOpened:
          break;
      }
      // The archive becomes a directory under the host name the file would have had.
      const platform::Directory child = dir.MakeChild(host_name, &error);
      if (!child.IsOpen()) {
        *problem = "cannot create the directory for its archive: " + error;
        return true;
      }
      const std::string prefix = EscapedListingLine("", item.path);
      // Lines from the inner level are prefixed with the container's escaped path, and its
      // diagnostics name the container. The captured references are used only during the
      // synchronous recursion below.
      const ExtractConsole inner_console{
          [&](std::string_view line) { console.listing(prefix + std::string(line)); },
          [&](std::string_view text) {
            console.diagnostic("in " + EscapeControlBytes(ShortenMiddle(
                                           item.path, kMaxDiagnosticPathLength)) +
                               ": " + std::string(text));
          }};
      ExtractOptions inner_options = options;
      // The wanted paths are passed to the recursion instead, where a new LevelSelection matches
      // them against the inner table; the outer include filter works on the outer table's paths.
      inner_options.include = nullptr;
      inner_options.container = "archive";
      // |nested.bytes| stays alive through the whole recursive call, since the inner image reads
      // from it.
      MemoryImage inner(nested.bytes.data(), nested.bytes.size());
      const size_t failed = ExtractLevel(nested.archive.table, inner, child, inner_console,
                                         inner_options, budget, level + 1, wanted);
      if (failed > 0) {
        *problem = Number(failed) + " entries inside its archive were not extracted whole";
      }
      return true;
    };
  }
  return ExtractTree(table, image, root, console, here) + unreadable;
}

// Visits every entry of a table depth first. Each file holding a readable archive is visited first
// and then walked into, with its own path as the prefix of the inner entries' paths.
bool WalkLevel(const FileSystemTable& table, ImageReader& image, DeepBudget* budget,
               const std::string& prefix, int level,
               const std::function<bool(const DeepEntry&)>& visit, std::string* error) {
  TableWalk walk(table);
  const uint64_t size = image.Size();
  while (walk.Next()) {
    const WalkEntry& entry = walk.entry();
    // Each entry's full path length, prefix included, is charged to the run's budget, so deep
    // nesting under many entries cannot build paths without bound.
    if (!budget->TakePath(prefix.size() + entry.path.size())) {
      *error = "the paths through archives add up to more than " +
               Number(kMaxPathBytes >> 20) + " MiB (names nested deep above many entries)";
      return false;
    }
    DeepEntry deep;
    deep.entry = &entry;
    deep.path = prefix + std::string(entry.path);
    deep.level = level;
    deep.source = &image;
    NestedArchive nested;
    // Archives are looked for only in files below the nesting cap whose table place is sound and
    // whose data lies inside the current source.
    if (!entry.isDirectory && level < kMaxArchiveLevels && !entry.brokenChain &&
        !entry.misplaced && entry.dataOffset <= size && entry.dataLength <= size - entry.dataOffset) {
      std::string cause;
      switch (OpenNestedArchive(image, entry.dataOffset, entry.dataLength, budget, &nested,
                                &cause)) {
        case NestedResult::kNotAnArchive:
          break;
        case NestedResult::kDamaged:
          deep.problem = cause;
          break;
        case NestedResult::kOpened:
          deep.isArchive = true;
          deep.format = nested.archive.format;
          deep.compression = nested.compression;
          break;
      }
    }
    // A container is visited before its contents, and a false from |visit| ends the walk at every
    // level.
    if (!visit(deep)) return false;
    // Only the first damaged archive is recorded in |error|; the walk goes on, and WalkDeep turns
    // a non-empty error into failure.
    if (!deep.problem.empty() && error->empty()) {
      *error = deep.path + ": its archive cannot be read: " + deep.problem;
    }
    if (deep.isArchive) {
      MemoryImage inner(nested.bytes.data(), nested.bytes.size());
      // |nested| lives until this recursion returns, as the inner image reads its bytes.
      if (!WalkLevel(nested.archive.table, inner, budget, deep.path, level + 1, visit, error)) {
        return false;
      }
    }
  }
  return true;
}

// Strips every leading and trailing slash, e.g. "//a/b/" gives "a/b"; the result views the same
// characters.
std::string_view Trimmed(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

size_t ExtractTreeDeep(const FileSystemTable& table, ImageReader& image,
                       const platform::Directory& root, const ExtractConsole& console,
                       const ExtractOptions& options, DeepBudget* budget,
                       const std::vector<std::string>& paths) {
  return ExtractLevel(table, image, root, console, options, budget, 0, paths);
}

bool WalkDeep(const FileSystemTable& table, ImageReader& image, DeepBudget* budget,
              const std::function<bool(const DeepEntry&)>& visit, std::string* error) {
  // Cleared so that WalkLevel's "first damaged archive" test starts empty; the result is true only
  // when the walk ran to the end and no archive was damaged.
  error->clear();
  return WalkLevel(table, image, budget, "", 0, visit, error) && error->empty();
}

ImageReader& DeepLocation::Source(ImageReader& image) {
  // A location outside any archive reads the image itself.
  if (archives.empty()) return image;
  const std::vector<uint8_t>& bytes = archives.back()->bytes;
  // The view over the innermost archive is kept in |inner_|, so the returned reference lasts until
  // the next call or the location's end. The offset and length FindDeep found are relative to it.
  inner_ = std::make_unique<MemoryImage>(bytes.data(), bytes.size());
  return *inner_;
}

// Resolves a path level by level. An entry whose trimmed path equals the rest of the path ends the
// search. Otherwise the first file whose path is followed by '/' in the rest is opened as an
// archive, and the search continues inside it. For example, "Stage.szs/map/course.bin" opens
// "Stage.szs" and then looks for "map/course.bin".
bool FindDeep(const FileSystemTable& table, ImageReader& image, std::string_view path,
              DeepBudget* budget, DeepLocation* found, std::string* error) {
  found->archives.clear();
  std::string_view rest = Trimmed(path);
  if (rest.empty()) {
    // An empty path, or one made only of slashes, names the root, which is a directory.
    found->directory = true;
    return true;
  }
  const FileSystemTable* here = &table;
  std::unique_ptr<MemoryImage> inner;
  ImageReader* source = &image;
  std::string walked;  // the path so far, for messages
  for (int level = 0;; ++level) {
    std::string archive_path;
    uint64_t offset = 0, length = 0;
    TableWalk walk(*here);
    while (walk.Next()) {
      const WalkEntry& entry = walk.entry();
      if (entry.brokenChain || entry.misplaced) continue;
      const std::string_view at = Trimmed(entry.path);
      if (at == rest) {
        found->directory = entry.isDirectory;
        found->offset = entry.dataOffset;
        found->length = entry.dataLength;
        return true;
      }
      // Only the first such file in walk order is remembered as the archive to go into.
      if (!entry.isDirectory && archive_path.empty() && rest.size() > at.size() &&
          rest.substr(0, at.size()) == at && rest[at.size()] == '/') {
        archive_path = std::string(at);
        offset = entry.dataOffset;
        length = entry.dataLength;
      }
    }
    if (archive_path.empty()) {
      *error = "not found";
      return false;
    }
    walked += "/" + archive_path;
    // The cap is checked before opening, so no archive beyond kMaxArchiveLevels is unwrapped.
    if (level >= kMaxArchiveLevels) {
      *error = walked + ": archives nest deeper than " + Number(kMaxArchiveLevels) + " levels";
      return false;
    }
    auto nested = std::make_unique<NestedArchive>();
    std::string cause;
    const uint64_t size = source->Size();
    // Data past the end of the current source counts as damaged without reading, and its message
    // then says so.
    const NestedResult result =
        offset > size || length > size - offset
            ? NestedResult::kDamaged
            : OpenNestedArchive(*source, offset, length, budget, nested.get(), &cause);
    if (result != NestedResult::kOpened) {
      *error = walked + (result == NestedResult::kNotAnArchive
                             ? ": a file, not an archive"
                             : ": its archive cannot be read: " +
                                   (cause.empty() ? std::string("its data lies past the end") : cause));
      return false;
    }
    rest.remove_prefix(archive_path.size() + 1);
    rest = Trimmed(rest);
    // |found->archives| owns each opened level. The vector holds unique_ptrs, so |opened| and the
    // bytes behind |inner| do not move as it grows.
    found->archives.push_back(std::move(nested));
    const NestedArchive& opened = *found->archives.back();
    here = &opened.archive.table;
    inner = std::make_unique<MemoryImage>(opened.bytes.data(), opened.bytes.size());
    source = inner.get();
    if (rest.empty()) {
      *error = walked + ": an archive (a directory here): name a file inside it";
      return false;
    }
  }
}

namespace {

// A directory of the tree that stands for a file of the image holding an
// archive, and what packing it back gave.
struct FolderJob {
  // Kept as a copy of the walk's stack at the time the job was found, for RepackArchiveFile.
  std::vector<const SourceNode*> path;  // from a child of the root down
  SourceNode* node;
  uint64_t offset;
  uint64_t length;
  // Filled only when the repack changed something; otherwise the node goes back to the image's
  // bytes.
  std::vector<uint8_t> out;
  ArchiveRebuildReport report;
};

}  // namespace

// Maps the image's file paths to their data, then finds the tree's directories named like an image
// file that starts as an archive or a compressed stream. Those directories are repacked in
// parallel and only afterwards turned back into file nodes, so no worker sees the tree change
// while reading it.
bool PackArchiveFolders(const FileSystemTable& table, ImageReader& image, SourceNode* tree,
                        unsigned threads, FolderPackReport* report, std::string* error) {
  *report = FolderPackReport();
  // The image's files by path.
  std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>> files;
  uint64_t path_bytes = 0;
  TableWalk walk(table);
  while (walk.Next()) {
    const WalkEntry& entry = walk.entry();
    if (entry.isDirectory || entry.brokenChain || entry.misplaced) continue;
    // The sum of path lengths is capped before any string is copied into the map.
    path_bytes += entry.path.size();
    if (path_bytes > kMaxPathBytes) {
      *error = "damaged image: its files' paths add up to more than " +
               Number(kMaxPathBytes >> 20) + " MiB";
      return false;
    }
    // With duplicate paths the first entry wins, since emplace keeps an existing key.
    files.emplace(std::string(entry.path), std::make_pair(entry.dataOffset, entry.dataLength));
  }
  // The directories that stand for such files (not looked into: what is
  // inside belongs to the archive).
  std::vector<FolderJob> jobs;
  std::vector<const SourceNode*> path;
  const uint64_t size = image.Size();
  std::function<void(SourceNode*, const std::string&)> visit = [&](SourceNode* dir,
                                                                  const std::string& at) {
    for (SourceNode& child : dir->children) {
      if (!child.directory) continue;
      // Built as "/" plus each name from the root, e.g. "/Stage.szs" or "/a/b.szs", and looked up
      // in the map in that form.
      const std::string child_path = at + "/" + child.name;
      path.push_back(&child);
      const auto found = files.find(child_path);
      const uint64_t offset = found != files.end() ? found->second.first : 0;
      const uint64_t length = found != files.end() ? found->second.second : 0;
      uint8_t head[kArchiveSniffBytes];
      const size_t count = static_cast<size_t>(std::min<uint64_t>(length, sizeof head));
      ArchiveFormat format;
      StreamFormat stream;
      // A compressed stream is taken here without decoding it. RepackArchiveFile later fails the
      // run if no archive is inside.
      if (found != files.end() && offset <= size && length <= size - offset &&
          length <= kMaxArchiveSize && count >= 4 &&
          image.ReadAt(offset, head, count) == count &&
          (DetectArchive(head, count, &format) || DetectStream(head, count, &stream))) {
        // Such a directory is not descended into, since what is inside belongs to the archive.
        SortLikeDiscs(&child);  // what is new in the archive goes in disc order
        jobs.push_back({path, &child, offset, length, {}, {}});
      } else {
        visit(&child, child_path);
      }
      path.pop_back();
    }
  };
  visit(tree, "");
  if (jobs.empty()) return true;

  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers = static_cast<unsigned>(std::min<size_t>(threads, jobs.size()));
  // The cores are split among the workers, e.g. 8 threads for 3 jobs gives 3 workers with 2 stream
  // threads each (8 / 3 rounded down).
  const unsigned stream_threads = std::max(1u, threads / workers);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex reading;  // one read of the image at a time: a container's reader keeps a cache
  std::string first_error;
  auto work = [&]() {
    // Kept from one archive to the next: fresh memory costs a page fault
    // per page, more than the copy into it.
    std::vector<uint8_t> file;
    std::vector<uint8_t> scratch;
    // Each worker claims the next unclaimed job index atomically and stops claiming once any job
    // has failed.
    for (size_t k = next++; k < jobs.size() && !failed; k = next++) {
      FolderJob& job = jobs[k];
      file.resize(static_cast<size_t>(job.length));
      std::string cause;
      bool ok;
      {
        std::lock_guard<std::mutex> lock(reading);
        ok = image.ReadAt(job.offset, file.data(), file.size(), &cause) == file.size();
      }
      if (!ok) {
        cause = job.node->path + ": cannot read the archive it stands for: " +
                (cause.empty() ? std::string("the image was cut short") : cause);
      } else {
        // |scratch| is reused for unwrapping across this worker's jobs, like |file| above.
        ok = RepackArchiveFile(*tree, job.path, file, stream_threads, &job.out, &job.report,
                               &cause, &scratch);
      }
      // exchange lets only the first failing worker write |first_error|; it is read after the
      // joins, which order that write before the read.
      if (!ok && !failed.exchange(true)) first_error = cause;
    }
  };
  std::vector<std::thread> pool;
  // Starts workers - 1 threads; the calling thread runs the last share itself.
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  if (failed) {
    *error = first_error;
    return false;
  }
  // Applied serially after every job succeeded, so a failure leaves the tree untouched.
  for (FolderJob& job : jobs) {
    SourceNode& node = *job.node;
    node.directory = false;
    node.children.clear();
    // An unchanged archive points back at the image's original bytes instead of holding a copy.
    if (job.report.unchanged) {
      node.fromImage = true;
      node.imageOffset = job.offset;
      node.size = job.length;
    } else {
      node.size = job.out.size();
      node.content = std::make_shared<const std::vector<uint8_t>>(std::move(job.out));
    }
    report->archivesKept += job.report.archivesKept;
    report->archivesRepacked += job.report.archivesRepacked;
    report->filesKept += job.report.kept;
    report->filesChanged += job.report.changed;
    report->filesAdded += job.report.added;
    report->filesRemoved += job.report.removed;
  }
  return true;
}

namespace {

// Returns the first child with exactly that name, or nullptr. The pointer becomes invalid if
// |dir|'s children grow.
SourceNode* NodeNamed(SourceNode* dir, const std::string& name) {
  for (SourceNode& child : dir->children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

}  // namespace

// Rebuilds the image's table as a tree whose files still refer to the image, then applies each
// patch. A patch either replaces or adds a node, creating directories on the way, or is grouped by
// the file whose archive it goes into. Each group is then applied with PatchArchiveFile, and the
// holder file's bytes are replaced. Any damaged table entry refuses the whole patch.
bool PatchImageTree(const FileSystemTable& table, ImageReader& image,
                    const std::vector<ArchivePatch>& patches, unsigned threads, SourceNode* tree,
                    ArchivePatchReport* report, std::string* error) {
  *report = ArchivePatchReport();
  *tree = SourceNode();
  tree->directory = true;
  const uint64_t size = image.Size();
  // The table as a tree; an ancestor's node stays where it is while its
  // descendants are added (only the deepest directory grows).
  std::vector<SourceNode*> levels{tree};
  TableWalk walk(table);
  while (walk.Next()) {
    const WalkEntry& entry = walk.entry();
    // An entry may sit at most one level below the last directory. A deeper depth means the
    // table's nesting is broken.
    if (entry.brokenChain || entry.misplaced || levels.size() < entry.depth + 1) {
      *error = "entry " + Number(entry.index) + " (" + EscapeControlBytes(std::string(entry.path)) +
               "): its place in the table is damaged, and a rebuild would lose it";
      return false;
    }
    if (!entry.isDirectory &&
        (entry.dataOffset > size || entry.dataLength > size - entry.dataOffset)) {
      *error = "entry " + Number(entry.index) + " (" + EscapeControlBytes(std::string(entry.path)) +
               "): its data runs past the end of the image";
      return false;
    }
    // The stack is cut back to the entry's parent. For example, an entry at depth 0 goes under
    // |tree| (levels[0]), and a directory pushed there becomes levels[1] for its children.
    levels.resize(entry.depth + 1);
    SourceNode node;
    node.name = std::string(entry.fst->name);
    node.path = std::string(entry.path);
    node.directory = entry.isDirectory;
    if (!entry.isDirectory) {
      node.size = entry.dataLength;
      node.fromImage = true;
      node.imageOffset = entry.dataOffset;
    }
    levels.back()->children.push_back(std::move(node));
    if (entry.isDirectory) levels.push_back(&levels.back()->children.back());
  }
  // Each patch: a file of the image's tree, or into an archive.
  PatchGroups inside;
  // The patches are applied in order, so a later patch to the same path replaces an earlier one
  // and counts as replaced.
  for (const ArchivePatch& patch : patches) {
    std::vector<std::string> parts;
    if (!SplitPatchPath(patch.path, &parts, error)) return false;
    SourceNode* dir = tree;
    std::string at;
    for (size_t k = 0; k < parts.size(); ++k) {
      const bool last = k + 1 == parts.size();
      at += "/" + parts[k];
      SourceNode* child = NodeNamed(dir, parts[k]);
      if (child == nullptr) {
        SourceNode node;
        node.name = parts[k];
        node.path = at;
        // Missing intermediate parts are created as directories; only the final part counts as
        // added.
        node.directory = !last;
        dir->children.push_back(std::move(node));
        child = &dir->children.back();
        if (last) ++report->added;
      } else if (last && child->directory) {
        *error = patch.path + ": a directory in the image, not a file";
        return false;
      } else if (last) {
        ++report->replaced;
      }
      // The node now shares the patch's bytes and no longer reads from the image.
      if (last) {
        child->fromImage = false;
        child->content = patch.data;
        child->size = patch.data->size();
        break;
      }
      // A path running through a file goes into that file's archive. For example, with "Stage.szs"
      // a file at k = 0, the holder is {"Stage.szs"} and the rest is "map/course.bin".
      if (!child->directory) {
        GroupPatchInside(parts, k + 1, patch.data, &inside);
        break;
      }
      dir = child;
    }
  }
  for (auto& [holder, group] : inside) {
    SourceNode* node = tree;
    // The holder is found again by its names, since later pushes during the first pass may have
    // moved nodes that earlier pointers referred to.
    for (const std::string& name : holder) node = NodeNamed(node, name);
    std::vector<uint8_t> file;
    // When an earlier patch replaced the holder file itself, the patches go into those new bytes.
    if (node->content) {
      file = *node->content;
    } else {
      // A holder over kMaxArchiveSize cannot be an archive, so it is refused before reading.
      if (node->size > kMaxArchiveSize) {
        *error = node->path + ": a file, not an archive";
        return false;
      }
      file.resize(static_cast<size_t>(node->size));
      std::string cause;
      if (image.ReadAt(node->imageOffset, file.data(), file.size(), &cause) != file.size()) {
        *error = node->path + ": cannot read it: " + (cause.empty() ? "cut short" : cause);
        return false;
      }
    }
    std::vector<uint8_t> patched;
    ArchivePatchReport inner;
    // Deeper paths inside the group are routed again by PatchArchiveFile, level by level.
    if (!PatchArchiveFile(file, group, threads, &patched, &inner, error)) {
      *error = node->path + ": " + *error;
      return false;
    }
    report->replaced += inner.replaced;
    report->added += inner.added;
    report->archivesRepacked += inner.archivesRepacked;
    node->fromImage = false;
    node->size = patched.size();
    node->content = std::make_shared<const std::vector<uint8_t>>(std::move(patched));
  }
  return true;
}
