#include "kelpress/match_finder.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "kelpress/yaz0.h"

static_assert(4096 == WindowSize, "the chains cover exactly the window");

void MatchFinder::Reset(const uint8_t* input, uint32_t size) {
  input_ = input;
  size_ = size;
  next_to_insert_ = 0;
  short_head_.fill(0);
  long_head_.fill(0);
}

uint32_t MatchFinder::ShortHash(uint32_t pos) const {
  const uint32_t key = uint32_t{input_[pos]} | uint32_t{input_[pos + 1]} << 8 |
                       uint32_t{input_[pos + 2]} << 16;
  return (key * 2654435761u) >> (32 - kHashBits);
}

uint32_t MatchFinder::LongHash(uint32_t pos) const {
  uint64_t key;
  std::memcpy(&key, input_ + pos, sizeof key);
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
}

void MatchFinder::Insert(uint32_t pos) {
  const uint32_t slot = pos & kWindowMask;
  if (size_ - pos >= kShortKey) {
    const uint32_t h = ShortHash(pos);
    short_chain_[slot] = short_head_[h];
    short_head_[h] = pos + 1;
  }
  if (size_ - pos >= kLongKey) {
    const uint32_t h = LongHash(pos);
    long_chain_[slot] = long_head_[h];
    long_head_[h] = pos + 1;
  }
}

uint32_t MatchFinder::MatchLength(uint32_t candidate, uint32_t pos,
                                  uint32_t limit) const {
  uint32_t length = 0;
  // Eight bytes at a time: the first differing byte is the lowest set byte
  // of the difference on a little-endian host, the highest on a big one.
  while (length + 8 <= limit) {
    uint64_t a, b;
    std::memcpy(&a, input_ + candidate + length, 8);
    std::memcpy(&b, input_ + pos + length, 8);
    const uint64_t diff = a ^ b;
    if (diff != 0) {
      return length + (HostIsLittleEndian() ? __builtin_ctzll(diff)
                                            : __builtin_clzll(diff)) / 8;
    }
    length += 8;
  }
  while (length < limit && input_[candidate + length] == input_[pos + length]) {
    ++length;
  }
  return length;
}

// Why this finds what the exhaustive search finds: every position below
// |pos| is inserted before |pos| is searched, so every candidate whose match
// is 3 bytes or longer is on the short chain (the chain holds all positions
// with the same 3-byte hash, colliding ones are rejected by the compare).
// Chains run nearest first and only a strictly longer match replaces the
// best, so the nearest of the longest wins; a candidate that differs at the
// best length's byte cannot be longer and is skipped. Once the best is
// kLongKey bytes or more, a longer match shares the first kLongKey bytes,
// so the rest of the search follows the long chain, from just beyond the
// best so far (everything nearer has been seen). The search ends at
// distance 4096 or at the longest possible length.
MatchFinder::ChainEnd MatchFinder::WalkChain(uint32_t link,
                                             const uint32_t* chain,
                                             const Search& search,
                                             uint32_t switch_length,
                                             Best* best) const {
  while (link != 0) {
    const uint32_t candidate = link - 1;
    if (candidate < search.lowest) return ChainEnd::kExhausted;
    link = chain[candidate & kWindowMask];
    if (candidate >= best->candidate) continue;  // nearer ones are all seen
    if (input_[candidate + best->length] != input_[search.pos + best->length]) {
      continue;  // differs at the best length's byte: cannot be longer
    }
    const uint32_t length = MatchLength(candidate, search.pos, search.limit);
    if (length > best->length) {
      best->length = length;
      best->candidate = candidate;
      if (length == search.limit) return ChainEnd::kLongestPossible;
      if (length >= switch_length) return ChainEnd::kSwitch;
    }
  }
  return ChainEnd::kExhausted;
}

Match MatchFinder::Find(uint32_t pos) {
  while (next_to_insert_ < pos) Insert(next_to_insert_++);
  const uint32_t limit = std::min<uint32_t>(MaxMatchLength, size_ - pos);
  if (limit < MinMatchLength) return Match{0, 0};
  const Search search{pos, limit, pos > WindowSize ? pos - WindowSize : 0};
  Best best{MinMatchLength - 1, pos};
  if (WalkChain(short_head_[ShortHash(pos)], short_chain_.data(), search,
                kLongKey, &best) == ChainEnd::kSwitch) {
    WalkChain(long_head_[LongHash(pos)], long_chain_.data(), search,
              limit + 1, &best);
  }
  if (best.length < MinMatchLength) return Match{0, 0};
  return Match{best.length, pos - best.candidate};
}
