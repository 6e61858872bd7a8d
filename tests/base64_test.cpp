#include "encoding/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/internal.h"

namespace ulvexocr {
namespace {

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes RandomBytes(std::size_t n, std::mt19937& rng) {
  Bytes b(n);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
  return b;
}

// Every implementation of the encoder; the AVX2 one only where the CPU has it.
struct Encoder {
  const char* name;
  char* (*encode)(ByteView, char*);
};

using encoding_internal::Base64HasAvx2;
using encoding_internal::EncodeBase64Avx2To;
using encoding_internal::EncodeBase64ScalarTo;

std::vector<Encoder> Encoders() {
  std::vector<Encoder> encoders = {{"dispatched", EncodeBase64To}, {"scalar", EncodeBase64ScalarTo}};
  if (Base64HasAvx2()) encoders.push_back({"avx2", EncodeBase64Avx2To});
  return encoders;
}

// Encodes into a buffer with guard bytes on both sides, so a write outside
// the text or a wrong returned end shows up.
std::string EncodeWith(const Encoder& encoder, ByteView bytes) {
  constexpr std::size_t kGuard = 40;
  const std::size_t size = Base64EncodedSize(bytes.size());
  std::string buffer(size + 2 * kGuard, '#');
  char* const begin = buffer.data() + kGuard;
  char* const end = encoder.encode(bytes, begin);
  EXPECT_EQ(end - begin, static_cast<std::ptrdiff_t>(size))
      << encoder.name << ", " << bytes.size() << " bytes";
  EXPECT_EQ(buffer.find_first_not_of('#'), size == 0 ? std::string::npos : kGuard) << encoder.name;
  EXPECT_EQ(buffer.find_last_not_of('#'), size == 0 ? std::string::npos : kGuard + size - 1) << encoder.name;
  return std::string(begin, size);
}

// OpenSSL's decoder as the independent reference. It yields whole groups of
// three, so the bytes that stand for the padding are cut off here.
Bytes ReferenceDecode(const std::string& text) {
  Bytes out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << "OpenSSL rejected " << text.substr(0, 80);
  if (n < 0) return {};
  const auto pad = static_cast<std::size_t>(
      std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct Vector {
  Bytes bytes;
  std::string text;
};

// RFC 4648 section 10, then the cases around padding, zero bytes and the
// last two alphabet characters.
const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> vectors = {
      {ToBytes(""), ""},
      {ToBytes("f"), "Zg=="},
      {ToBytes("fo"), "Zm8="},
      {ToBytes("foo"), "Zm9v"},
      {ToBytes("foob"), "Zm9vYg=="},
      {ToBytes("fooba"), "Zm9vYmE="},
      {ToBytes("foobar"), "Zm9vYmFy"},
      {{0x00}, "AA=="},
      {{0x00, 0x00}, "AAA="},
      {{0x00, 0x00, 0x00}, "AAAA"},
      {{0x00, 0x00, 0x00, 0x00}, "AAAAAA=="},
      {{'a', 0x00, 'b', 0x00}, "YQBiAA=="},
      {{0xFC}, "/A=="},
      {{0xFF}, "/w=="},
      {{0xFF, 0xFF}, "//8="},
      {{0xFF, 0xFF, 0xFF}, "////"},
      {{0xFB, 0xEF, 0xBE}, "++++"},
      {{0xFB, 0xFF}, "+/8="},
      {{0x14, 0xFB, 0x9C, 0x03, 0xD9, 0x7E}, "FPucA9l+"},
      {{0x14, 0xFB, 0x9C, 0x03, 0xD9}, "FPucA9k="},
      {{0x14, 0xFB, 0x9C, 0x03}, "FPucAw=="},
      // Long enough for the wide loops, with a tail in each position.
      {ToBytes("The quick brown fox jumps over the lazy dog."),
       "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4="},
      {ToBytes("The quick brown fox jumps over the lazy dog"),
       "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw=="},
      {ToBytes("The quick brown fox jumps over the lazy do"),
       "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRv"},
  };
  return vectors;
}

TEST(EncodeBase64, KnownVectors) {
  for (const Vector& v : Vectors()) {
    EXPECT_EQ(EncodeBase64(v.bytes), v.text);
    for (const Encoder& encoder : Encoders()) EXPECT_EQ(EncodeWith(encoder, v.bytes), v.text) << encoder.name;
  }
}

TEST(DecodeBase64, KnownVectors) {
  for (const Vector& v : Vectors()) EXPECT_EQ(DecodeBase64(v.text), v.bytes) << v.text;
}

// The first character of a group is "/" exactly for first bytes 252..255.
TEST(EncodeBase64, FirstCharacterOfGroupForEveryByteValue) {
  for (int b = 0; b < 256; ++b) {
    const Bytes bytes = {0x00, 0x00, 0x00, static_cast<std::uint8_t>(b), 0x00, 0x00};
    for (const Encoder& encoder : Encoders()) {
      const std::string text = EncodeWith(encoder, bytes);
      ASSERT_EQ(text.size(), 8u);
      EXPECT_EQ(text[4] == '/', b >= 252) << encoder.name << ", byte " << b;
      EXPECT_EQ(text[4], "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[b >> 2]);
    }
  }
}

// Every length 0..300, every implementation, at every alignment of the input.
TEST(EncodeBase64, RoundTripsAgainstOpenSslForEveryLengthUpTo300) {
  std::mt19937 rng(7);
  const Bytes pool = RandomBytes(300 + 3, rng);
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t n = 0; n + offset <= pool.size() && n <= 300; ++n) {
      const ByteView bytes = ByteView(pool).subspan(offset, n);
      const Bytes expected(bytes.begin(), bytes.end());
      for (const Encoder& encoder : Encoders()) {
        const std::string text = EncodeWith(encoder, bytes);
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
        ASSERT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        ASSERT_EQ(ReferenceDecode(text), expected)
            << encoder.name << ", length " << n << ", offset " << offset;
        ASSERT_EQ(DecodeBase64(text), expected) << encoder.name << ", length " << n << ", offset " << offset;
      }
    }
  }
}

TEST(EncodeBase64, RoundTripsAgainstOpenSslForMegabytes) {
  std::mt19937 rng(11);
  for (const std::size_t n : {std::size_t{3} << 20, (std::size_t{3} << 20) + 1, (std::size_t{5} << 20) + 2}) {
    const Bytes bytes = RandomBytes(n, rng);
    const std::string text = EncodeBase64(bytes);
    ASSERT_EQ(text.size(), Base64EncodedSize(n));
    EXPECT_EQ(text.find_first_of("\r\n \0", 0, 4), std::string::npos);
    EXPECT_EQ(ReferenceDecode(text), bytes) << n << " bytes";
    EXPECT_EQ(DecodeBase64(text), bytes) << n << " bytes";
    for (const Encoder& encoder : Encoders()) {
      std::string other(text.size(), '#');
      encoder.encode(bytes, other.data());
      EXPECT_EQ(other, text) << encoder.name << ", " << n << " bytes";
    }
  }
}

TEST(DecodeBase64, RejectsEveryNonCanonicalText) {
  const std::string_view bad[] = {
      // Length not a multiple of four.
      "A",
      "AA",
      "AAA",
      "AAAAA",
      "Zg",
      "Zg=",
      "Zm9vYg=",
      "Zm9vYg===",
      // Characters outside the alphabet, anywhere.
      "AAA-",
      "AA_A",
      "A.AA",
      "Zm9v!mFy",
      "Zm9v\x80mFy",
      "Zm9v\xFFmFy",
      std::string_view("Zm9v\0mFy", 8),
      "Zm9-",
      "Zm8_",
      // Whitespace and line breaks.
      " Zm9v",
      "Zm9v ",
      "Zm9v\nYmFy",
      "Zm9v\r\nYmFy",
      "Zm\t9v",
      "Zm9vYmFy\n",
      // Padding in the wrong place or too much of it.
      "=",
      "====",
      "A===",
      "=AAA",
      "A=AA",
      "AA=A",
      "Zg==Zm8=",
      "Zg==AAAA",
      "Zm8=Zm9v",
      "Zm9v====",
      // Bits under the padding that are not zero (Zg== is canonical for "f").
      "Zh==",
      "Zv==",
      "Z/==",
      "Zm9=",
      "Zm+=",
  };
  for (const std::string_view text : bad) {
    EXPECT_EQ(DecodeBase64(text), std::nullopt) << "accepted \"" << text << '"';
  }
  // Only the canonical text of each padded quantum decodes.
  int accepted_one = 0;
  int accepted_two = 0;
  for (const char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
    accepted_one += DecodeBase64(std::string("Zg") + c + "=").has_value();
    accepted_two += DecodeBase64(std::string("Z") + c + "==").has_value();
  }
  EXPECT_EQ(accepted_one, 16);  // third character's low 2 bits zero
  EXPECT_EQ(accepted_two, 4);   // second character's low 4 bits zero
  EXPECT_EQ(DecodeBase64("Zm//"), (Bytes{0x66, 0x6F, 0xFF}));
}

// Untrusted input: a random text, mostly of alphabet and pad characters, is
// accepted only if it is the encoding of what it decodes to.
TEST(DecodeBase64, RandomTextIsAcceptedOnlyWhenCanonical) {
  std::mt19937 rng(3);
  const std::string_view chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/====== \n-_\x80";
  std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
  std::uniform_int_distribution<std::size_t> length(1, 16);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text(length(rng), ' ');
    for (char& c : text) c = chars[pick(rng)];
    const std::optional<Bytes> bytes = DecodeBase64(text);
    if (bytes) {
      ++accepted;
      EXPECT_EQ(EncodeBase64(*bytes), text);
    }
  }
  EXPECT_GT(accepted, 0);
}

// The text in three pieces, cut at every pair of places (so at every place in
// every quantum, and with empty pieces too), decodes as the whole does.
std::optional<Bytes> DecodeInPieces(std::string_view text, std::size_t first_cut, std::size_t second_cut) {
  Base64Decoder decoder;
  Bytes bytes;
  bool ok = true;
  for (const std::string_view piece :
       {text.substr(0, first_cut), text.substr(first_cut, second_cut - first_cut), text.substr(second_cut)}) {
    const std::size_t before = bytes.size();
    const bool fed = decoder.Feed(piece, bytes);
    // A refused piece is refused for good; an accepted one adds whole quanta.
    if (!ok) {
      EXPECT_FALSE(fed);
    }
    if (fed) {
      EXPECT_LE(bytes.size() - before, (piece.size() + 3) / 4 * 3);
    }
    ok = ok && fed;
  }
  if (!ok || !decoder.Complete()) return std::nullopt;
  return bytes;
}

TEST(Base64Decoder, PiecesCutAnywhereDecodeAsTheWhole) {
  std::vector<std::string> texts;
  for (const Vector& v : Vectors()) texts.push_back(v.text);
  for (const char* bad : {"A", "AAAAA", "Zg=", "Zm9vYg===", "AA_A", "Zm9v\nYmFy", "=AAA", "AA=A",
                          "Zg==Zm8=", "Zm9vYmFy====", "Zh==", "Zm+=", "Zm9vZm9vZm9vZm8=Z"}) {
    texts.push_back(bad);
  }
  for (const std::string& text : texts) {
    const std::optional<Bytes> whole = DecodeBase64(text);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        ASSERT_EQ(DecodeInPieces(text, i, j), whole) << '"' << text << "\" cut at " << i << " and " << j;
      }
    }
  }
}

TEST(Base64Decoder, RefusesAsSoonAsTheTextCannotBeValid) {
  Base64Decoder decoder;
  Bytes bytes;
  EXPECT_TRUE(decoder.Feed("Zm9v", bytes));
  EXPECT_TRUE(decoder.Feed("Zg", bytes));
  EXPECT_FALSE(decoder.Complete());  // a quantum is open
  EXPECT_TRUE(decoder.Feed("==", bytes));
  EXPECT_TRUE(decoder.Complete());
  EXPECT_EQ(bytes, ToBytes("foof"));
  EXPECT_FALSE(decoder.Feed("A", bytes));  // nothing after the padding
  EXPECT_FALSE(decoder.Complete());
  EXPECT_FALSE(decoder.Feed("", bytes));

  Base64Decoder bad_character;
  EXPECT_FALSE(bad_character.Feed("Zm9v-", bytes));
}

}  // namespace
}  // namespace ulvexocr
