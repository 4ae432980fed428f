// SPDX-License-Identifier: MIT
#include "kelp/kelp_run.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/stream.h"
#include "codec/yay0.h"
#include "common/byte_order.h"
#include "common/display_text.h"
#include "common/json_text.h"
#include "command/host_tables.h"
#include "platform/platform.h"
#include "kelp/kelp_options.h"

namespace {

constexpr char kVersion[] = "kelp " GAMEDATA_VERSION " (Yaz0 compressor and decompressor)\n";
constexpr char kSuffix[] = ".yaz0";
constexpr char kArchiveSuffix[] = ".szs";
constexpr char kYay0Suffix[] = ".yay0";
constexpr char kYay0ArchiveSuffix[] = ".szp";
// Archives compressed with the default suffix take the archive suffix in
// its place, the inverse of what -d does with .szs.
constexpr const char* kArchiveNames[] = {".arc", ".sarc"};
// What a .szs file holds, told by the first bytes of its content.
constexpr char kSarcMagic[] = "SARC";
// A progress bar shows only for work that has taken this long.
constexpr auto kProgressDelay = std::chrono::seconds(1);
// The line of a run of many files is redrawn at most this often.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// The most threads kelp starts for -T: more only cost memory and time.
constexpr int kMaxThreads = 256;

// How deep -r goes; each level holds a directory open.
constexpr size_t kMaxWalkDepth = 256;

// A name as messages show it: control bytes escaped, so that a name
// cannot end a line or send a terminal command.
std::string Show(const std::string& name) { return EscapeControlBytes(name); }

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  const double saved = whole == 0 ? 0.0 : 100.0 * (1.0 - double(part) / double(whole));
  snprintf(text, sizeof text, "%.1f%%", saved);
  return text;
}

// Where one file's result goes: a new file that replaces its name only when
// complete, or standard output.
class Destination {
 public:
  // |path| empty means standard output. With |dir|, the file is |name| in
  // that open directory (|path| is how it is shown); else it is |path|.
  bool Open(const std::string& path, const platform::Directory* dir, const std::string& name,
            bool force, std::string* error) {
    path_ = path;
    if (path.empty()) return true;
    const platform::EntryKind existing =
        dir != nullptr ? dir->Inspect(name) : platform::InspectPath(path);
    if (!force && existing != platform::EntryKind::kMissing) {
      *error = Show(path) + " already exists; not overwritten (use -f)";
      return false;
    }
    if (!(dir != nullptr ? file_.Create(*dir, name, error) : file_.CreateAtPath(path, error))) {
      *error = Show(path) + ": " + *error;
      return false;
    }
    return true;
  }

  bool Write(const uint8_t* bytes, size_t count) {
    if (path_.empty()) return fwrite(bytes, 1, count, stdout) == count;
    return file_.file().WriteAll(bytes, count);
  }

  bool Finish(std::string* error) {
    if (path_.empty()) {
      // A standard output closed at start has a placeholder behind it that
      // takes every byte: what went there is lost all the same.
      const bool closed = platform::StandardStreamClosed(platform::StandardStream::kOutput);
      if (closed) errno = EBADF;
      if (closed || fflush(stdout) != 0) {
        *error = "cannot write to standard output: " + platform::LastErrorText();
        return false;
      }
      return true;
    }
    if (!file_.Commit(error)) {
      *error = Show(path_) + ": " + *error;
      return false;
    }
    return true;
  }

  const std::string& path() const { return path_; }

  // The new file takes |source|'s permission bits and times, as gzip and
  // zstd carry them; standard output keeps its own.
  void CarryFrom(const platform::File& source) {
    if (!path_.empty()) file_.file().TakeModeAndTimes(source);
  }

 private:
  std::string path_;
  platform::NewFile file_;
};

bool WriteToDestination(void* context, const uint8_t* bytes, size_t count) {
  return static_cast<Destination*>(context)->Write(bytes, count);
}

// The name's ending for what a .szs file holds, told by its first bytes.
const char* ContentExtension(const uint8_t* first, size_t count) {
  if (count >= 4 && std::memcmp(first, kSarcMagic, 4) == 0) return ".sarc";
  return ContentIsArchive(first, count) ? ".arc" : ".bin";
}

// The suffixes compressing gives: of a file, and of an archive in place of
// .arc or .sarc.
const char* DefaultSuffix(const KelpOptions& options) {
  return options.format == KelpFormat::kYay0 ? kYay0Suffix : kSuffix;
}
const char* ArchiveSuffix(const KelpOptions& options) {
  return options.format == KelpFormat::kYay0 ? kYay0ArchiveSuffix : kArchiveSuffix;
}

// Where the result of |input| goes when it is a file named after it (not
// standard output, not -o): its name, and whether the content adds the
// ending (.szs). False, with |problem| set, when no name can be made.
bool PlanOutput(const KelpOptions& options, const std::string& input, bool compress,
                std::string* path, bool* by_content, std::string* problem,
                bool* warning = nullptr) {
  *by_content = false;
  if (warning != nullptr) *warning = false;
  path->clear();
  if (options.toStdout || (input == "-" && options.output.empty())) return true;
  if (!options.output.empty()) {
    *path = options.output;
    return true;
  }
  const std::string suffix = options.suffix.empty() ? DefaultSuffix(options) : options.suffix;
  if (compress) {
    if (EndsWith(input, suffix) && !options.force) {
      *problem = Show(input) + " already has the " + Show(suffix) + " suffix -- unchanged";
      if (warning != nullptr) *warning = true;
      return false;
    }
    *path = input + suffix;
    if (options.suffix.empty()) {
      for (const char* archive : kArchiveNames) {
        if (EndsWith(input, archive) && input.size() > std::strlen(archive) &&
            input[input.size() - std::strlen(archive) - 1] != '/') {
          *path = input.substr(0, input.size() - std::strlen(archive)) + ArchiveSuffix(options);
        }
      }
    }
    return true;
  }
  if (!options.suffix.empty() && EndsWith(input, options.suffix)) {
    *path = input.substr(0, input.size() - options.suffix.size());
  } else if (EndsWith(input, kSuffix)) {
    *path = input.substr(0, input.size() - std::strlen(kSuffix));
  } else if (EndsWith(input, kYay0Suffix)) {
    *path = input.substr(0, input.size() - std::strlen(kYay0Suffix));
  } else if (EndsWith(input, kArchiveSuffix) || EndsWith(input, kYay0ArchiveSuffix)) {
    *path = input.substr(0, input.size() - std::strlen(kArchiveSuffix));
    *by_content = true;
  } else {
    *problem = Show(input) + ": unknown suffix -- ignored (use -o or -c)";
    if (warning != nullptr) *warning = true;
    return false;
  }
  if (path->empty() || path->back() == '/' || path->back() == '\\') {
    *problem = Show(input) + ": no name is left without the suffix -- ignored (use -o)";
    return false;
  }
  return true;
}

// Whether -r takes |name| in a directory it walks: every file when
// compressing (but those that already have the suffix), the compressed
// ones by their suffix when decompressing, testing or listing.
bool TakenByWalk(const KelpOptions& options, const std::string& name) {
  const std::string suffix = options.suffix.empty() ? DefaultSuffix(options) : options.suffix;
  const bool compressed = EndsWith(name, suffix) || EndsWith(name, kSuffix) ||
                          EndsWith(name, kArchiveSuffix) || EndsWith(name, kYay0Suffix) ||
                          EndsWith(name, kYay0ArchiveSuffix);
  return options.mode == KelpMode::kCompress ? !EndsWith(name, suffix) : compressed;
}

// What -r found: the directories named (held open), every directory below
// them it entered, and where each is. A file found is opened later by
// entering these again by name from the one named, never following a
// link, and checking each is the directory the walk saw: a directory
// swapped for a link meanwhile is refused, not followed.
constexpr size_t kNotWalked = static_cast<size_t>(-1);
struct WalkedDir {
  size_t parent;    // the directory it was found in; kNotWalked for one named
  size_t start;     // for one named: its place in WalkState::starts
  std::string name; // its name in |parent|
  platform::FileIdentity identity;
};
struct WalkState {
  std::vector<platform::Directory> starts;
  std::vector<WalkedDir> dirs;
};

// A file to work on: a name given, or one found by -r.
struct Input {
  std::string path;        // as given or found; shown and named after
  size_t dir = kNotWalked; // where -r found it (its directory in the walk)
  std::string name;        // its name in that directory
  platform::FileIdentity identity;  // what the walk saw there
  uint64_t size = 0;       // its length then
};

// Opens the walked directory |index| again, each level entered by name
// from the directory named, without following a link, each checked to be
// the one the walk saw.
platform::Directory ReopenWalked(const WalkState& walk, size_t index, std::string* error) {
  const WalkedDir& entry = walk.dirs[index];
  platform::Directory opened;
  if (entry.parent == kNotWalked) {
    opened = walk.starts[entry.start].OpenChild(".", error);
  } else {
    platform::Directory parent = ReopenWalked(walk, entry.parent, error);
    if (!parent.IsOpen()) return parent;
    opened = parent.OpenChild(entry.name, error);
    if (!opened.IsOpen() && parent.Inspect(entry.name) == platform::EntryKind::kLink) {
      *error = "a directory on its way became a symbolic link";
    }
  }
  platform::FileIdentity now;
  if (opened.IsOpen() && opened.Identify(&now) && !now.Matches(entry.identity)) {
    *error = "a directory on its way was replaced";
    return platform::Directory();
  }
  return opened;
}

// Opens |input| for reading: a walked file relative to its directory
// opened again (|parent| gets that directory), never through a link, and
// only when it is the file the walk saw; a named one by its name, a link
// there refused when |no_link|.
platform::File OpenInputFile(const WalkState& walk, const Input& input, bool no_link,
                             platform::Directory* parent, std::string* error) {
  if (input.dir == kNotWalked) {
    return platform::File::OpenForReading(
        input.path,
        no_link ? platform::InputKind::kRegularFileNotLink : platform::InputKind::kRegularFile,
        error);
  }
  *parent = ReopenWalked(walk, input.dir, error);
  if (!parent->IsOpen()) return platform::File();
  platform::File file = parent->OpenFile(input.name, error);
  if (!file.IsOpen()) {
    if (parent->Inspect(input.name) == platform::EntryKind::kLink) *error = "is a symbolic link";
    return file;
  }
  platform::FileIdentity now;
  if (file.Identify(&now) && !now.Matches(input.identity)) {
    *error = "was replaced since the directory was read";
    return platform::File();
  }
  return file;
}

// Adds the files below the walked directory |index| (open as |dir|, named
// |path|) that -r takes to |files|, in name order, directory by directory;
// links and special files are never followed, subdirectories are entered
// by their names in |dir|. Problems go to |problems|, one line each.
void Walk(const KelpOptions& options, WalkState* walk, size_t index,
          const platform::Directory& dir, const std::string& path, size_t depth,
          std::vector<Input>* files, std::string* problems) {
  std::string error;
  std::vector<platform::Directory::Item> items;
  if (!dir.List(&items, &error)) {
    *problems += "kelp: " + Show(path) + ": " + error + "\n";
    return;
  }
  std::sort(items.begin(), items.end(),
            [](const platform::Directory::Item& a, const platform::Directory::Item& b) {
              return a.name < b.name;
            });
  const std::string prefix = path.back() == '/' ? path : path + "/";
  for (platform::Directory::Item& item : items) {
    if (item.kind == platform::EntryKind::kFile) {
      if (TakenByWalk(options, item.name)) {
        Input found;
        found.path = prefix + item.name;
        found.dir = index;
        found.name = std::move(item.name);
        found.identity = item.identity;
        found.size = item.size;
        files->push_back(std::move(found));
      }
    } else if (item.kind == platform::EntryKind::kDirectory) {
      if (depth >= kMaxWalkDepth) {
        *problems += "kelp: " + Show(prefix + item.name) + ": nested deeper than " +
                     std::to_string(kMaxWalkDepth) + " directories -- ignored\n";
        continue;
      }
      const platform::Directory child = dir.OpenChild(item.name, &error);
      if (!child.IsOpen()) {
        *problems += "kelp: " + Show(prefix + item.name) + ": " + error + "\n";
        continue;
      }
      platform::FileIdentity identity;
      child.Identify(&identity);
      walk->dirs.push_back({index, 0, item.name, identity});
      Walk(options, walk, walk->dirs.size() - 1, child, prefix + item.name, depth + 1, files,
           problems);
    }
  }
}

// The first |want| (at most 4) decoded bytes of the Yay0 stream that
// starts |file| (|head|: its first |got| bytes), without reading it whole:
// four items take at most one mask word, eight link bytes and eight chunk
// bytes, each from the start of its area. These are read at their offsets
// and decoded as a small stream of their own (zeros where the file ends).
size_t Yay0PrefixOfFile(const platform::File& file, const uint8_t* head, size_t got,
                        uint8_t* first, size_t want) {
  Yay0Header header;
  std::string error;
  if (want > 4 || !ParseYay0Header(head, got, &header, &error)) return 0;
  constexpr uint32_t kMask = kYay0HeaderSize, kLinks = kMask + 4, kChunks = kLinks + 8;
  uint8_t small[kChunks + 8] = {};
  std::memcpy(small, head, kYay0HeaderSize);
  StoreBigEndian32(small + kYay0LinkOffsetField, kLinks);
  StoreBigEndian32(small + kYay0ChunkOffsetField, kChunks);
  file.ReadAt(kYay0HeaderSize, small + kMask, 4);
  file.ReadAt(header.linkOffset, small + kLinks, 8);
  file.ReadAt(header.chunkOffset, small + kChunks, 8);
  return DecodeYay0Prefix(small, sizeof small, first, want);
}

// The whole name |input|'s result gets, its ending told by the first bytes
// of its stream where the content decides it; empty for standard output
// or where no name can be made (the job itself reports that).
std::string PlannedOutput(const KelpOptions& options, const WalkState& walk, const Input& input) {
  std::string path, problem;
  bool by_content = false;
  if (input.path == "-" ||
      !PlanOutput(options, input.path, options.mode == KelpMode::kCompress, &path, &by_content,
                  &problem)) {
    return std::string();
  }
  if (by_content) {
    std::string error;
    platform::Directory parent;
    const platform::File file = OpenInputFile(walk, input, options.removeSource, &parent, &error);
    uint8_t head[64];
    const size_t got = file.IsOpen() ? file.ReadAt(0, head, sizeof head) : 0;
    uint8_t first[4];
    StreamFormat format = StreamFormat::kYaz0;
    DetectStream(head, got, &format);
    const size_t known = format == StreamFormat::kYay0
                             ? Yay0PrefixOfFile(file, head, got, first, sizeof first)
                             : StreamPrefix(head, got, first, sizeof first);
    path += ContentExtension(first, known);
  }
  return path;
}

// A stream read from an open file, front to back.
struct FileReader {
  const platform::File* file;
  uint64_t offset = 0;
  static size_t Read(void* context, uint8_t* buffer, size_t capacity, std::string* error) {
    FileReader* self = static_cast<FileReader*>(context);
    const size_t got = self->file->ReadAt(self->offset, buffer, capacity, error);
    self->offset += got;
    return got;
  }
};

size_t ReadStdin(void*, uint8_t* buffer, size_t capacity, std::string* error) {
  // The end once met stays the end: a terminal gives it for one Ctrl-D,
  // and a second read would wait for another.
  if (feof(stdin)) return 0;
  const size_t got = fread(buffer, 1, capacity, stdin);
  if (got == 0 && ferror(stdin)) *error = platform::LastErrorText();
  return got;
}

// A bar on standard error for work that takes more than a second, only
// when standard error is a terminal.
struct ProgressBar {
  std::string name;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool shown = false;

  static int64_t Step(void* context, int64_t last_index, int64_t total) {
    ProgressBar* bar = static_cast<ProgressBar*>(context);
    if (std::chrono::steady_clock::now() - bar->start >= kProgressDelay) {
      const int percent = static_cast<int>((last_index + 1) * 100 / std::max<int64_t>(total, 1));
      platform::WriteStderr("\rkelp: " + bar->name + " " + std::to_string(percent) + "%  ");
      bar->shown = true;
    }
    return last_index + std::max<int64_t>(total / 200, 1 << 16);
  }

  void Clear() {
    if (shown) platform::WriteStderr("\r" + std::string(name.size() + 14, ' ') + "\r");
  }
};

// One row of -l: stored and declared sizes, the share saved, the name.
std::string ListingRow(uint64_t stored, uint64_t declared, const std::string& format,
                       const std::string& name) {
  char row[128];
  snprintf(row, sizeof row, "%12llu %14llu %6s  %-9s ", static_cast<unsigned long long>(stored),
           static_cast<unsigned long long>(declared), Percent(stored, declared).c_str(),
           format.c_str());
  return row + name + "\n";
}

// A file of -l --json: its name (as given), formats, streams, sizes and the
// share saved.
std::string ListingJson(uint64_t stored, uint64_t declared, const std::string& format,
                        size_t streams, const std::string& name) {
  return "{\"name\":" + JsonString(name) + ",\"format\":" + JsonString(format) +
         ",\"streams\":" + std::to_string(streams) + ",\"compressed\":" + std::to_string(stored) +
         ",\"uncompressed\":" + std::to_string(declared) + ",\"saved\":" +
         JsonString(Percent(stored, declared)) + "}";
}

// What one file's job gives: its messages for standard error (each line
// already prefixed), its listing row, and whether it went well.
struct JobResult {
  bool ok = true;
  bool warning = false;  // it went well, but something was ignored
  std::string messages;
  std::string listing;
  uint64_t stored = 0;   // -l: the compressed and declared sizes,
  uint64_t declared = 0;
  std::string format;    // the formats of the streams,
  size_t streams = 0;    // how many
  std::string name;      // and the file's name as given
};

class Job {
 public:
  Job(const KelpOptions& options, const WalkState& walk, const Input& input, bool progress,
      unsigned encoder_threads, const std::string& refusal)
      : options_(options), walk_(walk), in_(input), input_(input.path), progress_(progress),
        encoder_threads_(encoder_threads), refusal_(refusal) {}

  JobResult Run() {
    if (!refusal_.empty()) {
      Fail(refusal_);
      return result_;
    }
    switch (options_.mode) {
      case KelpMode::kCompress: Compress(); break;
      case KelpMode::kDecompress: Decompress(/*write=*/true); break;
      case KelpMode::kTest: Decompress(/*write=*/false); break;
      case KelpMode::kList: List(); break;
    }
    return result_;
  }

 private:
  bool FromStdin() const { return input_ == "-"; }
  std::string Shown() const { return FromStdin() ? "(stdin)" : Show(input_); }

  void Fail(const std::string& message) {
    result_.ok = false;
    result_.messages += "kelp: " + message + "\n";
  }
  void Say(const std::string& message) {
    if (options_.verbosity >= 2) result_.messages += message + "\n";
  }
  void WarnTrailing() {
    Warn(Shown() + ": bytes after the last stream are neither a stream nor zero padding "
                   "-- ignored");
  }
  void Warn(const std::string& message) {
    result_.warning = true;
    if (options_.verbosity >= 1) result_.messages += "kelp: " + message + "\n";
  }

  // Compressed data is not read from a terminal (where it cannot have
  // come from), unless forced.
  bool RefusedTerminal() {
    if (!FromStdin() || options_.force || !platform::IsTerminal(platform::StandardStream::kInput)) {
      return false;
    }
    Fail("compressed data not read from a terminal (use -f to force)");
    return true;
  }

  // The output's last steps: the source's mode and times, the rename into
  // place, and with --rm the source's removal (never of the output), only
  // when |whole| (all of the source was taken: nothing was ignored).
  bool Complete(Destination& out, const std::string& path, bool whole = true) {
    std::string error;
    if (!FromStdin()) out.CarryFrom(input_file_);
    // The input is read whole by now; closed, it can be replaced even
    // where an open file cannot (Windows), as with -f -o naming it.
    input_file_ = platform::File();
    if (!out.Finish(&error)) {
      Fail(error);
      return false;
    }
    if (options_.removeSource && !FromStdin() && !path.empty() &&
        platform::PathKey(path) != platform::PathKey(input_)) {
      if (!whole) {
        Warn(Shown() + ": not removed: part of it was ignored");
        return true;
      }
      // The name goes only while it is still the file that was read, and
      // a walked file goes from the directory it was found in.
      const bool removed = parent_.IsOpen()
                               ? parent_.RemoveFile(in_.name, input_identity_, &error)
                               : platform::RemoveFile(input_, input_identity_, &error);
      if (!removed) {
        Fail(Shown() + ": not removed: " + error);
        return false;
      }
    }
    return true;
  }

  // Opens the input file; standard input needs nothing. A file found by
  // walking a directory is opened from its directory, refused when a link
  // has taken its place or that of a directory on its way; with --rm a
  // named file must not be a link either (its name is what goes).
  bool OpenInput() {
    if (FromStdin()) return true;
    std::string error;
    input_file_ = OpenInputFile(walk_, in_, options_.removeSource, &parent_, &error);
    if (!input_file_.IsOpen()) {
      Fail(Shown() + ": " + error + (error.rfind("is ", 0) == 0 ? " -- ignored" : ""));
      return false;
    }
    input_file_.Identify(&input_identity_);
    return true;
  }

  // Where the result goes: standard output (empty), -o, or a name made
  // from the input's; the ending is still to come from the content when
  // |*by_content| (.szs). A walked file's output is made in the directory
  // the file was opened from (|out_dir_|, as |out_name_|).
  bool OutputPath(bool compress, std::string* path, bool* by_content) {
    std::string problem;
    bool warning = false;
    if (!PlanOutput(options_, input_, compress, path, by_content, &problem, &warning)) {
      // As gzip: a file that has the suffix already, or none to take off,
      // is left alone with a warning.
      if (warning) {
        Warn(problem);
      } else {
        Fail(problem);
      }
      return false;
    }
    if (parent_.IsOpen() && !path->empty() && options_.output.empty()) {
      // The name made from the input's path keeps its directory part: what
      // follows it is the output's name in that directory.
      out_dir_ = &parent_;
      out_name_ = path->substr(input_.size() - in_.name.size());
    } else {
      out_dir_ = nullptr;
      out_name_.clear();
    }
    return true;
  }

  bool ReadAllStdin(std::vector<uint8_t>* bytes) {
    uint8_t buffer[1 << 16];
    for (;;) {
      std::string cause;
      const size_t got = ReadStdin(nullptr, buffer, sizeof buffer, &cause);
      if (!cause.empty()) {
        Fail("cannot read standard input: " + cause);
        return false;
      }
      if (got == 0) return true;
      if (bytes->size() + got > kMaxYaz0InputSize) {
        Fail("standard input is longer than the 4294967295 bytes a Yaz0 stream describes");
        return false;
      }
      bytes->insert(bytes->end(), buffer, buffer + got);
    }
  }

  void Compress() {
    if (!OpenInput()) return;
    std::string path;
    bool by_content = false;
    if (!OutputPath(/*compress=*/true, &path, &by_content)) return;
    if (path.empty() && !options_.force && platform::IsTerminal(platform::StandardStream::kOutput)) {
      Fail("compressed data not written to a terminal (use -f to force)");
      return;
    }
    std::vector<uint8_t> stdin_bytes;
    platform::FileContent content;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    std::string error;
    if (FromStdin()) {
      if (!ReadAllStdin(&stdin_bytes)) return;
      data = stdin_bytes.data();
      size = stdin_bytes.size();
    } else {
      if (!input_file_.QuerySize(&size)) {
        Fail(Shown() + ": cannot tell its length: " + platform::LastErrorText());
        return;
      }
      if (size > kMaxYaz0InputSize) {
        Fail(Shown() + ": " + std::to_string(size) +
             " bytes, more than the 4294967295 a Yaz0 stream describes");
        return;
      }
      if (!content.Load(input_file_, size, &error)) {
        Fail(Shown() + ": " + error);
        return;
      }
      data = content.data();
    }
    Destination out;
    if (!out.Open(path, out_dir_, out_name_, options_.force, &error)) {
      Fail(error);
      return;
    }
    ProgressBar bar{Shown()};
    const Yaz0Progress progress{ProgressBar::Step, &bar};
    StreamEncodeOptions encode;
    encode.format = options_.format == KelpFormat::kYay0 ? StreamFormat::kYay0 : StreamFormat::kYaz0;
    encode.parse = options_.best ? Yaz0Parse::kSmallest : Yaz0Parse::kGreedy;
    encode.threads = encoder_threads_;
    encode.padding = StreamPaddingFor(data, static_cast<size_t>(size));
    encode.memory = &HostTableMemory();
    encode.progress = progress_ ? &progress : nullptr;
    StreamEncodeResult encoded;
    const bool ok = EncodeStream(data, static_cast<uint32_t>(size),
                                 ByteSink{WriteToDestination, &out}, encode, &encoded, &error);
    bar.Clear();
    if (!ok) {
      Fail(Shown() + ": " + error);
      return;
    }
    if (encoded.outputFailed) {
      Fail((path.empty() ? std::string("standard output") : Show(path)) +
           ": cannot write: " + platform::LastErrorText());
      return;
    }
    if (!Complete(out, path)) return;
    Say(Shown() + ":\t" + Percent(encoded.length + encoded.padding, size) +
        (path.empty() ? std::string() : " -- created " + Show(path)));
  }

  // The sink of a decompression: chooses the output's name from the first
  // bytes where the name follows the content, and opens it then.
  struct DecodeTarget {
    DecodeTarget(bool replace, bool writes) : force(replace), write(writes) {}
    bool force;  // an existing output may be replaced
    std::string path;
    const platform::Directory* dir = nullptr;  // where |name| is made, if not at |path|
    std::string name;
    bool by_content = false;
    bool write;
    bool opened = false;
    bool failed = false;
    std::string error;
    Destination out;

    bool Open(const uint8_t* first, size_t count) {
      opened = true;
      if (by_content) {
        path += ContentExtension(first, count);
        name += ContentExtension(first, count);
      }
      if (!out.Open(path, dir, name, force, &error)) {
        failed = true;
        return false;
      }
      return true;
    }

    static bool Write(void* context, const uint8_t* bytes, size_t count) {
      DecodeTarget* self = static_cast<DecodeTarget*>(context);
      if (!self->write) return true;
      if (!self->opened && !self->Open(bytes, count)) return false;
      if (!self->out.Write(bytes, count)) {
        self->failed = true;
        self->error = (self->path.empty() ? std::string("standard output") : Show(self->path)) +
                      ": cannot write: " + platform::LastErrorText();
        return false;
      }
      return true;
    }
  };

  // Decodes every stream of the input, one after another, into |target|
  // (see DecodeStreams); with |drain|, standard input is read to its end.
  // False, reported, when a stream is damaged or a read or a write failed.
  bool DecodeInput(DecodeTarget* target, StreamsDecodeResult* decoded, bool drain = false) {
    FileReader reader{&input_file_};
    const Yaz0Source source = FromStdin() ? Yaz0Source{ReadStdin, nullptr}
                                          : Yaz0Source{FileReader::Read, &reader};
    std::string error;
    if (!DecodeStreams(source, ByteSink{DecodeTarget::Write, target}, decoded, &error,
                       drain && FromStdin())) {
      Fail(target->failed ? target->error : Shown() + ": " + error);
      return false;
    }
    return true;
  }

  // The input's length as stored: the file's, or what standard input gave.
  uint64_t StoredSize(const StreamsDecodeResult& decoded) {
    uint64_t stored = decoded.sourceBytes;
    if (!FromStdin()) input_file_.QuerySize(&stored);
    return stored;
  }

  void Decompress(bool write) {
    if (RefusedTerminal() || !OpenInput()) return;
    DecodeTarget target(options_.force, write);
    if (write && !OutputPath(/*compress=*/false, &target.path, &target.by_content)) return;
    target.dir = out_dir_;
    target.name = out_name_;
    StreamsDecodeResult decoded;
    if (!DecodeInput(&target, &decoded)) return;
    const uint64_t stored = StoredSize(decoded);
    if (write) {
      // An empty content gives no piece: the file is made now.
      if (!target.opened && !target.Open(nullptr, 0)) {
        Fail(target.error);
        return;
      }
      if (!Complete(target.out, target.path, /*whole=*/!decoded.trailing)) return;
    }
    if (decoded.trailing) WarnTrailing();
    if (!write) {
      Say(Shown() + ":\tOK");
    } else {
      Say(Shown() + ":\t" + Percent(stored, decoded.declared) +
          (target.path.empty() ? std::string() : " -- created " + Show(target.path)));
    }
  }

  // A row of -l: the stored size and the sizes every stream of the file
  // declares, added up. Streams have no length field, so the file is
  // decoded (to nowhere) to find where each ends, which also checks them.
  void List() {
    if (RefusedTerminal() || !OpenInput()) return;
    DecodeTarget target(/*replace=*/false, /*writes=*/false);
    StreamsDecodeResult decoded;
    // What standard input still holds counts as stored.
    if (!DecodeInput(&target, &decoded, /*drain=*/true)) return;
    if (decoded.trailing) WarnTrailing();
    result_.stored = StoredSize(decoded);
    result_.declared = decoded.declared;
    result_.format = decoded.sawYaz0 && decoded.sawYay0 ? "Yaz0+Yay0"
                     : decoded.sawYay0                ? "Yay0"
                                                      : "Yaz0";
    result_.streams = decoded.streams;
    result_.name = input_;
    result_.listing = ListingRow(result_.stored, decoded.declared, result_.format, Shown());
  }

  const KelpOptions& options_;
  const WalkState& walk_;
  const Input& in_;
  std::string input_;
  bool progress_;
  unsigned encoder_threads_;  // cores for one file's compression
  std::string refusal_;       // why the job is refused before it starts
  platform::Directory parent_;  // a walked file's directory, opened again
  const platform::Directory* out_dir_ = nullptr;
  std::string out_name_;
  platform::File input_file_;
  platform::FileIdentity input_identity_;
  JobResult result_;
};

// One line on a terminal for a run of many files: files done, bytes done
// of all, the share done; redrawn as files finish, at most ten times a
// second, and always for the last.
class RunProgress {
 public:
  RunProgress(bool shown, const std::vector<Input>& files) : shown_(shown) {
    if (!shown_) return;
    for (const Input& input : files) {
      // A walked file's length is what the walk saw; a named one's is
      // asked of its name.
      uint64_t size = input.size;
      std::string error;
      const platform::File file =
          input.path == "-" || input.dir != kNotWalked
              ? platform::File()
              : platform::File::OpenForReading(input.path, platform::InputKind::kRegularFile,
                                               &error);
      if (file.IsOpen()) file.QuerySize(&size);
      sizes_.push_back(size);
      total_ += size;
    }
  }

  // The file at |index| (in input order) is done.
  void Done(size_t index) {
    if (!shown_ || index >= sizes_.size()) return;
    done_ += sizes_[index];
    ++files_done_;
    const auto now = std::chrono::steady_clock::now();
    if (files_done_ < sizes_.size() && width_ > 0 && now - drawn_ < kRedrawEvery) return;
    drawn_ = now;
    char line[160];
    snprintf(line, sizeof line, "\rkelp: %zu/%zu files, %s of %s (%d%%)  ", files_done_,
             sizes_.size(), Bytes(done_).c_str(), Bytes(total_).c_str(),
             total_ == 0 ? 100 : static_cast<int>(done_ * 100 / total_));
    width_ = std::max(width_, std::strlen(line));
    platform::WriteStderr(line);
  }

  void Clear() {
    if (width_ > 0) platform::WriteStderr("\r" + std::string(width_, ' ') + "\r");
    width_ = 0;
  }

 private:
  static std::string Bytes(uint64_t count) {
    char text[32];
    snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(count) / (1 << 20));
    return text;
  }

  bool shown_;
  std::vector<uint64_t> sizes_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  size_t files_done_ = 0;
  size_t width_ = 0;
  std::chrono::steady_clock::time_point drawn_;
};

// Runs |count| jobs on |threads| threads and hands each result to |report|
// in input order, as soon as it and every earlier one are done.
template <typename MakeJob, typename Report>
void RunJobs(size_t count, int threads, MakeJob make_job, Report report) {
  threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), count));
  // A job that runs out of memory fails alone; the others go on.
  auto run = [&](size_t i) {
    try {
      return make_job(i).Run();
    } catch (const std::bad_alloc&) {
      JobResult failed;
      failed.ok = false;
      failed.messages = "kelp: out of memory\n";
      return failed;
    }
  };
  if (threads <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) report(run(i));
    return;
  }
  // Results wait in a ring of slots until every earlier one is reported; a
  // worker takes a job only while its slot is free, so memory stays flat
  // however many files there are, and a slow file holds up at most the
  // ring's worth of others.
  const size_t window = static_cast<size_t>(threads) * 4;
  std::vector<JobResult> slots(window);
  std::vector<bool> filled(window, false);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;      // the next job to take
  size_t reported = 0;  // jobs reported so far
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        size_t i;
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return next >= count || next < reported + window; });
          if (next >= count) return;
          i = next++;
        }
        JobResult result = run(i);
        {
          std::lock_guard<std::mutex> lock(mutex);
          slots[i % window] = std::move(result);
          filled[i % window] = true;
        }
        changed.notify_all();
      }
    });
  }
  while (reported < count) {
    JobResult result;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return filled[reported % window]; });
      result = std::move(slots[reported % window]);
      slots[reported % window] = JobResult();
      filled[reported % window] = false;
    }
    report(result);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++reported;
    }
    changed.notify_all();
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace

int RunKelp(const std::vector<std::string>& args) {
  KelpOptions options;
  std::string error;
  if (!ParseKelpOptions(args, &options, &error)) {
    platform::WriteStderr("kelp: " + error + "\nTry 'kelp --help'.\n");
    return 1;
  }
  if (options.help || options.version) {
    if (platform::WriteStdout(options.help ? kKelpUsage : kVersion)) return 0;
    platform::WriteStderr("kelp: cannot write to standard output: " +
                          platform::LastErrorText() + "\n");
    return 1;
  }
  bool all_ok = true;
  bool warned = false;
  // -r: a directory named stands for the files below it that it takes.
  WalkState walk;
  std::vector<Input> inputs;
  std::string problems;
  for (const std::string& name : options.files) {
    if (options.recursive && name != "-" &&
        platform::InspectPath(platform::TrimPathEnd(name)) == platform::EntryKind::kDirectory) {
      platform::Directory dir = platform::Directory::OpenExisting(name, &error);
      if (!dir.IsOpen()) {
        problems += "kelp: " + Show(name) + ": " + error + "\n";
        continue;
      }
      platform::FileIdentity identity;
      dir.Identify(&identity);
      walk.dirs.push_back({kNotWalked, walk.starts.size(), name, identity});
      walk.starts.push_back(std::move(dir));
      Walk(options, &walk, walk.dirs.size() - 1, walk.starts.back(), name, 0, &inputs,
           &problems);
    } else {
      Input input;
      input.path = name;
      inputs.push_back(std::move(input));
    }
  }
  if (!problems.empty()) {
    platform::WriteStderr(problems);
    all_ok = false;
  }
  const size_t count = inputs.size();
  if (!options.output.empty() && count > 1) {
    platform::WriteStderr("kelp: -o names one output, but " + std::to_string(count) +
                          " files were given\n");
    return 1;
  }
  if (std::count(options.files.begin(), options.files.end(), "-") > 1) {
    platform::WriteStderr("kelp: standard input can be read only once\n");
    return 1;
  }
  if (!options.output.empty() && options.toStdout) {
    platform::WriteStderr("kelp: -o and -c both name the output\n");
    return 1;
  }
  // Files go in parallel only when nothing of theirs goes to standard
  // output, whose order they would mix.
  const bool uses_stdout = options.toStdout || options.mode == KelpMode::kList ||
                           std::count(options.files.begin(), options.files.end(), "-") > 0;
  const int asked = std::min(options.threads, kMaxThreads);
  int threads = asked > 0 ? asked : static_cast<int>(std::thread::hardware_concurrency());
  if (uses_stdout) threads = 1;
  const bool terminal = options.verbosity >= 1 &&
                        platform::IsTerminal(platform::StandardStream::kError);
  // One file: its own bar; several: one line for the whole run.
  const bool progress = terminal && count == 1;
  RunProgress run_progress(terminal && count > 1 && options.mode != KelpMode::kList, inputs);
  // One file has the cores to itself; many files share them, one each.
  const unsigned encoder_threads = count == 1 ? static_cast<unsigned>(asked) : 1;
  // Two inputs whose results would take one name: the later one is
  // refused before anything starts, whatever order the threads finish in.
  std::vector<std::string> refusals(count);
  if (options.mode == KelpMode::kCompress || options.mode == KelpMode::kDecompress) {
    std::map<std::string, size_t> writers;
    for (size_t i = 0; i < count; ++i) {
      const std::string path = PlannedOutput(options, walk, inputs[i]);
      if (path.empty()) continue;
      const auto taken = writers.emplace(platform::PathKey(path), i);
      if (!taken.second) {
        refusals[i] = Show(inputs[i].path) + ": its output " + Show(path) +
                      " is also that of " + Show(inputs[taken.first->second].path) +
                      " -- ignored";
      }
    }
  }
  const bool json = options.mode == KelpMode::kList && options.json;
  if (options.mode == KelpMode::kList) {
    fputs(json ? "{\"files\":[" : "  compressed   uncompressed  ratio  format    name\n", stdout);
  }
  uint64_t stored_total = 0, declared_total = 0;
  size_t listed_files = 0;
  size_t reported = 0;
  RunJobs(
      count, threads,
      [&](size_t i) {
        return Job(options, walk, inputs[i], progress, encoder_threads, refusals[i]);
      },
      [&](const JobResult& result) {
        if (!result.listing.empty()) {
          if (json) {
            fputs(((listed_files > 0 ? "," : "") +
                   ListingJson(result.stored, result.declared, result.format, result.streams,
                               result.name))
                      .c_str(),
                  stdout);
          } else {
            fputs(result.listing.c_str(), stdout);
          }
          stored_total += result.stored;
          declared_total += result.declared;
          ++listed_files;
        }
        if (!result.messages.empty() && (options.verbosity >= 1 || !result.ok)) {
          run_progress.Clear();
          platform::WriteStderr(result.messages);
        }
        if (!result.ok) all_ok = false;
        if (result.warning) warned = true;
        run_progress.Done(reported++);
      });
  run_progress.Clear();
  if (json) {
    fputs(("],\"totals\":{\"files\":" + std::to_string(listed_files) + ",\"compressed\":" +
           std::to_string(stored_total) + ",\"uncompressed\":" + std::to_string(declared_total) +
           ",\"saved\":" + JsonString(Percent(stored_total, declared_total)) + "}}\n")
              .c_str(),
          stdout);
  } else if (options.mode == KelpMode::kList && count > 1) {
    fputs(ListingRow(stored_total, declared_total, "", "(totals)").c_str(), stdout);
  }
  // What went to standard output (a listing, or -c's streams, which report
  // their own failures) must have arrived.
  const bool listed = options.mode == KelpMode::kList;
  const bool closed = platform::StandardStreamClosed(platform::StandardStream::kOutput);
  if ((listed && closed) || fflush(stdout) != 0) {
    if (closed) errno = EBADF;
    if (listed || !closed) {
      platform::WriteStderr("kelp: cannot write to standard output: " +
                            platform::LastErrorText() + "\n");
    }
    all_ok = false;
  }
  return !all_ok ? 1 : warned ? 2 : 0;
}
