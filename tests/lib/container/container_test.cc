// SPDX-License-Identifier: MIT
// The containers read back as the plain image, whatever their format and
// method (written by the tests' own writer), and damaged or hostile ones
// refused with the offset and cause.
#include "container/container.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "container/padding.h"
#include "tests/support/container_writer.h"
#include "tests/support/image_writer.h"

namespace {

using testcontainer::Bytes;
using testcontainer::Kind;
using testimg::Dir;
using testimg::File;

// A disc of a few files (one of them all zeros, one incompressible) with
// generator padding after them.
const Bytes& Disc(std::vector<testcontainer::PaddingRun>* runs = nullptr) {
  // Filled once, by the WithPadding call in the initializer below, and copied out to every caller
  // that asks for it afterwards.
  static std::vector<testcontainer::PaddingRun> padding;
  // A function-local static, so the disc is built once per process and shared by every test in
  // this file.
  static const Bytes disc = [] {
    std::string noise(70000, '\0');
    uint32_t x = 7;
    // A linear congruential sequence modulo 2^32 whose top byte is kept for each position. The
    // bytes look random, so they barely compress.
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const testimg::Image image = testimg::BuildDiscImage(
        {Dir("maps", {File("level1.dat", std::string(90000, 'L')), File("zeros", std::string(40000, '\0'))}),
         File("noise.bin", noise), File("readme.txt", "read me\n")});
    // WithPadding appends the generator padding and records where it lies into padding, which is
    // why padding must be a static too.
    return testcontainer::WithPadding(image.bytes, 3, &padding);
  }();
  // The static initializer has run by this point, so padding already holds the runs.
  if (runs != nullptr) *runs = padding;
  return disc;
}

// Little-endian: value 0x11223344 is stored as 44 33 22 11. The caller must have sized the file so
// that at + 4 does not pass its end.
void StoreLittle(Bytes* file, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*file)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// The big-endian counterpart, used for the WIA/RVZ disc-struct fields forged below.
void StoreBig(Bytes* file, size_t at, uint32_t value) { StoreBigEndian32(file->data() + at, value); }

// A GCZ of |disc_size| bytes in blocks of |block| whose blocks are the zlib
// streams of |contents| (which need not be a block long each).
Bytes ForgedGcz(uint64_t disc_size, uint32_t block, const std::vector<Bytes>& contents) {
  // The table holds one 8-byte offset per block, then one 4-byte sum per block, so 12 bytes per
  // block. With two blocks, the offsets sit at 0 and 8 and the sums at 16 and 20.
  Bytes data, table(12 * contents.size(), 0);
  for (size_t k = 0; k < contents.size(); ++k) {
    // compressBound gives the worst-case room; compress2 at level 9 sets size to the real length,
    // and the buffer is cut to it.
    uLongf size = compressBound(contents[k].size());
    Bytes packed(size);
    compress2(packed.data(), &size, contents[k].data(), contents[k].size(), 9);
    packed.resize(size);
    // The block's offset is the data area's length before this block is appended, stored as 8
    // little-endian bytes relative to the data area.
    for (int i = 0; i < 8; ++i) table[8 * k + i] = static_cast<uint8_t>(data.size() >> (8 * i));
    // The Adler-32, seeded with 1, covers the compressed bytes, not the contents.
    const uint32_t sum = static_cast<uint32_t>(adler32(1, packed.data(), packed.size()));
    StoreLittle(&table, 8 * contents.size() + 4 * k, sum);
    data.insert(data.end(), packed.begin(), packed.end());
  }
  // The layout is a 32-byte header, then the table, then the data. Header bytes the stores below
  // do not touch stay zero.
  Bytes file(32 + table.size() + data.size(), 0);
  StoreLittle(&file, 0, 0xB10BC001);
  StoreLittle(&file, 8, static_cast<uint32_t>(data.size()));
  StoreLittle(&file, 16, static_cast<uint32_t>(disc_size));
  StoreLittle(&file, 24, block);
  // Only the low 32 bits of disc_size are written. The block count is the number of contents
  // given, whether or not it agrees with disc_size / block.
  StoreLittle(&file, 28, static_cast<uint32_t>(contents.size()));
  std::copy(table.begin(), table.end(), file.begin() + 32);
  std::copy(data.begin(), data.end(), file.begin() + 32 + static_cast<long>(table.size()));
  return file;
}

// The bytes are moved into a BytesImage, whose ownership passes to OpenContainer.
bool Open(Bytes file, std::unique_ptr<ImageReader>* disc, ContainerInfo* info,
          std::string* error) {
  return OpenContainer(std::make_unique<BytesImage>(std::move(file)), disc, info, error);
}

// Asks for the whole reported size at offset 0 and trims the vector to what ReadAt returned. A
// read that fails partway therefore gives a shorter vector, which the refusal test checks.
Bytes ReadAll(ImageReader& image, std::string* error) {
  Bytes out(static_cast<size_t>(image.Size()));
  const size_t got = image.ReadAt(0, out.data(), out.size(), error);
  out.resize(got);
  return out;
}

TEST(PaddingGenerator, MatchesTheTestsOwnGenerator) {
  uint32_t seed[17];
  for (uint32_t i = 0; i < 17; ++i) seed[i] = 0x9E3779B9u * (i + 1);
  // Padding(seed, offset, n) must equal the generator after skipping offset % kPaddingAlignment.
  // So the writer's padding may depend only on the seed and the offset's place within its aligned
  // block. 0 and 3 test small skips; 0x7FFF and 0x12345 test others.
  for (const uint64_t offset : {uint64_t{0}, uint64_t{3}, uint64_t{0x7FFF}, uint64_t{0x12345}}) {
    PaddingGenerator generator(seed);
    generator.Skip(offset % kPaddingAlignment);
    Bytes mine(5000);  // more than one turn's 2084 bytes
    generator.Generate(mine.data(), mine.size());
    EXPECT_EQ(mine, testcontainer::Padding(seed, offset, mine.size())) << offset;
  }
}

// Every container and method gives the plain bytes back, read whole and at
// odd offsets, and says what it is.
TEST(OpenContainer, EveryFormatAndMethodReadsAsThePlainImage) {
  // The runs from the shared disc go to the two "padding packed" cases, so the writer is told
  // where the generator's bytes lie.
  std::vector<testcontainer::PaddingRun> runs;
  const Bytes& disc = Disc(&runs);
  struct Case {
    const char* what;
    testcontainer::Options options;
    ContainerFormat format;
    ContainerMethod method;
  };
  // Sets only kind, method and chunk; every other option keeps its default. CISO and GCZ take 0 as
  // the method.
  auto with = [](Kind kind, uint32_t method, uint32_t chunk) {
    testcontainer::Options o;
    o.kind = kind;
    o.method = method;
    o.chunk = chunk;
    return o;
  };
  testcontainer::Options packed = with(Kind::kRvz, testcontainer::kZstd, 0x8000);
  packed.padding = runs;
  testcontainer::Options packed_raw = with(Kind::kRvz, testcontainer::kNone, 0x20000);
  packed_raw.padding = runs;
  const Case cases[] = {
      {"CISO", with(Kind::kCiso, 0, 0x8000), ContainerFormat::kCiso, ContainerMethod::kNone},
      {"GCZ", with(Kind::kGcz, 0, 0x4000), ContainerFormat::kGcz, ContainerMethod::kZlib},
      {"WIA none", with(Kind::kWia, testcontainer::kNone, 0x200000), ContainerFormat::kWia,
       ContainerMethod::kNone},
      {"WIA purge", with(Kind::kWia, testcontainer::kPurge, 0x200000), ContainerFormat::kWia,
       ContainerMethod::kPurge},
      {"WIA bzip2", with(Kind::kWia, testcontainer::kBzip2, 0x200000), ContainerFormat::kWia,
       ContainerMethod::kBzip2},
      {"WIA LZMA", with(Kind::kWia, testcontainer::kLzma, 0x200000), ContainerFormat::kWia,
       ContainerMethod::kLzma},
      {"WIA LZMA2", with(Kind::kWia, testcontainer::kLzma2, 0x200000), ContainerFormat::kWia,
       ContainerMethod::kLzma2},
      {"RVZ zstd", with(Kind::kRvz, testcontainer::kZstd, 0x20000), ContainerFormat::kRvz,
       ContainerMethod::kZstd},
      {"RVZ bzip2, small chunks", with(Kind::kRvz, testcontainer::kBzip2, 0x8000),
       ContainerFormat::kRvz, ContainerMethod::kBzip2},
      {"RVZ zstd, padding packed", packed, ContainerFormat::kRvz, ContainerMethod::kZstd},
      {"RVZ stored, padding packed", packed_raw, ContainerFormat::kRvz, ContainerMethod::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes the same disc, then checks what the open reports and that reads give the
    // disc's bytes back.
    const Bytes file = testcontainer::Write(disc, c.options);
    std::unique_ptr<ImageReader> image;
    ContainerInfo info;
    std::string error;
    ASSERT_TRUE(Open(file, &image, &info, &error)) << error;
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.method, c.method);
    EXPECT_EQ(info.storedSize, file.size());
    EXPECT_EQ(info.chunkSize, c.options.chunk);
    // CISO keeps whole blocks: its size is the disc's rounded up.
    const uint64_t size = c.format == ContainerFormat::kCiso
                              ? (disc.size() + c.options.chunk - 1) / c.options.chunk * c.options.chunk
                              : disc.size();
    // For example, a disc of 0x9000 bytes in 0x8000 chunks would read as 0x10000 under CISO.
    EXPECT_EQ(info.discSize, size);
    ASSERT_EQ(image->Size(), size);
    Bytes whole = ReadAll(*image, &error);
    EXPECT_EQ(error, "");
    // The bytes CISO adds past the disc's end are dropped before comparing; for the other formats
    // this changes nothing.
    whole.resize(disc.size());
    EXPECT_TRUE(whole == disc);
    // The first two offsets start a 9000-byte read just inside a chunk, so it crosses one or more
    // boundaries. The last asks for 9000 bytes 5000 before the end, so it comes back short.
    for (const uint64_t at : {uint64_t{0x7F}, uint64_t{0x7FFF}, uint64_t{disc.size() - 5000}}) {
      uint8_t piece[9000];
      const size_t got = image->ReadAt(at, piece, sizeof piece, &error);
      ASSERT_EQ(got, std::min<uint64_t>(sizeof piece, size - at));
      // Bytes past the disc's own end (CISO's rounding) are not compared.
      const size_t known = static_cast<size_t>(std::min<uint64_t>(got, disc.size() - at));
      EXPECT_EQ(std::memcmp(piece, disc.data() + at, known), 0) << at;
    }
  }
}

// CISO stores no length: a map that ends within one block past a whole
// GameCube disc is a whole disc's and reads as exactly that long; any
// other ends at its last block.
TEST(OpenContainer, CisoOfAWholeDiscHasTheDiscsLength) {
  const uint32_t block = 0x200000;
  for (const size_t last : {size_t{696}, size_t{695}}) {
    // A 0x8000-byte CISO header: magic, the block size at 4, and one map byte per block from 8.
    // Only block last is present, followed by one stored block of 0x5A.
    Bytes file(0x8000, 0);
    std::memcpy(file.data(), "CISO", 4);
    StoreLittle(&file, 4, block);
    file[8 + last] = 1;
    file.resize(file.size() + block, 0x5A);
    std::unique_ptr<ImageReader> image;
    ContainerInfo info;
    std::string error;
    ASSERT_TRUE(Open(file, &image, &info, &error)) << error;
    // With last 695, the map ends at 696 × 0x200000 = 1,459,617,792. Block 696 would end at
    // 1,461,714,944, within a block past the whole disc's 1,459,978,240, so the size is the
    // disc's.
    const uint64_t expected = last == 696 ? 1459978240 : uint64_t{last + 1} * block;
    EXPECT_EQ(image->Size(), expected) << last;
    uint8_t tail[8] = {};  // asks past the end: only 4 come
    // The last 4 bytes lie in block last, the only one stored, so they are 0x5A.
    EXPECT_EQ(image->ReadAt(expected - 4, tail, 8, &error), 4u);
    EXPECT_EQ(tail[3], 0x5A);
  }
}

// Damage and forgery: refused when the container is opened or when the
// chunk is read, with the place and the cause.
TEST(OpenContainer, RefusesDamagedAndHostileContainers) {
  const Bytes& disc = Disc();
  // Writes the shared disc with only kind, method and chunk set.
  auto write = [&](Kind kind, uint32_t method, uint32_t chunk) {
    testcontainer::Options o;
    o.kind = kind;
    o.method = method;
    o.chunk = chunk;
    return testcontainer::Write(disc, o);
  };
  // Rewrites a WIA/RVZ head's and disc struct's SHA-1s after a forgery.
  auto reseal = [](Bytes* file) {
    // The head's SHA-1 covers bytes 0x00-0x33, which include the disc-struct hash at 0x10. That
    // hash must be rewritten first, or the head would seal the stale one.
    const std::string discs = testcontainer::Sha1(file->data() + 0x48, 0xDC);
    std::memcpy(file->data() + 0x10, discs.data(), 20);
    const std::string head = testcontainer::Sha1(file->data(), 0x34);
    std::memcpy(file->data() + 0x34, head.data(), 20);
  };
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    const char* message;
  };
  // Each case damages one thing, so the refusal must come from that check and name it.
  const Case cases[] = {
      {"CISO block size not a power of two",
       [&] { Bytes f = write(Kind::kCiso, 0, 0x8000); StoreLittle(&f, 4, 0x9000); return f; },
       "is not a power of two"},
      {"CISO map value 2",
       [&] { Bytes f = write(Kind::kCiso, 0, 0x8000); f[9] = 2; return f; }, "only 0 and 1"},
      {"CISO cut short",
       [&] { Bytes f = write(Kind::kCiso, 0, 0x8000); f.resize(f.size() - 0x10000); return f; },
       "lies past the end of the file"},
      {"GCZ blocks that disagree with the size",
       [&] { Bytes f = write(Kind::kGcz, 0, 0x4000); StoreLittle(&f, 28, 3); return f; },
       "do not agree"},
      {"GCZ block table out of order",
       [&] { Bytes f = write(Kind::kGcz, 0, 0x4000); StoreLittle(&f, 32 + 8, 0x7FFFFFFF); return f; },
       "past the data area"},
      {"GCZ block damaged (checksum)",
       [&] { Bytes f = write(Kind::kGcz, 0, 0x4000); f[f.size() - 3] ^= 0x55; return f; },
       "Adler-32"},
      {"WIA head checksum",
       [&] { Bytes f = write(Kind::kWia, testcontainer::kNone, 0x200000); f[0x24] ^= 1; return f; },
       "head's SHA-1"},
      {"RVZ of a Wii disc",
       [&] {
         testcontainer::Options o;
         // Only the disc type differs from the default options.
         o.discType = 2;
         return testcontainer::Write(disc, o);
       },
       "Wii disc"},
      {"RVZ chunk size not allowed",
       [&] {
         Bytes f = write(Kind::kRvz, testcontainer::kZstd, 0x20000);
         // The chunk size field in the disc struct is forged, then resealed so the hashes pass and
         // the refusal comes from the size rule alone.
         StoreBig(&f, 0x48 + 0x0C, 0x30000);
         reseal(&f);
         return f;
       },
       "chunk size"},
      {"RVZ group count past what the disc can have",
       [&] {
         Bytes f = write(Kind::kRvz, testcontainer::kZstd, 0x20000);
         // The group count field is forged to 0x7FFFFFFF and resealed, so only the count check can
         // refuse it.
         StoreBig(&f, 0x48 + 0xC4, 0x7FFFFFFF);
         reseal(&f);
         return f;
       },
       "group records"},
      {"RVZ raw-data record past the disc",
       [&] {
         Bytes f = write(Kind::kRvz, testcontainer::kNone, 0x20000);
         // Reads the raw-data records' file offset from the disc struct, then forges the word 12
         // bytes into the first record.
         const uint64_t raw = LoadBigEndian32(f.data() + 0x48 + 0xB8 + 4);
         StoreBig(&f, raw + 12, 0x7FFFFFFF);
         return f;
       },
       "reaches past the disc"},
      {"RVZ padding record that makes more than its chunk",
       [&] {
         // A stored (uncompressed) packed chunk: a disc of one zero block,
         // then a block of padding, whose record's count is forged.
         std::vector<testcontainer::PaddingRun> runs;
         const Bytes padded = testcontainer::WithPadding(Bytes(0x8000, 0), 1, &runs);
         testcontainer::Options o;
         o.method = testcontainer::kNone;
         o.chunk = 0x8000;
         o.padding = runs;
         Bytes f = testcontainer::Write(padded, o);
         const uint8_t record[4] = {0x80, 0x00, 0x80, 0x00};  // 0x8000 bytes of padding
         // The first match is taken. If none is found, 442 fails and the file is returned
         // unforged.
         const auto at = std::search(f.begin(), f.end(), record, record + 4);
         EXPECT_NE(at, f.end());
         if (at != f.end()) at[2] = 0x90;  // 0x9000: past the chunk
         return f;
       },
       "past the chunk's 32768"},
      {"GCZ block that inflates to more than its size (a bomb)",
       [&] { return ForgedGcz(0x8000, 0x4000, {Bytes(0x100000, 0), Bytes(0x4000, 0)}); },
       "decompresses to more than its 16384 bytes"},
      {"GCZ block that inflates to less than its size",
       [&] { return ForgedGcz(0x8000, 0x4000, {Bytes(0x3000, 0), Bytes(0x4000, 0)}); },
       "fewer than its 16384"},
  };
  // The two ForgedGcz cases give blocks of 0x100000 and 0x3000 bytes where 0x4000 is due; they can
  // be caught only when the block is read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ImageReader> image;
    ContainerInfo info;
    std::string error;
    // Some damage is caught at open. The rest must show when reading: the whole read comes back
    // short, and the error still names the cause.
    if (Open(c.make(), &image, &info, &error)) {
      Bytes whole = ReadAll(*image, &error);
      EXPECT_LT(whole.size(), image->Size());
    }
    EXPECT_NE(error, "");
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
