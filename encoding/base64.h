#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/bytes.h"

namespace ulvexocr {

// Length of the Base64 text of n bytes: 4 * ceil(n / 3).
constexpr std::size_t Base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// RFC 4648 section 4 Base64 of `bytes`: standard alphabet, "=" padding, no
// line breaks. Writes exactly Base64EncodedSize(bytes.size()) characters to
// `out` and returns the position after the last one. Cannot fail.
char* EncodeBase64To(ByteView bytes, char* out);

// The same as a new string, allocated once at its final size. Empty in, empty out.
std::string EncodeBase64(ByteView bytes);

// Strict RFC 4648 section 4 decoding: the length must be a multiple of 4,
// only alphabet characters, "=" only as one or two final pad characters, and
// the unused bits before the padding must be zero (so that every text has at
// most one byte sequence). Returns nullopt on any violation.
std::optional<Bytes> DecodeBase64(std::string_view text);

// DecodeBase64 for a text that arrives in pieces split anywhere, also inside
// a quantum: the pieces fed one after another decode to the bytes of the
// whole and are refused where the whole is. Holds at most three characters.
class Base64Decoder {
 public:
  // Appends the bytes of the quanta that `piece` completes to `out`. False
  // from the first character that makes the text invalid (a character
  // outside the alphabet, "=" out of place, anything after the padding,
  // non-zero unused bits), and for every later piece.
  bool Feed(std::string_view piece, Bytes& out);

  // Whether the text fed so far is valid Base64 as it stands: nothing
  // refused and no quantum left open.
  bool Complete() const { return !failed_ && pending_size_ == 0; }

 private:
  bool DecodeQuantum(const unsigned char* quantum, Bytes& out);

  unsigned char pending_[4] = {};
  std::size_t pending_size_ = 0;
  bool padded_ = false;  // a quantum with padding has ended the text
  bool failed_ = false;
};

}  // namespace ulvexocr
