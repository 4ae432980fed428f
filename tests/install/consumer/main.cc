// SPDX-License-Identifier: MIT
// Uses the installed libraries: a Yaz0 stream made and decoded, a plain
// image told apart from an RVZ, a disc header read. Prints "ok" when all
// three agree with what they must give.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/stream.h"
#include "container/container.h"
#include "disc/disc_image.h"

namespace {

bool Append(void* context, const uint8_t* bytes, size_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), bytes, bytes + count);
  return true;
}

}  // namespace

int main() {
  const std::string text = "the same words, the same words, the same words again";
  std::vector<uint8_t> stream, back;
  StreamEncodeOptions options;
  StreamEncodeResult encoded;
  std::string error;
  if (!EncodeStream(reinterpret_cast<const uint8_t*>(text.data()),
                    static_cast<uint32_t>(text.size()), ByteSink{Append, &stream}, options,
                    &encoded, &error) ||
      stream.size() % 16 != 0) {
    std::printf("encode: %s\n", error.c_str());
    return 1;
  }
  StreamDecodeResult decoded;
  if (!DecodeStream(stream.data(), stream.size(), ByteSink{Append, &back}, &decoded, &error) ||
      std::string(back.begin(), back.end()) != text) {
    std::printf("decode: %s\n", error.c_str());
    return 1;
  }
  const uint8_t rvz[4] = {'R', 'V', 'Z', 1};
  if (DetectContainer(rvz, 4) != ContainerFormat::kRvz) return 1;
  std::vector<uint8_t> image(kDiscHeaderSize, 0);
  BytesImage reader(image);
  DiscHeader header;
  if (!ReadDiscHeader(reader, &header, &error)) return 1;
  std::printf("ok\n");
  return 0;
}
