// The UTF-8 reader and writer of encoding/, each against the other and
// against sequences that Unicode calls ill-formed.
#include "encoding/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ulvexocr {
namespace {

TEST(Utf8Test, WritesTheShortestFormOfEachLength) {
  const struct {
    char32_t code;
    std::string_view bytes;
  } cases[] = {
      {0x00, std::string_view("\0", 1)},
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {U'é', "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {U'中', "\xE4\xB8\xAD"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUtf8(out, c.code);
    EXPECT_EQ(out, "x" + std::string(c.bytes)) << std::hex << static_cast<unsigned>(c.code);
  }
}

// Every scalar value written and read back, in one text, so that each read
// also starts where the previous character ended.
TEST(Utf8Test, ReadsBackEveryScalarValue) {
  std::string text;
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    AppendUtf8(text, code);
  }
  std::size_t pos = 0;
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    ASSERT_LT(pos, text.size());
    const Utf8Char ch = ReadUtf8(text, pos);
    ASSERT_TRUE(ch.valid) << std::hex << static_cast<unsigned>(code);
    ASSERT_EQ(ch.code, code);
    pos += ch.size;
  }
  EXPECT_EQ(pos, text.size());
}

TEST(Utf8Test, IllFormedSequencesAreOneInvalidCharacterEach) {
  const struct {
    std::string_view text;
    std::size_t size;  // of the invalid character at the start
  } cases[] = {
      {"\x80", 1},              // continuation byte alone
      {"\xC0\x80", 1},          // overlong lead
      {"\xC2", 1},              // cut short
      {"\xE4\xB8", 2},          // cut short after a valid prefix
      {"\xE0\x80\x80", 1},      // overlong three-byte form
      {"\xED\xA0\x80", 1},      // surrogate
      {"\xF4\x90\x80\x80", 1},  // beyond U+10FFFF
      {"\xF0\x9F\x98", 3},
      {"\xFF", 1},
  };
  for (const auto& c : cases) {
    const Utf8Char ch = ReadUtf8(c.text, 0);
    EXPECT_FALSE(ch.valid);
    EXPECT_EQ(ch.code, kReplacementCharacter);
    EXPECT_EQ(ch.size, c.size);
  }
}

}  // namespace
}  // namespace ulvexocr
