// The lines of `ulvexocr --format json`.
#include "cli/json_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace ulvexocr {
namespace {

// Each case gives FormatJsonLine a file name and a service reply, and expects one compact JSON
// object with "file" ahead of the reply's pages, ending in a newline; quotes in the name are
// escaped and invalid UTF-8 becomes the replacement character.
TEST(FormatJsonLineTest, NamesTheFileBeforeThePagesAsTheyCame) {
  const struct {
    const char* name;
    std::string file, reply, line;
  } cases[] = {
      {"a page with a line", "scans/p1.png",
       R"({"pages":[{"width":2,"height":1,"lines":[{"text":"中文","confidence":0.5,"box":[[0,0],[2,0],[2,1],[0,1]],"paragraph":0}]}]})",
       R"({"file":"scans/p1.png","pages":[{"width":2,"height":1,"lines":[{"text":"中文","confidence":0.5,"box":[[0,0],[2,0],[2,1],[0,1]],"paragraph":0}]}]})"
       "\n"},
      {"no pages", "-", R"({"pages":[]})",
       R"({"file":"-","pages":[]})"
       "\n"},
      {"a name with quotes and invalid UTF-8", "a\"b\xFF.png", R"({"pages":[]})",
       R"({"file":"a\"b)"
       "\xEF\xBF\xBD"
       R"(.png","pages":[]})"
       "\n"},
      // Spaces and escapes of the reply come out compact, in UTF-8.
      {"a reply laid out", "x", "{ \"pages\" : [ {\"lines\":[{\"text\":\"\\u4e2d\"}]} ] }",
       R"({"file":"x","pages":[{"lines":[{"text":"中"}]}]})"
       "\n"},
  };
  for (const auto& c : cases) {
    const auto line = FormatJsonLine(c.file, c.reply);
    // The assertion ends the test at the first failing case, so the result is never dereferenced
    // while it holds an error.
    ASSERT_TRUE(line) << c.name << ": " << line.error();
    EXPECT_EQ(*line, c.line) << c.name;
  }
}

// Empty or truncated input is no JSON, while valid JSON without a "pages" array (an array, another
// key, an object) gets the second message.
TEST(FormatJsonLineTest, RepliesWithoutPagesSayWhy) {
  const struct {
    std::string reply, error;
  } cases[] = {
      {"", "the service's reply is no JSON"},
      {R"({"pages":[)", "the service's reply is no JSON"},
      {R"(["a"])", "the service's reply holds no pages"},
      {R"({"lines":["a"]})", "the service's reply holds no pages"},
      {R"({"pages":{}})", "the service's reply holds no pages"},
  };
  for (const auto& c : cases) {
    // The file name takes no part in these errors, so "f" serves every case.
    const auto line = FormatJsonLine("f", c.reply);
    ASSERT_FALSE(line) << c.reply;
    EXPECT_EQ(line.error(), c.error) << c.reply;
  }
}

}  // namespace
}  // namespace ulvexocr
