// The one place where discdump and kelpress meet the host: files opened by
// byte-string names, directories, the console streams and process start-up.
// platform_posix.cc serves Linux, platform_win32.cc serves Windows through
// the C runtime. Everything is reported by return value; nothing here prints.
#ifndef COMMON_PLATFORM_H_
#define COMMON_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

/// Prepares the process: makes sure the three standard streams exist (so a
/// file opened later can never take the place of a closed standard output),
/// stops a vanished pipe reader from killing the process, and puts standard
/// output in binary mode when |binary_stdout| is set (only Windows cares).
void InitProcess(bool binary_stdout);

/// Writes |text| to standard output and flushes it. False when it failed.
bool WriteStdout(std::string_view text);

/// Writes |text| to standard error. False when it failed.
bool WriteStderr(std::string_view text);

/// Describes the last failed host call (errno) in words.
std::string LastErrorText();

class Directory;
class FileContent;

/// An open file, closed when the object goes away. Move-only.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  /// Opens an existing file for reading only. Directories are refused.
  static File OpenForReading(const std::string& path, std::string* error);
  /// Creates |name| inside |dir| for writing, or empties it when it exists.
  /// Never follows a symbolic link and never opens a directory.
  static File CreateIn(const Directory& dir, std::string_view name,
                       std::string* error);
  /// Creates a new, uniquely named file beside |path| (same directory), for
  /// writing; its name goes to |temp_path|.
  static File CreateTempBeside(const std::string& path, std::string* temp_path,
                               std::string* error);

  bool IsOpen() const { return fd_ >= 0; }
  /// The file's length in bytes, or false when it cannot be told.
  bool QuerySize(uint64_t* size) const;
  /// Reads up to |count| bytes at absolute position |offset|. Returns the
  /// bytes obtained: fewer than asked only at the end of the file or on a
  /// read error (then |*failed| is set when given).
  size_t ReadAt(uint64_t offset, void* buffer, size_t count,
                bool* failed = nullptr) const;
  /// Writes all |count| bytes at the current position.
  bool WriteAll(const void* buffer, size_t count);
  /// Copies up to |count| bytes from |source| at |offset| to the end of this
  /// file; returns the bytes copied (fewer at the end of |source| or on error).
  uint64_t CopyFrom(const File& source, uint64_t offset, uint64_t count,
                    bool* failed);
  /// Closes the file; false when the host reported a failure (data lost).
  bool Close();

 private:
  friend class FileContent;
  explicit File(int fd) : fd_(fd) {}
  static void CloseDescriptor(int fd);
  // Maps |size| bytes of the file read-only, all pages loaded; nullptr when
  // the host cannot.
  const uint8_t* Map(uint64_t size) const;
  static void Unmap(const uint8_t* data, uint64_t size);
  // Copies through a fixed buffer, from |offset| + |done| on; returns the
  // new total done.
  uint64_t CopyThroughBuffer(const File& source, uint64_t offset,
                             uint64_t count, uint64_t done, bool* failed);
  int fd_ = -1;
};

/// A file's whole content in memory, read-only: mapped where the host can
/// (no copy and no cost page by page), read into a block otherwise.
/// Move-only.
class FileContent {
 public:
  FileContent() = default;
  FileContent(FileContent&& other) noexcept;
  FileContent& operator=(FileContent&& other) noexcept;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;
  ~FileContent();

  /// Loads the first |size| bytes of |file|; false, with the reason in
  /// |error|, when they cannot all be had.
  bool Load(const File& file, uint64_t size, std::string* error);
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  void Release();
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  bool mapped_ = false;
};

/// A directory that files and subdirectories are created in. On Linux it is
/// an open descriptor, so the directory stays the same object whatever
/// happens to the names above it; on Windows it is the full path.
class Directory {
 public:
  Directory() = default;
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  /// Creates |path| (one level) unless it exists, then opens it. A path
  /// that names something other than a directory fails.
  static Directory CreateOrOpen(const std::string& path, std::string* error);
  /// Creates the subdirectory |name| unless it exists, then opens it.
  /// Refuses to enter a symbolic link or anything else that is not a
  /// directory.
  Directory MakeChild(std::string_view name, std::string* error) const;

  bool IsOpen() const;

 private:
  friend class File;
#ifdef _WIN32
  std::string path_;
#else
  int fd_ = -1;
#endif
};

/// Replaces |to| with |from| in one step where the host allows it.
bool ReplaceFile(const std::string& from, const std::string& to,
                 std::string* error);

/// Removes a file; used to clean up after a failed run.
void RemoveFile(const std::string& path);

/// What stands at |path| when it exists.
enum class PathKind { kMissing, kFile, kDirectory, kOther };
PathKind InspectPath(const std::string& path);

/// True when the current user may write the existing file at |path| and
/// it is not write-protected.
bool IsWritable(const std::string& path);

}  // namespace platform

#endif  // COMMON_PLATFORM_H_
