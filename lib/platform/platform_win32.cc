// SPDX-License-Identifier: MIT
// Windows side of the platform layer: C runtime descriptors with 64-bit
// positions over handles from the wide (UTF-16) file functions, so that any
// path can be named. Paths and names reach this file as UTF-8; names read
// from a disc are first turned from the ANSI code page (what the narrow
// functions took them as) into UTF-8 by FromDiscName. A directory is its
// full path; each level is checked not to be a reparse point (a symbolic
// link or a junction) when it is made or entered, and so is every name a
// file is written to.
#include "platform/platform.h"

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <algorithm>
#include <climits>

#include "platform/platform_internal.h"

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

// UTF-8 to UTF-16 and back. Invalid UTF-8 becomes U+FFFD, which names no
// file that exists.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      length);
  return wide;
}

std::string Narrow(const wchar_t* wide, int count = -1) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, count, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, count, text.data(), length, nullptr, nullptr);
  if (count < 0 && !text.empty()) text.pop_back();  // the terminating NUL
  return text;
}

std::string WindowsErrorText(DWORD code) {
  char text[256];
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, text, sizeof(text), nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "Windows error " + std::to_string(code) : message;
}

// Creates |path| unless it exists and checks it is a directory of its own,
// not a reparse point; the path on success, empty otherwise.
std::string MakeDirectory(const std::string& path, const char* where,
                          std::string* error) {
  if (InspectPath(path) == EntryKind::kMissing && _wmkdir(Widen(path).c_str()) != 0 &&
      errno != EEXIST) {
    *error = LastErrorText();
    return std::string();
  }
  const EntryKind kind = InspectPath(path);
  if (kind != EntryKind::kDirectory) {
    *error = kind == EntryKind::kMissing
                 ? std::string("it vanished")
                 : std::string(DescribeEntryKind(kind)) + where;
    return std::string();
  }
  return path;
}

void DeletePending(int, const char* path) { DeleteFileW(Widen(path).c_str()); }

// Ctrl+C, Ctrl+Break or the console closing: the temporary files go, then
// the default handler ends the process.
BOOL WINAPI RemovePendingOnInterruption(DWORD) {
  internal::ForEachPending(DeletePending);
  return FALSE;
}

// The final path of the file open as |handle|.
bool FinalPathOf(HANDLE handle, std::wstring* final_path) {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      GetFinalPathNameByHandleW(handle, buffer.data(), 32768, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= 32768) return false;
  final_path->assign(buffer.data(), length);
  return true;
}

// The final path of what |path| leads to, every reparse point followed.
bool FinalPath(const std::string& path, std::wstring* final_path) {
  const HANDLE handle = CreateFileW(Widen(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool ok = FinalPathOf(handle, final_path);
  CloseHandle(handle);
  return ok;
}

// Whether the file open as |handle| is the one named |path| itself and
// not one a link there leads to: its final path is that of |path|'s
// directory followed by the name. A reparse point opened as such passes
// (it is its own name); a link the system follows without saying so (a
// host's link seen through an emulation layer) ends at its target's path
// and fails.
bool OpenedAtName(HANDLE handle, const std::string& path) {
  std::string dir, name;
  SplitPath(path, &dir, &name);
  std::wstring opened, base;
  if (!FinalPathOf(handle, &opened) || !FinalPath(dir, &base)) return false;
  std::wstring expected = base;
  if (expected.empty() || expected.back() != L'\\') expected += L'\\';
  expected += Widen(name);
  CharLowerBuffW(opened.data(), static_cast<DWORD>(opened.size()));
  CharLowerBuffW(expected.data(), static_cast<DWORD>(expected.size()));
  return opened == expected;
}

// Opens the name |path| itself with |access|, a reparse point there opened
// as such; refuses anything but a regular file at that very name. |info|
// gets what the handle tells of it.
HANDLE OpenPlainFile(const std::string& path, DWORD access, BY_HANDLE_FILE_INFORMATION* info,
                     std::string* error) {
  const HANDLE handle = CreateFileW(
      Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = WindowsErrorText(GetLastError());
    return handle;
  }
  const bool read = GetFileInformationByHandle(handle, info) != 0;
  const DWORD attributes = read ? info->dwFileAttributes : 0;
  if (read && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *error = "is a symbolic link";
  } else if (!read || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
             GetFileType(handle) != FILE_TYPE_DISK) {
    *error = "is not a regular file";
  } else if (!OpenedAtName(handle, path)) {
    *error = "is a symbolic link";
  } else {
    return handle;
  }
  CloseHandle(handle);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

EntryKind InspectPath(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::kMissing;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::kSpecial;
  return EntryKind::kFile;
}

void File::CloseDescriptor(int fd) { _close(fd); }

void SetKernelCopy(bool) {}

uint8_t* FileContent::AllocateBlock(uint64_t size) {
  if (size > SIZE_MAX) return nullptr;
  return static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
}

void FileContent::FreeBlock(uint8_t* block, uint64_t) { free(block); }

uint8_t* AllocateTable(uint64_t size) {
  if (size == 0 || size > SIZE_MAX) return nullptr;
  return static_cast<uint8_t*>(calloc(static_cast<size_t>(size), 1));
}

void FreeTable(uint8_t* block, uint64_t) { free(block); }

void InitProcess(bool binary_stdout, bool /*end_on_broken_pipe*/) {
  // Binary mode writes "\r\n" and "\r" exactly as given; text mode turns
  // every "\n" into "\r\n", as Windows console programs do.
  // A stream the process was started without has no handle behind it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) == -1 || _get_osfhandle(fd) == -2) internal::SetClosedAtStart(fd);
  }
  if (binary_stdout) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
  }
  SetConsoleCtrlHandler(RemovePendingOnInterruption, TRUE);
}

void SetStandardInputBinary() { _setmode(_fileno(stdin), _O_BINARY); }

bool IsTerminal(StandardStream stream) {
  return _isatty(static_cast<int>(stream)) != 0;
}

bool WriteStderr(std::string_view text) {
  const bool written =
      text.empty() || fwrite(text.data(), 1, text.size(), stderr) == text.size();
  return fflush(stderr) == 0 && written;
}

File File::StandardOutput(std::string* error) {
  if (StandardStreamClosed(StandardStream::kOutput)) {
    *error = "standard output is closed";
    return File();
  }
  fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
  const int fd = _dup(_fileno(stdout));
  if (fd < 0) *error = LastErrorText();
  return File(fd);
}

File File::OpenForReading(const std::string& path, InputKind input_kind,
                          std::string* error) {
  // No Windows name holds a wildcard: such an argument is one that matched
  // nothing when it was expanded.
  if (path.find_first_of("*?") != std::string::npos) {
    *error = "no file matches";
    return File();
  }
  const EntryKind kind = InspectPath(path);
  if (kind == EntryKind::kDirectory) {
    *error = "is a directory";
    return File();
  }
  // Others may go on reading, writing, renaming or deleting it: an input
  // that is open here never stands in the way of a file being replaced
  // (such as a hard link to it in an output directory). A name that must
  // not be a link is opened itself and checked after opening.
  BY_HANDLE_FILE_INFORMATION info;
  const HANDLE handle =
      input_kind == InputKind::kRegularFileNotLink
          ? OpenPlainFile(path, GENERIC_READ, &info, error)
          : CreateFileW(Widen(path).c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // OpenPlainFile has said why already.
    if (input_kind != InputKind::kRegularFileNotLink) *error = WindowsErrorText(GetLastError());
    return File();
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    *error = LastErrorText();
    CloseHandle(handle);
    return File();
  }
  // Only a file on a disk: a console, a pipe or a device is refused.
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) != FILE_TYPE_DISK) {
    *error = "is not a regular file";
    _close(fd);
    return File();
  }
  return File(fd);
}

bool File::Identify(FileIdentity* identity) const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), &info)) {
    return false;
  }
  identity->device = info.dwVolumeSerialNumber;
  identity->number = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

// A directory is its path here: nothing to tell it by but the path.
bool Directory::Identify(FileIdentity*) const { return false; }

bool File::TakeModeAndTimes(const File& source) {
  // Windows keeps no permission bits but the read-only attribute, which a
  // file still to be renamed into place must not get; the times carry.
  FILETIME created, accessed, written;
  const HANDLE from = reinterpret_cast<HANDLE>(_get_osfhandle(source.fd_));
  const HANDLE to = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  return GetFileTime(from, &created, &accessed, &written) &&
         SetFileTime(to, nullptr, &accessed, &written);
}

bool File::QuerySize(uint64_t* size, std::string* error) const {
  const __int64 end = _lseeki64(fd_, 0, SEEK_END);
  if (end < 0) return internal::Failed(error);
  *size = static_cast<uint64_t>(end);
  return true;
}

size_t File::ReadAt(uint64_t offset, void* buffer, size_t count,
                    std::string* error) const {
  // Each read names its own offset (no shared file position), so several
  // threads may read one file at once, as a container's read-ahead does.
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  size_t total = 0;
  char* out = static_cast<char*>(buffer);
  while (total < count) {
    const size_t want = count - total < kMaxTransfer ? count - total : kMaxTransfer;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + total);
    at.OffsetHigh = static_cast<DWORD>((offset + total) >> 32);
    DWORD got = 0;
    if (!ReadFile(handle, out + total, static_cast<DWORD>(want), &got, &at)) {
      const DWORD code = GetLastError();
      if (code != ERROR_HANDLE_EOF && error) *error = WindowsErrorText(code);
      break;
    }
    if (got == 0) break;
    total += got;
  }
  return total;
}

bool File::WriteAll(const void* buffer, size_t count, std::string* error) {
  const char* data = static_cast<const char*>(buffer);
  while (count > 0) {
    const size_t want = count < kMaxTransfer ? count : kMaxTransfer;
    const int done = _write(fd_, data, static_cast<unsigned>(want));
    if (done < 0) return internal::Failed(error);
    if (done == 0) {
      if (error) *error = "nothing could be written";
      return false;
    }
    data += done;
    count -= static_cast<size_t>(done);
  }
  return true;
}

uint64_t File::CopyFrom(const File& source, uint64_t offset, uint64_t count,
                        std::string* error) {
  return CopyThroughBuffer(source, offset, count, 0, error);
}

// Holes are not looked for: every byte is copied.
uint64_t File::CopyKeepingHoles(const File& source, uint64_t offset, uint64_t count,
                                std::string* error) {
  return CopyFrom(source, offset, count, error);
}

bool File::WriteAt(uint64_t offset, const void* buffer, size_t count, std::string* error) {
  const __int64 here = _lseeki64(fd_, 0, SEEK_CUR);
  if (here < 0 || _lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) {
    return internal::Failed(error);
  }
  const bool written = WriteAll(buffer, count, error);
  if (_lseeki64(fd_, here, SEEK_SET) < 0) return internal::Failed(error);
  return written;
}

bool File::Skip(uint64_t count, std::string* error) {
  return _lseeki64(fd_, static_cast<__int64>(count), SEEK_CUR) >= 0 || internal::Failed(error);
}

bool File::SetSize(uint64_t size, std::string* error) {
  const errno_t result = _chsize_s(fd_, static_cast<__int64>(size));
  if (result == 0) return true;
  if (error) *error = strerror(result);
  return false;
}

bool File::Close(std::string* error) {
  if (fd_ < 0) return true;
  const int result = _close(fd_);
  fd_ = -1;
  return result == 0 || internal::Failed(error);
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

Directory Directory::CreateOrOpen(const std::string& path, std::string* error) {
  Directory dir;
  // "link\" and "link\." must be judged as "link": the name itself must
  // not be a reparse point.
  dir.path_ = MakeDirectory(TrimPathEnd(path), " stands in its place", error);
  return dir;
}

Directory Directory::OpenExisting(const std::string& path, std::string* error) {
  Directory dir;
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = WindowsErrorText(GetLastError());
  } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = "not a directory";
  } else {
    dir.path_ = path;
  }
  return dir;
}

Directory Directory::MakeChild(std::string_view name, std::string* error) const {
  Directory child;
  child.path_ =
      MakeDirectory(Join(path_, name), " of that name stands in the way", error);
  return child;
}

EntryKind Directory::Inspect(std::string_view name) const {
  return InspectPath(Join(path_, name));
}

Directory Directory::OpenChild(std::string_view name, std::string* error) const {
  Directory child;
  const std::string path = Join(path_, name);
  const EntryKind kind = InspectPath(path);
  if (kind == EntryKind::kDirectory) {
    child.path_ = path;
  } else {
    *error = kind == EntryKind::kMissing ? "not found" : "is not a directory";
  }
  return child;
}

File Directory::OpenFile(std::string_view name, std::string* error) const {
  // The reparse point itself is opened, never what it leads to, and what
  // was opened is checked: a name swapped for a link after a look at it
  // is still refused.
  BY_HANDLE_FILE_INFORMATION info;
  const HANDLE handle = OpenPlainFile(Join(path_, name), GENERIC_READ, &info, error);
  if (handle == INVALID_HANDLE_VALUE) return File();
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    *error = LastErrorText();
    CloseHandle(handle);
    return File();
  }
  return File(fd);
}

bool Directory::List(std::vector<Item>* items, std::string* error) const {
  items->clear();
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(Widen(Join(path_, "*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return true;
    *error = WindowsErrorText(code);
    return false;
  }
  do {
    const std::string name = Narrow(found.cFileName);
    if (name == "." || name == "..") continue;
    const DWORD attributes = found.dwFileAttributes;
    const EntryKind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::kLink
                           : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::kDirectory
                           : (attributes & FILE_ATTRIBUTE_DEVICE)      ? EntryKind::kSpecial
                                                                       : EntryKind::kFile;
    const uint64_t size = (uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
    items->push_back({name, kind, kind == EntryKind::kFile ? size : 0, FileIdentity()});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

bool NewFile::Create(const Directory& dir, std::string_view name,
                     std::string* error) {
  Abandon();
  const EntryKind existing = dir.Inspect(name);
  if (existing != EntryKind::kMissing && existing != EntryKind::kFile) {
    *error = std::string(DescribeEntryKind(existing)) +
             " of that name stands in the way";
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = Join(dir.path_, internal::TemporaryName(name));
    // Shared for deletion, so that an interruption can remove it while it
    // is still open.
    const HANDLE handle = CreateFileW(
        Widen(temp).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      *error = WindowsErrorText(code);
      return false;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
      *error = LastErrorText();
      CloseHandle(handle);
      DeleteFileW(Widen(temp).c_str());
      return false;
    }
    dir_ = &dir;
    name_ = Join(dir.path_, name);
    temp_name_ = temp;
    file_ = File(fd);
    pending_slot_ = internal::TakePendingSlot(0, temp);
    return true;
  }
  *error = "no free temporary name";
  return false;
}

bool NewFile::MoveOverName(std::string* error) {
  // Replaces the name itself: a link there is replaced, not followed.
  if (MoveFileExW(Widen(temp_name_).c_str(), Widen(name_).c_str(),
                  MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  *error = WindowsErrorText(GetLastError());
  return false;
}

void NewFile::RemoveTemporary() { DeleteFileW(Widen(temp_name_).c_str()); }

std::string PathKey(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return path;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return path;
  full.resize(written);
  CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  return Narrow(full.data(), static_cast<int>(full.size()));
}

bool ResolveInside(const std::string& root, const std::string& path,
                   std::vector<std::string>* parts, EntryKind* kind, std::string* error) {
  std::wstring base, target;
  if (!FinalPath(root, &base) || !FinalPath(path, &target)) {
    *error = "leads nowhere: " + WindowsErrorText(GetLastError());
    return false;
  }
  std::wstring folded_base = base, folded_target = target;
  CharLowerBuffW(folded_base.data(), static_cast<DWORD>(folded_base.size()));
  CharLowerBuffW(folded_target.data(), static_cast<DWORD>(folded_target.size()));
  const std::wstring prefix = folded_base + L"\\";
  if (folded_target != folded_base && folded_target.compare(0, prefix.size(), prefix) != 0) {
    *error = "leads outside the tree";
    return false;
  }
  parts->clear();
  const std::string rest = folded_target == folded_base
                               ? std::string()
                               : Narrow(target.c_str() + prefix.size());
  for (size_t at = 0; at < rest.size();) {
    const size_t slash = rest.find('\\', at);
    const size_t end = slash == std::string::npos ? rest.size() : slash;
    parts->push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  const DWORD attributes = GetFileAttributesW(target.c_str());
  *kind = attributes == INVALID_FILE_ATTRIBUTES          ? EntryKind::kMissing
          : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::kDirectory
          : (attributes & FILE_ATTRIBUTE_DEVICE) != 0    ? EntryKind::kSpecial
                                                          : EntryKind::kFile;
  return true;
}

bool Directory::RemoveFile(std::string_view name, const FileIdentity& expected,
                           std::string* error) const {
  // The name itself is opened (a reparse point as such), checked as an
  // input that must not be a link is, and marked for deletion through that
  // handle: what goes is exactly what was checked.
  BY_HANDLE_FILE_INFORMATION info;
  const HANDLE handle =
      OpenPlainFile(Join(path_, name), DELETE | FILE_READ_ATTRIBUTES, &info, error);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  if (!FileIdentity{info.dwVolumeSerialNumber,
                    (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow}
           .Matches(expected)) {
    *error = "another file stands at its name now";
  } else {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    ok = SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
    if (!ok) *error = WindowsErrorText(GetLastError());
  }
  CloseHandle(handle);
  return ok;
}

bool SameFile(const std::string& a, const std::string& b) {
  // The volume and the file index name a file, whatever path leads to it.
  BY_HANDLE_FILE_INFORMATION info[2];
  const std::string* paths[2] = {&a, &b};
  for (int k = 0; k < 2; ++k) {
    const HANDLE handle = CreateFileW(Widen(*paths[k]).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const BOOL ok = GetFileInformationByHandle(handle, &info[k]);
    CloseHandle(handle);
    if (!ok) return false;
  }
  return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
         info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
         info[0].nFileIndexLow == info[1].nFileIndexLow;
}

bool IsWritable(const std::string& path) { return _waccess(Widen(path).c_str(), 2) == 0; }

namespace {

// The names in the directory of |word| that its last part matches, with
// that directory before each, in name order.
std::vector<std::string> Expand(const std::string& word) {
  const size_t slash = word.find_last_of("/\\:");
  const std::string dir = slash == std::string::npos ? std::string() : word.substr(0, slash + 1);
  const std::string pattern = word.substr(dir.size());
  std::vector<std::string> names;
  // Every name, matched here: Windows' own matching also takes short 8.3
  // names, so "*.szs" would match "x.szs1" through "X~1.SZS".
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(Widen(dir + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = Narrow(found.cFileName);
    if (name != "." && name != ".." && MatchesWildcard(pattern, name)) names.push_back(dir + name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> CommandLineArguments(int, char**, bool expand_wildcards) {
  // The wide command line: the narrow one loses every character outside
  // the ANSI code page.
  std::vector<std::string> args;
  if (expand_wildcards) {
    for (const CommandWord& word : SplitCommandLine(Narrow(GetCommandLineW()))) {
      std::vector<std::string> names = word.wild ? Expand(word.text) : std::vector<std::string>();
      if (names.empty()) {
        args.push_back(word.text);
      } else {
        args.insert(args.end(), names.begin(), names.end());
      }
    }
    return args;
  }
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int k = 1; wide != nullptr && k < count; ++k) args.push_back(Narrow(wide[k]));
  LocalFree(wide);
  return args;
}

namespace {

// |bytes| in code page |page| as UTF-8; false when |strict| and some bytes
// are no character there (else they become the page's stand-in).
bool CodePageToUtf8(UINT page, bool strict, std::string_view bytes, std::string* out) {
  out->clear();
  if (bytes.empty()) return true;
  const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
  const int length = MultiByteToWideChar(page, flags, bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, 0);
  if (length <= 0) return false;
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                      length);
  *out = Narrow(wide.data(), length);
  return true;
}

// UTF-8 |text| in code page |page|; false when a character has no form
// there (no best fit is taken for it).
bool Utf8ToCodePage(UINT page, std::string_view text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  const std::wstring wide = Widen(std::string(text));
  BOOL lossy = FALSE;
  const int length = WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide.data(),
                                         static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
  if (length <= 0 || lossy) return false;
  out->resize(static_cast<size_t>(length));
  WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                      out->data(), length, nullptr, &lossy);
  return !lossy;
}

UINT CodePage(NameEncoding encoding) {
  return encoding == NameEncoding::kShiftJis ? 932 : 28591;
}

}  // namespace

std::string FromDiscName(std::string_view name) {
  std::string host;
  CodePageToUtf8(CP_ACP, /*strict=*/false, name, &host);
  return host;
}

bool ToDiscName(std::string_view name, std::string* disc_name) {
  return Utf8ToCodePage(CP_ACP, name, disc_name);
}

bool DiscNameToHost(std::string_view name, NameEncoding encoding, std::string* host) {
  if (encoding == NameEncoding::kRaw) {
    *host = FromDiscName(name);
    return true;
  }
  return CodePageToUtf8(CodePage(encoding), /*strict=*/true, name, host);
}

bool HostNameToDisc(std::string_view name, NameEncoding encoding, std::string* disc) {
  if (encoding == NameEncoding::kRaw) return ToDiscName(name, disc);
  return Utf8ToCodePage(CodePage(encoding), name, disc);
}

}  // namespace platform
