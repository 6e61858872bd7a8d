#include "service/text_lines.h"

#include <cstddef>
#include <cstdint>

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

// Decodes the UTF-8 sequence at `text[i]`; sets `length` to its byte count.
// An invalid sequence decodes as one byte to a value outside every range.
char32_t DecodeAt(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  length = 1;
  std::size_t count = 0;
  char32_t value = 0;
  if (lead < 0x80) return lead;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    value = lead & 0x07;
  } else {
    return 0xFFFFFFFF;
  }
  if (text.size() - i <= count) return 0xFFFFFFFF;
  for (std::size_t k = 1; k <= count; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0xFFFFFFFF;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (value < kMinimum[count] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return 0xFFFFFFFF;
  }
  length = count + 1;
  return value;
}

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
    std::size_t length = 0;
    const bool cjk = IsCjk(DecodeAt(utf8, i, length));
    if (!(previous_cjk && cjk)) out.append(blanks, ' ');
    blanks = 0;
    out.append(utf8.substr(i, length));
    previous_cjk = cjk;
    i += length;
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
