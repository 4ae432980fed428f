// SPDX-License-Identifier: MIT
#include "codec/match_finder.h"

#include <cassert>
#include <cstring>

#include "codec/yaz0_format.h"

// The walk is the inner loop of every search; it is kept inside the
// search routines, which compilers otherwise decline for its size.
#if defined(__GNUC__)
#define FINDER_INLINE __attribute__((always_inline)) inline
#else
#define FINDER_INLINE inline
#endif


bool MatchFinder::Reset(const uint8_t* input, uint32_t size, const TableMemory* memory) {
  input_ = input;
  size_ = size;
  next_to_insert_ = 0;
  hashed_pos_ = UINT32_MAX;
  if (!tables_.Take(memory, kTableWords * sizeof(uint32_t))) return false;
  uint32_t* table = reinterpret_cast<uint32_t*>(tables_.get());
  short_head_ = table;
  table += kHashSize;
  short_chain_ = table;
  table += kWindow;
  for (LazyChain* chain : {&middle_, &long_}) {
    chain->head = table;
    table += kLazyHashSize;
    chain->links = table;
    table += kLazyChainSize;
    chain->next_insert = 0;
    chain->stale = false;
    chain->preference.Reset();
  }
  key_choice_.Reset();
  return true;
}

void MatchFinder::RestartAt(uint32_t start) {
  const uint32_t from = start > kWindow ? start - kWindow : 0;
  // Links are only followed from the heads, and every position a head
  // leads to is inserted again from |from| on (1): the chains need no
  // clearing. Nor do the heads when every position indexed so far lies
  // below |from|, as when a worker goes on to a block far past its last
  // one: every search from |start| on meets such positions only below its
  // window's edge, where a walk ends as at a link of none (8).
  const bool short_clear = next_to_insert_ > from;
  next_to_insert_ = from;
  hashed_pos_ = UINT32_MAX;
  if (short_clear) std::memset(short_head_, 0, kHashSize * sizeof(uint32_t));
  // The longer keys' heads are cleared when their chain is next used (most
  // blocks of text never use them).
  for (LazyChain* chain : {&middle_, &long_}) {
    if (chain->next_insert > from) chain->stale = true;
    chain->next_insert = from;
  }
}

template <uint32_t kKey>
uint32_t MatchFinder::LazyHash(uint32_t pos) const {
  static_assert(kKey >= 4 && kKey <= 8, "the key is read as one 64-bit word");
  // The kKey bytes at |pos|, first byte lowest.
  uint64_t key = 0;
  if (size_ - pos >= 8) {
    key = LoadLittleEndian64(input_ + pos) & (~uint64_t{0} >> (64 - 8 * kKey));
  } else {
    for (uint32_t k = 0; k < kKey; ++k) key |= uint64_t{input_[pos + k]} << (8 * k);
  }
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kLazyHashBits));
}

template <uint32_t kKey>
FINDER_INLINE void MatchFinder::CatchUp(LazyChain& chain, uint32_t lowest, uint32_t end) {
  const uint32_t last = size_ >= kKey ? size_ - kKey + 1 : 0;
  end = std::min(end, last);
  uint32_t* const head = chain.head;
  if (chain.stale) {
    std::memset(head, 0, kLazyHashSize * sizeof(uint32_t));
    chain.stale = false;
  }
  for (uint32_t p = std::max(chain.next_insert, lowest); p < end; ++p) {
    const uint32_t hash = LazyHash<kKey>(p);
    chain.links[(p + 1) & kLazyChainMask] = head[hash];
    head[hash] = p + 1;
  }
  chain.next_insert = std::max(chain.next_insert, end);
}

// Follows a chain from |link|: the positions whose kKey bytes hash as the
// key at |offset| does, which a longer match than the best must hold at the
// same place. Returns kImproved when a longer candidate calls for another
// key (while the key for the new best holds the same bytes, as in runs, the
// chain is the same and the walk goes on) or reaches |return_at|;
// kOutOfHops after |hops| links. The walk keeps the best in locals: it is
// the loop every search spends its time in.
template <uint32_t kKey, uint32_t kMask>
FINDER_INLINE MatchFinder::ChainEnd MatchFinder::WalkChain(const uint32_t* links, uint32_t link,
                                             uint32_t offset, const Bounds& bounds,
                                             Best* best, uint32_t* hops_left,
                                             uint32_t return_at) const {
  const uint8_t* const input = input_;
  const uint32_t pos = bounds.pos;
  const uint32_t limit = bounds.limit;
  const uint32_t floor = bounds.lowest + offset;
  uint32_t best_length = best->length;
  uint32_t best_candidate = best->candidate;
  // A longer match must hold every byte up to the best length's. On the
  // short chain a candidate is first compared on that byte alone: most
  // candidates there share the key and the bytes before it, and one byte is
  // the cheapest test. On the long chain, whose candidates share only the
  // key, on the eight bytes that end there, where eight bytes remain.
  const bool wide = kKey == kLongKey && limit >= 8;
  uint32_t base = 0;
  uint64_t wanted = 0;
  uint8_t next_byte = 0;
  const auto aim = [&] {
    // |best_length| is below the limit, so its byte exists.
    if (wide) {
      base = best_length - 7;
      wanted = LoadLittleEndian64(input + pos + base);
    } else {
      next_byte = input[pos + best_length];
    }
  };
  aim();
  ChainEnd end = ChainEnd::kExhausted;
  uint32_t hops = *hops_left;
  // After a longer candidate calls for another key, the short chain's walk
  // still goes on for a few links: its candidates hold the old key, which a
  // longer match holds too, and where chains are short (text) it often ends
  // before the new key's head would even have been loaded.
  constexpr uint32_t kStay = kKey == kShortKey ? WalkTuning::kLinksAfterKeyChange : 0;
  uint32_t stay = UINT32_MAX;  // links left before moving to the new key
  // Where a walk starts at the position itself (offset 0, short chain), the
  // length of the run of one byte that starts there, up to the limit: a
  // candidate in an earlier run of that byte tells where its run ends, and
  // with that which of the run's positions is the best (see below).
  const uint32_t run = kKey == kShortKey && offset == 0
                           ? 1 + CommonLength(input + pos + 1, input + pos, 0, limit - 1)
                           : 0;
  // A link of 0 (none) or below the window's edge ends the walk.
  while (link > floor) {
    if (hops == 0) {
      end = ChainEnd::kOutOfHops;
      break;
    }
    if (stay-- == 0) {
      end = ChainEnd::kImproved;
      break;
    }
    --hops;
    const uint32_t at = link - 1;
    link = links[link & kMask];
    uint32_t candidate = at - offset;
    if (candidate >= best_candidate) continue;  // nearer ones are all seen (5)
    if (wide ? LoadLittleEndian64(input + candidate + base) != wanted
             : input[candidate + best_length] != next_byte) {
      continue;  // cannot be longer
    }
    assert(candidate < pos && pos - candidate <= kWindow);  // inside the window
    uint32_t length = CommonLength(input + candidate, input + pos, 0, limit);
    if (length < run && length >= kShortKey) {
      // The candidate lies in a run of the position's byte that ends at
      // candidate + length, shorter than the position's run. The run's
      // positions before it follow it on the chain (they hold the same
      // key), each a match one byte longer, up to the one whose run is as
      // long as the position's, which matches further: that one, or the
      // run's first if it starts later, is longer than all the others and
      // the nearest of those as long. Walking them one by one would compare
      // each in full; the walk goes to that one at once (9).
      const uint32_t run_end = candidate + length;
      const uint32_t lowest = run_end - bounds.lowest > run ? run_end - run : bounds.lowest;
      const uint32_t first = RunStart(candidate, lowest, input[pos]);
      if (first < candidate) {
        link = links[(first + 1) & kMask];
        length = first == run_end - run ? CommonLength(input + first, input + pos, run, limit)
                                         : run_end - first;
        candidate = first;
      }
    }
    if (length <= best_length) continue;  // only longer replaces (2)
    best_length = length;
    best_candidate = candidate;
    if (length == limit || length >= return_at) {
      end = ChainEnd::kImproved;
      break;
    }
    if (std::memcmp(input + pos + offset, input + pos + length - (kKey - 1), kKey) != 0) {
      if (kStay == 0) {
        end = ChainEnd::kImproved;
        break;
      }
      stay = std::min(stay, kStay);
    }
    aim();
  }
  best->length = best_length;
  best->candidate = best_candidate;
  *hops_left = hops;
  return end;
}

template <uint32_t kKey>
MatchFinder::ChainEnd MatchFinder::WalkLazy(LazyChain& chain, const Bounds& bounds, Best* best,
                                            uint32_t* hops_left, uint32_t return_at) {
  const uint32_t offset = best->length - (kKey - 1);
  const uint32_t place = bounds.pos + offset;
  CatchUp<kKey>(chain, bounds.lowest, place);
  assert(chain.next_insert >= std::min(place, size_ - kKey + 1));  // (6)
  return WalkChain<kKey, kLazyChainMask>(chain.links, chain.head[LazyHash<kKey>(place)],
                                         offset, bounds, best, hops_left, return_at);
}

// Why this finds what the exhaustive search finds. With b the best length
// so far (2 before the first match) and c its candidate (|pos| before the
// first match):
//  1. Every position below |pos| is on the short chain when |pos| is
//     searched, and only those (Find inserts up to |pos|, never beyond).
//  2. Candidates are tried nearest first along each chain, and only a
//     strictly longer match replaces the best, so of the longest matches the
//     nearest wins.
//  3. A candidate longer than b holds the k bytes at b - k + 1 .. b that the
//     position holds, for each key length k up to b + 1 (3; 5 once b >= 4;
//     8 once b >= 7), so it lies on each of those chains, placed that far
//     into it, unless that place is |pos| or beyond: then see 4. Which of
//     them is walked is only a matter of speed (a walk may also go on along
//     the chain of an earlier key, which every longer candidate holds as
//     well); the search ends when a walk has gone through its whole chain
//     inside the window without finding a longer candidate.
//  4. A candidate x at distance d_x <= b, farther than c (d_c < d_x), is
//     never longer than b when b is below the longest length allowed: the
//     bytes from c to pos + b have period d_c, those from x to pos + b have
//     period d_x, so (Fine and Wilf) the b + d_c bytes from c on have period
//     gcd(d_c, d_x); then the byte at pos + b, which x would match, equals
//     the one d_c back, and c's match would not have stopped at b. So no
//     candidate is missed for not being on the short chain yet.
//  5. Candidates nearer than c are skipped on every chain: the walk that
//     found c went through every nearer one on its chain first (a walk that
//     gives up does so only past its best), and each was not longer or did
//     not hold that key (and cannot be longer). The lazy chains may hold
//     positions indexed ahead for an earlier search; their candidates lie at
//     |pos| or beyond, nearer than c, and are skipped by the same test.
//  6. A lazy chain is indexed, when first needed, from the window's edge
//     up to the key's place, and keeps twice the window of links, so every
//     candidate of the window is on it and no link followed is overwritten.
//  7. A search may start on a longer key's chain as if its best were k - 1
//     with no candidate (c = |pos|): every match longer than that holds the
//     k bytes at 0 .. k - 1 and is on that chain, so 1 to 6 hold as they
//     are; if it finds none, the search starts over from b = 2 on the short
//     chain, as any other.
//  8. After a restart, the heads may still lead to positions indexed
//     before it, all below the restart's first indexed position (else they
//     were cleared); a search from the restart's start on has its window's
//     edge at or above that position, so such a link ends the walk, and the
//     positions indexed anew link to them only as a chain's end.
//  9. Where |pos| starts a run of r bytes b (r counted up to the longest
//     length allowed) and a candidate c on the short chain at offset 0
//     matches m bytes, 3 <= m < r, c's run of b ends at e = c + m. Each
//     position x of that run from max(e - r, window's edge) up to c holds
//     the key bbb, so they follow one another on the chain, and x matches
//     e - x bytes where x > e - r (its run ends first), at least r at
//     x = e - r, and exactly r below it (pos's run ends first). The lowest
//     of them, f, is thus strictly longer than all between it and c, and
//     none beyond it is longer: going from c straight on to f, and from f
//     along the chain, leaves the best as the walk one by one would.
// The search ends at distance 4096 or once the longest length allowed is
// reached.
Match MatchFinder::Search(uint32_t link, uint32_t pos) {
  assert(next_to_insert_ == pos);  // (1): every position below |pos| is indexed
  if (key_choice_.Due()) {
    const uint32_t lowest = pos > kWindow ? pos - kWindow : 0;
    key_choice_.Advance([&](bool middle) {
      if (middle) {
        CatchUp<kMiddleKey>(middle_, lowest, pos);
      } else {
        CatchUp<kLongKey>(long_, lowest, pos);
      }
    });
  }
  return key_choice_.UseMiddle() ? SearchWith<kMiddleKey>(middle_, link, pos)
                                 : SearchWith<kLongKey>(long_, link, pos);
}

template <uint32_t kKey>
Match MatchFinder::SearchWith(LazyChain& lazy, uint32_t link, uint32_t pos) {
  constexpr uint32_t kFits = kKey - 1;  // the best length from which the key fits
  const uint32_t limit = std::min<uint32_t>(MaxMatchLength, size_ - pos);
  const Bounds bounds{pos, limit, pos > kWindow ? pos - kWindow : 0};
  Best best{MinMatchLength - 1, pos};
  // Whether this search moves to the longer key's chain as soon as its key
  // fits, or first tries the short chain for a few hops.
  const bool lazy_first = lazy.preference.TakeAtOnce();
  const uint32_t return_at = lazy_first ? kFits : UINT32_MAX;
  uint32_t hops = kAllHops;
  uint64_t work = 0;
  bool on_lazy_chain = false;
  ChainEnd end = ChainEnd::kExhausted;
  if (lazy_first && kFits < limit && lazy.preference.StartOnIt()) {
    // Where the longer key's chain is preferred, the data may repeat so much
    // that the best is nearly always longer than that key: then the search
    // starts there, for a match longer than kFits, and only if there is
    // none does the short chain look for the shorter ones. Whether that
    // pays is counted as it goes (and tried now and then when it did not).
    Best longer{kFits, pos};
    end = WalkLazy<kKey>(lazy, bounds, &longer, &hops, UINT32_MAX);
    work += kAllHops - hops;
    lazy.preference.Started(longer.length > kFits);
    if (longer.length > kFits) {
      best = longer;
      on_lazy_chain = true;
    }
  }
  if (!on_lazy_chain) {
    hops = kAllHops;
    end = WalkChain<kShortKey, kWindowMask>(short_chain_, link, 0, bounds, &best, &hops,
                                            return_at);
    work += kAllHops - hops;
  }
  while (end != ChainEnd::kExhausted && best.length < limit) {
    if (best.length >= kFits && (on_lazy_chain || lazy_first || end == ChainEnd::kOutOfHops)) {
      on_lazy_chain = true;
      hops = kAllHops;
      const uint32_t indexed = std::max(lazy.next_insert, bounds.lowest);
      end = WalkLazy<kKey>(lazy, bounds, &best, &hops, UINT32_MAX);
      key_choice_.CountLazyWalk();
      work += (kAllHops - hops) + (lazy.next_insert - std::min(indexed, lazy.next_insert));
      continue;
    }
    // Candidates whose key lies at |pos| or beyond are not on the short
    // chain and need no trying (4).
    const uint32_t offset = best.length - (kShortKey - 1);
    const bool trying = best.length >= kFits;
    uint32_t allowed = kAllHops;
    if (trying) {
      // Where the longer key's chain would first have to index many
      // positions (it has not served for a while), the walk goes on for one
      // more link per kLagPerHop of them: a chain that ends within those
      // saves the indexing, one that does not costs a fraction of it.
      const uint32_t place = pos + best.length - (kKey - 1);
      const uint32_t from = std::max(lazy.next_insert, bounds.lowest);
      allowed = WalkTuning::kHopsBeforeLongerKey +
                (place > from ? (place - from) / WalkTuning::kLagPerHop : 0);
    }
    hops = allowed;
    end = WalkChain<kShortKey, kWindowMask>(short_chain_, short_head_[ShortHash(pos + offset)],
                                            offset, bounds, &best, &hops, return_at);
    work += allowed - hops;
    if (trying) lazy.preference.Tried(end == ChainEnd::kOutOfHops);
  }
  key_choice_.AddWork(work);
  if (best.length < MinMatchLength) return Match{0, 0};
  return Match{best.length, pos - best.candidate};
}
