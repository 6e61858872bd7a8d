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

// PercentDecode for a text that arrives in pieces split anywhere, also inside
// an escape: the pieces fed one after another decode to the bytes of the
// whole, and fail where the whole fails. Holds at most two characters.
class PercentDecoder {
 public:
  // Appends the decoded bytes of `piece` to `out`. False from the first bad
  // escape on (the bytes before it are appended), and for every later piece.
  bool Feed(std::string_view piece, std::string& out);

  // Whether everything fed so far decodes: no bad escape and none left open.
  bool Complete() const { return !failed_ && pending_ == 0; }

 private:
  int pending_ = 0;  // characters of an escape seen so far: 0, 1 ("%") or 2 ("%X")
  int high_ = 0;     // the first hex digit's value, once pending_ is 2
  bool failed_ = false;
};

}  // namespace ulvexocr
