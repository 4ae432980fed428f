// SPDX-License-Identifier: MIT
#include "container/container_write.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/numbers.h"
#include "container/chunk_codec.h"
#include "container/padding.h"
#include "platform/digest.h"

namespace {

// Padding shorter than this stays data: a seed record takes 72 bytes.
constexpr size_t kMinPackedRun = 512;

// Chunks read, transformed on every core and written in order, a batch of
// a few per core at a time.
class ChunkPipeline {
 public:
  ChunkPipeline(ImageReader& disc, uint64_t chunk, const WriteOptions& options)
      : disc_(disc), chunk_(chunk), options_(options) {
    threads_ = options.threads > 0 ? options.threads : std::thread::hardware_concurrency();
    // Zero or a negative count asks for one thread per core. The clamp also covers
    // hardware_concurrency() returning 0, which gives one thread; any larger count stops at 256.
    threads_ = std::max(1u, std::min(threads_, 256u));
  }

  // Rounds up, so a short tail still counts as a chunk. For example, a 10 MiB disc with 4 MiB
  // chunks gives (10 + 3) / 4 = 3 chunks, the last holding 2 MiB. An empty disc gives 0, and Run
  // then writes nothing.
  uint64_t count() const { return (disc_.Size() + chunk_ - 1) / chunk_; }

  // Runs |transform| (on any thread) on each chunk's bytes, then |write|
  // (on this one) in order. |transform| gets the chunk's number and bytes
  // and fills its output; false there, or from |write|, stops the run.
  template <typename Transform, typename Write>
  bool Run(Transform transform, Write write, std::string* error) {
    const uint64_t total = count();
    // Four chunks per thread are read and held at once. With 8 threads, 32 inputs and 32 outputs
    // are in memory together. The buffers are reused from batch to batch.
    const size_t batch = static_cast<size_t>(threads_) * 4;
    std::vector<std::vector<uint8_t>> input(batch), output(batch);
    std::vector<std::string> errors(batch);
    for (uint64_t first = 0; first < total; first += batch) {
      // Only the final batch can be smaller, holding whatever chunks remain.
      const size_t here = static_cast<size_t>(std::min<uint64_t>(batch, total - first));
      for (size_t k = 0; k < here; ++k) {
        const uint64_t start = (first + k) * chunk_;
        // The final chunk is cut to the disc's end. For example, chunk 2 of a 10 MiB disc with 4
        // MiB chunks starts at 8 MiB and is 2 MiB long.
        const size_t length = static_cast<size_t>(std::min<uint64_t>(chunk_, disc_.Size() - start));
        input[k].resize(length);
        std::string cause;
        // A read that returns fewer bytes than asked is an error. When the reader gives no reason,
        // the message says the disc was cut short.
        if (disc_.ReadAt(start, input[k].data(), length, &cause) != length) {
          *error = "cannot read the disc at " + Number(start) + ": " +
                   (cause.empty() ? std::string("it was cut short") : cause);
          return false;
        }
      }
      std::atomic<size_t> next{0};
      auto worker = [&] {
        // The shared counter hands each index in the batch to exactly one thread. Each slot of
        // input, output and errors is therefore touched by a single worker and needs no lock.
        for (size_t k; (k = next++) < here;) {
          errors[k].clear();
          // A transform that fails without saying why still leaves a message. Without it, the
          // check below would take the chunk as good.
          if (!transform(first + k, input[k], &output[k], &errors[k]) && errors[k].empty()) {
            errors[k] = "a chunk could not be made";
          }
        }
      };
      std::vector<std::thread> pool;
      // The calling thread is one of the workers, so only workers - 1 threads are started. For a
      // last batch of 3 chunks with 8 threads, just 2 are started.
      const unsigned workers = std::min<unsigned>(threads_, static_cast<unsigned>(here));
      for (unsigned t = 1; t < workers; ++t) pool.emplace_back(worker);
      worker();
      // Every transform in the batch must finish before any of its chunks is written.
      for (std::thread& thread : pool) thread.join();
      for (size_t k = 0; k < here; ++k) {
        // Chunks are checked and written in chunk order, not the order they finished in. The error
        // reported is the first failing chunk by number, and the output file stays sequential.
        if (!errors[k].empty()) {
          *error = errors[k];
          return false;
        }
        if (!write(first + k, input[k], output[k], error)) return false;
      }
      if (options_.progress) {
        // The byte count is capped at the disc size, because the last chunk may be shorter than
        // chunk_.
        options_.progress(std::min<uint64_t>((first + here) * chunk_, disc_.Size()), disc_.Size());
      }
    }
    return true;
  }

 private:
  // The disc and the options are held by reference, so the caller must keep both alive until Run
  // returns.
  ImageReader& disc_;
  uint64_t chunk_;
  const WriteOptions& options_;
  unsigned threads_ = 1;
};

// An empty chunk counts as all zero.
bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

void Put32le(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put64le(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
// Writes the high 32 bits first, which gives the 64-bit big-endian form.
void Put64be(uint8_t* at, uint64_t value) {
  StoreBigEndian32(at, static_cast<uint32_t>(value >> 32));
  StoreBigEndian32(at + 4, static_cast<uint32_t>(value));
}

// Appends at the file's current end. *position advances only on success, so it always equals the
// number of bytes in the file; the writers below record it as chunk offsets.
bool Write(platform::File& out, const uint8_t* bytes, size_t count, uint64_t* position,
           std::string* error) {
  std::string cause;
  if (!out.WriteAll(bytes, count, &cause)) {
    *error = "cannot write: " + cause;
    return false;
  }
  *position += count;
  return true;
}

// Does not move *position. It is used once all data is out, to overwrite the placeholder header at
// offset 0 with the filled-in one.
bool WriteAt(platform::File& out, uint64_t offset, const uint8_t* bytes, size_t count,
             std::string* error) {
  std::string cause;
  if (!out.WriteAt(offset, bytes, count, &cause)) {
    *error = "cannot write: " + cause;
    return false;
  }
  return true;
}

bool WritePlain(ImageReader& disc, platform::File& out, const WriteOptions& options,
                std::string* error) {
  uint64_t position = 0;
  // 4 MiB pieces copied unchanged: the transform does nothing, and the writer appends the input.
  ChunkPipeline pipeline(disc, 4 << 20, options);
  return pipeline.Run(
      [](uint64_t, const std::vector<uint8_t>&, std::vector<uint8_t>*, std::string*) {
        return true;
      },
      [&](uint64_t, const std::vector<uint8_t>& in, const std::vector<uint8_t>&,
          std::string* cause) { return Write(out, in.data(), in.size(), &position, cause); },
      error);
}

bool WriteCiso(ImageReader& disc, platform::File& out, uint64_t block, const WriteOptions& options,
               std::string* error) {
  constexpr size_t kHeader = 0x8000;
  // The header is one 0x8000-byte block. It holds the magic at 0, the block size at 4, and from 8
  // one map byte per block: 0x7FF8 entries, the same bound CisoBlockFor keeps.
  std::vector<uint8_t> header(kHeader, 0);
  std::memcpy(header.data(), "CISO", 4);
  Put32le(header.data() + 4, static_cast<uint32_t>(block));
  uint64_t position = 0;
  // The zeroed header is written first to reserve its space. The real one replaces it at the end.
  if (!Write(out, header.data(), header.size(), &position, error)) return false;
  ChunkPipeline pipeline(disc, block, options);
  const bool ok = pipeline.Run(
      [](uint64_t, const std::vector<uint8_t>&, std::vector<uint8_t>*, std::string*) {
        return true;
      },
      [&](uint64_t k, const std::vector<uint8_t>& in, const std::vector<uint8_t>&,
          std::string* cause) {
        // An all-zero block is left out, and its map byte stays 0.
        if (AllZero(in)) return true;
        // k stays below 0x7FF8, because WriteContainer always sizes the block with CisoBlockFor.
        header[8 + k] = 1;
        std::vector<uint8_t> whole = in;
        // Every stored block is full size, so a short last block is padded with zeros.
        whole.resize(static_cast<size_t>(block), 0);
        return Write(out, whole.data(), whole.size(), &position, cause);
      },
      error);
  return ok && WriteAt(out, 0, header.data(), header.size(), error);
}

bool WriteGcz(ImageReader& disc, platform::File& out, uint64_t block, int level,
              const WriteOptions& options, std::string* error) {
  ChunkPipeline pipeline(disc, block, options);
  const uint64_t blocks = pipeline.count();
  // The layout is a 32-byte header, then one 8-byte offset per block, then one 4-byte Adler-32 per
  // block, then the data. For example, 1000 blocks put the data at 32 + 12000 = 12032.
  const uint64_t data_start = 32 + 12 * blocks;
  std::vector<uint8_t> head(static_cast<size_t>(data_start), 0);
  uint64_t position = 0;
  // The zeroed header and tables reserve the space that is filled in after the data is written.
  if (!Write(out, head.data(), head.size(), &position, error)) return false;
  const bool ok = pipeline.Run(
      [&](uint64_t, const std::vector<uint8_t>& in, std::vector<uint8_t>* packed,
          std::string* cause) {
        return CompressChunk(ContainerMethod::kZlib, level, in.data(), in.size(), packed, cause);
      },
      [&](uint64_t k, const std::vector<uint8_t>& in, const std::vector<uint8_t>& packed,
          std::string* cause) {
        // Stored as it is where compression does not make it smaller.
        const bool raw = packed.size() >= in.size();
        const std::vector<uint8_t>& put = raw ? in : packed;
        // Offsets count from the start of the data area, not the file. The top bit marks a block
        // stored uncompressed.
        uint64_t at = position - data_start;
        if (raw) at |= uint64_t{1} << 63;
        Put64le(head.data() + 32 + 8 * k, at);
        // The checksum covers the bytes as stored, compressed or raw.
        Put32le(head.data() + 32 + 8 * blocks + 4 * k, Adler32(put.data(), put.size()));
        return Write(out, put.data(), put.size(), &position, cause);
      },
      error);
  if (!ok) return false;
  Put32le(head.data(), 0xB10BC001);
  Put32le(head.data() + 4, 0);
  // Bytes 8 to 15 hold the total length of the data area, and bytes 16 to 23 hold the plain
  // image's length.
  Put64le(head.data() + 8, position - data_start);
  Put64le(head.data() + 16, disc.Size());
  Put32le(head.data() + 24, static_cast<uint32_t>(block));
  Put32le(head.data() + 28, static_cast<uint32_t>(blocks));
  return WriteAt(out, 0, head.data(), head.size(), error);
}

// RVZ's packed form of the chunk |in| at disc offset |start|: its padding
// runs as seeds, the rest as data; empty where it holds no padding.
std::vector<uint8_t> PackPadding(const std::vector<uint8_t>& in, uint64_t start) {
  std::vector<PaddingRunFound> runs;
  FindPadding(in.data(), in.size(), start, kMinPackedRun, &runs);
  std::vector<uint8_t> form;
  // No padding found means an empty form, and the caller then stores the chunk's own bytes.
  if (runs.empty()) return form;
  auto word = [&](uint32_t value) {
    form.resize(form.size() + 4);
    StoreBigEndian32(form.data() + form.size() - 4, value);
  };
  // at is the offset within the chunk up to which the form has covered. Each run adds a data
  // record for the gap before it (a length word, then the bytes) and a seed record (its length
  // with the top bit set, then its seed words).
  uint64_t at = 0;
  for (const PaddingRunFound& run : runs) {
    // FindPadding gives disc offsets, so the chunk's start is subtracted. For example, a chunk at
    // 0x8000 with a run at 0x9000 of length 0x1000 emits word 0x1000 and 0x1000 bytes of data,
    // then word 0x80001000 and the seeds, leaving at at 0x2000.
    const uint64_t from = run.start - start;
    if (from > at) {
      word(static_cast<uint32_t>(from - at));
      form.insert(form.end(), in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(from));
    }
    word(static_cast<uint32_t>(run.length) | 0x80000000u);
    for (const uint32_t seed : run.seed) word(seed);
    at = from + run.length;
  }
  if (at < in.size()) {
    word(static_cast<uint32_t>(in.size() - at));
    form.insert(form.end(), in.begin() + static_cast<long>(at), in.end());
  }
  return form;
}

bool WriteRvz(ImageReader& disc, platform::File& out, uint64_t chunk, int level,
              const WriteOptions& options, std::string* error) {
  constexpr size_t kHead = 0x48, kStruct = 0xDC;
  // The first 0x80 bytes of the disc are copied into the disc struct below, so a shorter image
  // cannot be stored.
  if (disc.Size() < 0x80) {
    *error = "the image is shorter than a disc's first 128 bytes";
    return false;
  }
  // A 0x48-byte file header plus a 0xDC-byte disc struct makes 0x124 bytes, a multiple of 4. The
  // first chunk therefore starts 4-aligned, as the offset / 4 in the group records requires.
  std::vector<uint8_t> head(kHead + kStruct, 0);
  uint64_t position = 0;
  if (!Write(out, head.data(), head.size(), &position, error)) return false;
  ChunkPipeline pipeline(disc, chunk, options);
  const uint64_t groups = pipeline.count();
  // Each group has one 12-byte record: offset / 4, stored size with the top bit marking
  // compression, and the packed form's size. An all-zero record means an all-zero chunk.
  std::vector<uint8_t> group_table(static_cast<size_t>(12 * groups), 0);
  const bool ok = pipeline.Run(
      [&](uint64_t g, const std::vector<uint8_t>& in, std::vector<uint8_t>* made,
          std::string* cause) {
        // |made|: the packed form's size (0: not packed), a byte saying
        // whether the payload is compressed, then the payload.
        made->assign(5, 0);
        // An all-zero chunk yields only the 5-byte prefix, and the writer stores nothing for it.
        if (AllZero(in)) return true;
        std::vector<uint8_t> form;
        if (options.packPadding) form = PackPadding(in, g * chunk);
        const std::vector<uint8_t>& source = form.empty() ? in : form;
        std::vector<uint8_t> compressed;
        if (!CompressChunk(ContainerMethod::kZstd, level, source.data(), source.size(),
                           &compressed, cause)) {
          return false;
        }
        // The payload is compressed only where that makes it smaller; otherwise the packed form or
        // the plain bytes are stored.
        const bool compress = compressed.size() < source.size();
        // This is 0 when nothing was packed, which tells a reader the payload is plain data.
        StoreBigEndian32(made->data(), static_cast<uint32_t>(form.size()));
        (*made)[4] = compress ? 1 : 0;
        const std::vector<uint8_t>& payload = compress ? compressed : source;
        made->insert(made->end(), payload.begin(), payload.end());
        return true;
      },
      [&](uint64_t g, const std::vector<uint8_t>& in, const std::vector<uint8_t>& made,
          std::string* cause) {
        uint8_t* record = group_table.data() + 12 * g;
        if (AllZero(in)) return true;  // stored size 0: all zeros
        const bool compress = made[4] != 0;
        const size_t size = made.size() - 5;
        // Storing position / 4 relies on every chunk starting on a 4-byte boundary, which the
        // padding after each chunk keeps.
        StoreBigEndian32(record, static_cast<uint32_t>(position / 4));
        StoreBigEndian32(record + 4, static_cast<uint32_t>(size) | (compress ? 0x80000000u : 0));
        std::memcpy(record + 8, made.data(), 4);
        if (!Write(out, made.data() + 5, size, &position, cause)) return false;
        static const uint8_t kZeros[4] = {};
        // Pads to the next multiple of 4. For example, position 1001 gets (4 - 1) % 4 = 3 zero
        // bytes, and an aligned position gets none.
        return Write(out, kZeros, static_cast<size_t>((4 - position % 4) % 4), &position, cause);
      },
      error);
  if (!ok) return false;
  // The raw-data record: the whole disc past the first 0x80 bytes (which
  // the disc struct holds), then both tables compressed as the chunks are.
  std::vector<uint8_t> raw(24, 0);
  Put64be(raw.data(), 0x80);
  Put64be(raw.data() + 8, disc.Size() - 0x80);
  StoreBigEndian32(raw.data() + 16, 0);
  StoreBigEndian32(raw.data() + 20, static_cast<uint32_t>(groups));
  std::vector<uint8_t> raw_stored, group_stored;
  if (!CompressChunk(ContainerMethod::kZstd, level, raw.data(), raw.size(), &raw_stored, error) ||
      !CompressChunk(ContainerMethod::kZstd, level, group_table.data(), group_table.size(),
                     &group_stored, error)) {
    return false;
  }
  // Both tables go after the last chunk, and their offsets are taken just before each is written.
  const uint64_t raw_offset = position;
  if (!Write(out, raw_stored.data(), raw_stored.size(), &position, error)) return false;
  const uint64_t group_offset = position;
  if (!Write(out, group_stored.data(), group_stored.size(), &position, error)) return false;

  uint8_t* discs = head.data() + kHead;
  StoreBigEndian32(discs + 0x00, 1);  // GameCube
  StoreBigEndian32(discs + 0x04, 5);  // zstd
  StoreBigEndian32(discs + 0x08, static_cast<uint32_t>(level));
  StoreBigEndian32(discs + 0x0C, static_cast<uint32_t>(chunk));
  std::string cause;
  // The disc's first 0x80 bytes are kept whole in the struct, which is why the raw-data record
  // starts at 0x80.
  if (disc.ReadAt(0, discs + 0x10, 0x80, &cause) != 0x80) {
    *error = "cannot read the disc's first bytes: " + cause;
    return false;
  }
  StoreBigEndian32(discs + 0x94, 0x30);
  const std::string none = platform::DigestOf(platform::DigestKind::kSha1, "", 0);
  std::memcpy(discs + 0xA0, none.data(), 20);
  StoreBigEndian32(discs + 0xB4, 1);
  Put64be(discs + 0xB8, raw_offset);
  StoreBigEndian32(discs + 0xC0, static_cast<uint32_t>(raw_stored.size()));
  StoreBigEndian32(discs + 0xC4, static_cast<uint32_t>(groups));
  Put64be(discs + 0xC8, group_offset);
  StoreBigEndian32(discs + 0xD0, static_cast<uint32_t>(group_stored.size()));
  std::memcpy(head.data(), "RVZ\x01", 4);
  StoreBigEndian32(head.data() + 0x04, 0x01000000);
  StoreBigEndian32(head.data() + 0x08, 0x00030000);
  StoreBigEndian32(head.data() + 0x0C, kStruct);
  // The struct's SHA-1 is taken after all its fields are filled.
  const std::string struct_sum = platform::DigestOf(platform::DigestKind::kSha1, discs, kStruct);
  std::memcpy(head.data() + 0x10, struct_sum.data(), 20);
  Put64be(head.data() + 0x24, disc.Size());
  Put64be(head.data() + 0x2C, position);
  // The header's SHA-1 covers its first 0x34 bytes, which include the struct's SHA-1 and both
  // sizes. It must therefore come last.
  const std::string head_sum = platform::DigestOf(platform::DigestKind::kSha1, head.data(), 0x34);
  std::memcpy(head.data() + 0x34, head_sum.data(), 20);
  // Header and struct together overwrite the placeholder at offset 0.
  return WriteAt(out, 0, head.data(), head.size(), error);
}

}  // namespace

uint64_t CisoBlockFor(uint64_t size, uint64_t asked) {
  uint64_t block = asked != 0 ? asked : kDefaultCisoBlock;
  while (block * 0x7FF8 < size) block *= 2;
  return block;
}

// An empty string means the options are usable. A chunk size of 0 and a negative level both mean
// "use the format's default".
std::string CheckWriteOptions(const WriteOptions& options) {
  const uint64_t chunk = options.chunkSize;
  switch (options.format) {
    case ContainerFormat::kCiso:
      // chunk & (chunk - 1) is nonzero exactly when chunk is not a power of two.
      if (chunk != 0 && (chunk < 0x8000 || chunk > (uint64_t{64} << 20) || (chunk & (chunk - 1)))) {
        return "a CISO block is a power of two from 32 KiB to 64 MiB";
      }
      if (options.level >= 0) return "CISO does not compress: --level does not apply";
      return "";
    case ContainerFormat::kGcz:
      if (chunk != 0 && (chunk < 0x200 || chunk > (uint64_t{64} << 20) || (chunk & (chunk - 1)))) {
        return "a GCZ block is a power of two from 512 bytes to 64 MiB";
      }
      if (options.level > 9) return "zlib's levels are 0 to 9";
      return "";
    case ContainerFormat::kRvz:
      // For example, 0x600000 (6 MiB) passes as a multiple of 2 MiB, while 0x300000 fails both
      // tests.
      if (chunk != 0 && !((chunk >= 0x8000 && chunk <= 0x200000 && (chunk & (chunk - 1)) == 0) ||
                          (chunk > 0x200000 && chunk % 0x200000 == 0 &&
                           chunk <= (uint64_t{64} << 20)))) {
        return "an RVZ chunk is a power of two from 32 KiB to 2 MiB, or a multiple of 2 MiB "
               "up to 64 MiB";
      }
      if (options.level > 22) return "zstd's levels are 1 to 22";
      if (!MethodAvailable(ContainerMethod::kZstd)) {
        return "RVZ needs libzstd, which this build of discpack lacks";
      }
      return "";
    case ContainerFormat::kWia:
      return "discpack writes ISO, CISO, GCZ and RVZ, not WIA";
    case ContainerFormat::kPlain:
      if (chunk != 0 || options.level >= 0) return "a plain image has no chunks or level";
      return "";
  }
  return "";
}

bool WriteContainer(ImageReader& disc, platform::File& out, const WriteOptions& options,
                    std::string* error) {
  const std::string problem = CheckWriteOptions(options);
  if (!problem.empty()) {
    *error = problem;
    return false;
  }
  // Options are validated first. WIA is refused there, so only a plain image reaches the default
  // branch.
  switch (options.format) {
    case ContainerFormat::kCiso:
      return WriteCiso(disc, out, CisoBlockFor(disc.Size(), options.chunkSize), options, error);
    case ContainerFormat::kGcz:
      return WriteGcz(disc, out, options.chunkSize != 0 ? options.chunkSize : kDefaultGczBlock,
                      options.level >= 0 ? options.level : kDefaultGczLevel, options, error);
    case ContainerFormat::kRvz:
      return WriteRvz(disc, out, options.chunkSize != 0 ? options.chunkSize : kDefaultRvzChunk,
                      options.level >= 0 ? options.level : kDefaultRvzLevel, options, error);
    default:
      return WritePlain(disc, out, options, error);
  }
}
