// SPDX-License-Identifier: MIT
#include "common/byte_order.h"

#include <gtest/gtest.h>

// Swapping reverses the byte order: 0x40040000 becomes 0x440, the same value the big-endian load
// below gives for 00 00 04 40. Swapping twice gives the value back.
TEST(SwapBytes32, ReversesTheFourBytes) {
  EXPECT_EQ(SwapBytes32(0x01020304u), 0x04030201u);
  EXPECT_EQ(SwapBytes32(0x40040000u), 0x00000440u);
  EXPECT_EQ(SwapBytes32(SwapBytes32(0xDEADBEEFu)), 0xDEADBEEFu);
}

// The load reads byte 0 as the most significant, so {00,00,04,40} is 0x440. Storing 9 leaves it in
// out[3], and 0x80000001 puts 0x80 in out[0] and loads back unchanged.
TEST(BigEndian32, LoadsAndStoresMostSignificantByteFirst) {
  const uint8_t bytes[4] = {0x00, 0x00, 0x04, 0x40};
  EXPECT_EQ(LoadBigEndian32(bytes), 0x440u);
  uint8_t out[4];
  StoreBigEndian32(out, 9);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[3], 9);
  StoreBigEndian32(out, 0x80000001u);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(LoadBigEndian32(out), 0x80000001u);
}
