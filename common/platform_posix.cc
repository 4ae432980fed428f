// Linux side of the platform layer: POSIX descriptors, with every file and
// subdirectory of an extraction addressed relative to an open directory.
#include "common/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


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

}  // namespace

void File::CloseDescriptor(int fd) { close(fd); }

const uint8_t* File::Map(uint64_t size) const {
  if (size > SIZE_MAX) return nullptr;
  // All pages at once: far cheaper than a fault for each on first touch.
  void* data = mmap(nullptr, static_cast<size_t>(size), PROT_READ,
                    MAP_PRIVATE | MAP_POPULATE, fd_, 0);
  return data == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(data);
}

void File::Unmap(const uint8_t* data, uint64_t size) {
  munmap(const_cast<uint8_t*>(data), static_cast<size_t>(size));
}

void InitProcess(bool /*binary_stdout*/) {
  // A closed standard stream would hand its number to the next file opened,
  // and console text would then land in that file.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int filler = open("/dev/null", O_RDWR);
      if (filler >= 0 && filler != fd) {
        dup2(filler, fd);
        close(filler);
      }
    }
  }
  // A reader that has gone away makes writes fail instead of ending us.
  signal(SIGPIPE, SIG_IGN);
}

bool WriteStderr(std::string_view text) {
  return WriteFully(STDERR_FILENO, text.data(), text.size());
}

File File::OpenForReading(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = LastErrorText();
    return File();
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *error = LastErrorText();
    close(fd);
    return File();
  }
  if (S_ISDIR(info.st_mode)) {
    *error = "is a directory";
    close(fd);
    return File();
  }
  return File(fd);
}

File File::CreateIn(const Directory& dir, std::string_view name,
                    std::string* error) {
  const std::string name_z(name);
  const int fd = openat(dir.fd_, name_z.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0666);
  if (fd < 0) {
    *error = errno == ELOOP ? "a symbolic link stands in the way"
                            : LastErrorText();
    return File();
  }
  return File(fd);
}

File File::CreateTempBeside(const std::string& path, std::string* temp_path,
                            std::string* error) {
  std::string pattern = path + ".XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    *error = LastErrorText();
    return File();
  }
  // mkstemp makes the file private; give it the mode a plainly created
  // file would have.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  *temp_path = pattern;
  return File(fd);
}

bool File::QuerySize(uint64_t* size) const {
  const off_t end = lseek(fd_, 0, SEEK_END);
  if (end < 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

size_t File::ReadAt(uint64_t offset, void* buffer, size_t count,
                    bool* failed) const {
  size_t total = 0;
  char* out = static_cast<char*>(buffer);
  while (total < count) {
    const ssize_t got = pread(fd_, out + total, count - total,
                              static_cast<off_t>(offset + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && failed) *failed = true;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  return total;
}

bool File::WriteAll(const void* buffer, size_t count) {
  return WriteFully(fd_, static_cast<const char*>(buffer), count);
}

uint64_t File::CopyFrom(const File& source, uint64_t offset, uint64_t count,
                        bool* failed) {
  uint64_t done = 0;
  // The kernel copies without passing the data through user space, and on
  // file systems that share extents it does not copy at all.
  bool kernel_copy = true;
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
    } else {
      kernel_copy = false;  // not supported here: copy through a buffer
    }
  }
  return CopyThroughBuffer(source, offset, count, done, failed);
}

bool File::Close() {
  if (fd_ < 0) return true;
  const int result = close(fd_);
  fd_ = -1;
  return result == 0;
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

Directory Directory::CreateOrOpen(const std::string& path, std::string* error) {
  Directory dir;
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = LastErrorText();
    return dir;
  }
  dir.fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd_ < 0) *error = errno == ENOTDIR ? "not a directory" : LastErrorText();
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
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child.fd_ < 0) {
    *error = errno == ELOOP ? "a symbolic link stands in the way"
             : errno == ENOTDIR ? "a file of that name stands in the way"
                                : LastErrorText();
  }
  return child;
}

bool ReplaceFile(const std::string& from, const std::string& to,
                 std::string* error) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *error = LastErrorText();
  return false;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

PathKind InspectPath(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return PathKind::kMissing;
  if (S_ISREG(info.st_mode)) return PathKind::kFile;
  if (S_ISDIR(info.st_mode)) return PathKind::kDirectory;
  return PathKind::kOther;
}

bool IsWritable(const std::string& path) {
  // A file nobody may write is write-protected for the superuser as well,
  // although the system would let the superuser write it.
  struct stat info;
  return access(path.c_str(), W_OK) == 0 && stat(path.c_str(), &info) == 0 &&
         (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace platform
