// SPDX-License-Identifier: MIT
#include "tests/support/process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace testproc {

// An empty value counts as unset, so |fallback| is returned for it too.
std::string ToolPath(const char* variable, const char* fallback) {
  const char* value = getenv(variable);
  return value && *value ? value : fallback;
}

// True only when TOOL_LAUNCHER is set and its value contains the searched substring, that is, when
// tools run under that launcher.
bool TestingWindowsBuild() {
  const char* launcher = getenv("TOOL_LAUNCHER");
  return launcher && std::string(launcher).find("wine") != std::string::npos;
}

// Every option except the stdout mode keeps its default.
Result Run(const std::string& tool, const std::vector<std::string>& args,
           const std::string& cwd, Stdout mode) {
  Options options;
  options.mode = mode;
  return Run(tool, args, cwd, options);
}

namespace {

// True when a name in |dir| starts with |prefix|.
bool NameAppeared(const std::string& dir, const std::string& prefix) {
  // An unreadable directory yields no entries, so the result is false rather than an exception; an
  // empty prefix matches any entry.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

Result Run(const std::string& tool, const std::vector<std::string>& args,
           const std::string& cwd, const Options& options) {
  // The capture files live in a temporary directory that is removed when Run returns, after they
  // have been read.
  TempDir capture;
  const std::string out_path =
      options.stdout_path.empty() ? capture / "stdout" : options.stdout_path;
  const std::string err_path = capture / "stderr";
  std::vector<std::string> argv_strings;
  // When a launcher is set, it becomes argv[0] and receives the tool's path as its first argument.
  if (const char* launcher = getenv("TOOL_LAUNCHER"); launcher && *launcher) {
    argv_strings.push_back(launcher);
  }
  argv_strings.push_back(tool);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into |argv_strings|, which stays alive in the child until execvp replaces
  // the process.
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const Stdout mode = options.mode;
  int gone_pipe[2] = {-1, -1};
  if (mode == Stdout::kGonePipe) {
    if (pipe(gone_pipe) != 0) return Result();
    // The reader goes before the fork: had this process still held it
    // when the tool first wrote, the write would have gone into the pipe.
    close(gone_pipe[0]);
    gone_pipe[0] = -1;
  }
  // A pseudo-terminal for the streams that must be one.
  const bool terminal =
      options.terminal_stdin || options.terminal_stderr || options.terminal_stdout;
  int master = -1;
  std::string terminal_name;
  if (terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return Result();
    terminal_name = ptsname(master);
    // A non-blocking master lets drain return as soon as nothing is waiting, instead of stalling
    // the polling loop.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Exit code 127 means the child's setup or its exec failed.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    const int slave = terminal ? open(terminal_name.c_str(), O_RDWR | O_NOCTTY) : -1;
    const int in = options.terminal_stdin
                       ? slave
                       : open(options.stdin_path.empty() ? "/dev/null"
                                                         : options.stdin_path.c_str(), O_RDONLY);
    dup2(in, 0);
    const int err = options.terminal_stderr
                        ? slave
                        : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    if (options.terminal_stdout) {
      dup2(slave, 1);
    } else if (mode == Stdout::kCaptured) {
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
    } else if (mode == Stdout::kClosed) {
      close(1);
    } else {
      dup2(gone_pipe[1], 1);  // a pipe whose reader is gone
    }
    // Restoring the default keeps an ignored SIGXFSZ from passing into the tool, so exceeding
    // |max_file_size| ends it with that signal rather than a failed write.
    signal(SIGXFSZ, SIG_DFL);
    if (options.max_file_size >= 0) {
      struct rlimit limit;
      // Soft and hard limits are both set, so the tool cannot raise them; a negative option leaves
      // the limit untouched.
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.max_file_size);
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.max_memory >= 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.max_memory);
      setrlimit(RLIMIT_AS, &limit);
    }
    // A signal that dumps core (SIGQUIT) leaves no core file in the
    // directory under test.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int signal_number : options.ignored) signal(signal_number, SIG_IGN);
    // The child must not die of the broken pipe before it reaches the tool;
    // the tool sets up its own handling.
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent drops its write end, so the child holds the only one.
  if (mode == Stdout::kGonePipe) close(gone_pipe[1]);
  if (master >= 0 && !options.typed.empty()) {
    // Typed input is queued on the terminal before polling starts; a failed write abandons the
    // run.
    if (write(master, options.typed.data(), options.typed.size()) < 0) return Result();
  }
  Result result;
  std::string terminal_output;
  // Takes what the tool wrote to the terminal so far.
  auto drain = [&] {
    char buffer[4096];
    ssize_t got;
    while (master >= 0 && (got = read(master, buffer, sizeof buffer)) > 0) {
      terminal_output.append(buffer, static_cast<size_t>(got));
    }
  };
  int wait_status = 0;
  // An interrupt of 0, or no |act|, counts as already done, so neither is attempted.
  bool interrupted = options.interrupt == 0;
  bool acted = !options.act;
  bool ended = false;
  // If fork failed, pid is -1 and nothing is awaited, so status and signal stay unset. Each pass
  // sleeps about 1 ms, so the pass count stands in for milliseconds.
  for (int waited_ms = 0; pid > 0 && !ended; ++waited_ms) {
    drain();
    const pid_t got = waitpid(pid, &wait_status, WNOHANG);
    if (got == pid) {
      ended = true;
      break;
    }
    if (!interrupted && NameAppeared(cwd, options.interrupt_when)) {
      kill(pid, options.interrupt);
      interrupted = true;
    }
    if (!acted) {
      // The part of |act_when| before its last slash names a directory under |cwd|, and the rest
      // is a prefix: "out/part" looks in cwd/out for names starting with "part". With no slash,
      // npos + 1 wraps to 0, and the whole string is a prefix searched in |cwd|.
      const size_t slash = options.act_when.find_last_of('/');
      const std::string where =
          slash == std::string::npos ? cwd : cwd + "/" + options.act_when.substr(0, slash);
      if (NameAppeared(where, options.act_when.substr(slash + 1))) {
        options.act();
        acted = true;
      }
    }
    // After 60000 passes the tool is killed and reaped; the result gets no status or signal, only
    // the error text with the note.
    if (waited_ms >= 60000) {
      kill(pid, SIGKILL);
      waitpid(pid, &wait_status, 0);
      if (master >= 0) close(master);
      result.err = ReadFile(err_path) + "\n(killed: it ran for a minute)";
      return result;
    }
    usleep(1000);
  }
  if (ended && WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  if (ended && WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  // With |stdout_path| set, the output stays in that file and |out| is not read from it.
  if (options.stdout_path.empty()) result.out = ReadFile(out_path);
  // A final drain picks up what the tool wrote just before it ended.
  drain();
  // When both stdout and stderr are the terminal, their output cannot be told apart, and all of it
  // goes to |err|.
  if (options.terminal_stdout && !options.terminal_stderr) result.out = terminal_output;
  if (master >= 0) close(master);
  result.err = options.terminal_stderr ? terminal_output : ReadFile(err_path);
  return result;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ttest.XXXXXX";
  // If mkdtemp fails, |path_| stays empty and the destructor removes nothing.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Give back any permission a test took away, so everything can go.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Only real directories get owner permissions added, enough for remove_all to list and delete
    // their contents; symlinks are skipped so that no permission change follows a link.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all,
                      fs::perm_options::add, ignored);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& name) const {
  return path_ + "/" + name;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

bool Exists(const std::string& path) {
  struct stat info;
  // lstat does not follow a final symlink, so a dangling link counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> paths;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Paths are relative to |root|, use '/' separators, end in '/' for directories, and are
    // sorted: a root holding a/b lists "a/" then "a/b".
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) rel += "/";
    paths.push_back(rel);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace testproc
