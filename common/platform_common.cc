// What the platform layer does the same way on every host.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <atomic>
#include <chrono>

#include "common/platform.h"
#include "common/platform_internal.h"

namespace platform {
namespace {

// Size of the buffer that file data is copied through when the host cannot
// copy it by itself: large enough for full disk speed, fixed so that memory
// does not grow with file sizes.
constexpr size_t kCopyBufferSize = 1 << 20;

// All zero until used, so the table needs no code at start-up and its
// pages are not touched before a file is written (each slot is a page).
struct PendingTemp {
  std::atomic<bool> taken{false};
  std::atomic<int> dir_fd_plus_one{0};  // 0 while the slot holds no file
  char name[internal::kMaxPendingName + 1] = {};
};
// Enough for every file one process writes at a time.
constexpr int kPendingSlots = 64;
PendingTemp pending[kPendingSlots];

}  // namespace

namespace internal {

int TakePendingSlot(int dir_fd, const std::string& name) {
  if (name.size() > kMaxPendingName) return -1;
  for (int i = 0; i < kPendingSlots; ++i) {
    if (!pending[i].taken.exchange(true)) {
      memcpy(pending[i].name, name.c_str(), name.size() + 1);
      pending[i].dir_fd_plus_one.store(dir_fd + 1, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void ReleasePendingSlot(int slot) {
  if (slot < 0) return;
  pending[slot].dir_fd_plus_one.store(0, std::memory_order_release);
  pending[slot].taken.store(false);
}

void ForEachPending(void (*remove)(int dir_fd, const char* name)) {
  for (PendingTemp& slot : pending) {
    const int dir_fd = slot.dir_fd_plus_one.load(std::memory_order_acquire) - 1;
    if (dir_fd >= 0) remove(dir_fd, slot.name);
  }
}

std::string TemporaryName(std::string_view name) {
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> state{0};
  static const int here = 0;
  uint64_t x = state.fetch_add(0x9E3779B97F4A7C15u) ^
               static_cast<uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               reinterpret_cast<uintptr_t>(&here);
  std::string temp = name.size() + 7 <= 255 ? std::string(name) : std::string(".tmp");
  temp += '.';
  for (int i = 0; i < 6; ++i) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDu;
    x ^= x >> 29;
    temp += kLetters[x % (sizeof(kLetters) - 1)];
  }
  return temp;
}

}  // namespace internal

bool WriteStdout(std::string_view text) {
  const bool written =
      text.empty() || fwrite(text.data(), 1, text.size(), stdout) == text.size();
  const bool flushed = fflush(stdout) == 0;
  if (!written || !flushed) clearerr(stdout);
  return written && flushed;
}

std::string LastErrorText() { return strerror(errno); }

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) CloseDescriptor(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) CloseDescriptor(fd_);
}

uint64_t File::CopyThroughBuffer(const File& source, uint64_t offset,
                                 uint64_t count, uint64_t done, bool* failed) {
  static const std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  while (done < count) {
    const uint64_t want = count - done;
    const size_t chunk =
        static_cast<size_t>(want < kCopyBufferSize ? want : kCopyBufferSize);
    bool read_failed = false;
    const size_t got =
        source.ReadAt(offset + done, buffer.get(), chunk, &read_failed);
    if (got > 0 && !WriteAll(buffer.get(), got)) {
      *failed = true;
      return done;
    }
    done += got;
    if (read_failed) *failed = true;
    if (got < chunk) break;
  }
  return done;
}

FileContent::FileContent(FileContent&& other) noexcept
    : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

FileContent& FileContent::operator=(FileContent&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

FileContent::~FileContent() { Release(); }

void FileContent::Release() {
  if (data_ != nullptr) FreeBlock(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

bool FileContent::Load(const File& file, uint64_t size, std::string* error) {
  Release();
  if (size == 0) return true;
  // Read, not mapped: a mapped file that another program cuts short under
  // us would end the process on the next touch of a vanished page.
  uint8_t* block = AllocateBlock(size);
  if (block == nullptr) {
    *error = "not enough memory";
    return false;
  }
  bool failed = false;
  const size_t got = file.ReadAt(0, block, static_cast<size_t>(size), &failed);
  if (got != size) {
    *error = failed ? LastErrorText()
                    : "the file was cut short while it was read (" +
                          std::to_string(got) + " of " + std::to_string(size) +
                          " bytes)";
    FreeBlock(block, size);
    return false;
  }
  data_ = block;
  size_ = size;
  return true;
}

bool NewFile::CreateAtPath(const std::string& path, std::string* error) {
  Abandon();  // before the directory a pending file lies in is replaced
  const size_t slash = path.find_last_of(kPathSeparators);
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? path.substr(0, 1)
                                                     : path.substr(0, slash);
  own_dir_ = Directory::OpenExisting(dir, error);
  return own_dir_.IsOpen() &&
         Create(own_dir_, slash == std::string::npos ? path : path.substr(slash + 1), error);
}

bool NewFile::Commit(std::string* error) {
  if (!file_.IsOpen()) {
    *error = "no file was started";
    return false;
  }
  if (!file_.Close()) {
    *error = LastErrorText();
    Abandon();
    return false;
  }
  if (!MoveOverName(error)) {
    Abandon();
    return false;
  }
  internal::ReleasePendingSlot(pending_slot_);
  pending_slot_ = -1;
  temp_name_.clear();
  return true;
}

void NewFile::Abandon() {
  file_.Close();
  if (!temp_name_.empty()) {
    RemoveTemporary();
    internal::ReleasePendingSlot(pending_slot_);
  }
  pending_slot_ = -1;
  temp_name_.clear();
}

const char* DescribeEntryKind(EntryKind kind) {
  switch (kind) {
    case EntryKind::kMissing: return "nothing";
    case EntryKind::kFile: return "a file";
    case EntryKind::kDirectory: return "a directory";
    case EntryKind::kLink: return "a symbolic link";
    case EntryKind::kSpecial: return "a special file (FIFO, device or socket)";
  }
  return "something";
}

}  // namespace platform
