// SPDX-License-Identifier: MIT
// Writing a plain disc image into a container: ISO (plain), CISO (empty
// blocks dropped), GCZ (zlib per block, stored where that is smaller) or
// RVZ (zstd chunks, all-zero chunks and chunks compression does not help
// stored as such, the disc's pseudo-random padding stored as seeds). Chunks are compressed on every core, written in order,
// with memory bounded by cores x chunk.
#ifndef CONTAINER_CONTAINER_WRITE_H_
#define CONTAINER_CONTAINER_WRITE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "container/container.h"
#include "platform/platform.h"
#include "tree/image_reader.h"

/// The defaults: what users of each container expect.
constexpr uint64_t kDefaultCisoBlock = 0x200000;  // 2 MiB
constexpr uint64_t kDefaultGczBlock = 0x8000;     // 32 KiB
constexpr int kDefaultGczLevel = 9;
constexpr uint64_t kDefaultRvzChunk = 0x20000;    // 128 KiB
constexpr int kDefaultRvzLevel = 5;

struct WriteOptions {
  ContainerFormat format = ContainerFormat::kPlain;
  int level = -1;          // -1: the format's default
  uint64_t chunkSize = 0;  // 0: the format's default
  unsigned threads = 0;    // 0: one per core
  /// RVZ: padding that some seed regenerates is stored as the seed.
  bool packPadding = true;
  /// Told of the bytes of the disc done so far, from the calling thread.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

/// The CISO block a disc of |size| bytes is written in: |asked| (or the
/// default), doubled until the map's 0x7FF8 places cover the disc.
uint64_t CisoBlockFor(uint64_t size, uint64_t asked);

/// Why |options| do not suit |format|'s container (a chunk size it cannot
/// take, a level out of range), or empty.
std::string CheckWriteOptions(const WriteOptions& options);

/// Writes the plain image |disc| to |out| (at its start, front to back) in
/// the container |options| name. False, with the cause, when reading the
/// disc or writing fails; |out| then holds a partial file the caller
/// discards.
bool WriteContainer(ImageReader& disc, platform::File& out, const WriteOptions& options,
                    std::string* error);

#endif  // CONTAINER_CONTAINER_WRITE_H_
