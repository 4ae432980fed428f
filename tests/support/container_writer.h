// SPDX-License-Identifier: MIT
// An independent writer of the disc containers (CISO, GCZ, WIA, RVZ) for
// the tests, written from the format notes apart from the library's
// readers and writers, calling the codec libraries directly: what the
// readers must take, and the damage the tests forge into it.
#ifndef TESTS_SUPPORT_CONTAINER_WRITER_H_
#define TESTS_SUPPORT_CONTAINER_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace testcontainer {

using Bytes = std::vector<uint8_t>;

enum class Kind { kCiso, kGcz, kWia, kRvz };

// WIA/RVZ compression numbers as the files store them.
enum Method : uint32_t { kNone = 0, kPurge = 1, kBzip2 = 2, kLzma = 3, kLzma2 = 4, kZstd = 5 };

/// A run of the disc that holds generator padding: |length| bytes from
/// |offset|, all inside one 32 KiB block, made from |seed|.
struct PaddingRun {
  uint64_t offset;
  uint64_t length;
  uint32_t seed[17];
};

struct Options {
  Kind kind = Kind::kRvz;
  uint32_t method = kZstd;  // WIA/RVZ
  uint32_t chunk = 0x20000;  // CISO block, GCZ block, WIA/RVZ chunk
  uint32_t discType = 1;     // WIA/RVZ: 1 GameCube, 2 Wii
  // RVZ: runs stored as seeds (packed chunks).
  std::vector<PaddingRun> padding;
};

/// |disc| in the container |options| describe.
Bytes Write(const Bytes& disc, const Options& options);

/// The generator's |length| bytes of padding for disc offset |offset| from
/// |seed| (the first offset % 0x8000 bytes of its output skipped).
Bytes Padding(const uint32_t seed[17], uint64_t offset, uint64_t length);

/// A disc with padding: |disc| followed by |blocks| blocks of generator
/// padding from a non-aligned offset (a seed of their own each); the runs
/// are added to |runs|.
Bytes WithPadding(const Bytes& disc, int blocks, std::vector<PaddingRun>* runs);

/// The SHA-1 of |size| bytes at |data|, for forging heads.
std::string Sha1(const uint8_t* data, size_t size);

}  // namespace testcontainer

#endif  // TESTS_SUPPORT_CONTAINER_WRITER_H_
