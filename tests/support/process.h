// SPDX-License-Identifier: MIT
// Test support: runs a built tool as a real process in a directory and
// captures what it did, and makes scratch directories that clean up.
#ifndef TESTS_SUPPORT_PROCESS_H_
#define TESTS_SUPPORT_PROCESS_H_

#include <functional>
#include <string>
#include <vector>

namespace testproc {

/// How the tool's standard output is connected.
enum class Stdout {
  kCaptured,    // a file, read back afterwards
  kClosed,      // no standard output at all
  kGonePipe,    // a pipe whose reader has already gone
};

struct Result {
  int status = -1;     // exit status, or -1 when the process did not exit
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // standard output bytes
  std::string err;     // standard error bytes
};

/// How a run is set up beyond its arguments.
struct Options {
  Stdout mode = Stdout::kCaptured;
  std::string stdin_path;     // standard input from this file (else empty)
  std::string stdout_path;    // with kCaptured: write standard output here
                              // (then Result::out stays empty)
  long max_file_size = -1;    // a file-size limit in bytes (SIGXFSZ left at
                              // its default: the tool must not die of it)
  long max_memory = -1;       // an address-space limit in bytes
  std::vector<int> ignored;   // signals the tool starts with ignored (nohup)
  // Standard input, output and/or error a terminal (one pseudo-terminal;
  // what the tool writes to it is read into Result::err, or Result::out
  // when only standard output is the terminal); the input gives nothing.
  bool terminal_stdin = false;
  bool terminal_stderr = false;
  bool terminal_stdout = false;  // read into Result::out
  // What is typed at that terminal once the tool starts (a line, then
  // "\x04" for Ctrl-D), as the terminal's line discipline hands it on.
  std::string typed;
  // Send |interrupt| once a file whose name starts with |interrupt_when|
  // appears in the working directory.
  int interrupt = 0;
  std::string interrupt_when;
  // Call |act| once, while the tool runs, as soon as a name starting with
  // the last part of |act_when| appears in the directory its other parts
  // name (relative to the working directory): a change made to the tree
  // in the middle of a run.
  std::function<void()> act;
  std::string act_when;
};

// Built with AddressSanitizer (so are the programs under test), which
// reserves more address space than any memory limit leaves.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

/// Runs |tool| with |args| in |cwd|. When the environment variable
/// TOOL_LAUNCHER is set (for example to "wine"), the tool is started
/// through it. A run that takes longer than a minute is killed (status -1),
/// so a tool that blocks fails its test instead of hanging it.
Result Run(const std::string& tool, const std::vector<std::string>& args,
           const std::string& cwd, Stdout mode = Stdout::kCaptured);
Result Run(const std::string& tool, const std::vector<std::string>& args,
           const std::string& cwd, const Options& options);

/// The tool to test: the environment variable |variable| when set,
/// otherwise |fallback| (the path the build made).
std::string ToolPath(const char* variable, const char* fallback);

/// True when the tools under test are Windows programs run under wine.
bool TestingWindowsBuild();

/// A fresh, empty directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

/// Whole-file helpers.
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
/// Every path below |root|, relative to it, sorted; directories end in "/".
std::vector<std::string> ListTree(const std::string& root);

}  // namespace testproc

#endif  // TESTS_SUPPORT_PROCESS_H_
