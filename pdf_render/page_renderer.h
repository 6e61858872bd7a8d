#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <poppler-image.h>

#include "engine/rendered_page.h"

namespace ulvexocr {

// One PDF page drawn in 8-bit grey, as poppler's renderer keeps it.
struct RenderedPdfPage {
  RenderedPageHeader header;
  poppler::image image;
  const std::uint8_t* Row(std::uint32_t y) const {
    return reinterpret_cast<const std::uint8_t*>(image.const_data()) + std::size_t(y) * image.bytes_per_row();
  }
};

// Page `index` (from 0) of the PDF `pdf` drawn at `dpi`, its crop box with
// antialiasing, and whether it holds text of its own. Fails with the reason
// (a damaged or encrypted PDF, no such page, nothing drawn); an allocation
// that fails throws std::bad_alloc.
std::expected<RenderedPdfPage, std::string> RenderPdfPage(const std::vector<char>& pdf, std::size_t index,
                                                          int dpi);

}  // namespace ulvexocr
