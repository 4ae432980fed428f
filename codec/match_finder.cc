#include "codec/match_finder.h"

#include <algorithm>
#include <cassert>

#include "codec/yaz0_format.h"

static_assert(WindowSize == 4096, "the chains cover exactly the window");
static_assert(MinMatchLength == 3, "the short chain's key is a whole match");
static_assert(MatchFinder::kLongKeyLength >= 1 && MatchFinder::kLongKeyLength <= 8,
              "the long key is read as one 64-bit word");

bool MatchFinder::Reset(const uint8_t* input, uint32_t size) {
  input_ = input;
  size_ = size;
  next_to_insert_ = 0;
  next_long_insert_ = 0;
  hashed_pos_ = UINT32_MAX;
  short_head_.reset(static_cast<uint32_t*>(std::calloc(kHashSize, sizeof(uint32_t))));
  long_head_.reset(static_cast<uint32_t*>(std::calloc(kHashSize, sizeof(uint32_t))));
  return short_head_ != nullptr && long_head_ != nullptr;
}

void MatchFinder::RestartAt(uint32_t start) {
  const uint32_t from = start > kWindow ? start - kWindow : 0;
  next_to_insert_ = from;
  next_long_insert_ = from;
  hashed_pos_ = UINT32_MAX;
  // Links are only followed from the heads, and every position a head
  // leads to is inserted again from |from| on (1): the chains need no
  // clearing.
  std::memset(short_head_.get(), 0, kHashSize * sizeof(uint32_t));
  std::memset(long_head_.get(), 0, kHashSize * sizeof(uint32_t));
}

uint32_t MatchFinder::LongHash(uint32_t pos) const {
  // The kLongKey bytes at |pos|, first byte lowest.
  uint64_t key = 0;
  if (size_ - pos >= 8 && HostIsLittleEndian()) {
    std::memcpy(&key, input_ + pos, 8);
    key &= ~uint64_t{0} >> (64 - 8 * kLongKey);
  } else {
    for (uint32_t k = 0; k < kLongKey; ++k) key |= uint64_t{input_[pos + k]} << (8 * k);
  }
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
}

// The long chain is only needed once a match of kLongKey - 1 bytes is
// known, which data that does not repeat never reaches; so positions are
// indexed then, up to |end|, from where it stopped or from the window's
// edge, whichever is later (a search never looks below its window's edge,
// and that edge only moves up).
void MatchFinder::CatchUpLongChain(uint32_t lowest, uint32_t end) {
  const uint32_t last = size_ >= kLongKey ? size_ - kLongKey + 1 : 0;
  end = std::min(end, last);
  for (uint32_t p = std::max(next_long_insert_, lowest); p < end; ++p) {
    const uint32_t hash = LongHash(p);
    long_chain_[p & kLongChainMask] = long_head_[hash];
    long_head_[hash] = p + 1;
  }
  next_long_insert_ = std::max(next_long_insert_, end);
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

bool MatchFinder::TryCandidate(uint32_t candidate, const Bounds& bounds,
                               Best* best) const {
  // Only earlier positions inside the window, nearer ones first (2, 5).
  assert(candidate < bounds.pos && candidate >= bounds.lowest);
  assert(candidate < best->candidate);
  if (input_[candidate + best->length] != input_[bounds.pos + best->length]) {
    return false;  // differs at the best length's byte: cannot be longer
  }
  const uint32_t length = MatchLength(candidate, bounds.pos, bounds.limit);
  if (length <= best->length) return false;
  best->length = length;
  best->candidate = candidate;
  return true;
}

bool MatchFinder::KeepsKey(const Bounds& bounds, uint32_t offset,
                           uint32_t new_offset, uint32_t key_length) const {
  return std::memcmp(input_ + bounds.pos + offset,
                     input_ + bounds.pos + new_offset, key_length) == 0;
}

// Follows the short chain of the 3 bytes at |offset|, which a longer match
// than the best must hold at the same place. Returns when a longer
// candidate calls for another key; while the key for the new best holds the
// same bytes (as in runs), the chain is the same and the walk goes on.
MatchFinder::ChainEnd MatchFinder::WalkShortChain(uint32_t offset,
                                                  const Bounds& bounds,
                                                  Best* best) const {
  const uint32_t key_pos = bounds.pos + offset;
  uint32_t link = offset == 0 ? first_link_ : short_head_[ShortHash(key_pos)];
  while (link != 0) {
    const uint32_t at = link - 1;
    assert(at < bounds.pos);  // the short chain holds earlier positions (1)
    if (at < bounds.lowest + offset) return ChainEnd::kExhausted;
    link = short_chain_[at & kWindowMask];
    const uint32_t candidate = at - offset;
    if (candidate >= best->candidate) continue;  // nearer ones are all seen
    if (!TryCandidate(candidate, bounds, best)) continue;
    if (best->length == bounds.limit || best->length >= kLongKey - 1 ||
        !KeepsKey(bounds, offset, best->length - (kShortKey - 1), kShortKey)) {
      return ChainEnd::kImproved;
    }
  }
  return ChainEnd::kExhausted;
}

// The same along the long chain of the kLongKey bytes that end at the best
// length's byte.
MatchFinder::ChainEnd MatchFinder::WalkLongChain(const Bounds& bounds,
                                                 Best* best) const {
  const uint32_t offset = best->length - (kLongKey - 1);
  const uint32_t key_pos = bounds.pos + offset;
  for (uint32_t link = long_head_[LongHash(key_pos)]; link != 0;) {
    const uint32_t at = link - 1;
    if (at < bounds.lowest + offset) return ChainEnd::kExhausted;
    link = long_chain_[at & kLongChainMask];
    const uint32_t candidate = at - offset;
    if (candidate >= best->candidate) continue;  // nearer ones are all seen
    if (!TryCandidate(candidate, bounds, best)) continue;
    if (best->length == bounds.limit ||
        !KeepsKey(bounds, offset, best->length - (kLongKey - 1), kLongKey)) {
      return ChainEnd::kImproved;
    }
  }
  return ChainEnd::kExhausted;
}

// Why this finds what the exhaustive search finds. With b the best length
// so far (2 before the first match) and c its candidate (|pos| before the
// first match):
//  1. Every position below |pos| is on the short chain when |pos| is
//     searched, and only those (Find inserts up to |pos|, never beyond).
//  2. Candidates are tried nearest first along each chain, and only a
//     strictly longer match replaces the best, so of the longest matches the
//     nearest wins.
//  3. A candidate longer than b holds the 3 bytes at b - 2 .. b that the
//     position holds (8 bytes at b - 7 .. b once b >= 7), so it lies on the
//     chain of those bytes, placed that far into it (the search follows that
//     chain next), unless that place is |pos| or beyond: then see 4.
//  4. A candidate x at distance d_x <= b, farther than c (d_c < d_x), is
//     never longer than b when b is below the longest length allowed: the
//     bytes from c to pos + b have period d_c, those from x to pos + b have
//     period d_x, so (Fine and Wilf) the b + d_c bytes from c on have period
//     gcd(d_c, d_x); then the byte at pos + b, which x would match, equals
//     the one d_c back, and c's match would not have stopped at b. So no
//     candidate is missed for not being on the short chain yet.
//  5. Candidates nearer than c are skipped on every chain: each was tried
//     (and was not longer) or did not hold an earlier key (and cannot be
//     longer). The long chain may hold positions indexed ahead of |pos| for
//     an earlier search; their candidates lie at |pos| or beyond, nearer
//     than c, and are skipped by the same test.
//  6. The long chain is indexed, when first needed, from the window's edge
//     up to the key's place, and keeps twice the window of links, so every
//     candidate of the window is on it and no link followed is overwritten.
// The search ends at distance 4096 or once the longest length allowed is
// reached.
Match MatchFinder::Search(uint32_t link, uint32_t pos) {
  const uint32_t limit = std::min<uint32_t>(MaxMatchLength, size_ - pos);
  const Bounds bounds{pos, limit, pos > kWindow ? pos - kWindow : 0};
  Best best{MinMatchLength - 1, pos};
  first_link_ = link;
  ChainEnd end = WalkShortChain(0, bounds, &best);
  while (end == ChainEnd::kImproved && best.length < limit) {
    if (best.length >= kLongKey - 1) {
      const uint32_t offset = best.length - (kLongKey - 1);
      CatchUpLongChain(bounds.lowest, pos + offset);
      assert(next_long_insert_ >= std::min(pos + offset, size_ - kLongKey + 1));  // (6)
      end = WalkLongChain(bounds, &best);
      continue;
    }
    // Candidates whose key lies at |pos| or beyond are not on the short
    // chain and need no trying (4).
    end = WalkShortChain(best.length - (kShortKey - 1), bounds, &best);
  }
  if (best.length < MinMatchLength) return Match{0, 0};
  return Match{best.length, pos - best.candidate};
}
