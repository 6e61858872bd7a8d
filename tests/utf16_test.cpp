// UTF-8 ↔ UTF-16 of encoding/: both directions over every scalar value, and
// what becomes of ill-formed input on either side.
#include "encoding/utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "encoding/utf8.h"

namespace ulvexocr {
namespace {

TEST(Utf16Test, EveryScalarValueRoundTrips) {
  std::string utf8;
  std::u16string expected;
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    AppendUtf8(utf8, code);
    if (code < 0x10000) {
      expected += static_cast<char16_t>(code);
    } else {
      expected += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      expected += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    }
  }
  const std::u16string utf16 = Utf16FromUtf8(utf8);
  ASSERT_EQ(utf16, expected);
  EXPECT_EQ(StrictUtf16FromUtf8(utf8), expected);
  EXPECT_EQ(Utf8FromUtf16(utf16), utf8);
}

TEST(Utf16Test, IllFormedUtf8BecomesOneReplacementEach) {
  const struct {
    std::string_view utf8;
    std::u16string_view utf16;
  } cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},                  // cut short
      {"\xE4\xB8" "x", u"\uFFFDx"},         // a prefix is one character
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xC0\xAF", u"\uFFFD\uFFFD"},        // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16FromUtf8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(StrictUtf16FromUtf8(c.utf8), std::nullopt) << c.utf8;
  }
}

TEST(Utf16Test, UnpairedSurrogatesBecomeReplacements) {
  const struct {
    std::u16string utf16;
    std::string_view utf8;
  } cases[] = {
      {std::u16string(u"a") + char16_t{0xD800} + u"b", "a\uFFFDb"},
      {std::u16string(1, char16_t{0xDC00}), "\uFFFD"},
      {std::u16string{char16_t{0xDC00}, char16_t{0xD800}}, "\uFFFD\uFFFD"},  // the wrong way round
      {std::u16string(1, char16_t{0xDBFF}), "\uFFFD"},                       // last unit
      {u"中文😀", "中文😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8FromUtf16(c.utf16), c.utf8);
}

}  // namespace
}  // namespace ulvexocr
