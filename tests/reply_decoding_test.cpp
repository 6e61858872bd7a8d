#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "client/reply.h"

namespace ulvexocr {
namespace {

using namespace std::string_literals;

// Throws nlohmann::json::type_error where `text` is not valid UTF-8.
void ExpectValidUtf8(const std::string& text, std::string_view context) {
  EXPECT_NO_THROW((void)nlohmann::json(text).dump()) << "invalid UTF-8 from " << context;
}

struct DecodeCase {
  std::string input;
  std::string expected;
};

TEST(DecodeUnicodeEscapesTest, Table) {
  const DecodeCase cases[] = {
      {"", ""},
      {R"(\u000d\u000a)", "\r\n"},
      {R"(A1\u000d\u000aB2)", "A1\r\nB2"},
      {R"(\u4e2d\u6587)", "中文"},
      {R"(\u0048\u0069!)", "Hi!"},
      {R"(\u41)", "A"},
      {R"(\u41zz)", "A"},
      {R"(\u41zzTail)", "ATail"},
      {R"(\U0041)", R"(\U0041)"},
      {"plain text, no escapes", "plain text, no escapes"},
      // Code 0 is dropped and the text goes on.
      {R"(x\u)", "x"},
      {R"(\uzz12AB)", "AB"},
      {R"(\u0000abc)", "abc"},
      {"a\0b"s, "ab"},
      {R"(\u00zzz)", "z"},
      // An escaped backslash is decoded before it can start a \u escape.
      {R"(a\\u0041)", R"(a\u0041)"},
      {R"(a\\\u0041)", R"(a\A)"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\x\U\'\)", R"(\x\U\'\)"},
      // The window of a \u escape ends before a backslash.
      {R"(\u41\u0042)", "AB"},
      {R"(\u41\n)", "A\n"},
      {R"(\u\u0041)", "A"},
      // The window counts UTF-16 code units: one for a BMP character, two
      // beyond it; when only one is left, the low half stays and is lost.
      {R"(\u41中文字Tail)", "A字Tail"},
      {R"(\u41😀Tail)", "ATail"},
      {R"(\u414😀Tail)", "\u0414\uFFFDTail"},
      {R"(\uD83D\uzzz😀)", "\uFFFD\uFFFD"},
      // Surrogates: pairs join, lone halves become U+FFFD.
      {R"(\uD83D\uDE00)", "😀"},
      {R"(\ud83d\ude00!)", "😀!"},
      {R"(\uD83D\u0000\uDE00)", "😀"},
      {R"(\uD83D)", "\uFFFD"},
      {R"(\uDE00\uD83D)", "\uFFFD\uFFFD"},
      {R"(\uD83Dx\uDE00)", "\uFFFDx\uFFFD"},
      {R"(\uD83D\n\uDE00)", "\uFFFD\n\uFFFD"},
      {R"(\uD83D\uD83D\uDE00)", "\uFFFD😀"},
      // Ill-formed UTF-8 becomes one U+FFFD per broken sequence.
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"\xE4\xB8", "\uFFFD"},
      {"\xE4\xB8"
       "A",
       "\uFFFDA"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {R"(\u41)"
       "\xFF\xFF"
       "zB",
       "AzB"},
      // Only the reply extraction knows item separators.
      {R"(a","b)", R"(a","b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string decoded = DecodeUnicodeEscapes(c.input);
    EXPECT_EQ(decoded, c.expected);
    ExpectValidUtf8(decoded, c.input);
  }
}

// Every byte value standing alone: ASCII but NUL stays, the rest is ill-formed.
TEST(DecodeUnicodeEscapesTest, EverySingleByte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string input(1, static_cast<char>(b));
    const std::string expected = b == 0 ? "" : b < 0x80 ? input : "\uFFFD";
    EXPECT_EQ(DecodeUnicodeEscapes(input), expected);
  }
}

// Every code unit through \u: the result is that character, dropped for 0,
// U+FFFD for a lone surrogate.
TEST(DecodeUnicodeEscapesTest, EveryCodeUnit) {
  for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", unit);
    const std::string decoded = DecodeUnicodeEscapes(escape);
    std::string expected;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      expected = "\uFFFD";
    } else if (unit != 0) {
      expected = nlohmann::json::parse("\""s + escape + "\"").get<std::string>();
    }
    ASSERT_EQ(decoded, expected) << escape;
  }
}

struct ExtractCase {
  std::string reply;
  std::string text;
  bool error_reply = false;
};

TEST(ExtractRecognizedTextTest, Table) {
  const ExtractCase cases[] = {
      {R"(["Line1","Line2"])", "Line1\r\nLine2"},
      {R"({"a":1,"b":["A1","B2"],"c":2})", "A1\r\nB2"},
      {R"(["\u4e2d\u6587","OK"])", "中文\r\nOK"},
      {R"(["a","","b"])", "a\r\n\r\nb"},
      {R"({"a":[]})", ""},
      {R"(["HEAD"])", "HEAD"},
      {"", ""},
      {R"({"a":1})", ""},
      {R"([""])", ""},
      {R"(["A1", "B2"])", R"(A1", "B2)"},
      {R"([ "A1" ])", R"("A1")"},
      {R"({"a":["x"],"b":["y"]})", R"(x"],"b":["y)"},
      // Refusal looks only outside the recognised lines.
      {R"(["ahead"])", "ahead"},
      {R"(["headline","a[]b"])", "headline\r\na[]b"},
      {R"({"head":{"code":1},"x":["a"]})", "", true},
      {R"({"x":["a"],"head":1})", "", true},
      {R"({"x":["a"],"z":[]})", ""},
      {R"({"head":1,"x":[]})", ""},
      {R"(HEAD["a"])", "a"},
      // Each side is searched on its own: "he" before and "ad" after.
      {R"(he["a"]ad)", "a"},
      {R"([["a"]])", R"("a")"},
      // Nothing between the brackets: the whole reply is searched.
      {R"([1])", ""},
      {R"([])", ""},
      {R"(]x[)", ""},
      {R"(]head[)", "", true},
      {R"({"head"})", "", true},
      // The two characters the cut drops are not examined either.
      {R"([ahead])", "hea"},
      {"[", ""},
      {"]", ""},
      // Escapes are decoded, and an escaped quotation mark is never part of
      // an item separator.
      {R"(["a\/b"])", "a/b"},
      {R"(["a\",","b"])", "a\",\r\nb"},
      {R"(["a\\","b"])", "a\\\r\nb"},
      {R"(["a\\\",","b"])", "a\\\",\r\nb"},
      {R"(["say \"hi\""])", R"(say "hi")"},
      // A separator ends the window of a \u escape before it.
      {R"(["\u41","B"])", "A\r\nB"},
      {R"(["\u","B"])", "\r\nB"},
      {R"(["\uD83D","\uDE00"])", "\uFFFD\r\n\uFFFD"},
      {"[\"a\xFF\"]", "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const ExtractedText extracted = ExtractRecognizedText(c.reply);
    EXPECT_EQ(extracted.text, c.text);
    EXPECT_EQ(extracted.error_reply, c.error_reply);
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::filesystem::path> SuiteFiles(std::string_view prefix) {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path dir = std::filesystem::path(ULVEXOCR_TESTDATA_DIR) / "JSONTestSuite";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The quoted string of a one-string JSON file, without its quotation marks.
std::string StringBody(const std::string& json) {
  const auto open = json.find('"');
  const auto close = json.rfind('"');
  if (open == std::string::npos || close <= open) return {};
  return json.substr(open + 1, close - open - 1);
}

// A valid JSON string decodes exactly as a JSON parser reads it, except that
// U+0000 is dropped: the \u window never cuts into valid JSON, since every
// escape there is followed by four hex digits.
TEST(ReplyDecodingJsonSuiteTest, ValidStringsDecodeLikeAJsonParser) {
  const auto files = SuiteFiles("y_string_");
  ASSERT_GE(files.size(), 40U);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::string json = ReadFile(path);
    const auto parsed = nlohmann::json::parse(json);
    std::string expected = (parsed.is_array() ? parsed.at(0) : parsed).get<std::string>();
    std::erase(expected, '\0');
    const std::string body = StringBody(json);
    ASSERT_FALSE(body.empty());

    EXPECT_EQ(DecodeUnicodeEscapes(body), expected);
    const ExtractedText extracted = ExtractRecognizedText("[\"" + body + "\"]");
    EXPECT_FALSE(extracted.error_reply);
    EXPECT_EQ(extracted.text, expected);
  }
}

}  // namespace
}  // namespace ulvexocr

namespace ulvexocr {
namespace {

TEST(ExtractServiceReasonTest, Table) {
  const struct {
    std::string_view reply;
    std::string reason;
  } cases[] = {
      {R"({"error":"not an image"})", "not an image"},
      {R"( {"error" : "say \"hi\"", "code": 1})", "say \"hi\""},
      {R"({"error":"\u4e2d\u6587 \ud83d\ude00"})", "中文 😀"},
      {"{\"error\":\"a\\u0000b\\u001bc\\u0085d\x7F\"}", "abcd"},  // controls of every kind go
      {R"({"error":"  padded  "})", "padded"},
      {R"({"error":""})", ""},
      {R"({"error":"never ends)", ""},
      {R"({"code":1,"error":"not first"})", ""},
      {R"(["error"])", ""},
      {R"({"error":42})", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractServiceReason(c.reply), c.reason) << c.reply;
  }
}

TEST(CleanPeerTextTest, CutsAtACharacterBoundary) {
  EXPECT_EQ(CleanPeerText("abcdef", 6), "abcdef");
  EXPECT_EQ(CleanPeerText("abcdefg", 6), "abc...");
  EXPECT_EQ(CleanPeerText("ab中文", 6), "ab...");  // never half of 中
  EXPECT_EQ(CleanPeerText("ab\xFF", 10), "ab\xEF\xBF\xBD");
  EXPECT_EQ(CleanPeerText("abcdef", 2), "..");
  EXPECT_EQ(CleanPeerText(" \tx\r\n", 10), "x");
}

}  // namespace
}  // namespace ulvexocr
