// SPDX-License-Identifier: MIT
// The containers users keep GameCube disc images in: the plain image, CISO
// (a block map), GCZ (zlib per block), WIA and RVZ (chunks compressed with
// bzip2, LZMA, LZMA2, zstd or not at all; RVZ also stores the disc's
// pseudo-random padding as seeds). Each is read as the plain image it holds,
// through the byte-source interface the disc library reads, chosen by the
// file's content (its magic word), never by its name.
//
// Everything in a container is untrusted: every table is checked against
// the file before use, a chunk must decompress to exactly its size, and
// what the container carries to check itself (SHA-1 of WIA/RVZ heads,
// Adler-32 of GCZ blocks) is checked; a failure names the offset.
#ifndef CONTAINER_CONTAINER_H_
#define CONTAINER_CONTAINER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tree/image_reader.h"

enum class ContainerFormat { kPlain, kCiso, kGcz, kWia, kRvz };

/// How a container's chunks are stored.
enum class ContainerMethod { kNone, kPurge, kBzip2, kLzma, kLzma2, kZstd, kZlib };

/// What a container says of itself.
struct ContainerInfo {
  ContainerFormat format = ContainerFormat::kPlain;
  ContainerMethod method = ContainerMethod::kNone;
  int level = 0;            // WIA/RVZ: the compression level stored
  uint64_t chunkSize = 0;   // its block or chunk size (0: plain)
  uint64_t storedSize = 0;  // the container file's length
  uint64_t discSize = 0;    // the plain image's length
  bool lacking = false;     // OpenContainer failed for a library this build lacks
};

/// "ISO", "CISO", "GCZ", "WIA", "RVZ".
const char* ContainerFormatName(ContainerFormat format);
/// "none", "purge", "bzip2", "LZMA", "LZMA2", "zstd", "zlib".
const char* ContainerMethodName(ContainerMethod method);

/// Which container |head| (a file's first |count| bytes) starts; kPlain
/// when none of the magic words is there.
ContainerFormat DetectContainer(const uint8_t* head, size_t count);

/// Whether this build can decompress |method| (the Windows build has zlib
/// only), and the library it lacks where it cannot.
bool MethodAvailable(ContainerMethod method, const char** library = nullptr);

/// The plain disc image inside |file|, whatever container holds it: |file|
/// itself for a plain image. False, with the cause (and the offset where
/// one is to blame) in |error|, for a damaged or hostile container, a Wii
/// disc, or a method this build lacks.
bool OpenContainer(std::unique_ptr<ImageReader> file, std::unique_ptr<ImageReader>* disc,
                   ContainerInfo* info, std::string* error);

#endif  // CONTAINER_CONTAINER_H_
