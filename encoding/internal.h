#pragma once

// The loops behind the public encoders, for encoding/ itself, its tests and
// its benchmarks only: the public entry points pick among them at run time.

#include <cstddef>
#include <string_view>

#include "encoding/bytes.h"

namespace ulvexocr::encoding_internal {

// Same contract as EncodeBase64To. The AVX2 one may only be called where
// Base64HasAvx2() is true (it is the scalar loop off x86).
char* EncodeBase64ScalarTo(ByteView bytes, char* out);
char* EncodeBase64Avx2To(ByteView bytes, char* out);
bool Base64HasAvx2();

// Same contracts as PercentEncodedSize and PercentEncodeTo, without AVX2.
std::size_t PercentEncodedSizeScalar(std::string_view text);
char* PercentEncodeScalarTo(std::string_view text, char* out);

}  // namespace ulvexocr::encoding_internal
