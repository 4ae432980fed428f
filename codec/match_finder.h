// The match search of the Yaz0 encoder: for a position, the longest earlier
// match of 3 to 273 bytes that starts 1 to 4096 bytes back, and among the
// longest the nearest. It finds exactly what testing every one of the 4096
// candidates would, far faster, through hash chains of earlier positions.
#ifndef CODEC_MATCH_FINDER_H_
#define CODEC_MATCH_FINDER_H_

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/byte_order.h"

struct Match {
  uint32_t length;    // 0 when nothing of 3 bytes or more exists
  uint32_t distance;  // 1 to 4096
};

class MatchFinder {
 public:
  static constexpr uint32_t kLongKeyLength = 8;

  /// Starts over on |size| bytes at |input|. False when the tables'
  /// memory cannot be had.
  bool Reset(const uint8_t* input, uint32_t size);

  /// Starts over to search from |start| on (positions asked for must be
  /// |start| or later): the tables are cleared and the window before
  /// |start| is indexed on the first search. Needs a successful Reset
  /// before, for the same input.
  void RestartAt(uint32_t start);

  /// The best match at |pos|. Positions must be asked for in increasing
  /// order; the ones passed over in between are indexed on the way.
  Match Find(uint32_t pos) {
    // Every position before |pos| goes on the short chain first.
    while (next_to_insert_ < pos) InsertShort(next_to_insert_++);
    if (size_ - pos < kShortKey) return Match{0, 0};
    const uint32_t hash = ShortHash(pos);
    hashed_pos_ = pos;
    hashed_ = hash;
    const uint32_t link = short_head_[hash];
    // The next position is likely searched next: start loading its head.
    if (size_ - pos > kShortKey) {
      __builtin_prefetch(&short_head_[ShortHash(pos + 1)]);
    }
    // Most positions of data that does not repeat end here: no earlier
    // position inside the window shares the hash.
    if (link == 0 || pos - (link - 1) > kWindow) return Match{0, 0};
    return Search(link, pos);
  }

 private:
  // Two chains of positions. The short chain links every position with
  // the earlier ones that share a hash of their first kShortKey bytes, so
  // it holds every match of 3 bytes or more. The long chain does the same
  // for kLongKey bytes; it is searched with the key placed so that it ends
  // at the byte a longer match than the best so far must also match.
  static constexpr uint32_t kShortKey = 3;
  static constexpr uint32_t kLongKey = kLongKeyLength;
  static constexpr int kHashBits = 16;
  static constexpr uint32_t kHashSize = 1u << kHashBits;
  static constexpr uint32_t kWindow = 4096;
  static constexpr uint32_t kWindowMask = kWindow - 1;
  // The long chain indexes positions up to 273 bytes ahead of the search,
  // so it keeps twice the window: no link a search follows is overwritten.
  static constexpr uint32_t kLongChainSize = 2 * kWindow;
  static constexpr uint32_t kLongChainMask = kLongChainSize - 1;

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
  enum class ChainEnd { kExhausted, kImproved };

  uint32_t ShortHash(uint32_t pos) const {
    // The three bytes at |pos|, first byte lowest; read as one word where
    // four bytes remain.
    uint32_t key;
    if (size_ - pos >= 4) {
      std::memcpy(&key, input_ + pos, 4);
      key = HostIsLittleEndian() ? key & 0xFFFFFF : SwapBytes32(key) & 0xFFFFFF;
    } else {
      key = uint32_t{input_[pos]} | uint32_t{input_[pos + 1]} << 8 |
            uint32_t{input_[pos + 2]} << 16;
    }
    return (key * 2654435761u) >> (32 - kHashBits);
  }

  void InsertShort(uint32_t pos) {
    if (size_ - pos < kShortKey) return;
    const uint32_t hash = pos == hashed_pos_ ? hashed_ : ShortHash(pos);
    short_chain_[pos & kWindowMask] = short_head_[hash];
    short_head_[hash] = pos + 1;
  }

  uint32_t LongHash(uint32_t pos) const;
  void CatchUpLongChain(uint32_t lowest, uint32_t end);
  uint32_t MatchLength(uint32_t candidate, uint32_t pos, uint32_t limit) const;
  // Makes |candidate| the best when its match is longer; true if so.
  bool TryCandidate(uint32_t candidate, const Bounds& bounds, Best* best) const;
  // True when the key at |new_offset| holds the same bytes as at |offset|.
  bool KeepsKey(const Bounds& bounds, uint32_t offset, uint32_t new_offset,
                uint32_t key_length) const;
  ChainEnd WalkShortChain(uint32_t offset, const Bounds& bounds, Best* best) const;
  ChainEnd WalkLongChain(const Bounds& bounds, Best* best) const;
  Match Search(uint32_t link, uint32_t pos);

  const uint8_t* input_ = nullptr;
  uint32_t size_ = 0;
  uint32_t next_to_insert_ = 0;       // short chain: next position to index
  uint32_t next_long_insert_ = 0;     // long chain: indexed only when needed
  uint32_t hashed_pos_ = UINT32_MAX;  // the last position hashed, and its hash
  uint32_t hashed_ = 0;
  uint32_t first_link_ = 0;           // the short chain's head at the search
  // Heads hold the newest position + 1 per hash (0: none); the chains hold,
  // for each of the last 4096 positions, the previous position + 1 with
  // the same hash.
  // The heads come zeroed from calloc: on hosts that hand out fresh pages
  // already zeroed, no time goes into clearing what a small input never
  // touches.
  struct FreeDeleter {
    void operator()(uint32_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint32_t[], FreeDeleter> short_head_;
  std::unique_ptr<uint32_t[], FreeDeleter> long_head_;
  std::array<uint32_t, kWindow> short_chain_;
  std::array<uint32_t, kLongChainSize> long_chain_;
};

#endif  // CODEC_MATCH_FINDER_H_
