/*
 * Decodes one UTF-8 character at a given position and encodes one code point back to UTF-8.
 * ReadUtf8 always reports at least one byte consumed, so a caller stepping by its size always
 * moves forward, even through broken input.
 */
#include "encoding/utf8.h"

namespace ulvexocr {

Utf8Char ReadUtf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  Utf8Char ch;
  if (lead < 0x80) {
    ch.code = lead;
    ch.valid = true;
    return ch;
  }
  // low and high bound only the first continuation byte; this is where overlong forms, surrogates
  // and values past U+10FFFF are rejected. The bounds are reset to 80..BF after that byte.
  std::size_t length = 0;
  char32_t code = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return ch;
  }
  std::size_t taken = 1;
  // Stops at the end of the text or at the first out-of-range byte. For example, E0 80 stops at
  // 80, which is below A0, so only E0 is taken. That byte becomes one invalid character of size 1.
  while (taken < length && pos + taken < text.size()) {
    const auto next = static_cast<unsigned char>(text[pos + taken]);
    if (next < low || next > high) break;
    // Worked example: E2 82 AC gives 2, then 0x82, then 0x20AC.
    code = (code << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
    ++taken;
  }
  // The size is set even when the sequence is invalid, so the bytes of the broken prefix are
  // skipped as one character.
  ch.size = taken;
  if (taken == length) {
    ch.code = code;
    ch.valid = true;
  }
  return ch;
}

// The range thresholds pick the length. For example, 0x20AC is below 0x10000, so it is written as
// E2 82 AC.
void AppendUtf8(std::string& out, char32_t code) {
  char bytes[4];
  std::size_t size = 0;
  if (code < 0x80) {
    bytes[size++] = static_cast<char>(code);
  } else if (code < 0x800) {
    bytes[size++] = static_cast<char>(0xC0 | (code >> 6));
    bytes[size++] = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes[size++] = static_cast<char>(0xE0 | (code >> 12));
    bytes[size++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes[size++] = static_cast<char>(0xF0 | (code >> 18));
    bytes[size++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | (code & 0x3F));
  }
  out.append(bytes, size);
}

}  // namespace ulvexocr
