// SPDX-License-Identifier: MIT
// The parse that gives the smallest Yaz0 stream there is.
#ifndef CODEC_YAZ0_SMALLEST_H_
#define CODEC_YAZ0_SMALLEST_H_

#include <cstdint>

#include "codec/yaz0_writer.h"

/// Writes the smallest stream of |size| bytes at |input| to |writer|: the
/// longest match at every position (on |threads| cores), then, from the
/// end backwards, the cheapest way on from each position. The stream is
/// the same on any number of cores. False when memory cannot be had (3
/// bytes per input byte).
bool EncodeSmallest(const uint8_t* input, uint32_t size, GroupWriter& writer,
                    ProgressTeller& progress, unsigned threads);

#endif  // CODEC_YAZ0_SMALLEST_H_
