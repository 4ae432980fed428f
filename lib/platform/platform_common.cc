// SPDX-License-Identifier: MIT
// What the platform layer does the same way on every host.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include <atomic>
#include <chrono>

#include "platform/platform.h"
#include "platform/platform_internal.h"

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
// Slots come in chunks: the first is static, and a process that writes
// more files at a time than it holds gets more, chained on, never given
// back (a signal handler may be walking them).
constexpr int kSlotsPerChunk = 64;
struct PendingChunk {
  PendingTemp slots[kSlotsPerChunk];
  std::atomic<PendingChunk*> next{nullptr};
};
PendingChunk first_chunk;

// The slot numbered |slot| (chunk by chunk), or nullptr.
PendingTemp* SlotAt(int slot) {
  PendingChunk* chunk = &first_chunk;
  for (int skip = slot / kSlotsPerChunk; chunk != nullptr && skip > 0; --skip) {
    chunk = chunk->next.load(std::memory_order_acquire);
  }
  return chunk == nullptr ? nullptr : &chunk->slots[slot % kSlotsPerChunk];
}

// Whether each standard stream was closed when the process started.
std::atomic<bool> closed_at_start[3];

}  // namespace

namespace internal {

int TakePendingSlot(int dir_fd, const std::string& name) {
  if (name.size() > kMaxPendingName) return -1;
  int base = 0;
  for (PendingChunk* chunk = &first_chunk;; base += kSlotsPerChunk) {
    for (int i = 0; i < kSlotsPerChunk; ++i) {
      PendingTemp& slot = chunk->slots[i];
      if (!slot.taken.exchange(true)) {
        memcpy(slot.name, name.c_str(), name.size() + 1);
        slot.dir_fd_plus_one.store(dir_fd + 1, std::memory_order_release);
        return base + i;
      }
    }
    PendingChunk* next = chunk->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      PendingChunk* added = new (std::nothrow) PendingChunk();
      if (added == nullptr) return -1;
      // Another thread may have chained one on meanwhile: then use that.
      if (!chunk->next.compare_exchange_strong(next, added, std::memory_order_acq_rel)) {
        delete added;
      } else {
        next = added;
      }
    }
    chunk = next;
  }
}

void ReleasePendingSlot(int slot) {
  if (slot < 0) return;
  PendingTemp* found = SlotAt(slot);
  if (found == nullptr) return;
  found->dir_fd_plus_one.store(0, std::memory_order_release);
  found->taken.store(false);
}

void ForEachPending(void (*remove)(int dir_fd, const char* name)) {
  for (PendingChunk* chunk = &first_chunk; chunk != nullptr;
       chunk = chunk->next.load(std::memory_order_acquire)) {
    for (PendingTemp& slot : chunk->slots) {
      const int dir_fd = slot.dir_fd_plus_one.load(std::memory_order_acquire) - 1;
      if (dir_fd >= 0) remove(dir_fd, slot.name);
    }
  }
}

void SetClosedAtStart(int stream) { closed_at_start[stream] = true; }

bool Failed(std::string* error) {
  if (error != nullptr) *error = LastErrorText();
  return false;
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

bool StandardStreamClosed(StandardStream stream) {
  return closed_at_start[static_cast<int>(stream)];
}

bool WriteStdout(std::string_view text, std::string* error) {
  if (StandardStreamClosed(StandardStream::kOutput)) {
    if (error != nullptr) *error = "it was closed at start";
    return false;
  }
  const bool written =
      text.empty() || fwrite(text.data(), 1, text.size(), stdout) == text.size();
  const bool flushed = fflush(stdout) == 0;
  if (written && flushed) return true;
  if (error != nullptr) *error = LastErrorText();
  clearerr(stdout);
  return false;
}

bool WriteStdoutData(const void* bytes, size_t count) {
  if (StandardStreamClosed(StandardStream::kOutput)) return true;
  return count == 0 || fwrite(bytes, 1, count, stdout) == count;
}

bool FlushStdout(std::string* error) {
  if (StandardStreamClosed(StandardStream::kOutput)) {
    *error = "it was closed at start";
    return false;
  }
  const bool failed = ferror(stdout) != 0;
  if (fflush(stdout) != 0 || failed) {
    *error = LastErrorText();
    clearerr(stdout);
    return false;
  }
  return true;
}

size_t ReadStdin(void* buffer, size_t count, std::string* error) {
  if (feof(stdin)) return 0;
  const size_t got = fread(buffer, 1, count, stdin);
  if (got == 0 && ferror(stdin)) *error = LastErrorText();
  return got;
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
                                 uint64_t count, uint64_t done, std::string* error) {
  // One buffer per thread that copies (several copy at once in kelp and
  // could anywhere), made on its first copy and kept for the next.
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new (std::nothrow) char[kCopyBufferSize]);
  if (!buffer) {
    *error = "not enough memory for a copy buffer";
    return done;
  }
  while (done < count) {
    const uint64_t want = count - done;
    const size_t chunk =
        static_cast<size_t>(want < kCopyBufferSize ? want : kCopyBufferSize);
    std::string read_error;
    const size_t got =
        source.ReadAt(offset + done, buffer.get(), chunk, &read_error);
    if (got > 0 && !WriteAll(buffer.get(), got)) {
      *error = "cannot write: " + LastErrorText();
      return done;
    }
    done += got;
    if (!read_error.empty()) *error = "cannot read: " + read_error;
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
  std::string read_error;
  const size_t got = file.ReadAt(0, block, static_cast<size_t>(size), &read_error);
  if (got != size) {
    *error = !read_error.empty() ? read_error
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

std::vector<CommandWord> SplitCommandLine(const std::string& line) {
  size_t at = 0;
  // The program's name: up to the first blank outside quotes, no escapes.
  for (bool quoted = false; at < line.size(); ++at) {
    if (line[at] == '"') quoted = !quoted;
    if (!quoted && (line[at] == ' ' || line[at] == '\t')) break;
  }
  std::vector<CommandWord> words;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size()) break;
    CommandWord word;
    bool quoted = false;
    while (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) {
      if (line[at] == '\\') {
        size_t run = 0;
        while (at < line.size() && line[at] == '\\') ++run, ++at;
        if (at < line.size() && line[at] == '"') {
          word.text.append(run / 2, '\\');
          if (run % 2 == 1) {
            word.text += '"';
            ++at;
          }
        } else {
          word.text.append(run, '\\');
        }
        continue;
      }
      if (line[at] == '"') {
        quoted = !quoted;
      } else {
        if (!quoted && (line[at] == '*' || line[at] == '?')) word.wild = true;
        word.text += line[at];
      }
      ++at;
    }
    words.push_back(std::move(word));
  }
  return words;
}

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
  // One UTF-8 character from |at|: its length in bytes.
  auto length = [](std::string_view text, size_t at) {
    size_t n = 1;
    while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) ++n;
    return n;
  };
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  // Greedy with one back-off point: linear in practice, never exponential.
  size_t p = 0, n = 0, star = std::string_view::npos, retry = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      retry = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += length(name, n);
    } else if (p < pattern.size() && same(pattern[p], name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star;
      retry += length(name, retry);
      n = retry;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string TrimPathEnd(const std::string& path) {
  auto separator = [](char c) {
    return std::strchr(kPathSeparators, c) != nullptr && c != '\0';
  };
  // What must stay: "/" on POSIX; "X:" and "X:\" and a leading separator
  // on Windows.
  size_t root = !path.empty() && separator(path[0]) ? 1 : 0;
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':') root = path.size() >= 3 && separator(path[2]) ? 3 : 2;
#endif
  std::string trimmed = path;
  for (;;) {
    if (trimmed.size() > root && separator(trimmed.back())) {
      trimmed.pop_back();
    } else if (trimmed.size() >= root + 2 && trimmed.back() == '.' &&
               separator(trimmed[trimmed.size() - 2])) {
      trimmed.pop_back();  // "x/." -> "x/", whose separator goes next
    } else if (trimmed.size() == root + 1 && trimmed.back() == '.' && root > 0) {
      trimmed.pop_back();  // "/." -> "/"
    } else {
      break;
    }
  }
  return trimmed;
}

bool NewFile::CreateAtPath(const std::string& path, std::string* error) {
  Abandon();  // before the directory a pending file lies in is replaced
  if (path.empty() || TrimPathEnd(path) != path ||
      std::strchr(kPathSeparators, path.back()) != nullptr || path == "." || path == "..") {
    *error = "names a directory, not a file";
    return false;
  }
  std::string dir, name;
  SplitPath(path, &dir, &name);
  own_dir_ = Directory::OpenExisting(dir, error);
  return own_dir_.IsOpen() && Create(own_dir_, name, error);
}

void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.find_last_of(kPathSeparators);
  *dir = slash == std::string::npos ? "."
         : slash == 0               ? path.substr(0, 1)
                                    : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool RemoveFile(const std::string& path, const FileIdentity& expected, std::string* error) {
  std::string dir_path, name;
  SplitPath(path, &dir_path, &name);
  const Directory dir = Directory::OpenExisting(dir_path, error);
  return dir.IsOpen() && dir.RemoveFile(name, expected, error);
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
