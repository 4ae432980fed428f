// SPDX-License-Identifier: MIT
#include "kelpress/yaz0.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/yaz0_reference.h"

namespace {

using yaz0ref::Bytes;

// Every value the encoder hands to the console's display callback, in call order; Compress clears
// it, so a test sees only its latest call.
std::vector<int32_t> displays;
std::vector<std::string> lines;
void RecordDisplay(int32_t value) { displays.push_back(value); }
// Returning true reports the line as printed, so consoleFailed can stay false as Compress expects.
bool RecordLine(std::string_view line) {
  lines.emplace_back(line);
  return true;
}

// Output sink: the context is the Bytes being filled, each piece is appended in the order it
// arrives, and returning true keeps outputFailed false.
bool Collect(void* stream, const uint8_t* bytes, size_t count) {
  static_cast<Bytes*>(stream)->insert(static_cast<Bytes*>(stream)->end(), bytes,
                                      bytes + count);
  return true;
}

// Compresses |input| with the product's encoder.
Bytes Compress(const Bytes& input) {
  displays.clear();
  lines.clear();
  Bytes stream;
  const Yaz0Result result =
      CompressYaz0(input.data(), static_cast<uint32_t>(input.size()),
                   Yaz0Output{Collect, &stream}, Yaz0Console{RecordDisplay, RecordLine});
  EXPECT_FALSE(result.consoleFailed);
  EXPECT_FALSE(result.outputFailed);
  // The reported length must equal what the sink received, and no stream may exceed the bound the
  // encoder advertises for this input size.
  EXPECT_EQ(result.length, stream.size());
  EXPECT_LE(stream.size(), MaxYaz0StreamSize(input.size()));
  return stream;
}

// Parses space-separated two-digit hex bytes by reading a pair at every third character: "FF 61"
// gives 0xFF from 0 and 0x61 from 3, then stops at 6. An empty string gives no bytes.
Bytes Hex(const std::string& text) {
  Bytes bytes;
  for (size_t k = 0; k + 1 < text.size() + 1; k += 3) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(k, 2), nullptr, 16)));
  }
  return bytes;
}

// The product's stream must equal the exhaustive search's and decode back.
void ExpectExact(const Bytes& input, const std::string& what) {
  const Bytes stream = Compress(input);
  // The reference's exhaustive search fixes the exact bytes, so a different but still valid parse
  // fails here, not only a wrong decode.
  ASSERT_EQ(stream, yaz0ref::Compress(input)) << what;
  Bytes decoded;
  std::string error;
  ASSERT_TRUE(yaz0ref::Decode(stream, &decoded, &error)) << what << ": " << error;
  ASSERT_EQ(decoded, input) << what;
}

// Each body is a group byte whose bits, high first, mark the next items as literals (1) or
// references (0). In "abcabcabc", EF gives three literals, then 40 02: nibble 4 means length 4 + 2
// = 6, and 0x002 + 1 = 3 bytes back. For 300 'x', 00 00 FF is the long form, length 0xFF + 0x12 =
// 273, and 00 00 08 adds 8 + 0x12 = 26, so 1 + 273 + 26 = 300. In "abXab" the repeat is two bytes,
// too short for a reference.
TEST(CompressYaz0, WorkedExamples) {
  struct Example {
    std::string input;
    std::string body;  // the stream after its 16-byte header, in hex
  };
  const Example examples[] = {
      {"a", "FF 61"},
      {"abcabcabc", "EF 61 62 63 40 02"},
      {"aaaa", "BF 61 10 00"},
      {"abcdefgh", "FF 61 62 63 64 65 66 67 68"},
      {"abcdefghi", "FF 61 62 63 64 65 66 67 68 FF 69"},
      {"xyz1xyz2xyz", "F5 78 79 7A 31 10 03 32 10 03"},
      {std::string(17, 'x') + "y", "BF 78 E0 00 79"},
      {"abababababababababab", "DF 61 62 00 01 00"},
      {std::string(300, 'x'), "9F 78 00 00 FF 00 00 08"},
      {std::string(291, 'x'), "9F 78 00 00 FF F0 00"},
      {"abXab", "FF 61 62 58 61 62"},
  };
  for (const Example& e : examples) {
    const Bytes input = yaz0ref::FromString(e.input);
    const uint32_t n = static_cast<uint32_t>(input.size());
    // The header is "Yaz0", the input size big-endian, then eight zero bytes.
    Bytes expected = {'Y', 'a', 'z', '0', static_cast<uint8_t>(n >> 24),
                      static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n), 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes body = Hex(e.body);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(Compress(input), expected) << e.input;
    EXPECT_EQ(yaz0ref::Compress(input), expected) << e.input;
  }
}

TEST(CompressYaz0, DrivesTheDisplayAndPrintsTheClosingLine) {
  Compress(yaz0ref::FromString("abcabcabc"));
  EXPECT_EQ(displays, (std::vector<int32_t>{-11, 0, 11, 22}));
  // The closing line gives both sizes: 9 bytes in, the 16-byte header plus 6 body bytes out.
  EXPECT_EQ(lines, (std::vector<std::string>{"Done: 9->22"}));

  // Items at last index -1, 0 and 273: the last display is taken before the
  // last item, and no display is made for the finished stream.
  Compress(Bytes(300, 'x'));
  EXPECT_EQ(displays, (std::vector<int32_t>{0, 91}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Done: 300->24"}));

  // Empty input still yields the 16-byte header with size 0, makes no display call and prints
  // "Done: 0->16".
  const Bytes empty = Compress(Bytes());
  EXPECT_EQ(empty, (Bytes{'Y', 'a', 'z', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(displays.empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"Done: 0->16"}));
}

// The stream leaves in pieces; a failed piece is reported, and the
// encoder still finishes so the console shows the same.
TEST(CompressYaz0, HandsTheStreamOverInPiecesAndReportsFailedOnes) {
  // A fixed seed keeps the input, and so the number and sizes of pieces, the same on every run.
  std::mt19937 random(9);
  Bytes input(640 * 1024);  // incompressible: a stream of several pieces
  for (auto& b : input) b = static_cast<uint8_t>(random());
  struct Pieces {
    size_t calls = 0;
    Bytes bytes;
  } pieces;
  auto take = [](void* context, const uint8_t* bytes, size_t count) {
    auto* p = static_cast<Pieces*>(context);
    ++p->calls;
    p->bytes.insert(p->bytes.end(), bytes, bytes + count);
    // Only the second call fails; its bytes are still kept, so the decode below shows that the
    // encoder goes on and hands over the whole stream.
    return p->calls != 2;  // the second piece is lost
  };
  lines.clear();
  const Yaz0Result result = CompressYaz0(input.data(), static_cast<uint32_t>(input.size()),
                                         Yaz0Output{take, &pieces},
                                         Yaz0Console{RecordDisplay, RecordLine});
  EXPECT_GT(pieces.calls, 2u);
  EXPECT_TRUE(result.outputFailed);
  EXPECT_EQ(result.length, pieces.bytes.size());
  Bytes decoded;
  std::string error;
  EXPECT_TRUE(yaz0ref::Decode(pieces.bytes, &decoded, &error)) << error;
  EXPECT_EQ(decoded, input);
  EXPECT_EQ(lines, (std::vector<std::string>{"Done: 655360->" + std::to_string(result.length)}));
}

// 256 distinct bytes hold no three-byte repeat, so all are literals: 256 bytes, 32 group bytes and
// the 16-byte header give 304, the advertised bound as well.
TEST(CompressYaz0, IncompressibleInputGivesTheLongestStream) {
  Bytes all_values(256);
  for (int k = 0; k < 256; ++k) all_values[k] = static_cast<uint8_t>(k);
  EXPECT_EQ(Compress(all_values).size(), 304u);
  EXPECT_EQ(MaxYaz0StreamSize(256), 304u);
}

// Repeats whose nearest copy lies at the window's edge, and matches at and
// around the longest length.
TEST(CompressYaz0, WindowAndLengthLimitsMatchTheExhaustiveSearch) {
  std::mt19937 random(1);
  auto noise = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(random());
    return b;
  };
  // Distances straddle the 4096-byte window; lengths straddle the shortest reference, the short
  // form's 17 against the long form's 18, and the longest length 273, while 600 needs several
  // references.
  for (size_t distance : {4094u, 4095u, 4096u, 4097u, 4098u}) {
    for (size_t length : {3u, 17u, 18u, 272u, 273u, 274u, 600u}) {
      Bytes input = noise(distance + length + 10);
      // The bytes from offset 5 reappear at 5 + distance, so inside random noise their nearest
      // earlier copy lies exactly distance bytes back.
      std::copy(input.begin() + 5, input.begin() + 5 + length,
                input.begin() + 5 + distance);
      ExpectExact(input, "distance " + std::to_string(distance) + " length " +
                             std::to_string(length));
    }
  }
  const Bytes chunk = noise(4096);
  Bytes exact_window(4096 + 273);
  std::copy(chunk.begin(), chunk.end(), exact_window.begin());
  // The first 273 bytes of a full 4096-byte chunk follow it, giving a repeat at the farthest
  // distance with the longest length.
  std::copy(chunk.begin(), chunk.begin() + 273, exact_window.begin() + 4096);
  const Bytes stream = Compress(exact_window);
  // The repeat lies 4096 bytes back: d - 1 = 4095, long form, L = 273.
  EXPECT_EQ(Bytes(stream.end() - 3, stream.end()), (Bytes{0x0F, 0xFF, 0xFF}));
  ExpectExact(exact_window, "whole window repeat");
}

TEST(CompressYaz0, GeneratedInputsMatchTheExhaustiveSearch) {
  std::mt19937 random(2);
  auto generate = [&](size_t n, int alphabet) {
    Bytes b(n);
    // With an alphabet of 256 the sum passes 255 and the cast wraps, so every byte value can
    // occur.
    for (auto& x : b) x = static_cast<uint8_t>('a' + random() % alphabet);
    return b;
  };
  for (int round = 0; round < 6; ++round) {
    ExpectExact(generate(20000, 256), "random");
    ExpectExact(generate(20000, 2), "two letters");
    ExpectExact(generate(20000, 4), "four letters");
  }
  // Runs of random lengths, some far past the longest match.
  Bytes runs;
  while (runs.size() < 30000) {
    // Each run is 1 to 700 copies of one of three values, so many runs exceed the 273-byte longest
    // match and neighbouring runs may share a value.
    runs.insert(runs.end(), 1 + random() % 700, static_cast<uint8_t>(random() % 3));
  }
  ExpectExact(runs, "runs");
  // Periodic data with periods around the window size.
  for (size_t period : {1u, 2u, 3u, 7u, 4095u, 4096u, 4097u, 5000u}) {
    const Bytes unit = generate(period, 256);
    Bytes input;
    while (input.size() < 3 * period + 5000) input.insert(input.end(), unit.begin(), unit.end());
    ExpectExact(input, "period " + std::to_string(period));
  }
  // Text-like data: words from a small vocabulary.
  const char* words[] = {"the ", "stage ", "enemy ", "item ", "level ", "boss\n", "0123 "};
  Bytes text;
  while (text.size() < 40000) {
    const std::string w = words[random() % 7];
    text.insert(text.end(), w.begin(), w.end());
  }
  ExpectExact(text, "text");
  for (size_t n = 0; n < 40; ++n) ExpectExact(generate(n, 2), "short");
}

}  // namespace
