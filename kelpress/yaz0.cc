#include "kelpress/yaz0.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/byte_order.h"
#include "kelpress/match_finder.h"

namespace {

// The group being filled: up to eight items under one flag byte. Its flag
// byte's place is kept free at FlagPos and its items' bytes go straight to
// the output after it; the flag byte is written when the group is complete.
struct PendingGroup {
  uint8_t Flags = 0;
  uint8_t ItemCount = 0;
  uint64_t FlagPos = 0;
};

// Writes groups into the output block; OutputPos is where the next byte
// goes.
struct GroupWriter {
  uint8_t* output;
  uint64_t OutputPos;
  PendingGroup group;
};

// Opens a new group before its first item.
inline void StartItem(GroupWriter& w) {
  if (w.group.ItemCount == 0) w.group.FlagPos = w.OutputPos++;
}

inline void AddFlagBit(GroupWriter& w, uint8_t bit) {
  w.group.Flags = static_cast<uint8_t>(w.group.Flags | bit);
  if (++w.group.ItemCount == 8) {
    w.output[w.group.FlagPos] = w.group.Flags;
    w.group = PendingGroup();
  } else {
    w.group.Flags = static_cast<uint8_t>(w.group.Flags << 1);
  }
}

inline void EmitLiteral(GroupWriter& w, uint8_t b) {
  StartItem(w);
  w.output[w.OutputPos++] = b;
  AddFlagBit(w, 1);
}

inline void EmitBackReference(GroupWriter& w, uint32_t distance, uint32_t length) {
  StartItem(w);
  uint32_t t = distance - 1;
  uint8_t* data = w.output + w.OutputPos;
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

}  // namespace

uint64_t CompressYaz0(const uint8_t* InputBuffer, uint32_t InputSize,
                      uint8_t* OutputBuffer, const Yaz0Console& console,
                      bool* console_failed) {
  std::memcpy(OutputBuffer, kYaz0Magic, sizeof kYaz0Magic);
  GroupWriter writer{OutputBuffer, kYaz0HeaderSize, PendingGroup()};
  ProgressBegin(1);
  const int64_t n = InputSize;
  if (n > 0) {
    // The finder's tables are large; they live on the heap, once per call.
    auto finder = std::make_unique<MatchFinder>();
    finder->Reset(InputBuffer, InputSize);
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
    } while (last_index < n - 1);
  }
  // Complete the last group with literal bits that carry no data.
  while (writer.group.ItemCount != 0) AddFlagBit(writer, 1);
  static_assert(sizeof(PendingGroup::Flags) == 1, "one flag byte a group");
  StoreBigEndian32(OutputBuffer + kYaz0SizeField, InputSize);
  const std::string done = "Done: " + std::to_string(InputSize) + "->" +
                           std::to_string(writer.OutputPos);
  *console_failed = !console.printLine(done);
  return writer.OutputPos;
}
