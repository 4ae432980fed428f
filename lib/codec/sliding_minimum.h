// SPDX-License-Identifier: MIT
// What both smallest parses (Yaz0's and Yay0's) share: each position's
// longest match packed in a word, and the sliding minimum they run over the
// costs of the positions after the one being decided.
#ifndef CODEC_SLIDING_MINIMUM_H_
#define CODEC_SLIDING_MINIMUM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <vector>

// Lengths and distances packed in one word: length << 12 | (distance - 1).
constexpr uint32_t kDistanceBits = 12;
constexpr uint32_t kDistanceMask = (1u << kDistanceBits) - 1;

// One packed length and distance per position, in 3 bytes (a length of up
// to 273 and a distance of up to 4096 take 21 bits): the smallest parses'
// one table the size of the input.
class PackedMatches {
 public:
  /// Room for |count| positions; false when the memory cannot be had.
  bool Allocate(uint32_t count) {
    bytes_.reset(new (std::nothrow) uint8_t[size_t{count} * 3 + 1]);
    return bytes_ != nullptr;
  }
  uint32_t Get(uint32_t pos) const {
    const uint8_t* at = bytes_.get() + size_t{pos} * 3;
    return uint32_t{at[0]} << 16 | uint32_t{at[1]} << 8 | at[2];
  }
  void Set(uint32_t pos, uint32_t packed) {
    uint8_t* at = bytes_.get() + size_t{pos} * 3;
    at[0] = static_cast<uint8_t>(packed >> 16);
    at[1] = static_cast<uint8_t>(packed >> 8);
    at[2] = static_cast<uint8_t>(packed);
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

// The cheapest way on from each position, over a window of positions: the
// minimum of cost[j] over j in a range whose both ends only move down as
// the position moves down. Indices enter at the low end and leave at the
// high end; costs are kept increasing from the high end down, so the
// cheapest is at the high end.
class SlidingMinimum {
 public:
  void Reset() { head_ = tail_ = 0; }
  // Adds |index| (lower than every index held) with |cost|.
  void Add(uint32_t index, uint64_t cost, const std::vector<uint64_t>& costs) {
    while (tail_ > head_ && costs[Slot(ring_[(tail_ - 1) & kRingMask])] >= cost) {
      --tail_;
    }
    ring_[tail_++ & kRingMask] = index;
  }
  // Drops every index above |high|.
  void DropAbove(uint32_t high) {
    while (tail_ > head_ && ring_[head_ & kRingMask] > high) ++head_;
  }
  bool empty() const { return tail_ == head_; }
  uint32_t cheapest() const { return ring_[head_ & kRingMask]; }

  static constexpr uint32_t kRing = 512;  // more than the longest match
  static constexpr uint32_t kRingMask = kRing - 1;
  static uint32_t Slot(uint32_t index) { return index & kRingMask; }

 private:
  uint32_t ring_[kRing];
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
};

/// The longest match at every position of |size| bytes at |input|, packed
/// (0 where none of 3 bytes or more), into |longest|, the nearest among
/// the longest: on this thread and up to |threads| - 1 more, each taking
/// 256 KiB blocks in turn. The match at a position depends only on the
/// input, so the result is the same on any number of cores. From the
/// calling thread, |searched| is told how many positions are searched so
/// far, and |ready| that every position from the one it is given to the
/// end is (the positions given go down and end at 0): a pass from the end
/// backwards can go on in it while other threads search on. False when
/// the search's memory cannot be had (then |ready| was not called).
bool FindLongestMatches(const uint8_t* input, uint32_t size, unsigned threads,
                        PackedMatches* longest, const std::function<void(uint32_t)>& searched,
                        const std::function<void(uint32_t)>& ready);

#endif  // CODEC_SLIDING_MINIMUM_H_
