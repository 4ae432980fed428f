// SPDX-License-Identifier: MIT
#include "codec/yaz0_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/lib/codec/codec_test_support.h"
#include "tests/support/yaz0_reference.h"

namespace {

using codectest::Bytes;
using codectest::Decode;
using codectest::Encode;
using codectest::FromText;

Bytes Stream(uint32_t size, const Bytes& body) {
  Bytes stream = FromText("Yaz0");
  for (int shift = 24; shift >= 0; shift -= 8) {
    stream.push_back(static_cast<uint8_t>(size >> shift));
  }
  stream.resize(16, 0);
  for (uint8_t b : body) stream.push_back(b);
  return stream;
}

// Inputs that reach every path: literals, both reference forms, overlaps of
// every short distance, references across the pieces handed on, the
// window's far edge.
std::vector<Bytes> Inputs() {
  std::vector<Bytes> inputs = {FromText(""), FromText("a"), FromText("abcabcabc"),
                               FromText(std::string(300, 'x')), FromText("abXab")};
  std::mt19937 random(7);
  for (size_t period : {2, 3, 5, 7, 9, 4095, 4096}) {
    Bytes input;
    Bytes unit(period);
    for (uint8_t& b : unit) b = static_cast<uint8_t>(random());
    while (input.size() < 20000) input.insert(input.end(), unit.begin(), unit.end());
    inputs.push_back(input);
  }
  Bytes big;  // past two output pieces, with repeats reaching across them
  while (big.size() < (3u << 20)) {
    if (random() % 3 == 0 && big.size() > 5000) {
      const size_t back = 1 + random() % 4096;
      const size_t length = 3 + random() % 300;
      for (size_t k = 0; k < length; ++k) big.push_back(big[big.size() - back]);
    } else {
      big.push_back(static_cast<uint8_t>(random() % 16));
    }
  }
  inputs.push_back(big);
  return inputs;
}

TEST(DecodeYaz0, EveryEncodedStreamDecodesBack) {
  for (const Bytes& input : Inputs()) {
    for (Yaz0Parse parse : {Yaz0Parse::kGreedy, Yaz0Parse::kSmallest}) {
      const Bytes stream = Encode(input, parse);
      for (size_t step : {size_t{1} << 20, size_t{7}, size_t{1}}) {
        if (step == 1 && input.size() > 100000) continue;
        Bytes output;
        std::string error;
        Yaz0DecodeResult result;
        ASSERT_TRUE(Decode(stream, &output, &error, step, &result)) << error;
        ASSERT_EQ(output, input) << input.size() << " bytes, step " << step;
        EXPECT_EQ(result.streamLength, stream.size());
        EXPECT_EQ(result.header.size, input.size());
      }
    }
  }
}

// What real files hold is accepted: an alignment in bytes 8 to 15, unused
// flag bits of any value, padding after the stream; and a last reference
// running past the declared size is cut there.
TEST(DecodeYaz0, AcceptsWhatRealFilesHold) {
  Bytes aligned = Stream(9, {0xEF, 'a', 'b', 'c', 0x40, 0x02});
  aligned[8] = 0;
  aligned[11] = 0x80;
  aligned[15] = 0xFF;
  Bytes zero_flags = Stream(3, {0xE0, 'a', 'b', 'c'});  // unused bits 0
  Bytes padded = Stream(3, {0xFF, 'a', 'b', 'c'});
  padded.insert(padded.end(), 13, 0);
  const Bytes overlong = Stream(5, {0x80, 'a', 0x80, 0x00});  // d=1, L=10
  const std::pair<Bytes, std::string> cases[] = {
      {aligned, "abcabcabc"}, {zero_flags, "abc"}, {padded, "abc"}, {overlong, "aaaaa"}};
  for (const auto& [stream, expected] : cases) {
    Bytes output;
    std::string error;
    Yaz0DecodeResult result;
    ASSERT_TRUE(Decode(stream, &output, &error, 1 << 20, &result)) << error;
    EXPECT_EQ(std::string(output.begin(), output.end()), expected);
  }
  Bytes output;
  std::string error;
  Yaz0DecodeResult result;
  ASSERT_TRUE(Decode(aligned, &output, &error, 1 << 20, &result));
  EXPECT_EQ(result.header.alignment, 0x80u);
}

TEST(DecodeYaz0, RefusesDamagedStreamsNamingOffsetAndCause) {
  struct Case {
    const char* what;
    Bytes stream;
    const char* message;
  };
  const Case cases[] = {
      {"bad magic", [] { Bytes s = Stream(3, {0xFF, 'a', 'b', 'c'}); s[3] = '1'; return s; }(),
       "not a Yaz0 stream: no \"Yaz0\" magic at offset 0"},
      {"short header", Bytes{'Y', 'a', 'z'},
       "not a Yaz0 stream: only 3 bytes, shorter than the 16-byte header"},
      {"reference before the start", Stream(5, {0x80, 'a', 0x10, 0x01}),
       "the back-reference ending at offset 20 reaches 2 bytes back from output "
       "byte 1, before the start of the output"},
      {"reference before the start, in a long stream",
       [] { Bytes body = {0x80, 'a', 0x10, 0x01}; body.resize(64, 0); return Stream(100000, body); }(),
       "the back-reference ending at offset 20 reaches 2 bytes back from output "
       "byte 1, before the start of the output"},
      {"reference before the start, the last output byte of the first window",
       [] {
         Bytes body;  // 4080 literals, 7 more and 8 bytes from 1 back: 4095
         for (int group = 0; group < 510; ++group) body.insert(body.end(), 9, 0xFF);
         body.insert(body.end(), {0xFE, 1, 2, 3, 4, 5, 6, 7, 0x60, 0x00});
         body.insert(body.end(), {0x00, 0x1F, 0xFF});  // 3 bytes from 4096 back
         body.resize(body.size() + 64, 0);
         return Stream(100000, body);
       }(),
       "the back-reference ending at offset 4619 reaches 4096 bytes back from output "
       "byte 4095, before the start of the output"},
      {"ends early", Stream(10, {0xFF, 'a', 'b'}),
       "the stream ends at offset 19 before its declared size of 10 bytes is "
       "reached (2 bytes decoded)"},
  };
  for (const Case& c : cases) {
    // Read whole, and a few bytes at a time (as from a pipe): decoding then
    // resumes at every output position.
    for (size_t step : {size_t{1} << 20, size_t{7}}) {
      Bytes output;
      std::string error;
      EXPECT_FALSE(Decode(c.stream, &output, &error, step)) << c.what << ", step " << step;
      EXPECT_EQ(error, c.message) << c.what << ", step " << step;
    }
  }
}

// Text with runs: groups of literals, of short and of the longest
// references, so that a group can make thousands of bytes.
Bytes TextWithRuns(size_t size) {
  const std::string text = "the cat sat on the mat; the cat sat on the hat, ";
  Bytes input;
  for (size_t k = 0; input.size() < size; ++k) {
    input.insert(input.end(), text.begin(), text.end());
    input.insert(input.end(), 40 + k * 997 % 2500, static_cast<uint8_t>('a' + k % 5));
    input.push_back(static_cast<uint8_t>(k));
  }
  input.resize(size);
  return input;
}

// A declared size below what the stream holds cuts the output there,
// wherever it falls: in a literal, a short reference, the longest ones, a
// stretch of groups of eight literals (random bytes).
TEST(DecodeYaz0, DeclaredSizeCutsTheOutputAnywhere) {
  Bytes text_then_random = TextWithRuns(20000);
  std::mt19937 random(11);
  while (text_then_random.size() < 30000) {
    text_then_random.push_back(static_cast<uint8_t>(random()));
  }
  for (const Bytes& input : {TextWithRuns(30000), text_then_random}) {
    const Bytes whole = Encode(input, Yaz0Parse::kGreedy);
    for (uint32_t declared = 1; declared < input.size();
         declared += declared < 25000 ? 101 : 1) {
      Bytes stream = whole;
      for (int k = 0; k < 4; ++k) stream[4 + k] = static_cast<uint8_t>(declared >> (24 - 8 * k));
      Bytes output;
      std::string error;
      ASSERT_TRUE(Decode(stream, &output, &error)) << declared << ": " << error;
      ASSERT_EQ(output, Bytes(input.begin(), input.begin() + declared)) << declared;
    }
  }
}

// A stream cut at any length is refused (or, cut after its last item,
// decoded whole), and never gives more than the declared size.
TEST(DecodeYaz0, StreamCutAtEveryLength) {
  const Bytes input = TextWithRuns(12000);
  const Bytes stream = Encode(input, Yaz0Parse::kGreedy);
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    const Bytes part(stream.begin(), stream.begin() + cut);
    Bytes output;
    std::string error;
    const bool ok = Decode(part, &output, &error);
    EXPECT_LE(output.size(), input.size());
    EXPECT_EQ(Bytes(input.begin(), input.begin() + output.size()), output);
    if (ok) {
      EXPECT_EQ(output, input) << cut;
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// The first bytes of a stream, decoded from its first bytes alone, are the
// whole decoding's first bytes: for every count asked, and for every cut of
// the stream (then as many as the bytes given hold).
TEST(DecodeYaz0Prefix, GivesTheFirstBytesOfTheDecoding) {
  for (const std::string& text :
       {std::string("SARC"), std::string("abcabcabcabc"), std::string(40, 'x'),
        std::string("U8\x55\xAA\x38\x2D") + std::string(30, 'q'), std::string("")}) {
    const Bytes input = FromText(text);
    const Bytes stream = yaz0ref::Compress(input);
    for (size_t want = 0; want <= input.size() + 2; ++want) {
      Bytes out(want + 1, 0xEE);
      const size_t got = DecodeYaz0Prefix(stream.data(), stream.size(), out.data(), want);
      ASSERT_EQ(got, std::min(want, input.size())) << text << " " << want;
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, input.begin())) << text;
      EXPECT_EQ(out[want], 0xEE) << "wrote past what was asked";
    }
    size_t previous = 0;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      // Exactly the bytes given, so that reading past them is caught.
      const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
      Bytes out(input.size() + 1, 0);
      const size_t got = DecodeYaz0Prefix(part.data(), part.size(), out.data(), input.size());
      EXPECT_GE(got, previous) << text << " cut " << cut;
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, input.begin())) << text;
      previous = got;
    }
    EXPECT_EQ(previous, input.size());
  }
  // A reference before the start gives nothing past it; a long reference
  // cut after two of its three bytes gives nothing of it; a last reference
  // past the declared size is cut there.
  const Bytes bad = Stream(8, {0x80, 'a', 0x10, 0x05});
  uint8_t out[8];
  EXPECT_EQ(DecodeYaz0Prefix(bad.data(), bad.size(), out, sizeof out), 1u);
  const Bytes cut_long = Stream(40, {0x80, 'x', 0x00, 0x00});
  EXPECT_EQ(DecodeYaz0Prefix(cut_long.data(), cut_long.size(), out, sizeof out), 1u);
  const Bytes past = Stream(3, {0x80, 'x', 0x30, 0x00});
  EXPECT_EQ(DecodeYaz0Prefix(past.data(), past.size(), out, sizeof out), 3u);
}

}  // namespace
