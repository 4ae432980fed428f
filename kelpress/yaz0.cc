#include "kelpress/yaz0.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/byte_order.h"
#include "kelpress/match_finder.h"

namespace {

// The stream goes out in pieces of this size; memory does not grow with
// the input.
constexpr size_t kPieceSize = 256 * 1024;
// A group (a flag byte and up to eight 3-byte items) is never split between
// pieces, so a piece may run this far past kPieceSize.
constexpr size_t kGroupRoom = 1 + 8 * 3;

// The group being filled: up to eight items under one flag byte. Its flag
// byte's place is kept free at FlagPos and its items' bytes go straight to
// the piece after it; the flag byte is written when the group is complete.
struct PendingGroup {
  uint8_t Flags = 0;
  uint8_t ItemCount = 0;
  size_t FlagPos = 0;
};

// Writes groups into the current piece; OutputPos is where the next byte
// goes in it.
struct GroupWriter {
  uint8_t* piece;
  size_t OutputPos;
  PendingGroup group;
};

// Opens a new group before its first item.
inline void StartItem(GroupWriter& w) {
  if (w.group.ItemCount == 0) w.group.FlagPos = w.OutputPos++;
}

inline void AddFlagBit(GroupWriter& w, uint8_t bit) {
  w.group.Flags = static_cast<uint8_t>(w.group.Flags | bit);
  if (++w.group.ItemCount == 8) {
    w.piece[w.group.FlagPos] = w.group.Flags;
    w.group = PendingGroup();
  } else {
    w.group.Flags = static_cast<uint8_t>(w.group.Flags << 1);
  }
}

inline void EmitLiteral(GroupWriter& w, uint8_t b) {
  StartItem(w);
  w.piece[w.OutputPos++] = b;
  AddFlagBit(w, 1);
}

inline void EmitBackReference(GroupWriter& w, uint32_t distance, uint32_t length) {
  StartItem(w);
  uint32_t t = distance - 1;
  uint8_t* data = w.piece + w.OutputPos;
  if (length > MaxShortMatchLength) {
    data[0] = static_cast<uint8_t>(t >> 8);
    data[1] = static_cast<uint8_t>(t & 0xFF);
    data[2] = static_cast<uint8_t>(length - (MaxShortMatchLength + 1));
    w.OutputPos += 3;
  } else {
    t |= (length - 2) << 12;
    data[0] = static_cast<uint8_t>(t >> 8);
    data[1] = static_cast<uint8_t>(t & 0xFF);
    w.OutputPos += 2;
  }
  AddFlagBit(w, 0);
}

// Hands the finished part of the piece to the output.
struct PieceSender {
  const Yaz0Output& output;
  uint64_t sent = 0;
  bool failed = false;

  void Send(GroupWriter& w, size_t count) {
    if (!output.write(output.context, w.piece, count)) failed = true;
    sent += count;
    w.OutputPos -= count;
  }
};

}  // namespace

Yaz0Result CompressYaz0(const uint8_t* InputBuffer, uint32_t InputSize,
                        const Yaz0Output& output, const Yaz0Console& console) {
  // Not cleared: every byte of a piece is written before it is sent.
  const std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPieceSize + kGroupRoom]);
  // The finder's tables are large; they live on the heap, once per call,
  // and need no clearing beyond what Reset does.
  const std::unique_ptr<MatchFinder> finder(new (std::nothrow) MatchFinder);
  if (!piece || !finder || !finder->Reset(InputBuffer, InputSize)) {
    return Yaz0Result{0, false, false, true};
  }
  GroupWriter writer{piece.get(), kYaz0HeaderSize, PendingGroup()};
  PieceSender sender{output};
  std::memcpy(piece.get(), kYaz0Magic, sizeof kYaz0Magic);
  StoreBigEndian32(piece.get() + kYaz0SizeField, InputSize);
  std::memset(piece.get() + sizeof kYaz0Magic + 4, 0, kYaz0HeaderSize - 8);
  ProgressBegin(1);
  const int64_t n = InputSize;
  if (n > 0) {
    int64_t last_index = -1;
    int64_t quiet_until = last_index;  // the first step always displays
    do {
      // Positions only grow, so steps that cannot change the display are
      // left out.
      if (last_index >= quiet_until) {
        ProgressStep(last_index, n, console.display);
        quiet_until = ProgressQuietUntil(n);
      }
      const uint32_t pos = static_cast<uint32_t>(last_index + 1);
      const Match match = finder->Find(pos);
      if (match.length < MinMatchLength) {
        EmitLiteral(writer, InputBuffer[pos]);
        last_index = pos;
      } else {
        EmitBackReference(writer, match.distance, match.length);
        last_index = static_cast<int64_t>(pos) + match.length - 1;
      }
      if (writer.group.ItemCount == 0 && writer.OutputPos >= kPieceSize) {
        sender.Send(writer, writer.OutputPos);
      }
    } while (last_index < n - 1);
  }
  // Complete the last group with literal bits that carry no data.
  while (writer.group.ItemCount != 0) AddFlagBit(writer, 1);
  sender.Send(writer, writer.OutputPos);
  const std::string done = "Done: " + std::to_string(InputSize) + "->" +
                           std::to_string(sender.sent);
  const bool console_failed = !console.printLine(done);
  return Yaz0Result{sender.sent, sender.failed, console_failed, false};
}
