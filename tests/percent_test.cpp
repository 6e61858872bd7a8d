#include "encoding/percent.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/base64.h"
#include "encoding/internal.h"

namespace ulvexocr {
namespace {

// Written independently of the encoder's tables: printf's upper-case hex.
std::string ReferenceEncode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (plain) {
      out += ch;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

struct Encoder {
  const char* name;
  std::size_t (*size)(std::string_view);
  char* (*encode)(std::string_view, char*);
};

// The public entry points (AVX2 where the CPU has it) and the portable loops.
const Encoder kEncoders[] = {
    {"dispatched", PercentEncodedSize, PercentEncodeTo},
    {"scalar", encoding_internal::PercentEncodedSizeScalar, encoding_internal::PercentEncodeScalarTo},
};

// Encodes into a buffer with guard bytes on both sides, so a write outside
// the text or a wrong returned end shows up.
std::string EncodeWith(const Encoder& encoder, std::string_view text) {
  constexpr std::size_t kGuard = 40;
  const std::size_t size = encoder.size(text);
  std::string buffer(size + 2 * kGuard, '#');
  char* const begin = buffer.data() + kGuard;
  char* const end = encoder.encode(text, begin);
  EXPECT_EQ(end - begin, static_cast<std::ptrdiff_t>(size)) << encoder.name;
  EXPECT_EQ(buffer.compare(0, kGuard, std::string(kGuard, '#')), 0)
      << encoder.name << ": wrote before the output";
  EXPECT_EQ(buffer.compare(kGuard + size, kGuard, std::string(kGuard, '#')), 0)
      << encoder.name << ": wrote past the output";
  return std::string(begin, size);
}

TEST(PercentEncode, Table) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    std::string_view encoded;
  } cases[] = {
      {"", ""},
      {"abcXYZ0189", "abcXYZ0189"},
      {"+/8=", "%2B%2F8%3D"},
      {"AA==", "AA%3D%3D"},
      {"a b", "a%20b"},
      {"%", "%25"},
      {"%2B", "%252B"},
      {"-._~*", "%2D%2E%5F%7E%2A"},
      // The neighbours of each plain range.
      {"/09:@AZ[`az{", "%2F09%3A%40AZ%5B%60az%7B"},
      // A double-byte character; the second byte is the code of "A".
      {"\xB0\xA1", "%B0%A1"},
      {"\x81\x41", "%81A"},
      {"\x01\x0F\x10", "%01%0F%10"},
      {"a\0b"sv, "a%00b"},
      {"\x7F\x80\xFF", "%7F%80%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.text), c.encoded) << '"' << c.text << '"';
    for (const Encoder& encoder : kEncoders)
      EXPECT_EQ(EncodeWith(encoder, c.text), c.encoded) << encoder.name;
  }
}

TEST(PercentEncode, EveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string expected = ReferenceEncode(one);
    EXPECT_EQ(PercentEncode(one), expected) << "byte " << b;
    EXPECT_EQ(PercentEncodedSize(one), expected.size()) << "byte " << b;
    for (const Encoder& encoder : kEncoders) EXPECT_EQ(EncodeWith(encoder, one), expected) << encoder.name;
    all += one;
  }
  // 62 plain bytes and 194 escapes, in one text long enough for the wide loops.
  EXPECT_EQ(PercentEncodedSize(all), 62u + 3u * 194u);
  for (const Encoder& encoder : kEncoders)
    EXPECT_EQ(EncodeWith(encoder, all), ReferenceEncode(all)) << encoder.name;
}

TEST(PercentEncode, MatchesReferenceForEveryLengthUpTo300) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes random(512);
  for (auto& b : random) b = static_cast<std::uint8_t>(byte(rng));
  const std::string base64 = EncodeBase64(random);
  const std::string arbitrary(random.begin(), random.end());
  const std::string plain(400, 'x');
  // Sparse, dense and no escapes: the block loop takes a different path in each.
  for (const std::string* source : {&base64, &arbitrary, &plain}) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
      for (std::size_t n = 0; n <= 300; ++n) {
        const std::string_view text = std::string_view(*source).substr(offset, n);
        const std::string expected = ReferenceEncode(text);
        for (const Encoder& encoder : kEncoders) {
          ASSERT_EQ(EncodeWith(encoder, text), expected)
              << encoder.name << ", length " << n << ", offset " << offset;
        }
        ASSERT_EQ(PercentEncode(text), expected);
      }
    }
  }
}

TEST(PercentEncode, MatchesReferenceForMegabytesOfBase64) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes random((std::size_t{3} << 20) + 1);
  for (auto& b : random) b = static_cast<std::uint8_t>(byte(rng));
  const std::string text = EncodeBase64(random);
  const std::string expected = ReferenceEncode(text);
  EXPECT_EQ(PercentEncode(text), expected);
  for (const Encoder& encoder : kEncoders) {
    std::string out(encoder.size(text), '#');
    EXPECT_EQ(encoder.encode(text, out.data()), out.data() + out.size()) << encoder.name;
    EXPECT_EQ(out, expected) << encoder.name;
  }
}

TEST(PercentDecode, Table) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a+b", "a b"},
      {"%2B%2F%3D", "+/="},
      {"%2b%2f%3d", "+/="},
      {"%00%FF", std::string_view("\0\xFF", 2)},
      {"%25", "%"},
      {"100%25+sure", "100% sure"},
      {"~-._*", "~-._*"},  // what other encoders leave plain passes through
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in), std::string(c.out)) << c.in;
  }
  for (std::string_view bad : {"%", "%4", "a%", "%G0", "%0g", "%%41", "ab%2", "%+1"}) {
    EXPECT_EQ(PercentDecode(bad), std::nullopt) << bad;
  }
}

// Every byte value, alone and all together, through encode and back.
TEST(PercentDecode, UndoesPercentEncodeForEveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(PercentDecode(PercentEncode(one)), one) << "byte " << b;
    // Either case of an escape's hex digits decodes alike.
    std::string lower = PercentEncode(one);
    if (lower.front() == '%') {
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(PercentDecode(lower), one) << "byte " << b;
    all += one;
  }
  EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
}

// Cut at every pair of places, so at each place in every escape, the pieces
// decode to what the whole decodes to, and fail where it fails.
TEST(PercentDecoder, PiecesCutAnywhereDecodeAsTheWhole) {
  const std::string_view texts[] = {"", "abc", "a+b", "%2B%2F%3D", "%2b%2f%3d", "100%25+sure", "%00%FF%41",
                                    "Zm9v%2B%2F8%3D",
                                    // and bad ones, with the fault early, late and across a cut
                                    "%", "%4", "a%", "%G0", "%0g", "%%41", "ab%2", "%+1", "%41%4", "%41%%"};
  for (const std::string_view text : texts) {
    const std::optional<std::string> whole = PercentDecode(text);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        PercentDecoder decoder;
        std::string out;
        bool ok = true;
        for (const std::string_view piece : {text.substr(0, i), text.substr(i, j - i), text.substr(j)}) {
          ok = decoder.Feed(piece, out) && ok;
        }
        const std::optional<std::string> pieces =
            ok && decoder.Complete() ? std::optional<std::string>(out) : std::nullopt;
        ASSERT_EQ(pieces, whole) << '"' << text << "\" cut at " << i << " and " << j;
      }
    }
  }
}

TEST(PercentDecoder, StaysRefusedAfterABadEscape) {
  PercentDecoder decoder;
  std::string out;
  EXPECT_TRUE(decoder.Feed("a%4", out));
  EXPECT_FALSE(decoder.Complete());
  EXPECT_FALSE(decoder.Feed("zb", out));
  EXPECT_EQ(out, "a");
  EXPECT_FALSE(decoder.Feed("%41", out));
  EXPECT_FALSE(decoder.Complete());
  EXPECT_EQ(out, "a");
}

}  // namespace
}  // namespace ulvexocr
