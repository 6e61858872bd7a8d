// Feeds arbitrary bytes to the reply decoding as a service reply and as a
// piece of text; every result must be valid UTF-8 without a zero byte, and a
// service's reason also short and free of control characters.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/reply.h"

namespace {

// Well-formed UTF-8 as Unicode defines it (no overlongs, no surrogates,
// nothing beyond U+10FFFF), written apart from the decoder under test.
bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    int extra = 0;
    unsigned char min2 = 0x80;
    unsigned char max2 = 0xBF;
    if (b < 0x80) {
      extra = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) min2 = 0xA0;  // overlong
      if (b == 0xED) max2 = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) min2 = 0x90;  // overlong
      if (b == 0xF4) max2 = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    if (extra > 0 && (p[1] < min2 || p[1] > max2)) return false;
    for (int k = 2; k <= extra; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += extra + 1;
  }
  return true;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool IsCleanText(std::string_view text) {
  return IsValidUtf8(text) && text.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const ulvexocr::ExtractedText extracted = ulvexocr::ExtractRecognizedText(input);
  Check(IsCleanText(extracted.text));
  Check(!extracted.error_reply || extracted.text.empty());

  const std::string decoded = ulvexocr::DecodeUnicodeEscapes(input);
  Check(IsCleanText(decoded));
  // Text without escapes passes through untouched.
  if (input.find('\\') == std::string_view::npos && IsCleanText(input)) {
    Check(decoded == input);
  }
  // Decoding cannot grow the text beyond three bytes (U+FFFD) per input byte.
  Check(decoded.size() <= 3 * input.size());

  const std::string reason = ulvexocr::ExtractServiceReason(input);
  Check(IsCleanText(reason) && reason.size() <= ulvexocr::kMaxServiceReasonBytes);
  for (const char c : reason) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  Check(reason.find("\xC2\x85") == std::string::npos);  // C1 controls (here NEL) go too
  const std::string cleaned = ulvexocr::CleanPeerText(input, size % 50);
  Check(IsCleanText(cleaned) && cleaned.size() <= size % 50);
  return 0;
}
