// SPDX-License-Identifier: MIT
// Helpers the codec tests share: running the encoder and the decoder on
// byte vectors.
#ifndef TESTS_CODEC_CODEC_TEST_SUPPORT_H_
#define TESTS_CODEC_CODEC_TEST_SUPPORT_H_

#include <cstring>
#include <string>
#include <vector>

#include "codec/yaz0_decoder.h"
#include "codec/yaz0_encoder.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

inline bool Collect(void* out, const uint8_t* bytes, size_t count) {
  Bytes* target = static_cast<Bytes*>(out);
  target->insert(target->end(), bytes, bytes + count);
  return true;
}

inline Bytes Encode(const Bytes& input, Yaz0Parse parse) {
  Bytes stream;
  Yaz0EncodeResult result;
  std::string error;
  if (!EncodeYaz0(input.data(), static_cast<uint32_t>(input.size()),
                  ByteSink{Collect, &stream}, nullptr, parse, &result, &error)) {
    stream.clear();
  }
  return stream;
}

/// A source that hands out |stream| at most |step| bytes per read.
struct ChunkedSource {
  const Bytes* stream;
  size_t step;
  size_t pos = 0;
  static size_t Read(void* context, uint8_t* buffer, size_t capacity, std::string*) {
    ChunkedSource* self = static_cast<ChunkedSource*>(context);
    const size_t count = std::min({capacity, self->step, self->stream->size() - self->pos});
    if (count > 0) std::memcpy(buffer, self->stream->data() + self->pos, count);
    self->pos += count;
    return count;
  }
};

/// Decodes |stream|, reading it |step| bytes at a time.
inline bool Decode(const Bytes& stream, Bytes* output, std::string* error,
                   size_t step = 1 << 20, Yaz0DecodeResult* result = nullptr) {
  ChunkedSource source{&stream, step};
  Yaz0DecodeResult ignored;
  output->clear();
  return DecodeYaz0(Yaz0Source{ChunkedSource::Read, &source},
                    ByteSink{Collect, output}, result ? result : &ignored, error);
}

inline Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace codectest

#endif  // TESTS_CODEC_CODEC_TEST_SUPPORT_H_
