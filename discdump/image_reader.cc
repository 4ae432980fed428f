/*
 * Reads byte ranges of a disc image and copies them into an output file. The base CopyTo loops
 * over the subclass's ReadAt through one fixed buffer. FileImage passes the whole copy to the
 * platform file instead. MemoryImage serves reads from its buffer, clipped to its size.
 */
#include "discdump/image_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
// Chunk size for copies that go through memory: fixed, so memory does not
// grow with file sizes.
constexpr size_t kCopyChunk = 64 * 1024;
}  // namespace

uint64_t ImageReader::CopyTo(platform::File& out, uint64_t offset,
                             uint64_t count, bool* failed) {
  std::vector<uint8_t> buffer(kCopyChunk);
  uint64_t done = 0;
  while (done < count) {
    const size_t chunk =
        static_cast<size_t>(std::min<uint64_t>(kCopyChunk, count - done));
    const size_t got = ReadAt(offset + done, buffer.data(), chunk);
    if (got > 0 && !out.WriteAll(buffer.data(), got)) {
      *failed = true;
      break;
    }
    done += got;
    // A short read means the image ended. The count done so far is returned with |failed| left
    // unset, so a caller can tell data running out from a failed write.
    if (got < chunk) break;
  }
  return done;
}

bool FileImage::Open(const std::string& path, std::string* error) {
  file_ = platform::File::OpenForReading(path, error);
  if (!file_.IsOpen()) return false;
  // Without a known size the reader cannot bound reads, so the file is replaced by an empty File
  // and Open reports failure.
  if (!file_.QuerySize(&size_)) {
    *error = platform::LastErrorText();
    file_ = platform::File();
    return false;
  }
  return true;
}

size_t FileImage::ReadAt(uint64_t offset, uint8_t* buffer, size_t count) {
  return file_.ReadAt(offset, buffer, count);
}

uint64_t FileImage::CopyTo(platform::File& out, uint64_t offset,
                           uint64_t count, bool* failed) {
  return out.CopyFrom(file_, offset, count, failed);
}

size_t MemoryImage::ReadAt(uint64_t offset, uint8_t* buffer, size_t count) {
  if (offset >= size_) return 0;
  // Clipped to what lies past |offset|: with size_ 100, offset 90 and count 32, 10 bytes are
  // copied and 10 is returned.
  const size_t got =
      static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
  std::memcpy(buffer, data_ + offset, got);
  return got;
}
