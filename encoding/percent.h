#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ulvexocr {

// Length of PercentEncode(text): one per ASCII letter or digit, three per
// other byte.
std::size_t PercentEncodedSize(std::string_view text);

// Keeps ASCII letters and digits and writes every other byte as "%" and two
// upper-case hex digits (so "+/=" become "%2B%2F%3D" and a space "%20", never
// "+"). Writes exactly PercentEncodedSize(text) characters to `out` and returns
// the position after the last one. Cannot fail.
char* PercentEncodeTo(std::string_view text, char* out);

// The same as a new string, allocated once at its final size.
std::string PercentEncode(std::string_view text);

// The inverse of PercentEncode, as application/x-www-form-urlencoded
// components are decoded (WHATWG URL, "application/x-www-form-urlencoded
// parsing"): "%" and two hex digits (either case) become the byte they name,
// "+" a space, every other byte stays. Strict: a "%" without two hex digits
// after it gives nullopt. PercentDecode(PercentEncode(x)) == x for every x.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace ulvexocr
