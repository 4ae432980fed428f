// SPDX-License-Identifier: MIT
#include "tree/image_reader.h"

#include <algorithm>
#include <cstring>

// Opens the file and then queries its size; a failure in either step returns false, with the
// reason left in error.
bool FileImage::Open(const std::string& path, std::string* error) {
  file_ = platform::File::OpenForReading(
      path, platform::InputKind::kRegularFileOrBlockDevice, error);
  if (!file_.IsOpen()) return false;
  if (!file_.QuerySize(&size_, error)) {
    // Replaces the opened file with an unopened File when the size query fails, so file_ does not
    // keep the handle.
    file_ = platform::File();
    return false;
  }
  return true;
}

// Unlike OpenFileImage, the read is not clamped to size_, so only the file's own end bounds it.
size_t FileImage::ReadAt(uint64_t offset, uint8_t* buffer, size_t count, std::string* error) {
  return file_.ReadAt(offset, buffer, count, error);
}

uint64_t FileImage::CopyTo(platform::File& out, uint64_t offset,
                           uint64_t count, std::string* error) {
  return out.CopyFrom(file_, offset, count, error);
}

uint64_t FileImage::CopyKeepingHoles(platform::File& out, uint64_t offset,
                                     uint64_t count, std::string* error) {
  return out.CopyKeepingHoles(file_, offset, count, error);
}

// Clamps the read to the bytes left: with size_ 100, offset 90 and count 32, got is 10. An offset
// at or past the end gives 0 and leaves no cause, which ReadTableAt reports as the container being
// cut short.
size_t MemoryImage::ReadAt(uint64_t offset, uint8_t* buffer, size_t count, std::string*) {
  if (offset >= size_) return 0;
  const size_t got =
      static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
  if (got > 0) std::memcpy(buffer, data_ + offset, got);
  return got;
}

uint64_t MemoryImage::CopyTo(platform::File& out, uint64_t offset,
                             uint64_t count, std::string* error) {
  if (offset >= size_) return 0;
  const size_t got =
      static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
  std::string cause;
  // A failed write returns 0 and sets the error with the "cannot write:" prefix that
  // ImageReader::CopyTo describes.
  if (!out.WriteAll(data_ + offset, got, &cause)) {
    *error = "cannot write: " + cause;
    return 0;
  }
  return got;
}
