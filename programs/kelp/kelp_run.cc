// SPDX-License-Identifier: MIT
#include "kelp/kelp_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/stream.h"
#include "common/display_text.h"
#include "common/json_text.h"
#include "platform/platform.h"
#include "kelp/kelp_job.h"
#include "kelp/kelp_options.h"
#include "kelp/kelp_output.h"

namespace kelp {
namespace {

constexpr char kVersion[] = "kelp " GAMEDATA_VERSION " (Yaz0 compressor and decompressor)\n";
// The line of a run of many files is redrawn at most this often.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// The most threads kelp starts for -T: more only cost memory and time.
constexpr int kMaxThreads = 256;

// How deep -r goes; each level holds a directory open.
constexpr size_t kMaxWalkDepth = 256;

// Listing text for standard output; a failure is found when it is flushed.
void Out(const std::string& text) { platform::WriteStdoutData(text.data(), text.size()); }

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
template <typename RunOne, typename Report>
void RunJobs(size_t count, int threads, RunOne run_one, Report report) {
  threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), count));
  // A job that runs out of memory fails alone; the others go on.
  auto run = [&](size_t i) {
    try {
      return run_one(i);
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

int Run(const std::vector<std::string>& args) {
  KelpOptions options;
  std::string error;
  if (!ParseKelpOptions(args, &options, &error)) {
    platform::WriteStderr("kelp: " + error + "\nTry 'kelp --help'.\n");
    return 1;
  }
  if (options.help || options.version) {
    std::string cause;
    if (platform::WriteStdout(options.help ? kKelpUsage : kVersion, &cause)) return 0;
    platform::WriteStderr("kelp: cannot write to standard output: " + cause + "\n");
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
  if (count > 1 && (options.mode == KelpMode::kCompress || options.mode == KelpMode::kDecompress)) {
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
    Out(json ? "{\"files\":[" : "  compressed   uncompressed  ratio  format    name\n");
  }
  uint64_t stored_total = 0, declared_total = 0;
  size_t listed_files = 0;
  size_t reported = 0;
  RunJobs(
      count, threads,
      [&](size_t i) {
        return RunJob(options, walk, inputs[i], progress, encoder_threads, refusals[i]);
      },
      [&](const JobResult& result) {
        if (!result.listing.empty()) {
          if (json) {
            Out((listed_files > 0 ? "," : "") +
                ListingJson(result.stored, result.declared, result.format, result.streams,
                            result.name));
          } else {
            Out(result.listing);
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
    Out("],\"totals\":{\"files\":" + std::to_string(listed_files) + ",\"compressed\":" +
        std::to_string(stored_total) + ",\"uncompressed\":" + std::to_string(declared_total) +
        ",\"saved\":" + JsonString(Percent(stored_total, declared_total)) + "}}\n");
  } else if (options.mode == KelpMode::kList && count > 1) {
    Out(ListingRow(stored_total, declared_total, "", "(totals)"));
  }
  // What went to standard output (a listing, or -c's streams, which report
  // their own failures) must have arrived.
  const bool listed = options.mode == KelpMode::kList;
  // (A closed one fails a run that writes streams there in the job.)
  const bool closed = platform::StandardStreamClosed(platform::StandardStream::kOutput);
  std::string cause;
  if ((listed || !closed) && !platform::FlushStdout(&cause)) {
    platform::WriteStderr("kelp: cannot write to standard output: " + cause + "\n");
    all_ok = false;
  }
  return !all_ok ? 1 : warned ? 2 : 0;
}

}  // namespace kelp

int RunKelp(const std::vector<std::string>& args) { return kelp::Run(args); }
