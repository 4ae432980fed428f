// Windows side of the platform layer, through the C runtime: descriptors
// from _open, 64-bit positions, and names handed to the narrow (ANSI) file
// functions as the byte strings they are. A directory is its full path.
#include "common/platform.h"

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>

namespace platform {
namespace {

// The C runtime moves at most this many bytes in one _read or _write.
constexpr size_t kMaxTransfer = INT_MAX / 2;

std::string Join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  return path;
}

bool IsDirectoryPath(const std::string& path) {
  struct _stat64 info;
  return _stat64(path.c_str(), &info) == 0 && (info.st_mode & _S_IFDIR);
}

}  // namespace

void File::CloseDescriptor(int fd) { _close(fd); }

// The C runtime maps no files: the content is read instead.
const uint8_t* File::Map(uint64_t) const { return nullptr; }

void File::Unmap(const uint8_t*, uint64_t) {}

void InitProcess(bool binary_stdout) {
  // Binary mode writes "\r\n" and "\r" exactly as given; text mode turns
  // every "\n" into "\r\n", as Windows console programs do.
  if (binary_stdout) _setmode(_fileno(stdout), _O_BINARY);
}

bool WriteStderr(std::string_view text) {
  const bool written =
      text.empty() || fwrite(text.data(), 1, text.size(), stderr) == text.size();
  return fflush(stderr) == 0 && written;
}

File File::OpenForReading(const std::string& path, std::string* error) {
  if (IsDirectoryPath(path)) {
    *error = "is a directory";
    return File();
  }
  const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) *error = LastErrorText();
  return File(fd);
}

File File::CreateIn(const Directory& dir, std::string_view name,
                    std::string* error) {
  const int fd = _open(Join(dir.path_, name).c_str(),
                       _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE);
  if (fd < 0) *error = LastErrorText();
  return File(fd);
}

File File::CreateTempBeside(const std::string& path, std::string* temp_path,
                            std::string* error) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = path + "." + std::to_string(_getpid()) + "." +
                                  std::to_string(counter++);
    const int fd = _open(candidate.c_str(),
                         _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      *temp_path = candidate;
      return File(fd);
    }
    if (errno != EEXIST) break;
  }
  *error = LastErrorText();
  return File();
}

bool File::QuerySize(uint64_t* size) const {
  const __int64 end = _lseeki64(fd_, 0, SEEK_END);
  if (end < 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

size_t File::ReadAt(uint64_t offset, void* buffer, size_t count,
                    bool* failed) const {
  if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) {
    if (failed) *failed = true;
    return 0;
  }
  size_t total = 0;
  char* out = static_cast<char*>(buffer);
  while (total < count) {
    const size_t want = count - total < kMaxTransfer ? count - total : kMaxTransfer;
    const int got = _read(fd_, out + total, static_cast<unsigned>(want));
    if (got < 0 && failed) *failed = true;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  return total;
}

bool File::WriteAll(const void* buffer, size_t count) {
  const char* data = static_cast<const char*>(buffer);
  while (count > 0) {
    const size_t want = count < kMaxTransfer ? count : kMaxTransfer;
    const int done = _write(fd_, data, static_cast<unsigned>(want));
    if (done <= 0) return false;
    data += done;
    count -= static_cast<size_t>(done);
  }
  return true;
}

uint64_t File::CopyFrom(const File& source, uint64_t offset, uint64_t count,
                        bool* failed) {
  return CopyThroughBuffer(source, offset, count, 0, failed);
}

bool File::Close() {
  if (fd_ < 0) return true;
  const int result = _close(fd_);
  fd_ = -1;
  return result == 0;
}

Directory::Directory(Directory&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

Directory& Directory::operator=(Directory&& other) noexcept {
  path_ = std::move(other.path_);
  other.path_.clear();
  return *this;
}

Directory::~Directory() = default;

bool Directory::IsOpen() const { return !path_.empty(); }

// Creates |path| unless it exists and checks it is a directory; the path
// on success, empty otherwise.
static std::string MakeDirectory(const std::string& path, const char* in_the_way,
                                 std::string* error) {
  if (_mkdir(path.c_str()) != 0 && errno != EEXIST) {
    *error = LastErrorText();
    return std::string();
  }
  if (!IsDirectoryPath(path)) {
    *error = in_the_way;
    return std::string();
  }
  return path;
}

Directory Directory::CreateOrOpen(const std::string& path, std::string* error) {
  Directory dir;
  dir.path_ = MakeDirectory(path, "not a directory", error);
  return dir;
}

Directory Directory::MakeChild(std::string_view name, std::string* error) const {
  Directory child;
  child.path_ = MakeDirectory(Join(path_, name),
                              "a file of that name stands in the way", error);
  return child;
}

bool ReplaceFile(const std::string& from, const std::string& to,
                 std::string* error) {
  // std::filesystem replaces an existing file in one step on Windows, where
  // the C runtime's rename refuses to.
  std::error_code code;
  std::filesystem::rename(from, to, code);
  if (!code) return true;
  *error = code.message();
  return false;
}

void RemoveFile(const std::string& path) { _unlink(path.c_str()); }

PathKind InspectPath(const std::string& path) {
  struct _stat64 info;
  if (_stat64(path.c_str(), &info) != 0) return PathKind::kMissing;
  if (info.st_mode & _S_IFREG) return PathKind::kFile;
  if (info.st_mode & _S_IFDIR) return PathKind::kDirectory;
  return PathKind::kOther;
}

bool IsWritable(const std::string& path) { return _access(path.c_str(), 2) == 0; }

}  // namespace platform
