// SPDX-License-Identifier: MIT
// What every container fuzz target checks: arbitrary bytes, with the
// container's magic word in place, opened as a disc image and read at a few
// places must never crash, read outside the file, hang or allocate without
// bound; an opened image is never larger than a disc can be, and every
// read gives what was asked or a cause.
#ifndef FUZZ_CONTAINER_FUZZ_H_
#define FUZZ_CONTAINER_FUZZ_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "container/container.h"

// Owns a copy of the input with the magic word written over its start.
class FuzzImage : public ImageReader {
 public:
  FuzzImage(const uint8_t* data, size_t size, const char* magic)
      : bytes_(data, data + size), image_(nullptr, 0) {
    if (bytes_.size() < 4) bytes_.resize(4, 0);
    std::memcpy(bytes_.data(), magic, 4);
    image_ = MemoryImage(bytes_.data(), bytes_.size());
  }
  uint64_t Size() const override { return image_.Size(); }
  size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t count, std::string* error) override {
    return image_.ReadAt(offset, buffer, count, error);
  }
  uint64_t CopyTo(platform::File& out, uint64_t offset, uint64_t count,
                  std::string* error) override {
    return image_.CopyTo(out, offset, count, error);
  }

 private:
  std::vector<uint8_t> bytes_;
  MemoryImage image_;
};

inline int FuzzContainer(const char* magic, const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::unique_ptr<ImageReader> disc;
  ContainerInfo info;
  std::string error;
  if (!OpenContainer(std::make_unique<FuzzImage>(data, size, magic), &disc, &info, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  if (disc->Size() > (uint64_t{16} << 30) || info.discSize != disc->Size()) abort();
  std::vector<uint8_t> buffer(1 << 20);
  const uint64_t places[] = {0, disc->Size() / 2, disc->Size() > buffer.size() ? disc->Size() - buffer.size() : 0};
  for (const uint64_t at : places) {
    std::string cause;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), disc->Size() - at));
    const size_t got = disc->ReadAt(at, buffer.data(), want, &cause);
    if (got > want || (got < want && cause.empty())) abort();
  }
  return 0;
}

#endif  // FUZZ_CONTAINER_FUZZ_H_
