// SPDX-License-Identifier: MIT
#include "codec/yay0.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/lib/codec/codec_test_support.h"

namespace {

using codectest::Bytes;
using codectest::Collect;
using codectest::Encode;
using codectest::FromText;

// An item as both formats hold it: a literal's byte, or a reference's
// length and distance.
using ItemTuple = std::tuple<bool, uint32_t, uint32_t>;  // literal, byte or length, distance

uint32_t Big32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The items of a Yaz0 stream, read plainly from its groups.
std::vector<ItemTuple> Yaz0Items(const Bytes& s) {
  std::vector<ItemTuple> items;
  const uint32_t size = Big32(s, 4);
  uint64_t total = 0;
  size_t at = 16;
  while (total < size) {
    const uint8_t flags = s[at++];
    for (int bit = 7; bit >= 0 && total < size; --bit) {
      if (flags >> bit & 1) {
        items.emplace_back(true, s[at++], 0);
        ++total;
      } else {
        const uint32_t n = s[at] >> 4;
        const uint32_t distance = ((s[at] & 0xF) << 8 | s[at + 1]) + 1;
        const uint32_t length = n != 0 ? n + 2 : s[at + 2] + 18u;
        at += n != 0 ? 2 : 3;
        items.emplace_back(false, length, distance);
        total += length;
      }
    }
  }
  return items;
}

// The items of a Yay0 stream, read plainly from its three tables.
std::vector<ItemTuple> Yay0Items(const Bytes& s) {
  std::vector<ItemTuple> items;
  const uint32_t size = Big32(s, 4);
  size_t links = Big32(s, 8), chunks = Big32(s, 12), masks = 16;
  uint64_t total = 0;
  uint32_t mask = 0;
  int left = 0;
  while (total < size) {
    if (left == 0) {
      mask = Big32(s, masks);
      masks += 4;
      left = 32;
    }
    const bool literal = mask >> 31;
    mask <<= 1;
    --left;
    if (literal) {
      items.emplace_back(true, s[chunks++], 0);
      ++total;
    } else {
      const uint32_t link = uint32_t{s[links]} << 8 | s[links + 1];
      links += 2;
      const uint32_t n = link >> 12;
      const uint32_t length = n != 0 ? n + 2 : s[chunks++] + 18u;
      items.emplace_back(false, length, (link & 0xFFF) + 1);
      total += length;
    }
  }
  return items;
}

Bytes ToYay0(const Bytes& yaz0) {
  Bytes out;
  uint64_t length = 0;
  std::string error;
  EXPECT_TRUE(Yaz0ToYay0(yaz0.data(), yaz0.size(), ByteSink{Collect, &out}, &length, &error))
      << error;
  EXPECT_EQ(length, out.size());
  return out;
}

bool DecodeAll(const Bytes& stream, Bytes* output, std::string* error) {
  output->clear();
  Yay0DecodeResult result;
  return DecodeYay0(stream.data(), stream.size(), ByteSink{Collect, output}, &result, error);
}

std::vector<Bytes> Inputs() {
  std::vector<Bytes> inputs = {FromText(""), FromText("a"), FromText("abcabcabcabc"),
                               FromText(std::string(1000, 'x')), FromText("SARC archive")};
  std::mt19937 random(11);
  for (size_t period : {3, 7, 4096}) {
    Bytes input(period);
    for (uint8_t& b : input) b = static_cast<uint8_t>(random());
    while (input.size() < 30000) input.push_back(input[input.size() - period]);
    inputs.push_back(input);
  }
  Bytes mixed;  // past two output pieces
  while (mixed.size() < (600u << 10)) {
    if (random() % 3 == 0 && mixed.size() > 5000) {
      const size_t back = 1 + random() % 4096, length = 3 + random() % 300;
      for (size_t k = 0; k < length; ++k) mixed.push_back(mixed[mixed.size() - back]);
    } else {
      mixed.push_back(static_cast<uint8_t>(random() % 16));
    }
  }
  inputs.push_back(mixed);
  return inputs;
}

// A Yay0 stream holds the very items of the Yaz0 stream it was made from,
// in order, its tables where the header says, and decodes back.
TEST(Yay0, HoldsTheYaz0ParseAndDecodesBack) {
  for (const Bytes& input : Inputs()) {
    for (Yaz0Parse parse : {Yaz0Parse::kGreedy, Yaz0Parse::kSmallest}) {
      const Bytes yaz0 = Encode(input, parse);
      const Bytes yay0 = ToYay0(yaz0);
      ASSERT_GE(yay0.size(), 16u);
      EXPECT_EQ(std::string(yay0.begin(), yay0.begin() + 4), "Yay0");
      EXPECT_EQ(Yay0Items(yay0), Yaz0Items(yaz0)) << input.size();
      const size_t items = Yaz0Items(yaz0).size();
      EXPECT_EQ(Big32(yay0, 8), 16 + 4 * ((items + 31) / 32));  // links after the masks
      Bytes output;
      std::string error;
      ASSERT_TRUE(DecodeAll(yay0, &output, &error)) << error;
      EXPECT_TRUE(output == input) << input.size();
      // The stream lies within what its header lets it span, and all
      // literals (random bytes) reach exactly the bound's chunk end.
      Yay0Header header;
      ASSERT_TRUE(ParseYay0Header(yay0.data(), yay0.size(), &header, &error)) << error;
      Yay0DecodeResult decoded;
      ASSERT_TRUE(DecodeYay0(yay0.data(), yay0.size(), ByteSink{AppendPiece, &output}, &decoded,
                             &error));
      EXPECT_LE(decoded.streamLength, Yay0StreamBound(header));
      // The first bytes of the output, without decoding the rest.
      Bytes first(8);
      const size_t got = DecodeYay0Prefix(yay0.data(), yay0.size(), first.data(), first.size());
      EXPECT_EQ(got, std::min<size_t>(8, input.size()));
      EXPECT_TRUE(std::equal(first.begin(), first.begin() + got, input.begin()));
    }
  }
}

// The bound is reached: a stream of literals only ends with its chunk
// table, one byte per declared byte.
TEST(Yay0, AStreamOfLiteralsEndsAtItsBound) {
  Bytes input(250);  // every byte a different one: nothing to refer back to
  for (size_t k = 0; k < input.size(); ++k) input[k] = static_cast<uint8_t>(k);
  const Bytes yay0 = ToYay0(Encode(input, Yaz0Parse::kGreedy));
  Yay0Header header;
  std::string error;
  ASSERT_TRUE(ParseYay0Header(yay0.data(), yay0.size(), &header, &error)) << error;
  Bytes output;
  Yay0DecodeResult decoded;
  ASSERT_TRUE(DecodeYay0(yay0.data(), yay0.size(), ByteSink{AppendPiece, &output}, &decoded, &error));
  ASSERT_EQ(Yaz0Items(Encode(input, Yaz0Parse::kGreedy)).size(), input.size());  // all literals
  EXPECT_EQ(decoded.streamLength, Yay0StreamBound(header));
}

// What real files hold is accepted: tables padded to 4 bytes, bytes after
// the stream, unused bits of the last mask word; a last reference reaching
// past the declared size is cut there.
TEST(Yay0, AcceptsWhatRealFilesHold) {
  // "abcabcab": literals a, b, c, then a reference of 5 bytes 3 back.
  // Masks: 1110 0000...; links: (3 << 12) | 2; chunks: a b c.
  const Bytes plain = {'Y', 'a', 'y', '0', 0, 0, 0, 8, 0, 0, 0, 20, 0, 0, 0, 22,
                       0xE0, 0, 0, 0, 0x30, 0x02, 'a', 'b', 'c'};
  Bytes output;
  std::string error;
  ASSERT_TRUE(DecodeAll(plain, &output, &error)) << error;
  EXPECT_EQ(std::string(output.begin(), output.end()), "abcabcab");
  Bytes padded = {'Y', 'a', 'y', '0', 0, 0, 0, 8, 0, 0, 0, 20, 0, 0, 0, 24,
                  0xE0, 0, 0, 0, 0x30, 0x02, 0, 0, 'a', 'b', 'c', 'x', 'y', 'z'};
  ASSERT_TRUE(DecodeAll(padded, &output, &error)) << error;
  EXPECT_EQ(std::string(output.begin(), output.end()), "abcabcab");
  Bytes shorter = plain;
  shorter[7] = 6;  // declared 6: the reference is cut
  ASSERT_TRUE(DecodeAll(shorter, &output, &error)) << error;
  EXPECT_EQ(std::string(output.begin(), output.end()), "abcabc");
}

// Damage is refused with its cause, at every cut of a stream and for
// references before the start; never a crash or a read past the data.
TEST(Yay0, RefusesDamagedStreams) {
  const Bytes yay0 = ToYay0(Encode(FromText(std::string(300, 'q') + "abcdefabcdef"), Yaz0Parse::kGreedy));
  for (size_t cut = 0; cut < yay0.size(); ++cut) {
    const Bytes part(yay0.begin(), yay0.begin() + static_cast<std::ptrdiff_t>(cut));
    Bytes output;
    std::string error;
    EXPECT_FALSE(DecodeAll(part, &output, &error)) << cut;
    EXPECT_FALSE(error.empty());
  }
  struct Case {
    Bytes stream;
    const char* cause;
  };
  const Case cases[] = {
      {{'Y', 'a', 'z', '0', 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0, 16}, "no \"Yay0\" magic"},
      {{'Y', 'a', 'y', '0', 0, 0, 0, 3, 0, 0, 0, 20, 0, 0, 0, 22, 0, 0, 0, 0, 0x10, 0x00},
       "before the start of the output"},
      {{'Y', 'a', 'y', '0', 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 20, 0, 0, 0, 0},
       "link at offset 4294967280 lies past the end"},
      {{'Y', 'a', 'y', '0', 0, 0, 0, 1, 0, 0, 0, 20, 0x80, 0, 0, 0, 0x80, 0, 0, 0},
       "chunk byte at offset 2147483648 lies past the end"},
  };
  for (const Case& c : cases) {
    Bytes output;
    std::string error;
    EXPECT_FALSE(DecodeAll(c.stream, &output, &error)) << c.cause;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
  }
  // Tables in the other order (the link table last), cut anywhere in it:
  // refused, never read past the data.
  {
    Bytes input;
    for (int i = 0; i < 40000; ++i) input.push_back(static_cast<uint8_t>(i * 7 % 13 + (i / 50)));
    const Bytes yay0 = ToYay0(Encode(input, Yaz0Parse::kGreedy));
    const uint32_t links = Big32(yay0, 8), chunks = Big32(yay0, 12);
    Bytes swapped(yay0.begin(), yay0.begin() + links);  // header and masks
    swapped.insert(swapped.end(), yay0.begin() + chunks, yay0.end());
    const uint32_t new_links = static_cast<uint32_t>(swapped.size());
    swapped.insert(swapped.end(), yay0.begin() + links, yay0.begin() + chunks);
    for (int k = 0; k < 4; ++k) {
      swapped[8 + k] = static_cast<uint8_t>(new_links >> (24 - 8 * k));
      swapped[12 + k] = static_cast<uint8_t>(links >> (24 - 8 * k));
    }
    Bytes output;
    std::string error;
    ASSERT_TRUE(DecodeAll(swapped, &output, &error)) << error;
    EXPECT_TRUE(output == input);
    for (size_t cut = swapped.size() - 70; cut < swapped.size(); ++cut) {
      const Bytes part(swapped.begin(), swapped.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(DecodeAll(part, &output, &error)) << cut;
    }
  }
  // A link table that ends while a word still wants links: said so, never
  // read past the data (32 literals, then references; 5 links in all).
  {
    Bytes early = {'Y', 'a', 'y', '0', 0, 0x10, 0, 0, 0, 0, 0, 88, 0, 0, 0, 24,
                   0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    early.resize(88, 'c');
    for (int k = 0; k < 5; ++k) {
      early.push_back(0x10);
      early.push_back(0x00);
    }
    Bytes output;
    std::string error;
    EXPECT_FALSE(DecodeAll(early, &output, &error));
    EXPECT_NE(error.find("link at offset 98 lies past the end"), std::string::npos) << error;
  }
  // The same inside a word decoded whole (a large declared size, tables
  // with room): 20 literals, then a reference 4000 bytes back.
  Bytes big = {'Y', 'a', 'y', '0', 0, 1, 0, 0, 0, 0, 0, 20, 0, 0, 0, 100};
  for (uint8_t b : {0xFF, 0xFF, 0xF0, 0x00}) big.push_back(b);
  while (big.size() < 100) big.push_back(0x0F);  // links: distance 0xFA0 + 1
  while (big.size() < 200) big.push_back('z');   // chunks
  Bytes output;
  std::string error;
  EXPECT_FALSE(DecodeAll(big, &output, &error));
  EXPECT_NE(error.find("before the start of the output"), std::string::npos) << error;
}

}  // namespace

namespace {

// The length of the smallest Yay0 stream of |input|, searched over every
// parse: for each position and each exact number of items so far, the
// fewest link and chunk bytes, reaching on by a literal or by any
// reference of any length at any distance that matches; then the best
// count with its mask words.
size_t SmallestYay0Possible(const Bytes& input) {
  const size_t n = input.size();
  constexpr uint64_t kNone = ~uint64_t{0};
  // fewest[i][items]: bytes for input[0, i) in exactly |items| items.
  std::vector<std::vector<uint64_t>> fewest(n + 1, std::vector<uint64_t>(n + 1, kNone));
  fewest[0][0] = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t longest = 0;
    for (size_t distance = 1; distance <= std::min<size_t>(i, 4096); ++distance) {
      size_t length = 0;
      while (length < 273 && i + length < n && input[i + length] == input[i + length - distance]) {
        ++length;
      }
      longest = std::max(longest, length);
    }
    for (size_t items = 0; items <= i; ++items) {
      if (fewest[i][items] == kNone) continue;
      auto reach = [&](size_t to, uint64_t bytes) {
        fewest[to][items + 1] = std::min(fewest[to][items + 1], fewest[i][items] + bytes);
      };
      reach(i + 1, 1);
      for (size_t length = 3; length <= longest; ++length) reach(i + length, length <= 17 ? 2 : 3);
    }
  }
  size_t best = SIZE_MAX;
  for (size_t items = 0; items <= n; ++items) {
    if (fewest[n][items] == kNone) continue;
    best = std::min<size_t>(best, 16 + 4 * ((items + 31) / 32) + fewest[n][items]);
  }
  return best;
}

Bytes EncodeSmallestYay0(const Bytes& input) {
  Bytes stream;
  uint64_t length = 0;
  std::string error;
  EXPECT_TRUE(EncodeYay0Smallest(input.data(), static_cast<uint32_t>(input.size()),
                                 ByteSink{Collect, &stream}, &length, &error))
      << error;
  EXPECT_EQ(length, stream.size());
  return stream;
}

// The smallest Yay0 parse gives the smallest stream there is, decodes
// back, and is never longer than the Yaz0-smallest parse rewritten (the
// two differ only where a mask word more or less changes the choice).
TEST(Yay0Smallest, IsTheSmallestStreamThereIs) {
  std::vector<Bytes> inputs = {FromText(""), FromText("a"), FromText("abcabcabc"),
                               FromText(std::string(600, 'z'))};
  std::mt19937 random(11);
  for (int round = 0; round < 250; ++round) {
    Bytes input(30 + random() % 120);
    const int letters = 1 + static_cast<int>(random() % 5);
    for (uint8_t& b : input) b = static_cast<uint8_t>('a' + random() % letters);
    inputs.push_back(input);
  }
  // Longer ones, of many items, so that parses cross mask words.
  for (int round = 0; round < 30; ++round) {
    Bytes input(200 + random() % 300);
    for (uint8_t& b : input) b = static_cast<uint8_t>('a' + random() % (8 + round % 8));
    inputs.push_back(input);
  }
  // Phrases of 15 to 25 bytes repeated with small changes: references
  // around the 17/18-byte border of the two reference forms compete.
  for (int round = 0; round < 40; ++round) {
    std::vector<Bytes> phrases(3);
    for (Bytes& phrase : phrases) {
      phrase.resize(15 + random() % 11);
      for (uint8_t& b : phrase) b = static_cast<uint8_t>('a' + random() % 20);
    }
    Bytes input;
    while (input.size() < 300) {
      const Bytes& phrase = phrases[random() % phrases.size()];
      input.insert(input.end(), phrase.begin(), phrase.begin() + 10 + random() % (phrase.size() - 9));
      if (random() % 3 == 0) input.push_back(static_cast<uint8_t>('A' + random() % 26));
    }
    inputs.push_back(input);
  }
  for (const Bytes& input : inputs) {
    const Bytes stream = EncodeSmallestYay0(input);
    EXPECT_EQ(stream.size(), SmallestYay0Possible(input)) << input.size();
    Bytes output;
    std::string error;
    ASSERT_TRUE(DecodeAll(stream, &output, &error)) << error;
    EXPECT_EQ(output, input);
    const Bytes yaz0 = Encode(input, Yaz0Parse::kSmallest);
    Bytes rewritten;
    uint64_t length = 0;
    ASSERT_TRUE(Yaz0ToYay0(yaz0.data(), yaz0.size(), ByteSink{Collect, &rewritten}, &length,
                           &error));
    EXPECT_LE(stream.size(), rewritten.size());
  }
}

}  // namespace
