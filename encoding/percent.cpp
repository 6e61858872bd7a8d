#include "encoding/percent.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace ulvexocr {
namespace {

constexpr bool IsPlain(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// What each byte becomes, padded to four characters so that the fill loop
// can store a fixed width and advance by the real length (no branch on the
// byte class, which on Base64 text would mispredict every few dozen bytes).
struct EscapeTable {
  char text[256][4];
  std::uint8_t length[256];
};

constexpr EscapeTable MakeEscapeTable() {
  constexpr char kHex[] = "0123456789ABCDEF";
  EscapeTable t{};
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    if (IsPlain(c)) {
      t.text[i][0] = static_cast<char>(c);
      t.length[i] = 1;
    } else {
      t.text[i][0] = '%';
      t.text[i][1] = kHex[i >> 4];
      t.text[i][2] = kHex[i & 15];
      t.length[i] = 3;
    }
  }
  return t;
}

constexpr EscapeTable kEscapes = MakeEscapeTable();

}  // namespace

std::size_t PercentEncodedSize(std::string_view text) {
  // Branch-free so that the compiler can vectorise the count.
  std::size_t escaped = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool digit = static_cast<unsigned char>(c - '0') < 10;
    const bool letter = static_cast<unsigned char>((c | 0x20) - 'a') < 26;
    escaped += !(digit | letter);
  }
  return text.size() + 2 * escaped;
}

char* PercentEncodeTo(std::string_view text, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  // Every input byte yields at least one output byte, so while four input
  // bytes remain, the four-byte store stays inside the output.
  for (; end - in >= 4; ++in) {
    std::memcpy(out, kEscapes.text[*in], 4);
    out += kEscapes.length[*in];
  }
  for (; in != end; ++in) {
    std::memcpy(out, kEscapes.text[*in], kEscapes.length[*in]);
    out += kEscapes.length[*in];
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  std::string encoded;
  const std::size_t size = PercentEncodedSize(text);
  if (size == 0) return encoded;
#ifdef __cpp_lib_string_resize_and_overwrite
  // Skips the zero fill that resize would do before every byte is overwritten.
  encoded.resize_and_overwrite(size, [&](char* out, std::size_t) {
    return static_cast<std::size_t>(PercentEncodeTo(text, out) - out);
  });
#else
  encoded.resize(size);
  PercentEncodeTo(text, encoded.data());
#endif
  return encoded;
}

}  // namespace ulvexocr
