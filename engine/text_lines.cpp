#include "engine/text_lines.h"

#include <cstddef>

#include "encoding/utf8.h"

namespace ulvexocr {
namespace {

struct Range {
  char32_t first, last;
};

constexpr Range kCjkRanges[] = {
    {0x2E80, 0x2FDF},    // CJK radicals supplement, Kangxi radicals
    {0x2FF0, 0x303F},    // ideographic description, CJK symbols and punctuation
    {0x3040, 0x30FF},    // hiragana, katakana
    {0x3100, 0x312F},    // bopomofo
    {0x3190, 0x31FF},    // kanbun, bopomofo extended, CJK strokes, katakana extension
    {0x3200, 0x4DBF},    // enclosed CJK, CJK compatibility, extension A
    {0x4E00, 0x9FFF},    // CJK unified ideographs
    {0xF900, 0xFAFF},    // CJK compatibility ideographs
    {0xFE30, 0xFE4F},    // CJK compatibility forms
    {0xFF00, 0xFFEF},    // half-width and full-width forms
    {0x20000, 0x323AF},  // extensions B to H, compatibility supplement
};

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

bool IsCjk(char32_t c) {
  for (const Range& range : kCjkRanges) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

std::string RemoveBlanksBetweenCjk(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  bool previous_cjk = false;  // whether the last character before the pending blanks is CJK
  std::size_t blanks = 0;     // blanks read but not yet written
  for (std::size_t i = 0; i < utf8.size();) {
    if (utf8[i] == ' ') {
      ++blanks;
      ++i;
      continue;
    }
    const Utf8Char ch = ReadUtf8(utf8, i);
    const bool cjk = ch.valid && IsCjk(ch.code);
    if (!(previous_cjk && cjk)) out.append(blanks, ' ');
    blanks = 0;
    out.append(utf8.substr(i, ch.size));
    previous_cjk = cjk;
    i += ch.size;
  }
  out.append(blanks, ' ');
  return out;
}

std::string NormalizeLine(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && IsAsciiSpace(line[begin])) ++begin;
  while (end > begin && IsAsciiSpace(line[end - 1])) --end;
  return RemoveBlanksBetweenCjk(line.substr(begin, end - begin));
}

std::vector<std::string> TextToLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string line = NormalizeLine(text.substr(0, end));
    if (!line.empty()) lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace ulvexocr
