/*
 * Converts between UTF-8 and UTF-16, decoding UTF-8 through ReadUtf8 and writing code points above
 * 0xFFFF as surrogate pairs; the lenient forms keep going where the strict one returns nullopt.
 */
#include "encoding/utf16.h"

#include "encoding/utf8.h"

namespace ulvexocr {
namespace {

void AppendUtf16(std::u16string& out, char32_t code) {
  if (code < 0x10000) {
    out += static_cast<char16_t>(code);
    return;
  }
  // For U+1F600, 0xF600 remains, giving the high unit 0xD83D and the low unit 0xDE00.
  code -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (code >> 10));
  out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
}

std::optional<std::u16string> ConvertUtf8(std::string_view utf8, bool strict) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Char c = ReadUtf8(utf8, pos);
    if (!c.valid && strict) return std::nullopt;
    AppendUtf16(out, c.code);
    pos += c.size;
  }
  return out;
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// With strict false, ConvertUtf8 never returns nullopt, so the dereference always has a value.
std::u16string Utf16FromUtf8(std::string_view utf8) { return *ConvertUtf8(utf8, false); }

std::optional<std::u16string> StrictUtf16FromUtf8(std::string_view utf8) { return ConvertUtf8(utf8, true); }

std::string Utf8FromUtf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t unit = utf16[i];
    if (IsHighSurrogate(unit) && i + 1 < utf16.size() && IsLowSurrogate(utf16[i + 1])) {
      AppendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{utf16[i + 1]} - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8(out, kReplacementCharacter);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace ulvexocr
