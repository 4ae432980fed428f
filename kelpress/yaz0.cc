#include "kelpress/yaz0.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/byte_order.h"
#include "kelpress/match_finder.h"

namespace {

// The group being filled: up to eight items under one flag byte.
struct PendingGroup {
  uint8_t Flags = 0;
  uint8_t ItemCount = 0;
  int32_t DataLength = 0;
  uint8_t Data[8 * 3] = {};
};

// Writes groups into the output block.
struct GroupWriter {
  uint8_t* output;
  uint64_t OutputPos;
  PendingGroup group;
};

void ResetGroup(GroupWriter& w) { w.group = PendingGroup(); }

void FlushGroup(GroupWriter& w) {
  w.output[w.OutputPos] = w.group.Flags;
  std::memcpy(w.output + w.OutputPos + 1, w.group.Data, w.group.DataLength);
  w.OutputPos += static_cast<uint64_t>(w.group.DataLength) + 1;
  ResetGroup(w);
}

void AddFlagBit(GroupWriter& w, uint8_t bit) {
  w.group.Flags |= bit;
  if (++w.group.ItemCount == 8) {
    FlushGroup(w);
  } else {
    w.group.Flags = static_cast<uint8_t>(w.group.Flags << 1);
  }
}

void EmitLiteral(GroupWriter& w, uint8_t b) {
  w.group.Data[w.group.DataLength++] = b;
  AddFlagBit(w, 1);
}

void EmitBackReference(GroupWriter& w, uint32_t distance, uint32_t length) {
  uint32_t t = distance - 1;
  uint8_t* data = w.group.Data + w.group.DataLength;
  if (length > MaxShortMatchLength) {
    data[0] = static_cast<uint8_t>(t >> 8);
    data[1] = static_cast<uint8_t>(t & 0xFF);
    data[2] = static_cast<uint8_t>(length - (MaxShortMatchLength + 1));
    w.group.DataLength += 3;
  } else {
    t |= (length - 2) << 12;
    data[0] = static_cast<uint8_t>(t >> 8);
    data[1] = static_cast<uint8_t>(t & 0xFF);
    w.group.DataLength += 2;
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
  StoreBigEndian32(OutputBuffer + kYaz0SizeField, InputSize);
  const std::string done = "Done: " + std::to_string(InputSize) + "->" +
                           std::to_string(writer.OutputPos);
  *console_failed = !console.printLine(done);
  return writer.OutputPos;
}
