// SPDX-License-Identifier: MIT
// Arbitrary bytes as a Yaz0 stream: decoding never crashes, hangs, reads or
// writes out of bounds, or hands on more than the declared size; and what
// decodes completely is exactly the declared size. Then the same bytes as
// input to the encoder, with both parses: every stream decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/yaz0_decoder.h"
#include "codec/yaz0_encoder.h"

namespace {


struct Counted {
  uint64_t bytes = 0;
  std::vector<uint8_t>* keep = nullptr;
  static bool Write(void* context, const uint8_t* bytes, size_t count) {
    Counted* self = static_cast<Counted*>(context);
    self->bytes += count;
    if (self->keep) self->keep->insert(self->keep->end(), bytes, bytes + count);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Counted sink;
  Yaz0DecodeResult result;
  std::string error;
  const bool ok = DecodeYaz0(data, size, ByteSink{Counted::Write, &sink}, &result, &error);
  if (ok && sink.bytes != result.header.size) abort();
  if (!ok && size >= 16 && sink.bytes > result.header.size) abort();
  if (!ok && error.empty()) abort();

  if (size > 8192) return 0;  // the encoders' search is the slow part
  for (Yaz0Parse parse : {Yaz0Parse::kGreedy, Yaz0Parse::kSmallest}) {
    std::vector<uint8_t> stream;
    Counted collect{0, &stream};
    Yaz0EncodeResult encoded;
    if (!EncodeYaz0(data, static_cast<uint32_t>(size), ByteSink{Counted::Write, &collect},
                    nullptr, parse, &encoded, &error)) {
      abort();
    }
    std::vector<uint8_t> decoded;
    Counted out{0, &decoded};
    if (!DecodeYaz0(stream.data(), stream.size(), ByteSink{Counted::Write, &out}, &result,
                    &error)) {
      abort();
    }
    if (decoded.size() != size ||
        (size > 0 && !std::equal(decoded.begin(), decoded.end(), data))) {
      abort();
    }
  }
  return 0;
}
