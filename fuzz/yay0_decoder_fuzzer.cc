// SPDX-License-Identifier: MIT
// Arbitrary bytes as a Yay0 stream: decoding never crashes, hangs, reads
// or writes out of bounds, or hands on more than the declared size, and
// what decodes completely is exactly the declared size, whose first bytes
// the prefix decoder gives. Then the same bytes as input to the encoder,
// rewritten as Yay0: the stream decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/yay0.h"
#include "codec/yaz0_encoder.h"

namespace {

struct Kept {
  uint64_t bytes = 0;
  uint64_t limit = 0;
  std::vector<uint8_t> first;  // up to 64 bytes
  static bool Write(void* context, const uint8_t* bytes, size_t count) {
    Kept* self = static_cast<Kept*>(context);
    self->bytes += count;
    for (size_t k = 0; k < count && self->first.size() < 64; ++k) self->first.push_back(bytes[k]);
    return true;
  }
};

bool Collect(void* context, const uint8_t* bytes, size_t count) {
  std::vector<uint8_t>* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), bytes, bytes + count);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  // Declared sizes are kept small, so a run stays short.
  std::vector<uint8_t> stream(data, data + size);
  if (stream.size() >= 8) stream[4] = stream[5] = 0;
  Kept kept;
  Yay0DecodeResult result;
  std::string error;
  if (DecodeYay0(stream.data(), stream.size(), ByteSink{Kept::Write, &kept}, &result, &error)) {
    if (kept.bytes != result.header.size) abort();
    uint8_t first[64];
    const size_t got = DecodeYay0Prefix(stream.data(), stream.size(), first, sizeof first);
    if (got != kept.first.size() || (got > 0 && std::memcmp(first, kept.first.data(), got) != 0)) {
      abort();
    }
  } else if (kept.bytes > (stream.size() >= 8 ? (uint64_t{stream[6]} << 8 | stream[7]) : 0)) {
    abort();
  }

  std::vector<uint8_t> yaz0, yay0, back;
  Yaz0EncodeResult encoded;
  if (!EncodeYaz0(data, static_cast<uint32_t>(size), ByteSink{Collect, &yaz0}, nullptr,
                  Yaz0Parse::kGreedy, &encoded, &error)) {
    return 0;
  }
  uint64_t length = 0;
  if (!Yaz0ToYay0(yaz0.data(), yaz0.size(), ByteSink{Collect, &yay0}, &length, &error)) abort();
  if (!DecodeYay0(yay0.data(), yay0.size(), ByteSink{Collect, &back}, &result, &error)) abort();
  if (back.size() != size || (size > 0 && std::memcmp(back.data(), data, size) != 0)) abort();
  return 0;
}
