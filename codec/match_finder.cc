#include "codec/match_finder.h"

#include <algorithm>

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
    if (at >= key_pos) continue;  // indexed ahead for a later search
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

// Why this finds what the exhaustive search finds: every position below
// |pos| is on the short chain before |pos| is searched, so every candidate
// whose match is 3 bytes or longer is on it (positions with other bytes
// under the same hash are rejected by the compare). Candidates are visited
// nearest first and only a strictly longer match replaces the best, so the
// nearest of the longest wins. Once the best is b bytes, a longer match
// must also hold the bytes at b - 2 .. b (3 bytes: the short chain) or,
// from b = 7 on, at b - 7 .. b (8 bytes: the long chain), so the search goes
// on along the chain of those bytes, placed that far into each candidate
// (when a longer match is found and the key for it holds the same bytes,
// the chain is the same, so the walk simply goes on):
// - the short chain holds positions below |pos| only, so the few candidates
//   less than b - 2 bytes back are tried one by one first;
// - the long chain is indexed up to the key's position when needed, so it
//   holds every position of the window.
// Candidates nearer than the best are skipped: each was tried, or does not
// hold the key and so cannot be longer. The search ends at distance 4096
// or at the longest length possible.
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
      end = WalkLongChain(bounds, &best);
      continue;
    }
    const uint32_t offset = best.length - (kShortKey - 1);
    bool improved = false;
    for (uint32_t candidate = best.candidate;
         !improved && candidate > bounds.lowest && candidate - 1 + offset >= pos;) {
      improved = TryCandidate(--candidate, bounds, &best);
    }
    end = improved ? ChainEnd::kImproved : WalkShortChain(offset, bounds, &best);
  }
  if (best.length < MinMatchLength) return Match{0, 0};
  return Match{best.length, pos - best.candidate};
}
