#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ulvexocr {

// UTF-8 ↔ UTF-16, for the strings of the Windows W APIs (wchar_t is 16 bits
// there). Lenient: each ill-formed UTF-8 sequence, and each unpaired
// surrogate, becomes one U+FFFD, so a text to show or a reason to report
// never fails to convert.
std::u16string Utf16FromUtf8(std::string_view utf8);
std::string Utf8FromUtf16(std::u16string_view utf16);

// The same, but nullopt when `utf8` is not well-formed: for a file name,
// which must name exactly the file the user gave.
std::optional<std::u16string> StrictUtf16FromUtf8(std::string_view utf8);

#ifdef _WIN32
inline std::wstring WideFromUtf8(std::string_view utf8) {
  const std::u16string text = Utf16FromUtf8(utf8);
  return std::wstring(text.begin(), text.end());
}

inline std::string Utf8FromWide(std::wstring_view wide) {
  return Utf8FromUtf16(std::u16string(wide.begin(), wide.end()));
}
#endif

}  // namespace ulvexocr
