// SPDX-License-Identifier: MIT
// Linux side of the platform layer: POSIX descriptors, with every file and
// subdirectory of an extraction addressed relative to an open directory.
#include "platform/platform.h"

#include <dirent.h>
#include <limits.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/platform_internal.h"

namespace platform {
namespace {

bool WriteFully(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t done = write(fd, data, count);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    count -= static_cast<size_t>(done);
  }
  return true;
}

std::atomic<bool> kernel_copy_allowed{true};

// The signals whose default action ends the process and that can be
// caught, but for the faults a program makes itself (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP: the process cannot go on safely
// there, and debuggers and sanitizers rely on them). Each must remove the
// temporary files before the process ends. SIGPIPE is ignored and SIGXFSZ
// too (a write past a size limit then fails and is reported), so they end
// nothing.
constexpr int kEndingSignals[] = {
    SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Calls |each| for every signal that must remove the temporary files: the
// list above and the real-time signals, whose default action ends the
// process too.
template <typename Each>
void ForEachEndingSignal(Each each) {
  for (int signal_number : kEndingSignals) each(signal_number);
#ifdef SIGRTMIN
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    each(signal_number);
  }
#endif
}

void UnlinkPending(int dir_fd, const char* name) { unlinkat(dir_fd, name, 0); }

void RemovePendingAndResend(int signal_number) {
  internal::ForEachPending(UnlinkPending);
  // The handler was installed to run once: the signal sent again now ends
  // the process as it would have without us, with the same status.
  raise(signal_number);
}

// Blocks the interruptions for the life of the object.
class InterruptionsBlocked {
 public:
  InterruptionsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    ForEachEndingSignal([&](int signal_number) { sigaddset(&block, signal_number); });
    pthread_sigmask(SIG_BLOCK, &block, &saved_);
  }
  ~InterruptionsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kSpecial;
}

}  // namespace

void File::CloseDescriptor(int fd) { close(fd); }

void SetKernelCopy(bool allowed) { kernel_copy_allowed = allowed; }

// Blocks of at least this size are laid on 2 MiB pages where the kernel
// has them: filling a fresh 4 KiB page costs a fault each, which for a few
// MiB adds up to more than reading the data.
constexpr uint64_t kHugePage = uint64_t{1} << 21;

namespace {

// |length| bytes that start on a huge-page boundary, advised onto huge
// pages; their pages come when first touched, zeroed.
uint8_t* MapOnHugePages(size_t length) {
  // Reserve one huge page more, so the block can start on a huge-page
  // boundary; the unused ends go back at once.
  const size_t reserved = length + static_cast<size_t>(kHugePage);
  void* area = mmap(nullptr, reserved, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(area);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(area, aligned - start);
  const uintptr_t end = start + reserved;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length),
                                     end - (aligned + length));
  uint8_t* block = reinterpret_cast<uint8_t*>(aligned);
#ifdef MADV_HUGEPAGE  // Linux
  madvise(block, length, MADV_HUGEPAGE);
#endif
  return block;
}

// A table's length: whole huge pages.
size_t TableLength(uint64_t size) {
  return static_cast<size_t>((size + kHugePage - 1) & ~(kHugePage - 1));
}

}  // namespace

uint8_t* FileContent::AllocateBlock(uint64_t size) {
  if (size > SIZE_MAX - kHugePage) return nullptr;
  const size_t length = static_cast<size_t>(size);
  if (size < kHugePage) {
#ifdef MAP_POPULATE  // Linux: the pages are filled at once
    const int populate = MAP_POPULATE;
#else
    const int populate = 0;
#endif
    void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<uint8_t*>(block);
  }
  return MapOnHugePages(length);
}

uint8_t* AllocateTable(uint64_t size) {
  if (size == 0 || size > SIZE_MAX - 2 * kHugePage) return nullptr;
  return MapOnHugePages(TableLength(size));
}

void FreeTable(uint8_t* block, uint64_t size) {
  if (block != nullptr) munmap(block, TableLength(size));
}

void FileContent::FreeBlock(uint8_t* block, uint64_t size) {
  munmap(block, static_cast<size_t>(size));
}
void InitProcess(bool /*binary_stdout*/, bool end_on_broken_pipe) {
  // A closed standard stream would hand its number to the next file opened,
  // and console text would then land in that file.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      internal::SetClosedAtStart(fd);
      const int filler = open("/dev/null", O_RDWR);
      if (filler >= 0 && filler != fd) {
        dup2(filler, fd);
        close(filler);
      }
    }
  }
  // A reader that has gone away makes writes fail instead of ending us,
  // or, where the program ends quietly then, ends it as the signal's
  // default does once the temporary files are gone (a SIGPIPE ignored at
  // start stays ignored).
  struct sigaction pipe_now;
  const bool pipe_ignored = sigaction(SIGPIPE, nullptr, &pipe_now) == 0 &&
                            pipe_now.sa_handler == SIG_IGN;
  if (end_on_broken_pipe && !pipe_ignored) {
    struct sigaction action {};
    action.sa_handler = RemovePendingAndResend;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGPIPE, &action, nullptr);
  } else {
    signal(SIGPIPE, SIG_IGN);
  }
  // A file-size limit (ulimit -f) makes the write fail with EFBIG, which
  // is reported, instead of ending the process with a temporary file left.
  signal(SIGXFSZ, SIG_IGN);
  ForEachEndingSignal([](int signal_number) {
    struct sigaction current;
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (sigaction(signal_number, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN) {
      return;
    }
    struct sigaction action {};
    action.sa_handler = RemovePendingAndResend;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  });
}

void SetStandardInputBinary() {}

bool IsTerminal(StandardStream stream) {
  return isatty(static_cast<int>(stream)) == 1;
}

bool WriteStderr(std::string_view text) {
  return WriteFully(STDERR_FILENO, text.data(), text.size());
}

File File::StandardOutput(std::string* error) {
  const int fd = StandardStreamClosed(StandardStream::kOutput)
                     ? -1
                     : fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) *error = StandardStreamClosed(StandardStream::kOutput)
                           ? "standard output is closed"
                           : LastErrorText();
  return File(fd);
}

File File::OpenForReading(const std::string& path, InputKind kind,
                          std::string* error) {
  // Non-blocking, so that a FIFO without a writer cannot hold us up; it is
  // refused below anyway.
  const int fd = open(path.c_str(),
                      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                          (kind == InputKind::kRegularFileNotLink ? O_NOFOLLOW : 0));
  if (fd < 0) {
    *error = errno == ELOOP && kind == InputKind::kRegularFileNotLink ? "is a symbolic link"
                                                                     : LastErrorText();
    return File();
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *error = LastErrorText();
    close(fd);
    return File();
  }
  const bool accepted =
      S_ISREG(info.st_mode) ||
      (kind == InputKind::kRegularFileOrBlockDevice && S_ISBLK(info.st_mode));
  if (!accepted) {
    *error = S_ISDIR(info.st_mode) ? "is a directory" : "is not a regular file";
    close(fd);
    return File();
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return File(fd);
}

bool File::QuerySize(uint64_t* size, std::string* error) const {
  const off_t end = lseek(fd_, 0, SEEK_END);
  if (end < 0) return internal::Failed(error);
  *size = static_cast<uint64_t>(end);
  return true;
}

namespace {

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.number = static_cast<uint64_t>(info.st_ino);
  return identity;
}

bool IdentifyDescriptor(int fd, FileIdentity* identity) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  *identity = IdentityOf(info);
  return true;
}

}  // namespace

bool File::Identify(FileIdentity* identity) const {
  return IdentifyDescriptor(fd_, identity);
}

bool File::TakeModeAndTimes(const File& source) {
  struct stat info;
  if (fstat(source.fd_, &info) != 0) return false;
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  const bool mode_set = fchmod(fd_, info.st_mode & 0777) == 0;
  return futimens(fd_, times) == 0 && mode_set;
}

bool Directory::Identify(FileIdentity* identity) const {
  return IdentifyDescriptor(fd_, identity);
}

size_t File::ReadAt(uint64_t offset, void* buffer, size_t count,
                    std::string* error) const {
  size_t total = 0;
  char* out = static_cast<char*>(buffer);
  while (total < count) {
    const ssize_t got = pread(fd_, out + total, count - total,
                              static_cast<off_t>(offset + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && error) *error = LastErrorText();
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  return total;
}

bool File::WriteAll(const void* buffer, size_t count, std::string* error) {
  return WriteFully(fd_, static_cast<const char*>(buffer), count) || internal::Failed(error);
}

uint64_t File::CopyFrom(const File& source, uint64_t offset, uint64_t count,
                        std::string* error) {
  uint64_t done = 0;
#ifdef __linux__
  // The kernel copies without passing the data through user space, and on
  // file systems that share extents it does not copy at all.
  bool kernel_copy = kernel_copy_allowed;
  while (kernel_copy && done < count) {
    loff_t from = static_cast<loff_t>(offset + done);
    const uint64_t want = count - done;
    const ssize_t got = copy_file_range(
        source.fd_, &from, fd_, nullptr,
        static_cast<size_t>(want < (1u << 30) ? want : (1u << 30)), 0);
    if (got > 0) {
      done += static_cast<uint64_t>(got);
    } else if (got == 0) {
      return done;  // end of the source
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EFBIG || errno == ENOSPC || errno == EIO ||
               errno == EDQUOT) {
      *error = "cannot write: " + LastErrorText();  // the output cannot take more
      return done;
    } else {
      kernel_copy = false;  // not supported here: copy through a buffer
    }
  }
#endif
  return CopyThroughBuffer(source, offset, count, done, error);
}

uint64_t File::CopyKeepingHoles(const File& source, uint64_t offset, uint64_t count,
                                std::string* error) {
  const uint64_t end = offset + count;
  uint64_t at = offset;
  while (at < end) {
    // Where the next data starts and where it ends; a file system (or a
    // host without SEEK_DATA) that cannot tell says the whole rest is data.
    uint64_t data_start = at;
    uint64_t data_end = end;
#ifdef SEEK_DATA
    const off_t data = lseek(source.fd_, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      data_start = end;  // only a hole is left
    } else if (data >= 0) {
      data_start = std::min<uint64_t>(static_cast<uint64_t>(data), end);
      const off_t hole = lseek(source.fd_, data, SEEK_HOLE);
      if (hole >= 0) data_end = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
    }
#endif
    if (data_start > at) {
      if (!Skip(data_start - at)) {
        *error = "cannot write: " + LastErrorText();
        return at - offset;
      }
      at = data_start;
    }
    if (at >= end) break;
    const uint64_t want = data_end - at;
    std::string copy_error;
    const uint64_t copied = CopyFrom(source, at, want, &copy_error);
    at += copied;
    if (!copy_error.empty()) *error = copy_error;
    if (!copy_error.empty() || copied < want) break;
  }
  return at - offset;
}

bool File::WriteAt(uint64_t offset, const void* buffer, size_t count, std::string* error) {
  const char* data = static_cast<const char*>(buffer);
  while (count > 0) {
    const ssize_t done = pwrite(fd_, data, count, static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      return internal::Failed(error);
    }
    data += done;
    offset += static_cast<uint64_t>(done);
    count -= static_cast<size_t>(done);
  }
  return true;
}

bool File::Skip(uint64_t count, std::string* error) {
  return lseek(fd_, static_cast<off_t>(count), SEEK_CUR) >= 0 || internal::Failed(error);
}

bool File::SetSize(uint64_t size, std::string* error) {
  return ftruncate(fd_, static_cast<off_t>(size)) == 0 || internal::Failed(error);
}

bool File::Close(std::string* error) {
  if (fd_ < 0) return true;
  const int result = close(fd_);
  fd_ = -1;
  return result == 0 || internal::Failed(error);
}

Directory::Directory(Directory&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) close(fd_);
}

bool Directory::IsOpen() const { return fd_ >= 0; }

Directory Directory::CreateOrOpen(const std::string& given, std::string* error) {
  Directory dir;
  // "link/" or "link/." would make the kernel follow the link: the name
  // itself is what must not be one.
  const std::string path = TrimPathEnd(given);
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = LastErrorText();
    return dir;
  }
  // O_NOFOLLOW: a link planted under the output root's name is refused, not
  // entered, wherever it points.
  dir.fd_ = open(path.c_str(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (dir.fd_ < 0) {
    struct stat info;
    *error = lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)
                 ? std::string(DescribeEntryKind(KindOf(info.st_mode))) +
                       " stands in its place"
                 : LastErrorText();
  }
  return dir;
}

Directory Directory::OpenExisting(const std::string& path, std::string* error) {
  Directory dir;
  dir.fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (dir.fd_ < 0) *error = LastErrorText();
  return dir;
}

Directory Directory::MakeChild(std::string_view name,
                               std::string* error) const {
  Directory child;
  const std::string name_z(name);
  if (mkdirat(fd_, name_z.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = LastErrorText();
    return child;
  }
  child.fd_ = openat(fd_, name_z.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (child.fd_ < 0) {
    const EntryKind kind = Inspect(name);
    *error = kind != EntryKind::kDirectory && kind != EntryKind::kMissing
                 ? std::string(DescribeEntryKind(kind)) + " of that name stands in the way"
                 : LastErrorText();
  }
  return child;
}

EntryKind Directory::Inspect(std::string_view name) const {
  struct stat info;
  if (fstatat(fd_, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return EntryKind::kMissing;
  }
  return KindOf(info.st_mode);
}

Directory Directory::OpenChild(std::string_view name, std::string* error) const {
  Directory child;
  child.fd_ = openat(fd_, std::string(name).c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (child.fd_ < 0) *error = LastErrorText();
  return child;
}

File Directory::OpenFile(std::string_view name, std::string* error) const {
  const int fd = openat(fd_, std::string(name).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = LastErrorText();
    return File();
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "is not a regular file";
    close(fd);
    return File();
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return File(fd);
}

bool Directory::List(std::vector<Item>* items, std::string* error) const {
  items->clear();
  const int copy = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    *error = LastErrorText();
    if (copy >= 0) close(copy);
    return false;
  }
  errno = 0;
  while (const struct dirent* found = readdir(listing)) {
    const std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    items->push_back({name, KindOf(info.st_mode),
                      S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0,
                      IdentityOf(info)});
    errno = 0;
  }
  const bool ok = errno == 0;
  if (!ok) *error = LastErrorText();
  closedir(listing);
  return ok;
}

bool NewFile::Create(const Directory& dir, std::string_view name,
                     std::string* error) {
  Abandon();
  const std::string name_z(name);
  struct stat existing;
  const bool exists =
      fstatat(dir.fd_, name_z.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    *error = std::string(DescribeEntryKind(KindOf(existing.st_mode))) +
             " of that name stands in the way";
    return false;
  }
  InterruptionsBlocked blocked;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = internal::TemporaryName(name);
    const int fd = openat(dir.fd_, temp.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *error = LastErrorText();
      return false;
    }
    // A file that is replaced keeps its permission bits (not set-user or
    // set-group bits: the new content is not what was trusted with them).
    if (exists) fchmod(fd, existing.st_mode & 0777);
    dir_ = &dir;
    name_ = name_z;
    temp_name_ = temp;
    file_ = File(fd);
    pending_slot_ = internal::TakePendingSlot(dir.fd_, temp);
    return true;
  }
  *error = "no free temporary name";
  return false;
}

bool NewFile::MoveOverName(std::string* error) {
  InterruptionsBlocked blocked;
  if (renameat(dir_->fd_, temp_name_.c_str(), dir_->fd_, name_.c_str()) == 0) return true;
  *error = LastErrorText();
  return false;
}

void NewFile::RemoveTemporary() {
  InterruptionsBlocked blocked;
  unlinkat(dir_->fd_, temp_name_.c_str(), 0);
}

EntryKind InspectPath(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) != 0 ? EntryKind::kMissing : KindOf(info.st_mode);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv, bool) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string FromDiscName(std::string_view name) { return std::string(name); }

bool ToDiscName(std::string_view name, std::string* disc_name) {
  disc_name->assign(name);
  return true;
}

namespace {

// |text| converted from the character set |from| to |to| by iconv; false
// when a byte or character has no form there (nothing is guessed).
bool Convert(std::string_view text, const char* from, const char* to, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::string input(text);
  std::string output(text.size() * 4 + 16, '\0');
  char* in = input.data();
  size_t in_left = input.size();
  char* at = output.data();
  size_t out_left = output.size();
  const size_t done = iconv(converter, &in, &in_left, &at, &out_left);
  iconv_close(converter);
  // Any character converted some other way than exactly counts as none.
  if (done == static_cast<size_t>(-1) || done != 0 || in_left != 0) return false;
  output.resize(output.size() - out_left);
  out->swap(output);
  return true;
}

const char* CharacterSet(NameEncoding encoding) {
  return encoding == NameEncoding::kShiftJis ? "CP932" : "ISO-8859-1";
}

}  // namespace

bool DiscNameToHost(std::string_view name, NameEncoding encoding, std::string* host) {
  if (encoding == NameEncoding::kRaw) {
    *host = FromDiscName(name);
    return true;
  }
  return Convert(name, CharacterSet(encoding), "UTF-8", host);
}

bool HostNameToDisc(std::string_view name, NameEncoding encoding, std::string* disc) {
  if (encoding == NameEncoding::kRaw) return ToDiscName(name, disc);
  return Convert(name, "UTF-8", CharacterSet(encoding), disc);
}

std::string PathKey(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat info;
  if (stat(dir.c_str(), &info) != 0) return path;
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "/" + name;
}

bool ResolveInside(const std::string& root, const std::string& path,
                   std::vector<std::string>* parts, EntryKind* kind, std::string* error) {
  char root_real[PATH_MAX], target_real[PATH_MAX];
  if (realpath(root.c_str(), root_real) == nullptr ||
      realpath(path.c_str(), target_real) == nullptr) {
    *error = "leads nowhere: " + LastErrorText();
    return false;
  }
  const std::string base = root_real;
  const std::string target = target_real;
  const std::string prefix = base == "/" ? base : base + "/";
  if (target != base && target.compare(0, prefix.size(), prefix) != 0) {
    *error = "leads outside the tree";
    return false;
  }
  parts->clear();
  for (size_t at = target == base ? target.size() : prefix.size(); at < target.size();) {
    const size_t slash = target.find('/', at);
    const size_t end = slash == std::string::npos ? target.size() : slash;
    parts->push_back(target.substr(at, end - at));
    at = end + 1;
  }
  struct stat info;
  if (lstat(target.c_str(), &info) != 0) {
    *error = "leads nowhere: " + LastErrorText();
    return false;
  }
  *kind = KindOf(info.st_mode);
  return true;
}

bool Directory::RemoveFile(std::string_view name, const FileIdentity& expected,
                           std::string* error) const {
  const std::string name_z(name);
  struct stat info;
  if (fstatat(fd_, name_z.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = LastErrorText();
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = std::string(DescribeEntryKind(KindOf(info.st_mode))) + " stands at its name now";
    return false;
  }
  if (!IdentityOf(info).Matches(expected)) {
    *error = "another file stands at its name now";
    return false;
  }
  // unlinkat never follows a link: at worst a file swapped in during the
  // last instant goes, in this same directory.
  if (unlinkat(fd_, name_z.c_str(), 0) == 0) return true;
  *error = LastErrorText();
  return false;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat x, y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 &&
         x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool IsWritable(const std::string& path) {
  // A file nobody may write is write-protected for the superuser as well,
  // although the system would let the superuser write it.
  struct stat info;
  return access(path.c_str(), W_OK) == 0 && stat(path.c_str(), &info) == 0 &&
         (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace platform
