#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ulvexocr {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character of UTF-8 input. An ill-formed sequence is one invalid
// character spanning its longest valid prefix (at least one byte), so that
// each broken sequence becomes exactly one U+FFFD, as Unicode recommends.
struct Utf8Char {
  char32_t code = kReplacementCharacter;
  std::size_t size = 1;
  bool valid = false;
};

// The character that starts at `text[pos]`; `pos` must be inside `text`.
// Overlong forms, surrogates and values past U+10FFFF are invalid.
Utf8Char ReadUtf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `code`, which must be a Unicode scalar value (not
// a surrogate, at most U+10FFFF): ReadUtf8 reads it back as one valid
// character.
void AppendUtf8(std::string& out, char32_t code);

}  // namespace ulvexocr
