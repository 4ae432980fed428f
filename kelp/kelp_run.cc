#include "kelp/kelp_run.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <map>

#include "codec/yaz0_decoder.h"
#include "codec/yaz0_encoder.h"
#include "common/display_text.h"
#include "common/platform.h"
#include "kelp/kelp_options.h"

namespace {

constexpr char kVersion[] = "kelp 0.01b (Yaz0 compressor and decompressor)\n";
constexpr char kSuffix[] = ".yaz0";
constexpr char kArchiveSuffix[] = ".szs";
// What a .szs file holds, told by the first bytes of its content.
constexpr char kSarcMagic[] = "SARC";
constexpr uint8_t kU8Magic[4] = {0x55, 0xAA, 0x38, 0x2D};
// A progress bar shows only for work that has taken this long.
constexpr auto kProgressDelay = std::chrono::seconds(1);

// The most threads kelp starts for -T: more only cost memory and time.
constexpr int kMaxThreads = 256;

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
  // |path| empty means standard output.
  bool Open(const std::string& path, bool force, std::string* error) {
    path_ = path;
    if (path.empty()) return true;
    if (!force && platform::InspectPath(path) != platform::EntryKind::kMissing) {
      *error = Show(path) + " already exists; not overwritten (use -f)";
      return false;
    }
    if (!file_.CreateAtPath(path, error)) {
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
  if (count >= 4 && std::memcmp(first, kU8Magic, 4) == 0) return ".arc";
  return ".bin";
}

// Where the result of |input| goes when it is a file named after it (not
// standard output, not -o): its name, and whether the content adds the
// ending (.szs). False, with |problem| set, when no name can be made.
bool PlanOutput(const KelpOptions& options, const std::string& input, bool compress,
                std::string* path, bool* by_content, std::string* problem) {
  *by_content = false;
  path->clear();
  if (options.toStdout || (input == "-" && options.output.empty())) return true;
  if (!options.output.empty()) {
    *path = options.output;
    return true;
  }
  if (compress) {
    if (EndsWith(input, kSuffix) && !options.force) {
      *problem = Show(input) + " already has the " + kSuffix + " suffix -- unchanged";
      return false;
    }
    *path = input + kSuffix;
    return true;
  }
  if (EndsWith(input, kSuffix)) {
    *path = input.substr(0, input.size() - std::strlen(kSuffix));
  } else if (EndsWith(input, kArchiveSuffix)) {
    *path = input.substr(0, input.size() - std::strlen(kArchiveSuffix));
    *by_content = true;
  } else {
    *problem = Show(input) + ": unknown suffix -- ignored (use -o or -c)";
    return false;
  }
  if (path->empty() || path->back() == '/' || path->back() == '\\') {
    *problem = Show(input) + ": no name is left without the suffix -- ignored (use -o)";
    return false;
  }
  return true;
}

// The whole name |input|'s result gets, its ending told by the first bytes
// of its stream where the content decides it; empty for standard output
// or where no name can be made (the job itself reports that).
std::string PlannedOutput(const KelpOptions& options, const std::string& input) {
  std::string path, problem;
  bool by_content = false;
  if (input == "-" ||
      !PlanOutput(options, input, options.mode == KelpMode::kCompress, &path, &by_content,
                  &problem)) {
    return std::string();
  }
  if (by_content) {
    std::string error;
    const platform::File file =
        platform::File::OpenForReading(input, platform::InputKind::kRegularFile, &error);
    uint8_t head[64];
    const size_t got = file.IsOpen() ? file.ReadAt(0, head, sizeof head) : 0;
    uint8_t first[4];
    const size_t known = DecodeYaz0Prefix(head, got, first, sizeof first);
    path += ContentExtension(first, known);
  }
  return path;
}

// A stream read from an open file, front to back.
struct FileReader {
  const platform::File* file;
  uint64_t offset = 0;
  static size_t Read(void* context, uint8_t* buffer, size_t capacity, bool* failed) {
    FileReader* self = static_cast<FileReader*>(context);
    const size_t got = self->file->ReadAt(self->offset, buffer, capacity, failed);
    self->offset += got;
    return got;
  }
};

size_t ReadStdin(void*, uint8_t* buffer, size_t capacity, bool* failed) {
  const size_t got = fread(buffer, 1, capacity, stdin);
  if (got == 0 && ferror(stdin)) *failed = true;
  return got;
}

// The finders' tables on the host's large pages where it has them.
uint8_t* AllocateTable(void*, size_t size) { return platform::AllocateTable(size); }
void FreeTable(void*, uint8_t* block, size_t size) { platform::FreeTable(block, size); }
const TableMemory kHostTables{AllocateTable, FreeTable, nullptr};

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

// What one file's job gives: its messages for standard error (each line
// already prefixed), its listing row, and whether it went well.
struct JobResult {
  bool ok = true;
  std::string messages;
  std::string listing;
};

class Job {
 public:
  Job(const KelpOptions& options, const std::string& input, bool progress,
      unsigned encoder_threads, const std::string& refusal)
      : options_(options), input_(input), progress_(progress),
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

  // Opens the input file; standard input needs nothing.
  bool OpenInput() {
    if (FromStdin()) return true;
    std::string error;
    input_file_ = platform::File::OpenForReading(input_, platform::InputKind::kRegularFile, &error);
    if (!input_file_.IsOpen()) {
      Fail(Shown() + ": " + error + (error.rfind("is ", 0) == 0 ? " -- ignored" : ""));
      return false;
    }
    return true;
  }

  // Where the result goes: standard output (empty), -o, or a name made
  // from the input's; the ending is still to come from the content when
  // |*by_content| (.szs).
  bool OutputPath(bool compress, std::string* path, bool* by_content) {
    std::string problem;
    if (!PlanOutput(options_, input_, compress, path, by_content, &problem)) {
      Fail(problem);
      return false;
    }
    return true;
  }

  bool ReadAllStdin(std::vector<uint8_t>* bytes) {
    uint8_t buffer[1 << 16];
    for (;;) {
      bool failed = false;
      const size_t got = ReadStdin(nullptr, buffer, sizeof buffer, &failed);
      if (failed) {
        Fail("cannot read standard input: " + platform::LastErrorText());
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
    if (!out.Open(path, options_.force, &error)) {
      Fail(error);
      return;
    }
    ProgressBar bar{Shown()};
    const Yaz0Progress progress{ProgressBar::Step, &bar};
    Yaz0EncodeResult encoded;
    Yaz0EncodeOptions encode;
    encode.parse = options_.best ? Yaz0Parse::kSmallest : Yaz0Parse::kGreedy;
    encode.threads = encoder_threads_;
    encode.memory = &kHostTables;
    const bool ok = EncodeYaz0(data, static_cast<uint32_t>(size),
                               Yaz0Sink{WriteToDestination, &out},
                               progress_ ? &progress : nullptr, encode, &encoded, &error);
    bar.Clear();
    if (!ok) {
      Fail(Shown() + ": " + error);
      return;
    }
    // Zero bytes up to a multiple of 16, as kelpress and the format's makers
    // write them: the file is byte for byte what kelpress makes.
    static const uint8_t kZeros[16] = {};
    const size_t padding = static_cast<size_t>((16 - encoded.length % 16) % 16);
    if (!encoded.outputFailed && !out.Write(kZeros, padding)) encoded.outputFailed = true;
    if (encoded.outputFailed) {
      Fail((path.empty() ? std::string("standard output") : Show(path)) +
           ": cannot write: " + platform::LastErrorText());
      return;
    }
    if (!out.Finish(&error)) {
      Fail(error);
      return;
    }
    Say(Shown() + ":\t" + Percent(encoded.length + padding, size) +
        (path.empty() ? std::string() : " -- created " + Show(path)));
  }

  // The sink of a decompression: chooses the output's name from the first
  // bytes where the name follows the content, and opens it then.
  struct DecodeTarget {
    DecodeTarget(bool replace, bool writes) : force(replace), write(writes) {}
    bool force;  // an existing output may be replaced
    std::string path;
    bool by_content = false;
    bool write;
    bool opened = false;
    bool failed = false;
    std::string error;
    Destination out;

    bool Open(const uint8_t* first, size_t count) {
      opened = true;
      if (by_content) path += ContentExtension(first, count);
      if (!out.Open(path, force, &error)) {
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

  void Decompress(bool write) {
    if (!OpenInput()) return;
    DecodeTarget target(options_.force, write);
    if (write && !OutputPath(/*compress=*/false, &target.path, &target.by_content)) return;
    FileReader reader{&input_file_};
    const Yaz0Source source = FromStdin() ? Yaz0Source{ReadStdin, nullptr}
                                          : Yaz0Source{FileReader::Read, &reader};
    Yaz0DecodeResult decoded;
    std::string error;
    if (!DecodeYaz0(source, Yaz0Sink{DecodeTarget::Write, &target}, &decoded, &error)) {
      Fail(target.failed ? target.error : Shown() + ": " + error);
      return;
    }
    if (write) {
      // An empty content gives no piece: the file is made now.
      if (!target.opened && !target.Open(nullptr, 0)) {
        Fail(target.error);
        return;
      }
      if (!target.out.Finish(&error)) {
        Fail(error);
        return;
      }
    }
    if (!write) {
      Say(Shown() + ":\tOK");
    } else {
      Say(Shown() + ":\t" + Percent(decoded.streamLength, decoded.header.size) +
          (target.path.empty() ? std::string() : " -- created " + Show(target.path)));
    }
  }

  void List() {
    if (!OpenInput()) return;
    uint8_t head[kYaz0HeaderSize];
    size_t got = 0;
    uint64_t stored = 0;
    bool failed = false;
    if (FromStdin()) {
      got = fread(head, 1, sizeof head, stdin);
      stored = got;
      uint8_t buffer[1 << 16];
      size_t more;
      while ((more = fread(buffer, 1, sizeof buffer, stdin)) > 0) stored += more;
      failed = ferror(stdin) != 0;
    } else {
      got = input_file_.ReadAt(0, head, sizeof head, &failed);
      if (!input_file_.QuerySize(&stored)) failed = true;
    }
    if (failed) {
      Fail(Shown() + ": cannot read: " + platform::LastErrorText());
      return;
    }
    Yaz0Header header;
    std::string error;
    if (!ParseYaz0Header(head, got, &header, &error)) {
      Fail(Shown() + ": " + error);
      return;
    }
    char row[96];
    snprintf(row, sizeof row, "%12llu %14llu %6s  ",
             static_cast<unsigned long long>(stored),
             static_cast<unsigned long long>(header.size),
             Percent(stored, header.size).c_str());
    result_.listing = row + Shown() + "\n";
  }

  const KelpOptions& options_;
  std::string input_;
  bool progress_;
  unsigned encoder_threads_;  // cores for one file's compression
  std::string refusal_;       // why the job is refused before it starts
  platform::File input_file_;
  JobResult result_;
};

// Runs |count| jobs on |threads| threads and hands each result to |report|
// in input order, as soon as it and every earlier one are done.
template <typename MakeJob, typename Report>
void RunJobs(size_t count, int threads, MakeJob make_job, Report report) {
  threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), count));
  if (threads <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) report(make_job(i).Run());
    return;
  }
  std::vector<std::promise<JobResult>> promises(count);
  std::vector<std::future<JobResult>> futures;
  for (auto& promise : promises) futures.push_back(promise.get_future());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < count;) promises[i].set_value(make_job(i).Run());
    });
  }
  for (auto& future : futures) report(future.get());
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
  const size_t count = options.files.size();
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
  const bool progress = options.verbosity >= 1 && (threads <= 1 || count == 1) &&
                        platform::IsTerminal(platform::StandardStream::kError);
  // One file has the cores to itself; many files share them, one each.
  const unsigned encoder_threads = count == 1 ? static_cast<unsigned>(asked) : 1;
  // Two inputs whose results would take one name: the later one is
  // refused before anything starts, whatever order the threads finish in.
  std::vector<std::string> refusals(count);
  if (options.mode == KelpMode::kCompress || options.mode == KelpMode::kDecompress) {
    std::map<std::string, size_t> writers;
    for (size_t i = 0; i < count; ++i) {
      const std::string path = PlannedOutput(options, options.files[i]);
      if (path.empty()) continue;
      const auto taken = writers.emplace(platform::PathKey(path), i);
      if (!taken.second) {
        refusals[i] = Show(options.files[i]) + ": its output " + Show(path) +
                      " is also that of " + Show(options.files[taken.first->second]) +
                      " -- ignored";
      }
    }
  }
  if (options.mode == KelpMode::kList) {
    fputs("  compressed   uncompressed  ratio  name\n", stdout);
  }
  bool all_ok = true;
  RunJobs(
      count, threads,
      [&](size_t i) {
        return Job(options, options.files[i], progress, encoder_threads, refusals[i]);
      },
      [&](const JobResult& result) {
        if (!result.listing.empty()) fputs(result.listing.c_str(), stdout);
        if (!result.messages.empty() && (options.verbosity >= 1 || !result.ok)) {
          platform::WriteStderr(result.messages);
        }
        if (!result.ok) all_ok = false;
      });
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
  return all_ok ? 0 : 1;
}
