// SPDX-License-Identifier: MIT
#include "kelp/kelp_job.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/stream.h"
#include "common/display_text.h"
#include "common/json_text.h"
#include "host_tables/host_tables.h"
#include "kelp/kelp_output.h"

namespace kelp {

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
std::string Percent(uint64_t part, uint64_t whole) {
  char text[32];
  const double saved = whole == 0 ? 0.0 : 100.0 * (1.0 - double(part) / double(whole));
  snprintf(text, sizeof text, "%.1f%%", saved);
  return text;
}
namespace {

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

}  // namespace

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
namespace {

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

  // False, with the cause kept for WriteError, when the bytes could not
  // be written.
  bool Write(const uint8_t* bytes, size_t count) {
    if (!path_.empty()) return file_.file().WriteAll(bytes, count, &write_error_);
    if (platform::WriteStdoutData(bytes, count)) return true;
    write_error_ = platform::LastErrorText();
    return false;
  }
  const std::string& WriteError() const { return write_error_; }

  bool Finish(std::string* error) {
    if (path_.empty()) {
      std::string cause;
      if (!platform::FlushStdout(&cause)) {
        *error = "cannot write to standard output: " + cause;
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
  std::string write_error_;
};

bool WriteToDestination(void* context, const uint8_t* bytes, size_t count) {
  return static_cast<Destination*>(context)->Write(bytes, count);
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
  return platform::ReadStdin(buffer, capacity, error);
}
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
      if (!input_file_.QuerySize(&size, &error)) {
        Fail(Shown() + ": cannot tell its length: " + error);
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
           ": cannot write: " + out.WriteError());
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
                      ": cannot write: " + self->out.WriteError();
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
}  // namespace

JobResult RunJob(const KelpOptions& options, const WalkState& walk, const Input& input,
                 bool progress, unsigned encoder_threads, const std::string& refusal) {
  return Job(options, walk, input, progress, encoder_threads, refusal).Run();
}

}  // namespace kelp
