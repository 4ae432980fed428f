// SPDX-License-Identifier: MIT
// Benchmark of the programs and the codec; prints figures, asserts nothing.
//
//   bench kelpress KELPRESS WORKDIR [FILE...]
// For each generated input (4 MiB each, the same on every run) and each
// FILE: runs the kelpress program, the exhaustive reference search and
// gzip -9 side by side on the same bytes, and prints throughputs, ratios,
// kelpress's peak memory against its budget (input + output + 4 MiB) and
// whether its stream equals the reference's.
//
//   bench cores KELP WORKDIR [FILE...]
// kelp on one core against all cores on the generated inputs and each
// FILE, with the parallel parse's convergence and projected speed-ups.
//
//   bench kelp KELP WORKDIR [FILE...]
// kelp -dc against gzip -dc on 32 MiB of text-like and executable-like
// content and each FILE; then kelp --best against kelp's greedy stream:
// sizes, speed and that the smallest stream decodes back.
//
//   bench discpack DISCPACK MAKE_IMAGE WORKDIR MIB
// Packs a tree of MIB MiB as a disc image and times discpack build (from
// the image's extraction, and anew from its --sys extraction) against cp
// of the image.
//
//   bench discdump DISCDUMP MAKE_IMAGE WORKDIR MIB
// Builds a tree of a few hundred files in nested directories holding MIB
// MiB, packs it as a disc image and as a tar archive, and times discdump
// against tar -xf of the same tree.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <thread>

#include "codec/yaz0_encoder.h"
#include "tests/support/container_writer.h"
#include "tests/support/image_writer.h"
#include "tests/support/yaz0_reference.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kInputSize = 4 << 20;

struct Rng {  // xorshift64*: the same inputs on every run
  uint64_t s;
  uint64_t Next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

Bytes TextLike() {
  Rng r{1};
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const int len = 2 + r.Below(9);
    for (int k = 0; k < len; ++k) w += static_cast<char>('a' + r.Below(26));
    words.push_back(w);
  }
  Bytes out;
  while (out.size() < kInputSize) {
    // Zipf-like: small indices far more often.
    const uint32_t pick = static_cast<uint32_t>(words.size() * std::pow(r.Below(1000000) / 1e6, 3));
    const std::string& w = words[pick];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(r.Below(12) == 0 ? '\n' : (r.Below(8) == 0 ? ',' : ' '));
  }
  out.resize(kInputSize);
  return out;
}

Bytes ExecutableLike() {
  Rng r{2};
  const uint8_t opcodes[] = {0x48, 0x89, 0x8B, 0xE8, 0xFF, 0x83, 0xC3, 0x55, 0x5D,
                             0x31, 0xC0, 0x74, 0x75, 0x0F, 0x84, 0x85, 0x41, 0x4C};
  Bytes out;
  while (out.size() < kInputSize) {
    const uint32_t kind = r.Below(100);
    if (kind < 80) {  // an instruction: opcode bytes and a small immediate
      const int len = 1 + r.Below(3);
      for (int k = 0; k < len; ++k) out.push_back(opcodes[r.Below(sizeof opcodes)]);
      if (r.Below(2)) {
        const uint32_t imm = r.Below(4) ? r.Below(256) : r.Below(1u << 20);
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(imm >> (8 * k)));
      }
    } else if (kind < 85) {  // alignment padding
      out.insert(out.end(), r.Below(16), 0xCC);
    } else if (kind < 90) {  // a zero-filled gap
      out.insert(out.end(), r.Below(64), 0);
    } else {  // a symbol name
      const char* names[] = {"GetTexture", "LoadStage", "PlaySound", "Alloc", "Free"};
      const std::string n = std::string("_") + names[r.Below(5)] + std::to_string(r.Below(100));
      out.insert(out.end(), n.begin(), n.end());
      out.push_back(0);
    }
  }
  out.resize(kInputSize);
  return out;
}

Bytes Records() {
  Rng r{3};
  const char* names[] = {"sword", "shield", "potion", "arrow", "bow", "ring", "key"};
  Bytes out;
  for (uint32_t id = 0; out.size() < kInputSize; ++id) {
    uint8_t rec[32] = {};
    for (int k = 0; k < 4; ++k) rec[k] = static_cast<uint8_t>(id >> (24 - 8 * k));
    const char* n = names[r.Below(7)];
    std::memcpy(rec + 4, n, std::strlen(n));
    rec[20] = static_cast<uint8_t>(r.Below(100));
    rec[21] = static_cast<uint8_t>(r.Below(4));
    rec[24] = static_cast<uint8_t>(r.Below(256));
    rec[25] = static_cast<uint8_t>(r.Below(16));
    out.insert(out.end(), rec, rec + 32);
  }
  out.resize(kInputSize);
  return out;
}

Bytes LongRuns() {
  Rng r{4};
  Bytes out;
  while (out.size() < kInputSize) out.insert(out.end(), 1 + r.Below(5000), static_cast<uint8_t>(r.Below(4)));
  out.resize(kInputSize);
  return out;
}

Bytes Random() {
  Rng r{5};
  Bytes out(kInputSize);
  for (auto& b : out) b = static_cast<uint8_t>(r.Next() >> 56);
  return out;
}

Bytes TwoLetters() {
  Rng r{6};
  Bytes out(kInputSize);
  for (auto& b : out) b = (r.Next() >> 63) ? 'a' : 'b';
  return out;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct ProcessRun {
  int status = -1;
  double seconds = 0;
  long peak_kib = 0;
};

// Runs argv in |cwd| with standard output to |out_path| (or /dev/null).
ProcessRun Spawn(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& out_path = "/dev/null") {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ProcessRun run;
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  run.seconds = Seconds(start);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_kib = usage.ru_maxrss;
  return run;
}

std::string self_path;  // this program, for the peak-memory trampoline

long MeasurePeak(const std::string& tool, const std::string& cwd) {
  const std::string report = cwd + "/peak.txt";
  Spawn({self_path, "peak", tool}, cwd, report);
  std::ifstream in(report);
  long kib = 0;
  in >> kib;
  fs::remove(report);
  return kib;
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

void BenchKelpress(const std::string& kelpress, const std::string& work,
                   const std::string& name, const Bytes& input) {
  const std::string dir = work + "/k_" + name;
  fs::create_directories(dir);
  WriteAll(dir + "/unp", input);
  const double mib = input.size() / 1048576.0;

  ProcessRun best;
  best.seconds = 1e30;
  for (int i = 0; i < 3; ++i) {
    const ProcessRun run = Spawn({kelpress}, dir);
    if (run.seconds < best.seconds) best = run;
  }
  // Peak memory through a small fresh process: a child forked from this
  // one would count this process's memory as its own.
  best.peak_kib = MeasurePeak(kelpress, dir);
  double gzip_seconds = 1e30;
  for (int i = 0; i < 3; ++i) {
    // gzip writes its output to a file too, as kelpress does.
    gzip_seconds =
        std::min(gzip_seconds, Spawn({"gzip", "-9", "-c", "unp"}, dir, dir + "/unp.gz").seconds);
  }
  const auto start = std::chrono::steady_clock::now();
  const Bytes reference = yaz0ref::Compress(input);
  const double reference_seconds = Seconds(start);

  Bytes out = ReadAll(dir + "/!out");
  const bool identical = out.size() >= reference.size() &&
                         std::equal(reference.begin(), reference.end(), out.begin()) &&
                         std::all_of(out.begin() + reference.size(), out.end(),
                                     [](uint8_t b) { return b == 0; });
  const double kel = mib / best.seconds, ref = mib / reference_seconds,
               gz = mib / gzip_seconds;
  const long budget_kib = static_cast<long>((input.size() + out.size()) / 1024 + 4096);
  std::printf("| %-14s | %6.1f | %8.2f | %7.2f | %6.2f | %7.0fx | %6.1fx | %6ld / %6ld | %-9s | %5.1f%% |\n",
              name.c_str(), mib, kel, ref, gz, kel / ref, kel / gz, best.peak_kib / 1024,
              budget_kib / 1024, identical ? "identical" : "DIFFERENT",
              100.0 * reference.size() / input.size());
  std::fflush(stdout);
  fs::remove_all(dir);
}

// Writes the benchmark tree: nested directories, a few hundred files whose
// sizes vary from a few KiB to tens of MiB.
std::vector<std::pair<std::string, uint64_t>> MakeTree(const std::string& root, uint64_t total) {
  Rng r{7};
  std::vector<std::pair<std::string, uint64_t>> files;
  std::vector<uint8_t> chunk(1 << 20);
  for (auto& b : chunk) b = static_cast<uint8_t>(r.Next() >> 56);
  uint64_t written = 0;
  for (int i = 0; written < total; ++i) {
    const std::string dir = "area" + std::to_string(i % 6) + "/stage" + std::to_string(i % 17) +
                            (i % 3 == 0 ? "/sub" + std::to_string(i % 5) : "");
    fs::create_directories(root + "/" + dir);
    const uint64_t size = (i % 10 == 0) ? (8u << 20) + r.Below(24u << 20) : 4096 + r.Below(3u << 20);
    const std::string path = dir + "/file" + std::to_string(i) + ".bin";
    std::ofstream out(root + "/" + path, std::ios::binary);
    for (uint64_t done = 0; done < size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
      chunk[done % 997] ^= static_cast<uint8_t>(i);  // files differ from one another
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
      done += n;
    }
    files.push_back({path, size});
    written += size;
  }
  return files;
}

double Best(int times, const std::function<double()>& run) {
  double best = 1e30;
  for (int i = 0; i < times; ++i) best = std::min(best, run());
  return best;
}

void BenchDiscdump(const std::string& discdump, const std::string& make_image,
                   const std::string& work, uint64_t total) {
  const std::string tree = work + "/tree";
  fs::remove_all(tree);
  const auto files = MakeTree(tree, total);
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.second;
  Spawn({"tar", "-cf", work + "/tree.tar", "-C", tree, "."}, work);
  Spawn({make_image, tree, work + "/disc.iso"}, work);
  const double mib = bytes / 1048576.0;

  long peak_kib = 0;
  const double discdump_seconds = Best(3, [&] {
    fs::remove_all(work + "/disc.iso_dir");
    Spawn({"sync"}, work);
    const ProcessRun run = Spawn({discdump, "disc.iso"}, work);
    peak_kib = std::max(peak_kib, run.peak_kib);
    return run.seconds;
  });
  const double tar_seconds = Best(3, [&] {
    fs::remove_all(work + "/untar");
    fs::create_directories(work + "/untar");
    Spawn({"sync"}, work);
    return Spawn({"tar", "-xf", work + "/tree.tar", "-C", work + "/untar"}, work).seconds;
  });
  const bool identical =
      Spawn({"diff", "-r", "-q", tree, work + "/disc.iso_dir"}, work).status == 0;
  std::printf("\ndiscdump against tar -xf: %zu files in nested directories, %.0f MiB (best of 3)\n\n",
              files.size(), mib);
  std::printf("| tool | seconds | MiB/s | peak memory |\n|---|---|---|---|\n");
  std::printf("| discdump | %.2f | %.0f | %.1f MiB |\n", discdump_seconds,
              mib / discdump_seconds, peak_kib / 1024.0);
  std::printf("| tar -xf | %.2f | %.0f | |\n", tar_seconds, mib / tar_seconds);
  std::printf("\ndiscdump / tar speed ratio: %.2f; tree %s\n", tar_seconds / discdump_seconds,
              identical ? "identical to the original" : "DIFFERENT from the original");
  fs::remove_all(work + "/disc.iso_dir");
  fs::remove_all(work + "/untar");
  fs::remove_all(tree);
  fs::remove(work + "/tree.tar");
  fs::remove(work + "/disc.iso");
}

// kelp's decoder against gzip -d on the same content (the generated input
// repeated to |copies| times its size), and --best against the greedy
// stream: sizes and speed.
void BenchKelp(const std::string& kelp, const std::string& work, const std::string& name,
               const Bytes& input, int copies) {
  const std::string dir = work + "/kelp_" + name;
  fs::create_directories(dir);
  Bytes big;
  for (int i = 0; i < copies; ++i) big.insert(big.end(), input.begin(), input.end());
  WriteAll(dir + "/in", big);
  const double mib = big.size() / 1048576.0;
  Spawn({kelp, "-f", "in"}, dir);
  Spawn({kelp, "-f", "--format=yay0", "in"}, dir);
  Spawn({"gzip", "-9", "-k", "-f", "in"}, dir);
  const double kelp_seconds =
      Best(5, [&] { return Spawn({kelp, "-dc", "in.yaz0"}, dir).seconds; });
  const double yay0_seconds =
      Best(5, [&] { return Spawn({kelp, "-dc", "in.yay0"}, dir).seconds; });
  const double gzip_seconds =
      Best(5, [&] { return Spawn({"gzip", "-dc", "in.gz"}, dir).seconds; });
  std::printf("| %-14s | %6.1f | %8.0f | %8.0f | %8.0f | %5.2fx | %5.2fx |\n", name.c_str(), mib,
              mib / kelp_seconds, mib / yay0_seconds, mib / gzip_seconds,
              gzip_seconds / kelp_seconds, kelp_seconds / yay0_seconds);
  std::fflush(stdout);
  fs::remove_all(dir);
}

void BenchBest(const std::string& kelp, const std::string& work, const std::string& name,
               const Bytes& input) {
  const std::string dir = work + "/best_" + name;
  fs::create_directories(dir);
  WriteAll(dir + "/in", input);
  const double mib = input.size() / 1048576.0;
  const double greedy_seconds =
      Best(3, [&] { return Spawn({kelp, "-c", "in"}, dir, dir + "/greedy").seconds; });
  const double best_seconds =
      Best(3, [&] { return Spawn({kelp, "--best", "-c", "in"}, dir, dir + "/best").seconds; });
  const uint64_t greedy = fs::file_size(dir + "/greedy");
  const uint64_t best = fs::file_size(dir + "/best");
  const bool round_trip =
      Spawn({kelp, "-dc", "best"}, dir, dir + "/back").status == 0 && ReadAll(dir + "/back") == input;
  std::printf("| %-14s | %6.1f | %10llu | %10llu | %5.2f%% | %7.1f | %7.1f | %s |\n",
              name.c_str(), mib, static_cast<unsigned long long>(greedy),
              static_cast<unsigned long long>(best), 100.0 * (1.0 - double(best) / double(greedy)),
              mib / greedy_seconds, mib / best_seconds, round_trip ? "decodes back" : "BROKEN");
  std::fflush(stdout);
  fs::remove_all(dir);
}

// discpack build against cp of the same bytes: an image of a tree of
// |total| bytes rebuilt from its extraction (--from), and built anew from
// its --sys extraction (--trim).
void BenchDiscpack(const std::string& discpack, const std::string& make_image,
                   const std::string& work, uint64_t total) {
  const std::string tree = work + "/ptree";
  fs::remove_all(tree);
  MakeTree(tree, total);
  Spawn({make_image, tree, work + "/disc.iso"}, work);
  fs::remove_all(tree);
  Spawn({discpack, "extract", "disc.iso", "-C", "x"}, work);
  Spawn({discpack, "extract", "disc.iso", "--sys", "-C", "s"}, work);
  const double mib = fs::file_size(work + "/disc.iso") / 1048576.0;
  const double cp_seconds = Best(3, [&] {
    fs::remove(work + "/copy.iso");
    Spawn({"sync"}, work);
    return Spawn({"cp", "disc.iso", "copy.iso"}, work).seconds;
  });
  long from_peak = 0, new_peak = 0;
  const double from_seconds = Best(3, [&] {
    fs::remove(work + "/from.iso");
    Spawn({"sync"}, work);
    const ProcessRun run = Spawn({discpack, "build", "x", "from.iso", "--from", "disc.iso"}, work);
    from_peak = std::max(from_peak, run.peak_kib);
    return run.seconds;
  });
  const double new_seconds = Best(3, [&] {
    fs::remove(work + "/new.iso");
    Spawn({"sync"}, work);
    const ProcessRun run = Spawn({discpack, "build", "s", "new.iso", "--trim"}, work);
    new_peak = std::max(new_peak, run.peak_kib);
    return run.seconds;
  });
  const bool identical = Spawn({"cmp", "-s", "disc.iso", "from.iso"}, work).status == 0;
  std::printf("\ndiscpack build against cp of a %.0f MiB image (best of 3)\n\n", mib);
  std::printf("| command | seconds | MiB/s | vs cp | peak memory |\n|---|---|---|---|---|\n");
  std::printf("| cp | %.2f | %.0f | 1.00 | |\n", cp_seconds, mib / cp_seconds);
  std::printf("| build --from (unmodified tree) | %.2f | %.0f | %.2f | %.1f MiB |\n", from_seconds,
              mib / from_seconds, from_seconds / cp_seconds, from_peak / 1024.0);
  std::printf("| build DIR --trim (new layout) | %.2f | %.0f | %.2f | %.1f MiB |\n", new_seconds,
              mib / new_seconds, new_seconds / cp_seconds, new_peak / 1024.0);
  std::printf("\nrebuilt image %s\n", identical ? "byte-identical to the original" : "DIFFERENT");
  for (const char* name : {"disc.iso", "copy.iso", "from.iso", "new.iso"}) fs::remove(work + "/" + name);
  fs::remove_all(work + "/x");
  fs::remove_all(work + "/s");
}

bool DropStream(void*, const uint8_t*, size_t) { return true; }

// The CPU time of the calling thread.
double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// kelp on one core (taskset -c 0, -T1) against all cores on the same input,
// the parallel parse's convergence, and its projected speed-up on more
// cores from the measured per-block costs.
void BenchCores(const std::string& kelp, const std::string& work, const std::string& name,
                const Bytes& input) {
  const std::string dir = work + "/cores_" + name;
  fs::create_directories(dir);
  WriteAll(dir + "/in", input);
  const double mib = input.size() / 1048576.0;
  // An earlier build's kelp, when given, on one core: what the speed-ups
  // are measured against. The runs take turns, so that the machine's
  // changing load weighs on all of them alike; the best of 5 counts.
  const char* before_kelp = std::getenv("BENCH_BEFORE_KELP");
  // One core is measured pinned (taskset -c 0); the earlier build also
  // unpinned with one thread, as it ran (on this project's machines, a
  // pinned process runs up to 25% slower: the kernel's share of its work,
  // such as fresh pages and file reads, then waits for the same core), so
  // that all cores are compared with what it really gave.
  double one = 1e30, all = 1e30;
  double before = before_kelp == nullptr ? 0 : 1e30, before_free = before;
  for (int round = 0; round < 5; ++round) {
    one = std::min(one, Spawn({"taskset", "-c", "0", kelp, "-c", "-T1", "in"}, dir).seconds);
    all = std::min(all, Spawn({kelp, "-c", "in"}, dir).seconds);
    if (before_kelp != nullptr) {
      before = std::min(before, Spawn({"taskset", "-c", "0", before_kelp, "-c", "-T1", "in"}, dir).seconds);
      before_free = std::min(before_free, Spawn({before_kelp, "-c", "-T1", "in"}, dir).seconds);
    }
  }
  // In this process: the same parse with its statistics.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  ParallelStats stats;
  Yaz0EncodeOptions options;
  options.threads = cores;  // the product's other choices: as kelp makes them
  options.stats = &stats;
  Yaz0EncodeResult result;
  std::string error;
  Yaz0EncodeOptions single;
  double in_process = 1e30, single_seconds = 1e30;
  for (int round = 0; round < 2; ++round) {  // the second round runs warm
    auto start = std::chrono::steady_clock::now();
    EncodeYaz0(input.data(), static_cast<uint32_t>(input.size()), ByteSink{DropStream, nullptr},
               nullptr, single, &result, &error);
    single_seconds = std::min(single_seconds, Seconds(start));
    stats = ParallelStats();
    stats.clock = ThreadSeconds;  // waits for a core are not the parse's cost
    start = std::chrono::steady_clock::now();
    EncodeYaz0(input.data(), static_cast<uint32_t>(input.size()), ByteSink{DropStream, nullptr},
               nullptr, options, &result, &error);
    in_process = std::min(in_process, Seconds(start));
  }
  // Workers share the blocks; the stitch is one thread: n cores take
  // max(worker time / n, stitch time).
  auto projected = [&](double n) {
    if (stats.blocks == 0) return 1.0;  // one core chosen: the same on any number
    return single_seconds / std::max(stats.workerSeconds / n, stats.stitchSeconds);
  };
  std::printf("| %-12s | %5.1f | %6.1f | %6.1f | %5.2fx | %5.2fx | %llu/%llu | %6.3f%% | %5.1f | %5.1fx | %5.1fx |",
              name.c_str(), mib, mib / one, mib / all, one / all, single_seconds / in_process,
              static_cast<unsigned long long>(stats.blocksTaken),
              static_cast<unsigned long long>(stats.blocks),
              100.0 * stats.stitchBytes / std::max<size_t>(input.size(), 1),
              stats.meetings ? double(stats.itemsBeforeMeeting) / stats.meetings : 0.0,
              projected(8), projected(16));
  if (before > 0) {
    std::printf("  %5.1f | %5.2fx | %5.1f | %5.2fx |", mib / before, before / one,
                mib / before_free, before_free / all);
  }
  std::printf("\n");
  std::fflush(stdout);
  fs::remove_all(dir);
}

}  // namespace

// Commands timed in alternating rounds (each once a round, in an order
// shuffled each round: a fixed order favours the first), so that a slower
// or faster spell of the machine falls on all of them alike.
struct Timed {
  std::string label;
  std::vector<std::string> args;
  std::string out;  // standard output to this file
  std::vector<double> seconds;
};

void RunRounds(std::vector<Timed>* commands, const std::string& cwd, int rounds) {
  std::vector<size_t> order(commands->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 random(7);
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) {
      Timed& command = (*commands)[i];
      command.seconds.push_back(Spawn(command.args, cwd, command.out).seconds);
    }
  }
}

// The median, the slowest and the fastest of |seconds|.
struct Spread {
  double median, slowest, fastest;
};
Spread SpreadOf(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return {seconds[seconds.size() / 2], seconds.back(), seconds.front()};
}

void BenchCompare(const std::string& kelp, const std::string& work, const std::string& file,
                  int rounds) {
  const std::string dir = work + "/compare";
  fs::create_directories(dir);
  const std::string in = fs::absolute(file).string();
  const double mib = static_cast<double>(fs::file_size(in)) / (1 << 20);
  // The compressed forms, for the decoding rows.
  Spawn({kelp, "-c", in}, dir, dir + "/in.yaz0");
  Spawn({"zstd", "-3", "-c", in}, dir, dir + "/in.zst");
  Spawn({"lz4", "-9", "-c", in}, dir, dir + "/in.lz4");
  Spawn({"gzip", "-6", "-c", in}, dir, dir + "/in.gz");
  const std::string out = dir + "/out";
  std::vector<Timed> commands = {
      {"kelp -T1", {kelp, "-T1", "-c", in}, out, {}},
      {"kelp (all cores)", {kelp, "-c", in}, out, {}},
      {"kelp --best -T1", {kelp, "--best", "-T1", "-c", in}, out, {}},
      {"kelp --best (all cores)", {kelp, "--best", "-c", in}, out, {}},
      {"zstd -3 -T1", {"zstd", "-3", "-T1", "-c", in}, out, {}},
      {"lz4 -9", {"lz4", "-9", "-c", in}, out, {}},
      {"gzip -6", {"gzip", "-6", "-c", in}, out, {}},
      {"gzip -9", {"gzip", "-9", "-c", in}, out, {}},
      {"kelp -dc", {kelp, "-dc", dir + "/in.yaz0"}, out, {}},
      {"zstd -dc", {"zstd", "-dc", dir + "/in.zst"}, out, {}},
      {"lz4 -dc", {"lz4", "-dc", dir + "/in.lz4"}, out, {}},
      {"gzip -dc", {"gzip", "-dc", dir + "/in.gz"}, out, {}},
      {"cat (the copy limit)", {"cat", in}, out, {}},
  };
  RunRounds(&commands, dir, rounds);
  std::printf("\n%s, %.1f MiB\n\n| command | MiB/s | slowest-fastest round |\n|---|---|---|\n",
              fs::path(file).filename().string().c_str(), mib);
  for (const Timed& command : commands) {
    const Spread spread = SpreadOf(command.seconds);
    std::printf("| %s | %.1f | %.1f-%.1f |\n", command.label.c_str(), mib / spread.median,
                mib / spread.slowest, mib / spread.fastest);
  }
  fs::remove_all(dir);
}

// A real directory tree: discdump's extraction of its image against
// tar -xf of a tar of it, and discpack's build of the tree into the image's
// layout against cp -r of the tree, in alternating rounds.
void BenchTrees(const std::string& discdump, const std::string& discpack,
                const std::string& make_image, const std::string& work, const std::string& tree) {
  const std::string dir = work + "/trees";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Spawn({make_image, tree, dir + "/t.iso"}, dir);
  Spawn({"tar", "-C", tree, "-cf", dir + "/t.tar", "."}, dir);
  const int rounds = 5;
  std::vector<double> dump, tar, build, copy;
  bool build_failed = false;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(dir + "/t.iso_dir");
    dump.push_back(Spawn({discdump, "t.iso"}, dir).seconds);
    fs::remove_all(dir + "/x");
    fs::create_directories(dir + "/x");
    tar.push_back(Spawn({"tar", "-C", dir + "/x", "-xf", dir + "/t.tar"}, dir).seconds);
    fs::remove(dir + "/new.iso");
    // The tree discdump just wrote (a real tree may hold links, which a
    // build refuses); a failed build gives no figure.
    const ProcessRun built =
        Spawn({discpack, "build", "t.iso_dir", "new.iso", "--from", "t.iso", "-q"}, dir);
    if (built.status != 0) {
      std::fprintf(stderr, "discpack build failed: status %d\n", built.status);
      build_failed = true;
    }
    build.push_back(built.seconds);
    fs::remove_all(dir + "/c");
    copy.push_back(Spawn({"cp", "-r", tree, dir + "/c"}, dir).seconds);
  }
  uint64_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) files += entry.is_regular_file();
  const double mib = static_cast<double>(fs::file_size(dir + "/t.tar")) / (1 << 20);
  std::printf("\n%s: %llu files, %.1f MiB (medians of %d alternating rounds, slowest-fastest)\n\n"
              "| command | seconds | slowest-fastest |\n|---|---|---|\n",
              tree.c_str(), static_cast<unsigned long long>(files), mib, rounds);
  const std::pair<const char*, std::vector<double>*> rows[] = {
      {"discdump t.iso", &dump}, {"tar -xf t.tar", &tar},
      {"discpack build t.iso_dir --from t.iso (the extracted tree into an image)", &build},
      {"cp -r of the tree", &copy}};
  for (const auto& [label, seconds] : rows) {
    if (seconds == &build && build_failed) {
      std::printf("| %s | failed | |\n", label);
      continue;
    }
    const Spread spread = SpreadOf(*seconds);
    std::printf("| %s | %.3f | %.3f-%.3f |\n", label, spread.median, spread.fastest, spread.slowest);
  }
  fs::remove_all(dir);
}

// The disc containers: a real tree's image with generator padding after
// its files (as retail discs have in their gaps), converted to RVZ against
// zstd -T0 at the same level, back against zstd -d, extracted from RVZ
// against from the plain image, and list and info on the RVZ; in
// alternating rounds, with the sizes beside zstd -19.
void BenchContainers(const std::string& discpack, const std::string& make_image,
                     const std::string& work, const std::string& tree) {
  const std::string dir = work + "/containers";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Spawn({make_image, tree, dir + "/base.iso"}, dir);
  {
    std::ifstream in(dir + "/base.iso", std::ios::binary);
    testcontainer::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    bytes.resize((bytes.size() + 0x7FFF) / 0x8000 * 0x8000, 0);
    std::vector<testcontainer::PaddingRun> runs;
    bytes = testcontainer::WithPadding(bytes, 2048, &runs);  // 64 MiB of padding
    std::ofstream(dir + "/t.iso", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  }
  const int rounds = 5;
  std::vector<double> to_rvz, zstd, from_rvz, unzstd, extract_iso, extract_rvz, list, info;
  for (int round = 0; round < rounds; ++round) {
    fs::remove(dir + "/t.rvz");
    to_rvz.push_back(Spawn({discpack, "convert", "t.iso", "t.rvz", "-q"}, dir).seconds);
    zstd.push_back(Spawn({"zstd", "-5", "-T0", "-q", "-f", "t.iso", "-o", "t.iso.zst"}, dir).seconds);
    fs::remove(dir + "/back.iso");
    from_rvz.push_back(Spawn({discpack, "convert", "t.rvz", "back.iso", "-q"}, dir).seconds);
    unzstd.push_back(Spawn({"zstd", "-d", "-q", "-f", "t.iso.zst", "-o", "back2.iso"}, dir).seconds);
    fs::remove_all(dir + "/x");
    extract_iso.push_back(Spawn({discpack, "extract", "t.iso", "-C", "x"}, dir).seconds);
    fs::remove_all(dir + "/x");
    extract_rvz.push_back(Spawn({discpack, "extract", "t.rvz", "-C", "x"}, dir).seconds);
    list.push_back(Spawn({discpack, "list", "t.rvz"}, dir).seconds);
    info.push_back(Spawn({discpack, "info", "t.rvz"}, dir).seconds);
  }
  Spawn({"zstd", "-19", "-T0", "-q", "-f", "t.iso", "-o", "t19.zst"}, dir);
  const double mib = static_cast<double>(fs::file_size(dir + "/t.iso")) / (1 << 20);
  const bool same = Spawn({"cmp", "-s", "t.iso", "back.iso"}, dir).status == 0;
  std::printf("\n%s with 64 MiB of generator padding: %.1f MiB (medians of %d alternating "
              "rounds, slowest-fastest)\n\n| command | seconds | slowest-fastest | MiB/s |\n"
              "|---|---|---|---|\n",
              tree.c_str(), mib, rounds);
  const std::pair<const char*, std::vector<double>*> rows[] = {
      {"discpack convert t.iso t.rvz", &to_rvz}, {"zstd -5 -T0 t.iso", &zstd},
      {"discpack convert t.rvz back.iso", &from_rvz}, {"zstd -d t.iso.zst", &unzstd},
      {"discpack extract t.iso", &extract_iso}, {"discpack extract t.rvz", &extract_rvz},
      {"discpack list t.rvz", &list}, {"discpack info t.rvz", &info}};
  for (const auto& [label, seconds] : rows) {
    const Spread spread = SpreadOf(*seconds);
    std::printf("| %s | %.3f | %.3f-%.3f | %.0f |\n", label, spread.median, spread.fastest,
                spread.slowest, mib / spread.median);
  }
  std::printf("\nsizes: t.rvz %llu, zstd -5 %llu, zstd -19 %llu bytes; RVZ back to ISO %s\n",
              static_cast<unsigned long long>(fs::file_size(dir + "/t.rvz")),
              static_cast<unsigned long long>(fs::file_size(dir + "/t.iso.zst")),
              static_cast<unsigned long long>(fs::file_size(dir + "/t19.zst")),
              same ? "byte-identical" : "DIFFERENT");
  fs::remove_all(dir);
}

// Archives as folders on a disc of many compressed archives: extract
// --deep against discpack extract followed by arcpack extract of every
// archive in a shell loop, and the rebuild after one file inside one
// archive changed against the plain rebuild plus that archive's encode.
void BenchDeep(const std::string& discpack, const std::string& arcpack,
               const std::string& make_image, const std::string& work, int archives) {
  const std::string dir = work + "/deep";
  fs::remove_all(dir);
  fs::create_directories(dir + "/src/files");
  // Each archive: eight files of text-like and executable-like data.
  const Bytes text = TextLike();
  const Bytes code = ExecutableLike();
  for (int a = 0; a < archives; ++a) {
    const std::string arc = dir + "/arc";
    fs::remove_all(arc);
    fs::create_directories(arc + "/data");
    for (int f = 0; f < 8; ++f) {
      const Bytes& from = f % 2 ? code : text;
      const size_t size = 192 * 1024;
      const size_t start = (static_cast<size_t>(a) * 7919 + f * 104729) % (from.size() - size);
      WriteAll(arc + "/data/f" + std::to_string(f) + ".bin",
               Bytes(from.begin() + static_cast<ptrdiff_t>(start),
                     from.begin() + static_cast<ptrdiff_t>(start + size)));
    }
    char name[32];
    std::snprintf(name, sizeof name, "/src/files/a%03d.szs", a);
    Spawn({arcpack, "build", arc, dir + name, "-q"}, dir);
  }
  WriteAll(dir + "/src/files/plain.bin", Bytes(text.begin(), text.begin() + (1 << 20)));
  Spawn({make_image, dir + "/src/files", dir + "/disc.iso"}, dir);
  const double mib = static_cast<double>(fs::file_size(dir + "/disc.iso")) / (1 << 20);
  std::vector<Timed> commands = {
      {"discpack extract --deep", {"sh", "-c", "rm -rf d && \"$0\" extract disc.iso --deep -C d",
                                   discpack}, "/dev/null", {}},
      {"discpack extract, then arcpack extract of each archive (shell loop)",
       {"sh", "-c",
        "rm -rf l && \"$0\" extract disc.iso -C l && for f in l/*.szs; do \"$1\" extract \"$f\" "
        "-C \"$f.d\" || exit 1; done",
        discpack, arcpack}, "/dev/null", {}}};
  const int rounds = 5;
  RunRounds(&commands, dir, rounds);
  std::printf("\nextract --deep of a disc of %d Yaz0 RARC archives (%.1f MiB; medians of %d "
              "alternating rounds, slowest-fastest)\n\n| command | seconds | slowest-fastest |\n"
              "|---|---|---|\n", archives, mib, rounds);
  for (const Timed& command : commands) {
    const Spread spread = SpreadOf(command.seconds);
    std::printf("| %s | %.3f | %.3f-%.3f |\n", command.label.c_str(), spread.median,
                spread.fastest, spread.slowest);
  }
  std::printf("\nspeed-up of --deep: %.2fx\n",
              SpreadOf(commands[1].seconds).median / SpreadOf(commands[0].seconds).median);
  // One file inside one archive changed.
  Spawn({discpack, "extract", "disc.iso", "-C", "plain"}, dir);
  Spawn({discpack, "extract", "disc.iso", "--deep", "-C", "deeptree"}, dir);
  Spawn({arcpack, "extract", "plain/a000.szs", "-C", "one"}, dir);
  for (const char* tree : {"/deeptree/a000.szs/data/f0.bin", "/one/data/f0.bin"}) {
    Bytes changed = ReadAll(dir + tree);
    changed[100] ^= 0x55;
    WriteAll(dir + tree, changed);
  }
  std::vector<Timed> rebuilds = {
      {"discpack build (plain tree, nothing changed)",
       {discpack, "build", "plain", "out1.iso", "--from", "disc.iso", "-q"}, "/dev/null", {}},
      {"arcpack build of the one archive changed",
       {arcpack, "build", "one", "one.szs", "--from", "plain/a000.szs", "-q"}, "/dev/null", {}},
      {"discpack build (deep tree, one file in one archive changed)",
       {discpack, "build", "deeptree", "out2.iso", "--from", "disc.iso", "-q"}, "/dev/null", {}}};
  RunRounds(&rebuilds, dir, rounds);
  std::printf("\n| rebuild | seconds | slowest-fastest |\n|---|---|---|\n");
  for (const Timed& command : rebuilds) {
    const Spread spread = SpreadOf(command.seconds);
    std::printf("| %s | %.3f | %.3f-%.3f |\n", command.label.c_str(), spread.median,
                spread.fastest, spread.slowest);
  }
  std::printf("\ndeep rebuild / (plain rebuild + one archive's encode): %.2f\n",
              SpreadOf(rebuilds[2].seconds).median /
                  (SpreadOf(rebuilds[0].seconds).median + SpreadOf(rebuilds[1].seconds).median));
  if (std::getenv("BENCH_KEEP") == nullptr) fs::remove_all(dir);
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  self_path = fs::canonical("/proc/self/exe").string();
  if (mode == "peak" && argc == 3) {  // runs TOOL, prints its peak in KiB
    const ProcessRun run = Spawn({argv[2]}, ".", "/dev/null");
    std::printf("%ld\n", run.peak_kib);
    return run.status;
  }
  if (mode == "kelpress" && argc >= 4) {
    const std::string kelpress = fs::absolute(argv[2]).string();
    const std::string work = fs::absolute(argv[3]).string();
    fs::create_directories(work);
    std::printf("kelpress against the exhaustive reference and gzip -9 in MiB/s "
                "(kelpress and gzip: best of 3 runs of the program)\n\n");
    std::printf("| input | MiB | kelpress | exhaustive | gzip -9 | vs exhaustive | vs gzip -9 "
                "| peak / budget MiB | stream | size |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    BenchKelpress(kelpress, work, "text", TextLike());
    BenchKelpress(kelpress, work, "executable", ExecutableLike());
    BenchKelpress(kelpress, work, "records", Records());
    BenchKelpress(kelpress, work, "long runs", LongRuns());
    BenchKelpress(kelpress, work, "random", Random());
    BenchKelpress(kelpress, work, "two letters", TwoLetters());
    for (int i = 4; i < argc; ++i) {
      BenchKelpress(kelpress, work, fs::path(argv[i]).filename().string(), ReadAll(argv[i]));
    }
    return 0;
  }
  if (mode == "kelp" && argc >= 4) {
    const std::string kelp = fs::absolute(argv[2]).string();
    const std::string work = fs::absolute(argv[3]).string();
    fs::create_directories(work);
    std::printf("Decoding: kelp -dc of Yaz0 and of Yay0 against gzip -dc of the same content "
                "(best of 5)\n\n");
    std::printf("| input | MiB | Yaz0 MiB/s | Yay0 MiB/s | gzip MiB/s | Yaz0 / gzip | Yay0 / Yaz0 |\n"
                "|---|---|---|---|---|---|---|\n");
    BenchKelp(kelp, work, "text x8", TextLike(), 8);
    BenchKelp(kelp, work, "executable x8", ExecutableLike(), 8);
    BenchKelp(kelp, work, "random x4", Random(), 4);
    for (int i = 4; i < argc; ++i) {
      BenchKelp(kelp, work, fs::path(argv[i]).filename().string(), ReadAll(argv[i]), 1);
    }
    std::printf("\n--best against the greedy stream (best of 3)\n\n");
    std::printf("| input | MiB | greedy bytes | --best bytes | smaller | greedy MiB/s | --best MiB/s | check |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    const std::pair<const char*, Bytes (*)()> inputs[] = {
        {"text", TextLike}, {"executable", ExecutableLike}, {"records", Records},
        {"long runs", LongRuns}, {"random", Random}, {"two letters", TwoLetters}};
    for (const auto& [name, make] : inputs) BenchBest(kelp, work, name, make());
    for (int i = 4; i < argc; ++i) {
      BenchBest(kelp, work, fs::path(argv[i]).filename().string(), ReadAll(argv[i]));
    }
    return 0;
  }
  if (mode == "cores" && argc >= 4) {
    const std::string kelp = fs::absolute(argv[2]).string();
    const std::string work = fs::absolute(argv[3]).string();
    fs::create_directories(work);
    std::printf("\nkelp on one core (taskset -c 0, -T1) against all %u cores (best of 5), and the\n"
                "parallel parse in this process: blocks whose worker items were taken, the share\n"
                "of the input the stitch parsed itself, items it found before the parses met\n"
                "(per meeting), and the speed-up projected from the measured per-block costs\n\n",
                std::max(1u, std::thread::hardware_concurrency()));
    const bool before = std::getenv("BENCH_BEFORE_KELP") != nullptr;
    std::printf("| input | MiB | 1 core MiB/s | all cores MiB/s | speed-up | in process | blocks taken | stitched | items to meet | at 8 cores | at 16 cores |%s\n",
                before ? " before, 1 core MiB/s | 1 core vs before | before, one thread unpinned MiB/s | all cores vs that |" : "");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|%s\n", before ? "---|---|---|---|" : "");
    const std::pair<const char*, Bytes (*)()> inputs[] = {
        {"text", TextLike}, {"executable", ExecutableLike}, {"records", Records},
        {"long runs", LongRuns}, {"random", Random}, {"two letters", TwoLetters}};
    for (const auto& [name, make] : inputs) BenchCores(kelp, work, name, make());
    Bytes big;
    const Bytes text = TextLike();
    for (int i = 0; i < 8; ++i) big.insert(big.end(), text.begin(), text.end());
    BenchCores(kelp, work, "text x8", big);
    for (int i = 4; i < argc; ++i) {
      BenchCores(kelp, work, fs::path(argv[i]).filename().string(), ReadAll(argv[i]));
    }
    return 0;
  }
  if (mode == "inputs" && argc == 3) {  // writes the generated inputs
    fs::create_directories(argv[2]);
    const std::string dir = argv[2];
    WriteAll(dir + "/text", TextLike());
    WriteAll(dir + "/executable", ExecutableLike());
    WriteAll(dir + "/records", Records());
    WriteAll(dir + "/long_runs", LongRuns());
    WriteAll(dir + "/random", Random());
    WriteAll(dir + "/two_letters", TwoLetters());
    return 0;
  }
  if (mode == "discpack" && argc == 6) {
    fs::create_directories(argv[4]);
    BenchDiscpack(fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string(),
                  fs::absolute(argv[4]).string(), std::stoull(argv[5]) << 20);
    return 0;
  }
  if (mode == "discdump" && argc == 6) {
    fs::create_directories(argv[4]);
    BenchDiscdump(fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string(),
                  fs::absolute(argv[4]).string(), std::stoull(argv[5]) << 20);
    return 0;
  }
  if (mode == "compare" && argc >= 5) {
    const std::string kelp = fs::absolute(argv[2]).string();
    const std::string work = fs::absolute(argv[3]).string();
    fs::create_directories(work);
    const int rounds = std::max(3, std::atoi(std::getenv("BENCH_ROUNDS") ? std::getenv("BENCH_ROUNDS") : "7"));
    std::printf("\nkelp beside what users compare it with, on the same files: MiB/s of the\n"
                "input (the median of %d alternating rounds, each command once a round, and\n"
                "the slowest and fastest round), output to a file; one-thread tools with -T1.\n",
                rounds);
    for (int i = 4; i < argc; ++i) BenchCompare(kelp, work, argv[i], rounds);
    return 0;
  }
  if (mode == "containers" && argc == 6) {
    BenchContainers(fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string(),
                    fs::absolute(argv[4]).string(), fs::absolute(argv[5]).string());
    return 0;
  }
  if (mode == "deep" && argc == 7) {
    fs::create_directories(argv[5]);
    BenchDeep(fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string(),
              fs::absolute(argv[4]).string(), fs::absolute(argv[5]).string(), std::atoi(argv[6]));
    return 0;
  }
  if (mode == "trees" && argc == 7) {
    BenchTrees(fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string(),
               fs::absolute(argv[4]).string(), fs::absolute(argv[5]).string(),
               fs::absolute(argv[6]).string());
    return 0;
  }
  std::fprintf(stderr,
               "usage: bench kelpress KELPRESS WORKDIR [FILE...]\n"
               "       bench discdump DISCDUMP MAKE_IMAGE WORKDIR MIB\n"
               "       bench compare KELP WORKDIR FILE...\n"
               "       bench trees DISCDUMP DISCPACK MAKE_IMAGE WORKDIR TREE\n"
               "       bench deep DISCPACK ARCPACK MAKE_IMAGE WORKDIR ARCHIVES\n"
               "       bench inputs DIR\n");
  return 1;
}
