#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// What ulvexocr-pdf-render writes on its standard output for one PDF page,
// and how it ends: the one place that both the program and the service read.
namespace ulvexocr {

// The header before the pixels: "UXPG", then width, height and flags, each
// 32 bits little-endian. The pixels follow as `height` rows of `width`
// bytes of 8-bit grey (0 black), top to bottom, with nothing after them.
struct RenderedPageHeader {
  std::uint32_t width = 0, height = 0;
  bool has_text = false;  // the page holds text of its own that a viewer can select
};
inline constexpr std::size_t kRenderedPageHeaderBytes = 16;

void EncodeRenderedPageHeader(const RenderedPageHeader& header,
                              std::span<std::uint8_t, kRenderedPageHeaderBytes> out);

// nullopt for anything but a header EncodeRenderedPageHeader writes,
// including an unknown flag.
std::optional<RenderedPageHeader> DecodeRenderedPageHeader(
    std::span<const std::uint8_t, kRenderedPageHeaderBytes> in);

// The renderer's exit statuses besides 0 (the page was written whole).
inline constexpr int kRenderExitUnrenderable = 2;  // the PDF or the page could not be drawn
inline constexpr int kRenderExitOutOfMemory = 3;   // an allocation failed (its memory limit)
inline constexpr int kRenderExitUsage = 64;        // wrong arguments

}  // namespace ulvexocr
