/*
 * Writes and reads the 16-byte header that precedes a rendered page's grey pixels: four magic
 * bytes, then width, height and flags as 32-bit words at offsets 4, 8 and 12.
 */
#include "engine/rendered_page.h"

#include <algorithm>
#include <array>

namespace ulvexocr {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'U', 'X', 'P', 'G'};
constexpr std::uint32_t kHasText = 1;

// Least significant byte first, so the header is the same on any host: 0x01020304 is stored as 04
// 03 02 01.
void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{at[i]} << (8 * i);
  return value;
}

}  // namespace

void EncodeRenderedPageHeader(const RenderedPageHeader& header,
                              std::span<std::uint8_t, kRenderedPageHeaderBytes> out) {
  std::ranges::copy(kMagic, out.begin());
  Put32(out.data() + 4, header.width);
  Put32(out.data() + 8, header.height);
  Put32(out.data() + 12, header.has_text ? kHasText : 0);
}

std::optional<RenderedPageHeader> DecodeRenderedPageHeader(
    std::span<const std::uint8_t, kRenderedPageHeaderBytes> in) {
  if (!std::equal(kMagic.begin(), kMagic.end(), in.begin())) return std::nullopt;
  const std::uint32_t flags = Get32(in.data() + 12);
  // Any flag bit besides kHasText rejects the header rather than being ignored.
  if ((flags & ~kHasText) != 0) return std::nullopt;
  return RenderedPageHeader{Get32(in.data() + 4), Get32(in.data() + 8), (flags & kHasText) != 0};
}

}  // namespace ulvexocr
