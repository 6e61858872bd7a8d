#pragma once

#include <cstddef>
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

// The portable loops behind PercentEncodedSize and PercentEncodeTo, which use
// AVX2 where the CPU has it; exposed so that tests cover them on any machine.
std::size_t PercentEncodedSizeScalar(std::string_view text);
char* PercentEncodeScalarTo(std::string_view text, char* out);

}  // namespace ulvexocr
