#pragma once

#include <string>
#include <string_view>

namespace ulvexocr::win32 {

// UTF-8 ↔ UTF-16, the window's texts and the W APIs' strings. Invalid input
// becomes U+FFFD rather than failing: these are texts to show.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace ulvexocr::win32
