#include "encoding/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "encoding/cpu_features.h"
#include "encoding/internal.h"

#ifdef ULVEXOCR_ENCODING_X86
#include <immintrin.h>
#endif

namespace ulvexocr {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: halves the lookups of the scalar
// loop, and 8 KiB still sits in L1.
struct PairTable {
  char pairs[4096][2];
};

constexpr PairTable MakePairTable() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    t.pairs[i][0] = kAlphabet[i >> 6];
    t.pairs[i][1] = kAlphabet[i & 63];
  }
  return t;
}

constexpr PairTable kPairs = MakePairTable();

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

inline void PutPair(char* out, std::uint32_t twelve_bits) { std::memcpy(out, kPairs.pairs[twelve_bits], 2); }

inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}

// Encodes whole groups of three while at least 3 bytes remain, then the
// padded final quantum.
char* EncodeTail(const std::uint8_t* in, std::size_t n, char* out) {
  for (; n >= 3; in += 3, n -= 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    PutPair(out, v >> 12);
    PutPair(out + 2, v & 0xFFF);
  }
  if (n == 1) {
    const std::uint32_t v = std::uint32_t{in[0]} << 4;
    PutPair(out, v);
    out[2] = '=';
    out[3] = '=';
    out += 4;
  } else if (n == 2) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 10) | (std::uint32_t{in[1]} << 2);
    PutPair(out, v >> 6);
    out[2] = kAlphabet[v & 63];
    out[3] = '=';
    out += 4;
  }
  return out;
}

#ifdef ULVEXOCR_ENCODING_X86

// Splits 24 bytes into 32 six-bit values, one per byte, in output order
// (the multiply-shift scheme of Wojciech Muła's SIMD Base64 work).
__attribute__((target("avx2"))) inline __m256i SplitSextets(__m256i in) {
  // One row per 128-bit lane.
  // clang-format off
  in = _mm256_shuffle_epi8(in, _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,
                                                1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  // clang-format on
  const __m256i hi =
      _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
  const __m256i lo =
      _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(hi, lo);
}

// Maps six-bit values to the alphabet by adding a per-range offset.
__attribute__((target("avx2"))) inline __m256i ToAlphabet(__m256i v) {
  // One row per 128-bit lane.
  // clang-format off
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // clang-format on
  __m256i index = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, index));
}

#endif  // ULVEXOCR_ENCODING_X86

using encoding_internal::CpuHasAvx2;

}  // namespace

namespace encoding_internal {

char* EncodeBase64ScalarTo(ByteView bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  std::size_t n = bytes.size();
  // Six bytes per step through one 8-byte load, so stop while 8 remain readable.
  for (; n >= 8; in += 6, n -= 6, out += 8) {
    const std::uint64_t x = LoadBigEndian64(in);
    PutPair(out, static_cast<std::uint32_t>(x >> 52) & 0xFFF);
    PutPair(out + 2, static_cast<std::uint32_t>(x >> 40) & 0xFFF);
    PutPair(out + 4, static_cast<std::uint32_t>(x >> 28) & 0xFFF);
    PutPair(out + 6, static_cast<std::uint32_t>(x >> 16) & 0xFFF);
  }
  return EncodeTail(in, n, out);
}

bool Base64HasAvx2() { return CpuHasAvx2(); }

#ifdef ULVEXOCR_ENCODING_X86
__attribute__((target("avx2"))) char* EncodeBase64Avx2To(ByteView bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  std::size_t n = bytes.size();
  // 24 bytes per step through one 32-byte load, so stop while 32 remain readable.
  const __m256i spread = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 5);
  for (; n >= 32; in += 24, n -= 24, out += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    // Lane 0 gets bytes 0..11 at offset 4, lane 1 bytes 12..23 at offset 0.
    v = _mm256_permutevar8x32_epi32(v, spread);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), ToAlphabet(SplitSextets(v)));
  }
  return EncodeBase64ScalarTo(ByteView(in, n), out);
}
#else
char* EncodeBase64Avx2To(ByteView bytes, char* out) { return EncodeBase64ScalarTo(bytes, out); }
#endif

}  // namespace encoding_internal

using encoding_internal::EncodeBase64Avx2To;
using encoding_internal::EncodeBase64ScalarTo;

char* EncodeBase64To(ByteView bytes, char* out) {
  return CpuHasAvx2() ? EncodeBase64Avx2To(bytes, out) : EncodeBase64ScalarTo(bytes, out);
}

std::string EncodeBase64(ByteView bytes) {
  std::string text;
  const std::size_t size = Base64EncodedSize(bytes.size());
  if (size == 0) return text;
#ifdef __cpp_lib_string_resize_and_overwrite
  // Skips the zero fill that resize would do before every byte is overwritten.
  text.resize_and_overwrite(size, [&](char* out, std::size_t) {
    return static_cast<std::size_t>(EncodeBase64To(bytes, out) - out);
  });
#else
  text.resize(size);
  EncodeBase64To(bytes, text.data());
#endif
  return text;
}

std::optional<Bytes> DecodeBase64(std::string_view text) {
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  Base64Decoder decoder;
  if (!decoder.Feed(text, bytes) || !decoder.Complete()) return std::nullopt;
  return bytes;
}

bool Base64Decoder::DecodeQuantum(const unsigned char* in, Bytes& out) {
  const std::size_t pad = in[3] != '=' ? 0 : in[2] != '=' ? 1 : 2;
  // A '=' anywhere but the final one or two places maps to kInvalid here.
  const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]];
  const std::uint32_t c = pad == 2 ? 0 : kDecode[in[2]];
  const std::uint32_t d = pad >= 1 ? 0 : kDecode[in[3]];
  if ((a | b | c | d) & 0x80) return false;
  const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  // The bits that the padding leaves unused must be zero, or two texts
  // would decode to the same bytes.
  if (pad == 2 && (v & 0xFFFF) != 0) return false;
  if (pad == 1 && (v & 0xFF) != 0) return false;
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
  if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  padded_ = pad > 0;
  return true;
}

bool Base64Decoder::Feed(std::string_view piece, Bytes& out) {
  if (failed_) return false;
  if (piece.empty()) return true;
  const auto fail = [this] {
    failed_ = true;
    return false;
  };
  // Padding ends the text: nothing may follow it.
  if (padded_) return fail();
  const auto* in = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t n = piece.size();
  // A character that no valid text can hold here is refused at once, not
  // when its quantum is complete.
  const auto can_follow = [this](unsigned char c) {
    if (c == '=') return pending_size_ >= 2;
    return kDecode[c] != kInvalid && !(pending_size_ == 3 && pending_[2] == '=');
  };
  if (pending_size_ > 0) {
    while (pending_size_ < 4 && n > 0) {
      if (!can_follow(*in)) return fail();
      pending_[pending_size_++] = *in++;
      --n;
    }
    if (pending_size_ < 4) return true;
    pending_size_ = 0;
    if (!DecodeQuantum(pending_, out)) return fail();
    if (padded_ && n > 0) return fail();
  }

  // Whole quanta straight from the piece, written in place.
  std::size_t quads = n / 4;
  const std::size_t start = out.size();
  out.resize(start + quads * 3);
  std::uint8_t* to = out.data() + start;
  for (; quads > 0; --quads, in += 4, n -= 4, to += 3) {
    const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    if ((a | b | c | d) & 0x80) break;  // padding, or a bad character
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  if (quads > 0) {
    // Only a final quantum with padding may stop the loop early.
    if (!DecodeQuantum(in, out) || n > 4) return fail();
    return true;
  }
  for (; n > 0; --n) {
    if (!can_follow(*in)) return fail();
    pending_[pending_size_++] = *in++;
  }
  return true;
}

}  // namespace ulvexocr
