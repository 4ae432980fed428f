// SPDX-License-Identifier: MIT
// A disc image read out of a container's chunks: the byte-source interface
// over "which chunk holds this offset" and "make that chunk's bytes", with
// a small cache of decompressed chunks, so random access costs at most a
// few chunks of memory and reading front to back decompresses each chunk
// once.
#ifndef CONTAINER_CHUNKED_IMAGE_H_
#define CONTAINER_CHUNKED_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tree/image_reader.h"

class ChunkedImage : public ImageReader {
 public:
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t count,
                std::string* error = nullptr) override;
  uint64_t CopyTo(platform::File& out, uint64_t offset, uint64_t count,
                  std::string* error) override;

 protected:
  /// Where a chunk lies in the disc.
  struct Span {
    uint64_t start = 0;
    uint64_t length = 0;
  };
  /// The chunk that holds disc offset |offset| (below Size()): its number
  /// and span; false where no chunk does (the bytes up to |*next|, the next
  /// chunk's start or the end, read as zeros).
  virtual bool Find(uint64_t offset, size_t* chunk, Span* span, uint64_t* next) const = 0;
  /// Makes chunk |chunk|'s |span.length| bytes at |out|; false, with the
  /// cause and the offset in the container, when it cannot. Called for
  /// different chunks on several threads at once.
  virtual bool Load(size_t chunk, const Span& span, uint8_t* out, std::string* error) = 0;
  /// The span of chunk |chunk|; false past the last one or where the
  /// chunk number stands for no stored chunk.
  virtual bool SpanOf(size_t chunk, Span* span) const = 0;

  uint64_t size_ = 0;  // of the disc

 private:
  struct Cached {
    size_t chunk = 0;
    std::vector<uint8_t> bytes;
    uint64_t used = 0;
  };
  // The cached chunk |chunk| (loaded now when it is not), or null.
  const Cached* Get(size_t chunk, const Span& span, std::string* error);
  // A free (least recently used) slot.
  Cached* Slot();
  // Read front to back, the chunks after |chunk| are decompressed ahead,
  // on every core, into the cache.
  void ReadAhead(size_t chunk, const Span& span);
  std::vector<Cached> cache_;
  size_t slots_ = 4;
  uint64_t clock_ = 0;
  size_t last_ = static_cast<size_t>(-1);  // the chunk read last
};

#endif  // CONTAINER_CHUNKED_IMAGE_H_
