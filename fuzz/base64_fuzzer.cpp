// Base64 both ways on arbitrary bytes. Decoding arbitrary text must never
// fail unsafely, and strict decoding means canonical: whatever it accepts
// encodes back to exactly the same text. Encoding arbitrary bytes must
// decode back to them, by the scalar and the AVX2 encoder alike; so must
// percent encoding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/base64.h"
#include "encoding/internal.h"
#include "encoding/percent.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ulvexocr::ByteView bytes(data, size);

  if (const auto decoded = ulvexocr::DecodeBase64(text)) {
    Check(size % 4 == 0);
    Check(decoded->size() == size / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    Check(ulvexocr::EncodeBase64(*decoded) == text);
  }

  const std::string encoded = ulvexocr::EncodeBase64(bytes);
  Check(encoded.size() == ulvexocr::Base64EncodedSize(size));
  std::string scalar(encoded.size(), '\0');
  Check(ulvexocr::encoding_internal::EncodeBase64ScalarTo(bytes, scalar.data()) ==
        scalar.data() + scalar.size());
  Check(scalar == encoded);
  if (ulvexocr::encoding_internal::Base64HasAvx2()) {
    std::string wide(encoded.size(), '\0');
    Check(ulvexocr::encoding_internal::EncodeBase64Avx2To(bytes, wide.data()) == wide.data() + wide.size());
    Check(wide == encoded);
  }
  const auto back = ulvexocr::DecodeBase64(encoded);
  Check(back.has_value() && back->size() == size && std::equal(back->begin(), back->end(), data));

  // The percent encoding that carries the Base64 text: its AVX2 and scalar
  // paths agree on any bytes, and its size is announced exactly.
  const std::string percent = ulvexocr::PercentEncode(text);
  Check(percent.size() == ulvexocr::PercentEncodedSize(text));
  Check(percent.size() == ulvexocr::encoding_internal::PercentEncodedSizeScalar(text));
  std::string percent_scalar(percent.size(), '\0');
  ulvexocr::encoding_internal::PercentEncodeScalarTo(text, percent_scalar.data());
  Check(percent_scalar == percent);
  // And its decoder gives back every byte.
  Check(ulvexocr::PercentDecode(percent) == text);
  return 0;
}
