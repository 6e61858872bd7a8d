#include "encoding/percent.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "encoding/cpu_features.h"
#include "encoding/hex.h"
#include "encoding/internal.h"

#ifdef ULVEXOCR_ENCODING_X86
#include <immintrin.h>
#endif

namespace ulvexocr {
namespace {

using encoding_internal::PercentEncodedSizeScalar;
using encoding_internal::PercentEncodeScalarTo;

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

#ifdef ULVEXOCR_ENCODING_X86

// One bit per byte of the 32 at `in`, set where the byte needs an escape.
__attribute__((target("avx2"))) inline std::uint32_t EscapeMask(const unsigned char* in) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  // x <= limit (unsigned) as min(x, limit) == x; SSE/AVX lack unsigned compares.
  const __m256i d = _mm256_sub_epi8(c, _mm256_set1_epi8('0'));
  const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
  const __m256i l = _mm256_sub_epi8(_mm256_or_si256(c, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  const __m256i letter = _mm256_cmpeq_epi8(_mm256_min_epu8(l, _mm256_set1_epi8(25)), l);
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(digit, letter)));
}

__attribute__((target("avx2,popcnt"))) std::size_t PercentEncodedSizeAvx2(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  std::size_t escaped = 0;
  for (; text.size() - i >= 32; i += 32)
    escaped += static_cast<std::size_t>(__builtin_popcount(EscapeMask(in + i)));
  return 2 * escaped + i + PercentEncodedSizeScalar(text.substr(i));
}

__attribute__((target("avx2"))) inline void Copy64(const unsigned char* in, char* out) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), hi);
}

// Copies each 64-byte block whole and patches in the escapes: Base64 text
// has about one escape per 21 bytes, so most of the block moves at once,
// and the loop over a block's escapes mispredicts about once per block.
__attribute__((target("avx2,bmi"))) char* PercentEncodeAvx2To(std::string_view text, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  // The 64-byte copies start anywhere in a block, so 128 input bytes must
  // remain; the output has at least as many left as the input.
  for (; end - in >= 128; in += 64) {
    std::uint64_t mask = EscapeMask(in) | std::uint64_t{EscapeMask(in + 32)} << 32;
    unsigned from = 0;
    while (mask != 0) {
      const auto at = static_cast<unsigned>(__builtin_ctzll(mask));
      Copy64(in + from, out);
      out += at - from;
      std::memcpy(out, kEscapes.text[in[at]], 4);
      out += 3;
      from = at + 1;
      mask &= mask - 1;
    }
    Copy64(in + from, out);
    out += 64 - from;
  }
  return PercentEncodeScalarTo(
      std::string_view(reinterpret_cast<const char*>(in), static_cast<std::size_t>(end - in)), out);
}

#endif  // ULVEXOCR_ENCODING_X86

}  // namespace

std::size_t PercentEncodedSize(std::string_view text) {
#ifdef ULVEXOCR_ENCODING_X86
  if (encoding_internal::CpuHasAvx2()) return PercentEncodedSizeAvx2(text);
#endif
  return PercentEncodedSizeScalar(text);
}

char* PercentEncodeTo(std::string_view text, char* out) {
#ifdef ULVEXOCR_ENCODING_X86
  if (encoding_internal::CpuHasAvx2()) return PercentEncodeAvx2To(text, out);
#endif
  return PercentEncodeScalarTo(text, out);
}

namespace encoding_internal {

std::size_t PercentEncodedSizeScalar(std::string_view text) {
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

char* PercentEncodeScalarTo(std::string_view text, char* out) {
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

}  // namespace encoding_internal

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

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  PercentDecoder decoder;
  if (!decoder.Feed(text, out) || !decoder.Complete()) return std::nullopt;
  return out;
}

bool PercentDecoder::Feed(std::string_view piece, std::string& out) {
  if (failed_) return false;
  std::size_t i = 0;
  while (i < piece.size()) {
    if (pending_ == 0) {
      // Runs without an escape or a "+" are most of a Base64 text: copy them whole.
      std::size_t end = i;
      while (end < piece.size() && piece[end] != '%' && piece[end] != '+') ++end;
      out.append(piece.data() + i, end - i);
      if (end == piece.size()) break;
      if (piece[end] == '+') {
        out += ' ';
      } else {
        pending_ = 1;
      }
      i = end + 1;
      continue;
    }
    const int digit = HexDigitValue(piece[i++]);
    if (digit < 0) {
      failed_ = true;
      return false;
    }
    if (pending_ == 1) {
      high_ = digit;
      pending_ = 2;
    } else {
      out += static_cast<char>(high_ * 16 + digit);
      pending_ = 0;
    }
  }
  return true;
}

}  // namespace ulvexocr
