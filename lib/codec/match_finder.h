// SPDX-License-Identifier: MIT
// The match search of the Yaz0 encoder: for a position, the longest earlier
// match of 3 to 273 bytes that starts 1 to 4096 bytes back, and among the
// longest the nearest. It finds exactly what testing every one of the 4096
// candidates would, far faster, through hash chains of earlier positions.
#ifndef CODEC_MATCH_FINDER_H_
#define CODEC_MATCH_FINDER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/finder_tuning.h"
#include "codec/table_memory.h"
#include "codec/yaz0_format.h"
#include "common/byte_order.h"

struct Match {
  uint32_t length;    // 0 when nothing of 3 bytes or more exists
  uint32_t distance;  // 1 to 4096
};

/// How many bytes |a| and |b| have in common from |length| on, up to
/// |limit| bytes in all (the bytes before |length| are known equal).
inline uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t length,
                             uint32_t limit) {
  // Eight bytes at a time: the first differing byte is the lowest set byte
  // of the difference on a little-endian host, the highest on a big one.
  while (length + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + length, 8);
    std::memcpy(&y, b + length, 8);
    const uint64_t diff = x ^ y;
    if (diff != 0) {
      return length + (HostIsLittleEndian() ? __builtin_ctzll(diff) : __builtin_clzll(diff)) / 8;
    }
    length += 8;
  }
  while (length < limit && a[length] == b[length]) ++length;
  return length;
}

class MatchFinder {
 public:
  /// Starts over on |size| bytes at |input|, with tables from |memory|
  /// (calloc where null; it must outlive the finder). False when the
  /// tables' memory cannot be had.
  bool Reset(const uint8_t* input, uint32_t size, const TableMemory* memory = nullptr);

  /// The bytes of the one block Reset takes from its memory.
  static constexpr size_t TableBytes() { return kTableWords * sizeof(uint32_t); }

  /// Starts over to search from |start| on (positions asked for must be
  /// |start| or later): the window before |start| is indexed on the first
  /// search, and the tables are cleared where they hold a position inside
  /// that window. Needs a successful Reset before, for the same input.
  void RestartAt(uint32_t start);

  /// The first position from |pos| on, up to |end| (at most the input's
  /// size), where a match starts (or may, among the last three): no
  /// position inside the window of any position before it holds that
  /// position's first three bytes, so each of those is a literal. Positions
  /// must be asked for in increasing order, as with Find; the ones passed
  /// over are indexed on the way.
  uint32_t SkipLiterals(uint32_t pos, uint32_t end) {
    InsertUpTo(pos);
    uint32_t* const heads = short_head_;
    // Four bytes are read at each position while they exist.
    const uint32_t fast_end = std::min(end, size_ >= 4 ? size_ - 3 : 0);
    for (; pos < fast_end; ++pos) {
      const uint32_t hash = WordHash(pos);
      const uint32_t link = heads[hash];
      if (link != 0 && pos - (link - 1) <= kWindow && HoldsKey(link, pos)) {
        hashed_pos_ = pos;
        hashed_ = hash;
        next_to_insert_ = pos;
        return pos;
      }
      short_chain_[(pos + 1) & kWindowMask] = link;
      heads[hash] = pos + 1;
    }
    next_to_insert_ = std::max(next_to_insert_, pos);
    // The last position with a key of 3 bytes goes through Find.
    return pos == end || size_ - pos >= kShortKey ? pos : end;
  }

  /// The best match at |pos|. Positions must be asked for in increasing
  /// order; the ones passed over in between are indexed on the way.
  Match Find(uint32_t pos) {
    if (size_ - pos < kShortKey) {
      InsertUpTo(pos);
      return Match{0, 0};
    }
    const uint32_t hash = pos == hashed_pos_ ? hashed_ : ShortHash(pos);
    // The head is loaded while the positions a match passed over are
    // indexed (the first thing the search waits for).
    __builtin_prefetch(&short_head_[hash]);
    // Every position before |pos| goes on the short chain first.
    InsertUpTo(pos);
    hashed_pos_ = pos;
    hashed_ = hash;
    const uint32_t link = short_head_[hash];
    // Most positions of data that does not repeat end here: no earlier
    // position inside the window shares the hash.
    if (link == 0 || pos - (link - 1) > kWindow) return Match{0, 0};
    return Search(link, pos);
  }

  /// The short chain's hash of the 3 bytes in the low bits of |key| (first
  /// byte lowest); tests build keys that share one.
  static uint32_t HashKey(uint32_t key) {
    return ((key & 0xFFFFFF) * 2654435761u) >> (32 - kHashBits);
  }

 private:
  // Chains of positions, each linking a position with the earlier ones that
  // share a hash of the bytes there. The short chain's key is 3 bytes, a
  // whole match, so it holds every match; it is indexed for every position.
  // A longer key's chain holds far fewer positions per key, so a search
  // whose best is long enough for that key walks far fewer links on it
  // where the data repeats much. Two longer keys are kept, 5 and 8 bytes,
  // one of them serving at a time (5 suits code and records, 8 data of few
  // letters, where 5 bytes repeat too often), chosen by measure as the
  // search goes; their chains are indexed only when a search needs them.
  // A chain is searched with its key placed so that it ends at the byte a
  // longer match than the best so far must also match.
  static constexpr uint32_t kShortKey = MinMatchLength;
  static constexpr uint32_t kMiddleKey = 5;
  static constexpr uint32_t kLongKey = 8;
  // The short chain's heads: 2^17 of them (512 KiB) keep unrelated keys
  // apart, so data that does not repeat rarely finds a position of its hash
  // inside the window (each such find costs a search).
  static constexpr int kHashBits = 17;
  static constexpr uint32_t kHashSize = 1u << kHashBits;
  // The longer keys' chains are used by fewer searches; a smaller table of
  // heads stays in the faster caches.
  static constexpr int kLazyHashBits = 14;
  static constexpr uint32_t kLazyHashSize = 1u << kLazyHashBits;
  static constexpr uint32_t kWindow = WindowSize;
  static constexpr uint32_t kWindowMask = kWindow - 1;
  // A chain indexed on demand holds positions up to 273 bytes ahead of the
  // search, so it keeps twice the window: no link a search follows is
  // overwritten.
  static constexpr uint32_t kLazyChainSize = 2 * kWindow;
  static constexpr uint32_t kLazyChainMask = kLazyChainSize - 1;
  // A walk with no bound on its links.
  static constexpr uint32_t kAllHops = UINT32_MAX;

  // The position searched, the longest length it allows, and the lowest
  // candidate inside the window.
  struct Bounds {
    uint32_t pos;
    uint32_t limit;
    uint32_t lowest;
  };
  // The best match so far: its length and its start.
  struct Best {
    uint32_t length;
    uint32_t candidate;
  };
  enum class ChainEnd { kExhausted, kImproved, kOutOfHops };

  // A chain that is indexed only when a search needs it: from where it
  // stopped, or from the window's edge if that is later (a search never
  // looks below its window's edge, and that edge only moves up). Whether a
  // search moves to it at once or first tries the shorter key's chain is
  // the tuning's choice (|preference|).
  struct LazyChain {
    uint32_t* head = nullptr;
    uint32_t next_insert = 0;  // the next position to index
    bool stale = false;        // heads left from before a restart
    uint32_t* links = nullptr;
    ChainPreference preference;
  };

  uint32_t ShortHash(uint32_t pos) const {
    // The three bytes at |pos|, read as one word where four bytes remain.
    if (size_ - pos >= 4) return WordHash(pos);
    return HashKey(uint32_t{input_[pos]} | uint32_t{input_[pos + 1]} << 8 |
                   uint32_t{input_[pos + 2]} << 16);
  }
  // The hash of the three bytes at |pos|, where four bytes remain.
  uint32_t WordHash(uint32_t pos) const { return HashKey(LoadLittleEndian32(input_ + pos)); }

  // Puts the positions from the next one to index up to |pos| on the short
  // chain: those a match passed over.
  void InsertUpTo(uint32_t pos) {
    uint32_t p = next_to_insert_;
    if (p >= pos) return;
    uint32_t* const heads = short_head_;
    const uint32_t fast_end = std::min(pos, size_ >= 4 ? size_ - 3 : 0);
    // A match through a run of one byte passes over up to 272 positions of
    // it: each after the first holds the key of the one before, so its link
    // is that position, and they are stored in one sweep.
    if (fast_end > p && fast_end - p > WalkTuning::kRunSweep && IsRun(p, fast_end + 1)) {
      const uint32_t hash = WordHash(p);
      short_chain_[(p + 1) & kWindowMask] = heads[hash];
      for (uint32_t q = p + 1; q < fast_end; ++q) short_chain_[(q + 1) & kWindowMask] = q;
      heads[hash] = fast_end;
      p = fast_end;
    }
    for (; p < fast_end; ++p) {
      const uint32_t hash = WordHash(p);
      short_chain_[(p + 1) & kWindowMask] = heads[hash];
      heads[hash] = p + 1;
    }
    for (; p < pos; ++p) InsertShort(p);
    next_to_insert_ = pos;
  }

  // Whether a position on the short chain from |link|, inside the window of
  // |pos|, holds the three bytes at |pos| (where four bytes remain). A head
  // of the same hash is mostly one of other bytes where data does not
  // repeat: this settles it far cheaper than a search would.
  bool HoldsKey(uint32_t link, uint32_t pos) const {
    const uint32_t lowest = pos > kWindow ? pos - kWindow : 0;
    const uint32_t key = LoadLittleEndian32(input_ + pos) & 0xFFFFFF;
    do {
      if ((LoadLittleEndian32(input_ + link - 1) & 0xFFFFFF) == key) return true;
      link = short_chain_[link & kWindowMask];
    } while (link > lowest);
    return false;
  }

  // The first position from |lowest| on from which every byte up to |end|
  // is |byte| (|end| when the byte before it is not).
  uint32_t RunStart(uint32_t end, uint32_t lowest, uint8_t byte) const {
    const uint64_t all = 0x0101010101010101ull * byte;
    while (end - lowest >= 8) {
      const uint64_t diff = LoadLittleEndian64(input_ + end - 8) ^ all;
      // The last differing byte of the eight is the highest set byte.
      if (diff != 0) return end - __builtin_clzll(diff) / 8;
      end -= 8;
    }
    while (end > lowest && input_[end - 1] == byte) --end;
    return end;
  }

  // Whether the bytes from |first| to |last| are all the same.
  bool IsRun(uint32_t first, uint32_t last) const {
    return std::memcmp(input_ + first, input_ + first + 1, last - first) == 0;
  }

  void InsertShort(uint32_t pos) {
    if (size_ - pos < kShortKey) return;
    const uint32_t hash = pos == hashed_pos_ ? hashed_ : ShortHash(pos);
    short_chain_[(pos + 1) & kWindowMask] = short_head_[hash];
    short_head_[hash] = pos + 1;
  }

  // Every table of the finder lies in one block: fewer, larger pages.
  static constexpr size_t kTableWords =
      size_t{kHashSize} + kWindow + 2 * (size_t{kLazyHashSize} + kLazyChainSize);

  template <uint32_t kKey>
  uint32_t LazyHash(uint32_t pos) const;
  template <uint32_t kKey>
  void CatchUp(LazyChain& chain, uint32_t lowest, uint32_t end);
  template <uint32_t kKey, uint32_t kMask>
  ChainEnd WalkChain(const uint32_t* links, uint32_t link, uint32_t offset,
                     const Bounds& bounds, Best* best, uint32_t* hops_left,
                     uint32_t return_at) const;
  // Walks |chain| for |best|, indexing it first as far as needed.
  template <uint32_t kKey>
  ChainEnd WalkLazy(LazyChain& chain, const Bounds& bounds, Best* best, uint32_t* hops_left,
                    uint32_t return_at);
  Match Search(uint32_t link, uint32_t pos);
  template <uint32_t kKey>
  Match SearchWith(LazyChain& lazy, uint32_t link, uint32_t pos);

  const uint8_t* input_ = nullptr;
  uint32_t size_ = 0;
  TableBlock tables_;  // the block all tables lie in
  uint32_t next_to_insert_ = 0;       // short chain: next position to index
  uint32_t hashed_pos_ = UINT32_MAX;  // the last position hashed, and its hash
  uint32_t hashed_ = 0;
  // Heads hold the newest position + 1 per hash (0: none); the chains hold,
  // for each position p, at index p + 1, the previous position + 1 with the
  // same hash (the short chain for the last 4096 positions): a link is then
  // its own next index, one step less on the walk's critical path.
  // The tables come zeroed: on hosts that hand out fresh pages already
  // zeroed, no time goes into clearing what a small input never touches.
  uint32_t* short_head_ = nullptr;
  uint32_t* short_chain_ = nullptr;
  LazyChain middle_;
  LazyChain long_;
  KeyChoice key_choice_;  // which longer key serves
};

#endif  // CODEC_MATCH_FINDER_H_
