// The match search of the Yaz0 encoder: for a position, the longest earlier
// match of 3 to 273 bytes that starts 1 to 4096 bytes back, and among the
// longest the nearest. It finds exactly what testing every one of the 4096
// candidates would, far faster, through hash chains of earlier positions.
#ifndef KELPRESS_MATCH_FINDER_H_
#define KELPRESS_MATCH_FINDER_H_

#include <array>
#include <cstdint>

struct Match {
  uint32_t length;    // 0 when nothing of MinMatchLength bytes or more exists
  uint32_t distance;  // 1 to WindowSize
};

class MatchFinder {
 public:
  /// Starts over on |size| bytes at |input|.
  void Reset(const uint8_t* input, uint32_t size);
  /// The best match at |pos|. Positions must be asked for in increasing
  /// order; the ones skipped in between are indexed on the way.
  Match Find(uint32_t pos);

 private:
  // Chains of earlier positions that share a hash of their first
  // kShortKey bytes (every match of 3 or more), and of their first
  // kLongKey bytes (searched once a match that long is known).
  static constexpr int kShortKey = 3;
  static constexpr int kLongKey = 8;
  static constexpr int kHashBits = 15;
  static constexpr uint32_t kHashSize = 1u << kHashBits;
  static constexpr uint32_t kWindowMask = 4096 - 1;

  // The position searched, the longest length it allows, and the lowest
  // candidate inside the window.
  struct Search {
    uint32_t pos;
    uint32_t limit;
    uint32_t lowest;
  };
  // The best match so far: its length and its start.
  struct Best {
    uint32_t length;
    uint32_t candidate;
  };
  enum class ChainEnd { kExhausted, kLongestPossible, kSwitch };

  // Walks one chain nearest first from |link|, keeping in |best| the first
  // candidate of every new greatest length. Stops at the window's edge, at
  // the longest length possible, or once a match of |switch_length| is
  // found.
  ChainEnd WalkChain(uint32_t link, const uint32_t* chain, const Search& search,
                     uint32_t switch_length, Best* best) const;
  void Insert(uint32_t pos);
  uint32_t ShortHash(uint32_t pos) const;
  uint32_t LongHash(uint32_t pos) const;
  uint32_t MatchLength(uint32_t candidate, uint32_t pos, uint32_t limit) const;

  const uint8_t* input_ = nullptr;
  uint32_t size_ = 0;
  uint32_t next_to_insert_ = 0;
  // Heads hold the newest position + 1 per hash (0: none); the chains hold,
  // for each of the last 4096 positions, the previous position + 1 with
  // the same hash.
  std::array<uint32_t, kHashSize> short_head_;
  std::array<uint32_t, kHashSize> long_head_;
  std::array<uint32_t, kWindowMask + 1> short_chain_;
  std::array<uint32_t, kWindowMask + 1> long_chain_;
};

#endif  // KELPRESS_MATCH_FINDER_H_
