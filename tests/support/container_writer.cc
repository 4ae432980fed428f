// SPDX-License-Identifier: MIT
#include "tests/support/container_writer.h"

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testcontainer {
namespace {

// Fixed-width writers into a buffer already large enough: the le forms put the low byte first, the
// be forms the high byte first.
void Put32le(Bytes* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64le(Bytes* out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put32be(Bytes* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void Put64be(Bytes* out, size_t at, uint64_t v) {
  Put32be(out, at, static_cast<uint32_t>(v >> 32));
  Put32be(out, at + 4, static_cast<uint32_t>(v));
}
// Grows the buffer by four bytes and writes the value big-endian into them.
void Append32be(Bytes* out, uint32_t v) {
  out->resize(out->size() + 4);
  Put32be(out, out->size() - 4, v);
}

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The 0x8000-byte header holds "CISO", the block size little-endian at 4 and, from offset 8, one
// byte per block set to 1 when that block is stored. All-zero blocks are left out and keep 0;
// stored blocks follow in order, a short last block zero-padded to full size.
Bytes Ciso(const Bytes& disc, uint32_t block) {
  Bytes out(0x8000, 0);
  std::memcpy(out.data(), "CISO", 4);
  Put32le(&out, 4, block);
  const size_t blocks = (disc.size() + block - 1) / block;
  for (size_t k = 0; k < blocks; ++k) {
    const size_t start = k * block;
    const size_t n = std::min<size_t>(block, disc.size() - start);
    if (AllZero(disc.data() + start, n)) continue;
    out[8 + k] = 1;
    out.insert(out.end(), disc.begin() + start, disc.begin() + start + n);
    out.resize(out.size() + (block - n), 0);
  }
  return out;
}

// Each block is deflated at level 9; when that is not smaller, the raw bytes are stored instead
// and bit 63 of the position marks it. Positions count from the start of the data after the
// tables, and each sum is Adler-32 of the bytes as stored.
Bytes Gcz(const Bytes& disc, uint32_t block) {
  const size_t blocks = (disc.size() + block - 1) / block;
  Bytes data;
  std::vector<uint64_t> positions;
  std::vector<uint32_t> sums;
  for (size_t k = 0; k < blocks; ++k) {
    const size_t start = k * block;
    const size_t n = std::min<size_t>(block, disc.size() - start);
    uLongf size = compressBound(n);
    Bytes packed(size);
    compress2(packed.data(), &size, disc.data() + start, n, 9);
    packed.resize(size);
    uint64_t position = data.size();
    if (packed.size() >= n) {
      packed.assign(disc.begin() + start, disc.begin() + start + n);
      position |= uint64_t{1} << 63;
    }
    positions.push_back(position);
    sums.push_back(static_cast<uint32_t>(adler32(1, packed.data(), packed.size())));
    data.insert(data.end(), packed.begin(), packed.end());
  }
  // A 32-byte header, then 8 position bytes per block, then 4 checksum bytes per block, then the
  // data.
  Bytes out(32 + 12 * blocks, 0);
  Put32le(&out, 0, 0xB10BC001);
  Put32le(&out, 4, 0);
  Put64le(&out, 8, data.size());
  Put64le(&out, 16, disc.size());
  Put32le(&out, 24, block);
  Put32le(&out, 28, static_cast<uint32_t>(blocks));
  for (size_t k = 0; k < blocks; ++k) {
    Put64le(&out, 32 + 8 * k, positions[k]);
    Put32le(&out, 32 + 8 * blocks + 4 * k, sums[k]);
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Compresses with a WIA/RVZ method; |params| gets the disc struct's
// compressor parameters.
Bytes Compress(uint32_t method, const Bytes& in, Bytes* params) {
  // Methods with no parameters leave params empty.
  params->clear();
  Bytes out;
  switch (method) {
    case kNone:
      return in;
    case kPurge: {
      // One segment over everything from the first non-zero byte to the
      // last, then the SHA-1 of what precedes it.
      size_t first = 0, last = in.size();
      while (first < in.size() && in[first] == 0) ++first;
      while (last > first && in[last - 1] == 0) --last;
      // For 00 00 AB CD 00, first is 2 and last 4, so the segment is offset 2, size 2, bytes AB
      // CD; an all-zero input writes no segment and keeps only the SHA-1 of nothing.
      if (first < last) {
        Append32be(&out, static_cast<uint32_t>(first));
        Append32be(&out, static_cast<uint32_t>(last - first));
        out.insert(out.end(), in.begin() + first, in.begin() + last);
      }
      const std::string sum = Sha1(out.data(), out.size());
      out.insert(out.end(), sum.begin(), sum.end());
      return out;
    }
    case kBzip2: {
      // Room is the input plus 2% plus 1024 bytes; the call shrinks size to what it wrote.
      unsigned size = static_cast<unsigned>(in.size() + in.size() / 50 + 1024);
      out.resize(size);
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                               reinterpret_cast<char*>(const_cast<uint8_t*>(in.data())),
                               static_cast<unsigned>(in.size()), 9, 0, 0);
      out.resize(size);
      return out;
    }
    case kLzma:
    case kLzma2: {
      lzma_options_lzma options;
      lzma_lzma_preset(&options, 6);
      lzma_filter filters[2];
      // For LZMA the five parameter bytes are lc + 9 * (lp + 5 * pb) = 3 + 9 * (0 + 5 * 2) = 93,
      // then the dictionary size little-endian, 00 00 10 00 = 1 << 20, matching the options set
      // here.
      if (method == kLzma) {
        options.lc = 3;
        options.lp = 0;
        options.pb = 2;
        options.dict_size = 1 << 20;
        filters[0].id = LZMA_FILTER_LZMA1;
        *params = {static_cast<uint8_t>(3 + 9 * (0 + 5 * 2)), 0, 0, 0x10, 0};
      } else {
        const uint8_t p = 20;  // (2 | (p & 1)) << (p / 2 + 11): 4 MiB
        options.dict_size = 4 << 20;
        filters[0].id = LZMA_FILTER_LZMA2;
        *params = {p};
      }
      filters[0].options = &options;
      filters[1].id = LZMA_VLI_UNKNOWN;
      lzma_stream stream = LZMA_STREAM_INIT;
      // A raw encoder writes only compressed data, with no container header.
      if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("lzma");
      out.resize(in.size() + in.size() / 2 + 4096);
      stream.next_in = in.data();
      stream.avail_in = in.size();
      stream.next_out = out.data();
      stream.avail_out = out.size();
      // lzma_code keeps returning LZMA_OK while work remains; once it stops, whatever is left in
      // avail_out is trimmed off.
      while (lzma_code(&stream, LZMA_FINISH) == LZMA_OK) {
      }
      out.resize(out.size() - stream.avail_out);
      lzma_end(&stream);
      return out;
    }
    case kZstd: {
      out.resize(ZSTD_compressBound(in.size()));
      // Level 5; the buffer is cut to the size ZSTD_compress returns.
      out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 5));
      return out;
    }
  }
  // A method not listed above yields empty output and empty params.
  return out;
}

// RVZ's packed form of chunk [start, start + bytes.size()) with |runs|.
Bytes Pack(const Bytes& bytes, uint64_t start, const std::vector<PaddingRun>& runs) {
  // Walks the chunk stretch by stretch: inside a padding run it emits a length with the top bit
  // set and the run's seed words; elsewhere a plain length and the bytes up to the next run or the
  // chunk's end.
  Bytes out;
  uint64_t at = 0;
  const uint64_t end = bytes.size();
  while (at < end) {
    const PaddingRun* run = nullptr;
    uint64_t next = end;
    // Run offsets are disc positions, so start + at is tested, and next is turned back into an
    // offset inside the chunk.
    for (const PaddingRun& r : runs) {
      const uint64_t a = r.offset, b = r.offset + r.length;
      if (a <= start + at && start + at < b) run = &r;
      if (a > start + at) next = std::min<uint64_t>(next, a - start);
    }
    if (run != nullptr) {
      // A run reaching past the chunk is cut at its end: for a 0x8000-byte chunk at 0x8000 and a
      // 0x10000-byte run at 0x9000, 0x1000 plain bytes come first, then a run of 0x7000.
      const uint64_t n = std::min<uint64_t>(run->offset + run->length - (start + at), end - at);
      Append32be(&out, static_cast<uint32_t>(n) | 0x80000000u);
      for (uint32_t w : run->seed) Append32be(&out, w);
      at += n;
    } else {
      const uint64_t n = next - at;
      Append32be(&out, static_cast<uint32_t>(n));
      out.insert(out.end(), bytes.begin() + at, bytes.begin() + at + n);
      at += n;
    }
  }
  return out;
}

Bytes Wia(const Bytes& disc, const Options& o) {
  const bool rvz = o.kind == Kind::kRvz;
  const uint64_t chunk = o.chunk;
  const uint64_t groups = (disc.size() + chunk - 1) / chunk;
  Bytes params;
  // Compressing nothing only fetches the method's parameter bytes for the disc struct.
  Compress(o.method, Bytes(), &params);
  Bytes data;          // the chunks, from file offset 0x48 + 0xDC (4-aligned)
  // The 0x48-byte header and 0xDC-byte disc struct precede the chunks; 0x124 is a multiple of 4,
  // so padding data to 4 keeps each position 4-aligned, as the table stores position / 4.
  const uint64_t data_start = 0x48 + 0xDC;
  Bytes group_table;
  for (uint64_t g = 0; g < groups; ++g) {
    const uint64_t start = g * chunk;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, disc.size() - start));
    Bytes bytes(disc.begin() + start, disc.begin() + start + n);
    while (data.size() % 4 != 0) data.push_back(0);
    const uint64_t position = data_start + data.size();
    uint32_t stored = 0, packed = 0;
    bool has_runs = false;
    for (const PaddingRun& r : o.padding) {
      // Any overlap with a padding run, even a single byte, counts.
      if (r.offset < start + n && start < r.offset + r.length) has_runs = true;
    }
    // An all-zero chunk outside every run stores nothing and records size 0.
    if (AllZero(bytes.data(), n) && !has_runs) {
      stored = 0;
    } else {
      Bytes form = bytes;
      // Only RVZ packs padding runs into seeds and records the packed size; packed stays 0
      // otherwise.
      if (rvz && has_runs) {
        form = Pack(bytes, start, o.padding);
        packed = static_cast<uint32_t>(form.size());
      }
      Bytes ignored;
      Bytes compressed = Compress(o.method, form, &ignored);
      bool compress = o.method != kNone;
      // RVZ keeps the uncompressed form when compression does not shrink it, and the top bit of
      // stored marks a compressed chunk; WIA sets no such bit.
      if (rvz && compressed.size() >= form.size()) compress = false;
      const Bytes& put = compress ? compressed : form;
      stored = static_cast<uint32_t>(put.size()) | (rvz && compress ? 0x80000000u : 0);
      data.insert(data.end(), put.begin(), put.end());
    }
    const size_t at = group_table.size();
    // RVZ group entries take 12 bytes with the packed size, WIA entries 8.
    group_table.resize(at + (rvz ? 12 : 8));
    Put32be(&group_table, at, static_cast<uint32_t>(position / 4));
    Put32be(&group_table, at + 4, stored);
    if (rvz) Put32be(&group_table, at + 8, packed);
  }
  // One raw-data entry: disc bytes from 0x80 to the end, over groups 0 to groups - 1; the first
  // 0x80 bytes go into the disc struct instead.
  Bytes raw_table(24, 0);
  Put64be(&raw_table, 0, 0x80);
  Put64be(&raw_table, 8, disc.size() - 0x80);
  Put32be(&raw_table, 16, 0);
  Put32be(&raw_table, 20, static_cast<uint32_t>(groups));
  while (data.size() % 4 != 0) data.push_back(0);
  Bytes ignored;
  const Bytes raw_stored = Compress(o.method, raw_table, &ignored);
  const Bytes group_stored = Compress(o.method, group_table, &ignored);
  // The raw table and then the group table follow the data, each compressed with the chunks'
  // method.
  const uint64_t raw_offset = data_start + data.size();
  const uint64_t group_offset = raw_offset + raw_stored.size();

  Bytes discs(0xDC, 0);
  Put32be(&discs, 0x00, o.discType);
  Put32be(&discs, 0x04, o.method);
  Put32be(&discs, 0x08, rvz ? 5 : 9);
  Put32be(&discs, 0x0C, o.chunk);
  std::memcpy(discs.data() + 0x10, disc.data(), 0x80);
  // No partitions: count 0, entry size 0x30, offset 0 and the SHA-1 of an empty table.
  Put32be(&discs, 0x90, 0);
  Put32be(&discs, 0x94, 0x30);
  Put64be(&discs, 0x98, 0);
  const std::string empty = Sha1(nullptr, 0);
  std::memcpy(discs.data() + 0xA0, empty.data(), 20);
  Put32be(&discs, 0xB4, 1);
  Put64be(&discs, 0xB8, raw_offset);
  Put32be(&discs, 0xC0, static_cast<uint32_t>(raw_stored.size()));
  Put32be(&discs, 0xC4, static_cast<uint32_t>(groups));
  Put64be(&discs, 0xC8, group_offset);
  Put32be(&discs, 0xD0, static_cast<uint32_t>(group_stored.size()));
  discs[0xD4] = static_cast<uint8_t>(params.size());
  if (!params.empty()) std::memcpy(discs.data() + 0xD5, params.data(), params.size());

  Bytes out(0x48, 0);
  std::memcpy(out.data(), rvz ? "RVZ\x01" : "WIA\x01", 4);
  Put32be(&out, 0x04, rvz ? 0x00030000 : 0x01000000);
  Put32be(&out, 0x08, rvz ? 0x00030000 : 0x00090000);
  Put32be(&out, 0x0C, 0xDC);
  // The disc struct is complete before its SHA-1 is taken.
  const std::string disc_sum = Sha1(discs.data(), discs.size());
  std::memcpy(out.data() + 0x10, disc_sum.data(), 20);
  Put64be(&out, 0x24, disc.size());
  // The file size: header, disc struct, data and both tables.
  const uint64_t total = group_offset + group_stored.size();
  Put64be(&out, 0x2C, total);
  // This hash covers the first 0x34 bytes, so every field before it, including the disc struct's
  // hash and both sizes, must already be written.
  const std::string head_sum = Sha1(out.data(), 0x34);
  std::memcpy(out.data() + 0x34, head_sum.data(), 20);
  out.insert(out.end(), discs.begin(), discs.end());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), raw_stored.begin(), raw_stored.end());
  out.insert(out.end(), group_stored.begin(), group_stored.end());
  return out;
}

}  // namespace

// Returns the raw digest as a string; a null pointer is swapped for a static byte so OpenSSL never
// gets null, and size 0 still gives the digest of empty input.
std::string Sha1(const uint8_t* data, size_t size) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const uint8_t kNothing = 0;
  EVP_Digest(data != nullptr ? data : &kNothing, size, sum, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(sum), length);
}

Bytes Padding(const uint32_t seed[17], uint64_t offset, uint64_t length) {
  // The generator as the notes give it, written apart from the library's.
  uint32_t s[521];
  for (int i = 0; i < 17; ++i) s[i] = seed[i];
  // The 17 seed words grow to 521 by this recurrence, and four turns mix them before any output.
  for (int i = 17; i < 521; ++i) s[i] = (s[i - 17] << 23) ^ (s[i - 16] >> 9) ^ s[i - 1];
  auto turn = [&] {
    for (int i = 0; i < 32; ++i) s[i] ^= s[i + 489];
    for (int i = 32; i < 521; ++i) s[i] ^= s[i - 32];
  };
  for (int k = 0; k < 4; ++k) turn();
  Bytes all;
  // Output starts at the 0x8000 block holding offset, then the leading offset % 0x8000 bytes are
  // dropped: offset 0x9010 with length 0x20 makes need 0x1030 and returns bytes 0x10 to 0x30.
  const uint64_t need = offset % 0x8000 + length;
  while (all.size() < need) {
    // Each pass yields 521 * 4 = 2084 bytes, four per word, before the next turn.
    for (int i = 0; i < 521; ++i) {
      all.push_back(static_cast<uint8_t>(s[i] >> 24));
      all.push_back(static_cast<uint8_t>(s[i] >> 18));
      all.push_back(static_cast<uint8_t>(s[i] >> 8));
      all.push_back(static_cast<uint8_t>(s[i]));
    }
    turn();
  }
  return Bytes(all.begin() + static_cast<long>(offset % 0x8000),
               all.begin() + static_cast<long>(need));
}

// Appends padding from the disc's end to blocks whole 0x8000 blocks past the one holding that end,
// plus 0x1234 bytes, recording each run: a 0x10000-byte disc with blocks 2 ends at 4 * 0x8000 +
// 0x1234 = 0x21234.
Bytes WithPadding(const Bytes& disc, int blocks, std::vector<PaddingRun>* runs) {
  Bytes out = disc;
  uint64_t at = out.size();
  const uint64_t end = (at / 0x8000 + blocks) * 0x8000 + 0x1234;
  uint32_t word = 0x1234567u;
  while (at < end) {
    PaddingRun run;
    run.offset = at;
    // Each run stops at the next 0x8000 boundary or at end, so no run crosses a block.
    run.length = std::min<uint64_t>(end, (at / 0x8000 + 1) * 0x8000) - at;
    // Seeds come from a fixed linear congruential sequence, so every run gets new words and the
    // output is the same each time.
    for (uint32_t& w : run.seed) w = (word = word * 1664525u + 1013904223u);
    const Bytes bytes = Padding(run.seed, run.offset, run.length);
    out.insert(out.end(), bytes.begin(), bytes.end());
    runs->push_back(run);
    at += run.length;
  }
  return out;
}

// CISO and GCZ use only the block size; every other kind goes to Wia, which chooses WIA or RVZ.
Bytes Write(const Bytes& disc, const Options& options) {
  switch (options.kind) {
    case Kind::kCiso: return Ciso(disc, options.chunk);
    case Kind::kGcz: return Gcz(disc, options.chunk);
    default: return Wia(disc, options);
  }
}

}  // namespace testcontainer
