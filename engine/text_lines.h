#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ulvexocr {

// Whether `c` is written without blanks between words: CJK ideographs (all
// blocks and extensions, radicals, compatibility ideographs), CJK symbols and
// punctuation, kana, bopomofo and the full-width and half-width forms. Hangul
// is left out because Korean separates its words with blanks.
bool IsCjk(char32_t c);

// Removes every run of ASCII blanks that stands between two CJK characters
// (Tesseract separates them like words). Bytes that are no valid UTF-8 are
// kept and count as non-CJK.
std::string RemoveBlanksBetweenCjk(std::string_view utf8);

// One recognised line as the service returns it: blanks between CJK
// characters removed, leading and trailing ASCII white space trimmed.
std::string NormalizeLine(std::string_view line);

// Splits `text` at line feeds and normalises each line; empty lines are left
// out. Used for the text that the tesseract command prints.
std::vector<std::string> TextToLines(std::string_view text);

}  // namespace ulvexocr
