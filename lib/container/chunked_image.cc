// SPDX-License-Identifier: MIT
#include "container/chunked_image.h"

#include <algorithm>
#include <cstring>

const ChunkedImage::Cached* ChunkedImage::Get(size_t chunk, const Span& span,
                                              std::string* error) {
  ++clock_;
  for (Cached& cached : cache_) {
    if (cached.chunk == chunk && !cached.bytes.empty()) {
      cached.used = clock_;
      return &cached;
    }
  }
  Cached* slot = nullptr;
  if (cache_.size() < kCacheSlots) {
    cache_.emplace_back();
    slot = &cache_.back();
  } else {
    slot = &*std::min_element(cache_.begin(), cache_.end(),
                              [](const Cached& a, const Cached& b) { return a.used < b.used; });
  }
  slot->bytes.assign(static_cast<size_t>(span.length), 0);
  if (!Load(chunk, span, slot->bytes.data(), error)) {
    slot->bytes.clear();
    return nullptr;
  }
  slot->chunk = chunk;
  slot->used = clock_;
  return slot;
}

size_t ChunkedImage::ReadAt(uint64_t offset, uint8_t* buffer, size_t count, std::string* error) {
  size_t done = 0;
  while (done < count && offset + done < size_) {
    const uint64_t at = offset + done;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, size_ - at));
    size_t chunk = 0;
    Span span;
    uint64_t next = size_;
    if (!Find(at, &chunk, &span, &next)) {
      const size_t zeros = static_cast<size_t>(std::min<uint64_t>(want, next - at));
      std::memset(buffer + done, 0, zeros);
      done += zeros;
      continue;
    }
    std::string cause;
    const Cached* cached = Get(chunk, span, &cause);
    if (cached == nullptr) {
      if (error != nullptr) *error = cause;
      break;
    }
    const uint64_t within = at - span.start;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(want, span.length - within));
    std::memcpy(buffer + done, cached->bytes.data() + within, piece);
    done += piece;
  }
  return done;
}

uint64_t ChunkedImage::CopyTo(platform::File& out, uint64_t offset, uint64_t count,
                              std::string* error) {
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(count, 1 << 20)));
  uint64_t done = 0;
  while (done < count) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), count - done));
    std::string cause;
    const size_t got = ReadAt(offset + done, buffer.data(), want, &cause);
    if (!cause.empty()) {
      *error = "cannot read: " + cause;
      return done;
    }
    if (got == 0) break;
    if (!out.WriteAll(buffer.data(), got, &cause)) {
      *error = "cannot write: " + cause;
      return done;
    }
    done += got;
  }
  return done;
}
