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

inline int FuzzContainer(const char* magic, const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::unique_ptr<ImageReader> disc;
  ContainerInfo info;
  std::string error;
  std::vector<uint8_t> bytes(data, data + size);
  if (bytes.size() < 4) bytes.resize(4, 0);
  std::memcpy(bytes.data(), magic, 4);
  if (!OpenContainer(std::make_unique<BytesImage>(std::move(bytes)), &disc, &info, &error)) {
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
