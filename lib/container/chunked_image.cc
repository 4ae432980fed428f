// SPDX-License-Identifier: MIT
#include "container/chunked_image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

// Grows the cache one slot at a time up to slots_, reserving slots_ first so that growing never
// moves the slots whose pointers ReadAhead is still holding. Once the cache is full, it hands back
// the slot with the smallest used stamp, whatever chunk it holds.
ChunkedImage::Cached* ChunkedImage::Slot() {
  if (cache_.size() < slots_) {
    cache_.reserve(slots_);
    cache_.emplace_back();
    return &cache_.back();
  }
  return &*std::min_element(cache_.begin(), cache_.end(),
                            [](const Cached& a, const Cached& b) { return a.used < b.used; });
}

void ChunkedImage::ReadAhead(size_t chunk, const Span& span) {
  // A few chunks per core, and never more than 64 MiB of them.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // For example, 8 cores and 2 MiB chunks give min(128, 32) = 32 chunks ahead, while 128 KiB
  // chunks give min(128, 512) = 128.
  const size_t ahead = std::max<size_t>(
      1, std::min<size_t>(size_t{cores} * 16, static_cast<size_t>((uint64_t{64} << 20) / span.length)));
  // A single core, or chunks so large that only one fits the budget, gains nothing from a batch,
  // so Get loads the chunk alone.
  if (cores < 2 || ahead < 2) return;
  // Raised to fit the whole batch with two to spare, and reserved now so the slot pointers
  // gathered below stay valid while Slot adds slots.
  if (slots_ < ahead + 2) {
    slots_ = ahead + 2;
    cache_.reserve(slots_);
  }
  struct Job {
    size_t chunk;
    Span span;
    Cached* slot;
    bool ok = false;
  };
  std::vector<Job> jobs;
  // The range starts at |chunk| itself, so the chunk Get wants is made in the same batch; chunks
  // already held and numbers SpanOf rejects are skipped.
  for (size_t next = chunk; next < chunk + ahead; ++next) {
    Span next_span;
    if (!SpanOf(next, &next_span)) continue;
    bool cached = false;
    for (const Cached& c : cache_) cached = cached || (c.chunk == next && !c.bytes.empty());
    if (cached) continue;
    Cached* slot = Slot();
    slot->used = ++clock_;  // held until the batch is done
    slot->bytes.assign(static_cast<size_t>(next_span.length), 0);
    jobs.push_back({next, next_span, slot});
  }
  // With fewer than two chunks to make there is nothing to share out: emptying the claimed slots
  // marks them free again, and Get loads the chunk on its own.
  if (jobs.size() < 2) {
    for (Job& job : jobs) job.slot->bytes.clear();
    return;
  }
  // Each thread takes the next job number from the shared counter until none remain; every job
  // writes only its own slot and ok flag, so the threads need no lock.
  std::atomic<size_t> taken{0};
  auto work = [&] {
    for (size_t k; (k = taken++) < jobs.size();) {
      std::string ignored;  // a chunk that fails is loaded again when read
      jobs[k].ok = Load(jobs[k].chunk, jobs[k].span, jobs[k].slot->bytes.data(), &ignored);
    }
  };
  std::vector<std::thread> pool;
  // Starts min(cores, jobs) - 1 extra threads, since the calling thread works through the jobs
  // too.
  for (unsigned t = 1; t < std::min<unsigned>(cores, static_cast<unsigned>(jobs.size())); ++t) {
    pool.emplace_back(work);
  }
  work();
  for (std::thread& thread : pool) thread.join();
  // A slot gets its chunk number only after a good load; a failed one is emptied, and Get treats
  // an empty slot as holding nothing.
  for (Job& job : jobs) {
    if (job.ok) {
      job.slot->chunk = job.chunk;
    } else {
      job.slot->bytes.clear();
    }
  }
}

const ChunkedImage::Cached* ChunkedImage::Get(size_t chunk, const Span& span,
                                              std::string* error) {
  ++clock_;
  // Only a read of the chunk right after the one read last counts as front to back; the first
  // read, with last_ still at its sentinel, never does.
  const bool in_order = last_ != static_cast<size_t>(-1) && chunk == last_ + 1;
  last_ = chunk;
  for (Cached& cached : cache_) {
    if (cached.chunk == chunk && !cached.bytes.empty()) {
      cached.used = clock_;
      return &cached;
    }
  }
  if (in_order) {
    ReadAhead(chunk, span);
    for (Cached& cached : cache_) {
      if (cached.chunk == chunk && !cached.bytes.empty()) {
        cached.used = ++clock_;
        return &cached;
      }
    }
  }
  // Random access, or a batch that did not make this chunk: one slot, loaded on this thread.
  Cached* slot = Slot();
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
  // Stops at the disc's end, so a read reaching past Size() returns fewer bytes than asked.
  while (done < count && offset + done < size_) {
    const uint64_t at = offset + done;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, size_ - at));
    size_t chunk = 0;
    Span span;
    uint64_t next = size_;
    // A gap no chunk covers reads as zeros up to |next|. For example, at 0x10000 with next 0x18000
    // and 0x20000 bytes wanted, 0x8000 zeros are written and the loop goes on at 0x18000.
    if (!Find(at, &chunk, &span, &next)) {
      const size_t zeros = static_cast<size_t>(std::min<uint64_t>(want, next - at));
      std::memset(buffer + done, 0, zeros);
      done += zeros;
      continue;
    }
    std::string cause;
    const Cached* cached = Get(chunk, span, &cause);
    // A chunk that cannot be made ends the read, returning the bytes done so far; |error| may be
    // null.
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
  // The buffer is at most 1 MiB, or |count| when that is smaller.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(count, 1 << 20)));
  uint64_t done = 0;
  while (done < count) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), count - done));
    std::string cause;
    const size_t got = ReadAt(offset + done, buffer.data(), want, &cause);
    // A non-empty cause marks a failed read; a zero count with no cause is the disc's end, which
    // ends the copy short.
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
