// SPDX-License-Identifier: MIT
// Items written as a Yaz0 stream: groups of up to eight items under a flag
// byte, handed to a sink in pieces; and the progress routine called only
// where it asked to be. Shared by the encoder's parses.
#ifndef CODEC_YAZ0_WRITER_H_
#define CODEC_YAZ0_WRITER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "codec/yaz0_encoder.h"
#include "codec/yaz0_format.h"
#include "common/byte_order.h"

// The stream goes out in pieces of this size; memory does not grow with
// the input. Each fresh page of the piece costs a fault, which weighs more
// than the extra writes of a smaller piece (4 MiB of random bytes: about
// 5% faster than with pieces of 256 KiB).
constexpr size_t kPieceSize = 64 * 1024;

// The set bits of |bits| (without a library call where the instruction
// set has no count of its own).
inline uint32_t PopCount(uint8_t bits) {
  uint32_t v = bits;
  v = v - ((v >> 1) & 0x55);
  v = (v & 0x33) + ((v >> 2) & 0x33);
  return (v + (v >> 4)) & 0x0F;
}

// The group being filled: up to eight items under one flag byte. Its flag
// byte's place is kept free at FlagPos and its items' bytes go straight to
// the piece after it; the flag byte is written when the group is complete.
struct PendingGroup {
  uint8_t Flags = 0;
  uint8_t ItemCount = 0;
  size_t FlagPos = 0;
};

// Writes groups into pieces and hands each full piece to the sink. A group
// is never split between pieces, so a piece may run kMaxGroupSize past
// kPieceSize.
class GroupWriter {
 public:
  GroupWriter(uint8_t* piece, const ByteSink& sink) : piece_(piece), sink_(&sink) {}

  void Header(uint32_t size) {
    std::memcpy(piece_, kYaz0Magic, sizeof kYaz0Magic);
    StoreBigEndian32(piece_ + kYaz0SizeField, size);
    std::memset(piece_ + kYaz0SizeField + 4, 0, kYaz0HeaderSize - 8);
    OutputPos = kYaz0HeaderSize;
  }

  void Literal(uint8_t b) {
    StartItem();
    piece_[OutputPos++] = b;
    AddFlagBit(1);
  }

  // |count| literals, each group sent when the piece is full as Literal and
  // SendIfFull would; whole groups of eight at a time where they fit.
  void Literals(const uint8_t* bytes, uint32_t count) {
    while (count > 0) {
      if (group_.ItemCount == 0 && count >= 8) {
        piece_[OutputPos] = 0xFF;
        std::memcpy(piece_ + OutputPos + 1, bytes, 8);
        OutputPos += 9;
        bytes += 8;
        count -= 8;
      } else {
        Literal(*bytes++);
        --count;
      }
      SendIfFull();
    }
  }

  void BackReference(uint32_t distance, uint32_t length) {
    StartItem();
    OutputPos += PutReference(piece_ + OutputPos, distance, length);
    AddFlagBit(0);
  }

  // Item |i| of |run|, whose bytes are at |bytes|; returns their count.
  size_t Item(const EncodedItems& run, size_t i, const uint8_t* bytes) {
    StartItem();
    const size_t size = ItemSize(run, i);
    std::memcpy(piece_ + OutputPos, bytes, 3);  // both have room past the item
    OutputPos += size;
    AddFlagBit(ItemBit(run.flags, i) ? 1 : 0);
    return size;
  }

  // Items |from| to |to| (not included) of |run|, the first of which has
  // its bytes at |offset|, each group sent when the piece is full as Item
  // and SendIfFull would; whole groups at a time where a group begins.
  void Items(const EncodedItems& run, size_t from, size_t to, uint32_t offset) {
    const uint8_t* bytes = run.bytes + offset;
    for (; from < to && group_.ItemCount != 0; ++from) {
      bytes += Item(run, from, bytes);
      SendIfFull();
    }
    for (; to - from >= 8; from += 8) {
      const uint8_t flags = ItemBits8(run.flags, from);
      const uint8_t wide = ItemBits8(run.wide, from);
      // A literal is one byte, a back-reference two, a wide one three.
      const size_t size = 16 - PopCount(flags) + PopCount(wide);
      piece_[OutputPos] = flags;
      std::memcpy(piece_ + OutputPos + 1, bytes, 24);
      OutputPos += 1 + size;
      bytes += size;
      SendIfFull();
    }
    for (; from < to; ++from) {
      bytes += Item(run, from, bytes);
      SendIfFull();
    }
  }

  // Sends the piece once it is full and no group is open.
  void SendIfFull() {
    if (group_.ItemCount == 0 && OutputPos >= kPieceSize) Send();
  }

  // Completes the last group with literal bits that carry no data and
  // sends what is left.
  void Finish() {
    while (group_.ItemCount != 0) AddFlagBit(1);
    Send();
  }

  uint64_t sent() const { return sent_; }
  bool failed() const { return failed_; }

 private:
  void StartItem() {
    if (group_.ItemCount == 0) group_.FlagPos = OutputPos++;
  }

  void AddFlagBit(uint8_t bit) {
    group_.Flags = static_cast<uint8_t>(group_.Flags | bit);
    if (++group_.ItemCount == 8) {
      piece_[group_.FlagPos] = group_.Flags;
      group_ = PendingGroup();
    } else {
      group_.Flags = static_cast<uint8_t>(group_.Flags << 1);
    }
  }

  void Send() {
    if (!sink_->write(sink_->context, piece_, OutputPos)) failed_ = true;
    sent_ += OutputPos;
    OutputPos = 0;
  }

  uint8_t* piece_;
  const ByteSink* sink_;
  size_t OutputPos = 0;
  PendingGroup group_;
  uint64_t sent_ = 0;
  bool failed_ = false;
};

// Calls the progress routine only where it asked to be called.
class ProgressTeller {
 public:
  ProgressTeller(const Yaz0Progress* progress, int64_t total)
      : progress_(progress), total_(total) {}
  // The lowest index Tell calls the progress routine for.
  int64_t NextCall() const { return progress_ == nullptr ? INT64_MAX : quiet_until_; }
  void Tell(int64_t last_index) {
    if (progress_ != nullptr && last_index >= quiet_until_) {
      quiet_until_ = progress_->step(progress_->context, last_index, total_);
    }
  }
  // The same as Tell for each index from |first| to |last|, in order.
  void TellRange(int64_t first, int64_t last) {
    if (progress_ == nullptr) return;
    for (int64_t i = std::max(first, quiet_until_); i <= last; i = std::max(i + 1, quiet_until_)) {
      quiet_until_ = progress_->step(progress_->context, i, total_);
    }
  }

 private:
  const Yaz0Progress* progress_;
  int64_t total_;
  int64_t quiet_until_ = INT64_MIN;
};

#endif  // CODEC_YAZ0_WRITER_H_
