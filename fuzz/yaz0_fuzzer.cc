// SPDX-License-Identifier: MIT
// The encoder on arbitrary input: its stream must equal the exhaustive
// search's byte for byte, stay within the longest possible stream, and
// decode back to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/yaz0_encoder.h"
#include "tests/support/yaz0_reference.h"

// The exhaustive reference tests 4096 candidates per byte: larger inputs
// make the fuzzer crawl without reaching anything new.
static constexpr size_t kMaxExpandedSize = 12 * 1024;

namespace {

// Odd first byte: the rest is the input as it is. Even: the rest is read as
// three-byte instructions that build inputs with long runs and repeats at
// and around the window's edge, which raw bytes rarely reach.
std::vector<uint8_t> Expand(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  if (data[0] & 1) return std::vector<uint8_t>(data + 1, data + size);
  std::vector<uint8_t> out;
  for (size_t k = 1; k + 3 <= size && out.size() < kMaxExpandedSize; k += 3) {
    const uint8_t a = data[k], b = data[k + 1], c = data[k + 2];
    switch (a & 3) {
      case 0:  // two literal bytes
        out.push_back(b);
        out.push_back(c);
        break;
      case 1:  // a run of one byte
        out.insert(out.end(), size_t{c} * 2 + 1, b);
        break;
      case 2:
      case 3: {  // a copy from up to 4200 bytes back; 4094 to 4098 back when a & 1
        if (out.empty()) break;
        size_t distance = (a & 1) ? 4096 + (b % 5) - 2 : (size_t{b} << 8 | c) % 4200 + 1;
        distance = std::min(distance, out.size());
        const size_t length = (a >> 2) * 5 + 1;
        const size_t from = out.size() - distance;
        for (size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
        break;
      }
    }
  }
  if (out.size() > kMaxExpandedSize) out.resize(kMaxExpandedSize);
  return out;
}

}  // namespace

static bool Collect(void* stream, const uint8_t* bytes, size_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(stream);
  out->insert(out->end(), bytes, bytes + count);
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input = Expand(data, size);
  if (input.size() > kMaxExpandedSize) return 0;
  std::vector<uint8_t> stream;
  Yaz0EncodeResult result;
  std::string failure;
  if (!EncodeYaz0(input.data(), static_cast<uint32_t>(input.size()), ByteSink{Collect, &stream},
                  nullptr, Yaz0Parse::kGreedy, &result, &failure) ||
      result.length != stream.size()) {
    abort();
  }
  if (stream.size() > MaxYaz0StreamSize(input.size())) abort();
  // Identical to the exhaustive search's stream.
  if (stream != yaz0ref::Compress(input, /*stop_at_longest=*/true)) abort();
  // The parallel parse, with blocks small enough that the stitch meets
  // block borders everywhere in the input (16 to 2056 bytes, chosen by the
  // input), gives the same stream.
  for (uint32_t block : {16u + 8u * (size > 0 ? data[size - 1] : 0u)}) {
    std::vector<uint8_t> parallel;
    Yaz0EncodeOptions options;
    options.threads = 2;
    options.blockSize = block;
    options.minParallelSize = 0;
    Yaz0EncodeResult encoded;
    if (!EncodeYaz0(input.data(), static_cast<uint32_t>(input.size()),
                    ByteSink{Collect, &parallel}, nullptr, options, &encoded, &failure) ||
        parallel != stream) {
      abort();
    }
  }
  std::vector<uint8_t> decoded;
  std::string error;
  if (!yaz0ref::Decode(stream, &decoded, &error) || decoded != input) abort();
  return 0;
}
