// SPDX-License-Identifier: MIT
// The general-purpose codecs the containers store chunks with, through the
// well-kept libraries (zlib, libzstd, liblzma, libbz2): each chunk must
// come out at exactly its size, so a stream that gives more (a
// decompression bomb) or fewer bytes is refused, never trusted. A build
// without one of the libraries says so.
#ifndef CONTAINER_CHUNK_CODEC_H_
#define CONTAINER_CHUNK_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "container/container.h"

/// A method and the parameters a raw LZMA or LZMA2 stream is set up from
/// (WIA/RVZ keep them in the disc struct: 5 bytes for LZMA, 1 for LZMA2).
struct ChunkMethod {
  ContainerMethod method = ContainerMethod::kNone;
  uint8_t params[7] = {};
  uint8_t paramSize = 0;
};

/// Checks |method|'s parameters before any chunk is read; false, with the
/// cause, for values the format does not allow.
bool CheckMethodParams(const ChunkMethod& method, std::string* error);

/// Decompresses the |size| bytes at |data| into exactly |out_size| bytes
/// at |out| (kNone: a copy; kZlib: a zlib stream with its header). False,
/// with the cause, for a damaged stream, one that gives more or fewer
/// bytes, or a method this build lacks (kPurge is the container's own:
/// not here).
bool DecompressChunk(const ChunkMethod& method, const uint8_t* data, size_t size, uint8_t* out,
                     size_t out_size, std::string* error);

/// Compresses |size| bytes at |data| into |out| (replaced): kZlib (a zlib
/// stream) or kZstd (one frame) at |level|. False, with the cause, when
/// the library fails or is not in this build.
bool CompressChunk(ContainerMethod method, int level, const uint8_t* data, size_t size,
                   std::vector<uint8_t>* out, std::string* error);

/// zlib's Adler-32 and CRC-32 of |size| bytes at |data|, continuing |start|.
uint32_t Adler32(const uint8_t* data, size_t size, uint32_t start = 1);
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t start = 0);

#endif  // CONTAINER_CHUNK_CODEC_H_
