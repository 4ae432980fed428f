// SPDX-License-Identifier: MIT
// Test support: the Yaz0 encoder with the exhaustive match search, the
// reference every stream of kelpress must equal; and a strict decoder.
#ifndef TESTS_SUPPORT_YAZ0_REFERENCE_H_
#define TESTS_SUPPORT_YAZ0_REFERENCE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace yaz0ref {

using Bytes = std::vector<uint8_t>;

/// The stream the greedy encoder gives when every one of the up to 4096
/// earlier positions is tested for every item, nearest first. With
/// |stop_at_longest| the scan of a position ends once a match as long as
/// the position allows is found: no later candidate can be strictly longer,
/// so the stream is the same, only faster on long runs.
Bytes Compress(const Bytes& input, bool stop_at_longest = false);

/// Decodes |stream| (no padding after it). Fails, with the reason in
/// |*error|, on anything a well-formed stream never holds: a bad header,
/// non-zero reserved bytes, a reference before the start or past the
/// size, unused flag bits that are not 1, or bytes after the last group.
bool Decode(const Bytes& stream, Bytes* output, std::string* error);

Bytes FromString(const std::string& text);

/// A stream of |prefix| (at least one byte) as literals followed by
/// |references| references of the longest length one byte back: large
/// output (the last byte repeated) from a small stream made without a
/// search. Padded to 16 bytes.
Bytes RunStream(const Bytes& prefix, size_t references);

}  // namespace yaz0ref

#endif  // TESTS_SUPPORT_YAZ0_REFERENCE_H_
