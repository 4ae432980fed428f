// What the platform layer does the same way on every host.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/platform.h"

namespace platform {
namespace {

// Size of the buffer that file data is copied through when the host cannot
// copy it by itself: large enough for full disk speed, fixed so that memory
// does not grow with file sizes.
constexpr size_t kCopyBufferSize = 1 << 20;

}  // namespace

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
    : data_(other.data_), size_(other.size_), mapped_(other.mapped_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

FileContent& FileContent::operator=(FileContent&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

FileContent::~FileContent() { Release(); }

void FileContent::Release() {
  if (data_ != nullptr) {
    if (mapped_) {
      File::Unmap(data_, size_);
    } else {
      std::free(const_cast<uint8_t*>(data_));
    }
  }
  data_ = nullptr;
  size_ = 0;
}

bool FileContent::Load(const File& file, uint64_t size, std::string* error) {
  Release();
  if (size == 0) return true;
  if (const uint8_t* mapped = file.Map(size)) {
    data_ = mapped;
    size_ = size;
    mapped_ = true;
    return true;
  }
  if (size > SIZE_MAX) {
    *error = "too large to hold in memory";
    return false;
  }
  uint8_t* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (block == nullptr) {
    *error = "not enough memory";
    return false;
  }
  bool failed = false;
  if (file.ReadAt(0, block, static_cast<size_t>(size), &failed) != size) {
    *error = failed ? LastErrorText() : "it ended early";
    std::free(block);
    return false;
  }
  data_ = block;
  size_ = size;
  mapped_ = false;
  return true;
}

}  // namespace platform
