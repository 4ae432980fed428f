// SPDX-License-Identifier: MIT
#include "container/chunk_codec.h"

#include <cstring>
#include <limits>

#include <zlib.h>
#ifdef GAMEDATA_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef GAMEDATA_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef GAMEDATA_HAVE_BZ2
#include <bzlib.h>
#endif

#include "common/numbers.h"

namespace {

std::string Lacking(ContainerMethod method) {
  const char* library = "";
  // Only the library name reported through the second argument is used here; the result is
  // ignored.
  MethodAvailable(method, &library);
  return std::string(ContainerMethodName(method)) + " chunks need " + library +
         ", which this build of discpack lacks";
}

// The result of a decompression that stopped: exactly |out_size| bytes and
// the stream's end, or why not.
bool Finished(bool ended, size_t produced, size_t out_size, bool more_input, std::string* error) {
  // A full output with the stream's end passes; a full output without an end mark passes only when
  // the caller says no input could follow.
  if (produced == out_size && ended) return true;
  if (produced == out_size && !more_input) return true;  // no end mark needed
  *error = produced < out_size ? "the chunk decompresses to " + Number(produced) +
                                     " bytes, fewer than its " + Number(out_size)
                               : "the chunk decompresses to more than its " +
                                     Number(out_size) + " bytes";
  return false;
}

bool InflateZlib(const uint8_t* data, size_t size, uint8_t* out, size_t out_size,
                 std::string* error) {
  // Zero-initialised, so the allocator fields are null and zlib uses its own.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    *error = "zlib could not start";
    return false;
  }
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(out_size);
  // All input and all output room are given at once, so a single Z_FINISH call either ends the
  // stream or stops on a full or starved buffer.
  int result = inflate(&stream, Z_FINISH);
  const size_t produced = out_size - stream.avail_out;
  bool more = false;
  // Z_BUF_ERROR with no room left means the output filled before the stream ended.
  if (result == Z_BUF_ERROR && stream.avail_out == 0) {
    // Output full: one byte more tells a longer stream from an ended one.
    uint8_t extra;
    stream.next_out = &extra;
    stream.avail_out = 1;
    result = inflate(&stream, Z_FINISH);
    // A written extra byte, or a stream that still does not end, means the data runs past the
    // chunk's size.
    more = stream.avail_out == 0 || result != Z_STREAM_END;
  }
  inflateEnd(&stream);
  // Without more, anything but Z_STREAM_END is reported as damage, including input that runs out
  // early.
  if (result != Z_STREAM_END && !more) {
    *error = std::string("the zlib stream is damaged") +
             (stream.msg != nullptr ? std::string(" (") + stream.msg + ")" : std::string());
    return false;
  }
  if (more) {
    *error = "the chunk decompresses to more than its " + Number(out_size) + " bytes";
    return false;
  }
  // Here the stream has ended, so only the byte count is checked: ending after 100 of 128 bytes
  // gives the "fewer" message.
  return Finished(true, produced, out_size, false, error);
}

#ifdef GAMEDATA_HAVE_ZSTD
bool DecompressZstd(const uint8_t* data, size_t size, uint8_t* out, size_t out_size,
                    std::string* error) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) {
    *error = "out of memory for zstd";
    return false;
  }
  // A window past what a chunk needs is refused: a frame cannot make the
  // decoder take more memory than the chunk.
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 27);
  ZSTD_inBuffer in{data, size, 0};
  ZSTD_outBuffer output{out, out_size, 0};
  size_t left = 1;
  // A return of 0 means the frame is complete and fully flushed.
  while (in.pos < in.size && output.pos < output.size) {
    left = ZSTD_decompressStream(context, &output, &in);
    if (ZSTD_isError(left)) {
      *error = std::string("the zstd frame is damaged (") + ZSTD_getErrorName(left) + ")";
      ZSTD_freeDCtx(context);
      return false;
    }
    if (left == 0) break;
  }
  bool more = false;
  // Output full but frame not done: one more byte of room tells real extra data from a frame that
  // only has its end left.
  if (left != 0 && output.pos == output.size) {
    uint8_t extra;
    ZSTD_outBuffer probe{&extra, 1, 0};
    const size_t next = ZSTD_decompressStream(context, &probe, &in);
    more = !ZSTD_isError(next) && probe.pos > 0;
    // The probe's hint replaces |left|, so a frame that ends on this call counts as ended.
    left = ZSTD_isError(next) ? left : next;
  }
  ZSTD_freeDCtx(context);
  if (more) {
    *error = "the chunk decompresses to more than its " + Number(out_size) + " bytes";
    return false;
  }
  // A frame that is not complete gives "fewer" when input ran out first, otherwise a frame that
  // stops short of its end.
  if (left != 0) {
    *error = output.pos < output.size
                 ? "the chunk decompresses to " + Number(output.pos) + " bytes, fewer than its " +
                       Number(out_size)
                 : "the zstd frame does not end where the chunk does";
    return false;
  }
  return Finished(true, output.pos, out_size, false, error);
}
#endif

#ifdef GAMEDATA_HAVE_BZ2
bool DecompressBzip2(const uint8_t* data, size_t size, uint8_t* out, size_t out_size,
                     std::string* error) {
  bz_stream stream{};
  // Default allocator, small-memory mode off, no diagnostics.
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
    *error = "bzip2 could not start";
    return false;
  }
  stream.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
  stream.avail_in = static_cast<unsigned>(size);
  stream.next_out = reinterpret_cast<char*>(out);
  stream.avail_out = static_cast<unsigned>(out_size);
  int result = BZ_OK;
  // Stops on the stream's end, an error, full output or used-up input.
  while (result == BZ_OK && stream.avail_out > 0 && stream.avail_in > 0) {
    result = BZ2_bzDecompress(&stream);
  }
  const size_t produced = out_size - stream.avail_out;
  bool more = false;
  // Same one-byte probe as for zlib, run only while the stream has not ended.
  if (result == BZ_OK && stream.avail_out == 0) {
    char extra;
    stream.next_out = &extra;
    stream.avail_out = 1;
    result = BZ2_bzDecompress(&stream);
    more = stream.avail_out == 0;
  }
  BZ2_bzDecompressEnd(&stream);
  if (result != BZ_OK && result != BZ_STREAM_END) {
    *error = "the bzip2 stream is damaged (code " + std::to_string(result) + ")";
    return false;
  }
  if (more) {
    *error = "the chunk decompresses to more than its " + Number(out_size) + " bytes";
    return false;
  }
  // With more_input false, a full output passes even when BZ_STREAM_END was not seen.
  return Finished(result == BZ_STREAM_END, produced, out_size, false, error);
}
#endif

#ifdef GAMEDATA_HAVE_LZMA
bool DecompressLzma(const ChunkMethod& method, const uint8_t* data, size_t size, uint8_t* out,
                    size_t out_size, std::string* error) {
  lzma_options_lzma options{};
  lzma_filter filters[2];
  if (method.method == ContainerMethod::kLzma) {
    // The LZMA properties byte is (pb * 5 + lp) * 9 + lc: 93 gives lc 3, lp 0, pb 2; the next four
    // bytes are the dictionary size, least significant first.
    const uint8_t packed = method.params[0];
    options.lc = packed % 9;
    options.lp = (packed / 9) % 5;
    options.pb = packed / 45;
    options.dict_size = static_cast<uint32_t>(method.params[1]) |
                        static_cast<uint32_t>(method.params[2]) << 8 |
                        static_cast<uint32_t>(method.params[3]) << 16 |
                        static_cast<uint32_t>(method.params[4]) << 24;
    filters[0].id = LZMA_FILTER_LZMA1;
  } else {
    const uint8_t p = method.params[0];
    // The LZMA2 byte is 2 or 3 times a power of two: 0 gives 4096, 1 gives 6144, 18 gives 2 MiB,
    // 40 the largest size.
    options.dict_size = p == 40 ? 0xFFFFFFFFu : (2u | (p & 1u)) << (p / 2 + 11);
    filters[0].id = LZMA_FILTER_LZMA2;
  }
  // A dictionary larger than the chunk gains nothing; a forged one must
  // not make the decoder take memory for it.
  if (options.dict_size > (uint32_t{1} << 30)) options.dict_size = uint32_t{1} << 30;
  // The dictionary is clamped to 4096 bytes up to 1 GiB.
  if (options.dict_size < 4096) options.dict_size = 4096;
  filters[0].options = &options;
  // LZMA_VLI_UNKNOWN ends the filter chain.
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = nullptr;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK) {
    *error = std::string(ContainerMethodName(method.method)) + " could not start";
    return false;
  }
  // The decoder may use at most 2 GiB.
  lzma_memlimit_set(&stream, uint64_t{1} << 31);
  stream.next_in = data;
  stream.avail_in = size;
  stream.next_out = out;
  stream.avail_out = out_size;
  lzma_ret result = LZMA_OK;
  while (result == LZMA_OK && stream.avail_out > 0 && stream.avail_in > 0) {
    result = lzma_code(&stream, LZMA_RUN);
  }
  const size_t produced = out_size - stream.avail_out;
  bool more = false;
  // The probe runs only while input remains; after it, any result other than LZMA_OK or
  // LZMA_STREAM_END is reported as damage.
  if (result == LZMA_OK && stream.avail_out == 0 && stream.avail_in > 0) {
    uint8_t extra;
    stream.next_out = &extra;
    stream.avail_out = 1;
    result = lzma_code(&stream, LZMA_RUN);
    more = stream.avail_out == 0;
  }
  lzma_end(&stream);
  if (result != LZMA_OK && result != LZMA_STREAM_END) {
    *error = std::string("the ") + ContainerMethodName(method.method) +
             " stream is damaged (code " + std::to_string(result) + ")";
    return false;
  }
  if (more) {
    *error = "the chunk decompresses to more than its " + Number(out_size) + " bytes";
    return false;
  }
  // Passing true as more_input means a full output is accepted only when the decoder reported the
  // stream's end.
  return Finished(result == LZMA_STREAM_END, produced, out_size, true, error);
}
#endif

}  // namespace

bool CheckMethodParams(const ChunkMethod& method, std::string* error) {
  if (method.method == ContainerMethod::kLzma) {
    // LZMA needs five parameter bytes, the properties byte below 225 (9 * 5 * 5 combinations of
    // lc, lp and pb).
    if (method.paramSize < 5 || method.params[0] >= 225) {
      *error = "the LZMA parameters are not valid";
      return false;
    }
  } else if (method.method == ContainerMethod::kLzma2) {
    // LZMA2 needs one parameter byte, 0 to 40, as decoded in DecompressLzma.
    if (method.paramSize < 1 || method.params[0] > 40) {
      *error = "the LZMA2 parameters are not valid";
      return false;
    }
  }
  return true;
}

bool DecompressChunk(const ChunkMethod& method, const uint8_t* data, size_t size, uint8_t* out,
                     size_t out_size, std::string* error) {
  if (!MethodAvailable(method.method)) {
    *error = Lacking(method.method);
    return false;
  }
  switch (method.method) {
    case ContainerMethod::kNone:
      // Stored chunks must hold exactly the chunk's bytes.
      if (size != out_size) {
        *error = "the chunk is stored as " + Number(size) + " bytes, not its " +
                 Number(out_size);
        return false;
      }
      std::memcpy(out, data, size);
      return true;
    case ContainerMethod::kZlib:
      return InflateZlib(data, size, out, out_size, error);
#ifdef GAMEDATA_HAVE_ZSTD
    case ContainerMethod::kZstd:
      return DecompressZstd(data, size, out, out_size, error);
#endif
#ifdef GAMEDATA_HAVE_BZ2
    case ContainerMethod::kBzip2:
      return DecompressBzip2(data, size, out, out_size, error);
#endif
#ifdef GAMEDATA_HAVE_LZMA
    case ContainerMethod::kLzma:
    case ContainerMethod::kLzma2:
      return DecompressLzma(method, data, size, out, out_size, error);
#endif
    // Reached by methods with no decoder in this build's switch.
    default:
      break;
  }
  *error = std::string("chunks stored with ") + ContainerMethodName(method.method) +
           " are not read here";
  return false;
}

bool CompressChunk(ContainerMethod method, int level, const uint8_t* data, size_t size,
                   std::vector<uint8_t>* out, std::string* error) {
  if (method == ContainerMethod::kZlib) {
    // compressBound gives the worst-case size; compress2 then sets |bound| to the bytes written,
    // and the second resize trims to that.
    uLongf bound = compressBound(static_cast<uLong>(size));
    out->resize(bound);
    if (compress2(out->data(), &bound, data, static_cast<uLong>(size), level) != Z_OK) {
      *error = "zlib could not compress a block";
      return false;
    }
    out->resize(bound);
    return true;
  }
#ifdef GAMEDATA_HAVE_ZSTD
  if (method == ContainerMethod::kZstd) {
    // The worst-case size first; ZSTD_compress returns the bytes written or an error code.
    out->resize(ZSTD_compressBound(size));
    const size_t written = ZSTD_compress(out->data(), out->size(), data, size, level);
    if (ZSTD_isError(written)) {
      *error = std::string("zstd could not compress a chunk (") + ZSTD_getErrorName(written) + ")";
      return false;
    }
    out->resize(written);
    return true;
  }
#endif
  *error = Lacking(method);
  return false;
}

namespace {

// zlib's checksums take at most a uInt of bytes a call: larger runs go in
// pieces, each continuing the last.
template <typename Checksum>
uint32_t InPieces(Checksum checksum, const uint8_t* data, size_t size, uint32_t start) {
  uLong value = start;
  while (size > 0) {
    // Pieces of at most 2^30 bytes fit a uInt: 3 GiB takes three calls, each starting from the
    // last value.
    const uInt piece = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    value = checksum(value, data, piece);
    data += piece;
    size -= piece;
  }
  // Adler-32 and CRC-32 values fit in 32 bits, so the narrowing keeps them whole.
  return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t Adler32(const uint8_t* data, size_t size, uint32_t start) {
  return InPieces(adler32, data, size, start);
}

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t start) {
  return InPieces(crc32, data, size, start);
}
