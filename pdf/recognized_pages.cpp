/*
 * Converts engine results into the pieces of a searchable PDF page: text lines with boxes in
 * pixels, and the page image, kept as the original JPEG where possible and deflated raw pixels
 * otherwise.
 */
#include "pdf/recognized_pages.h"

#include <utility>

namespace ulvexocr::pdf {

std::vector<TextLine> TextLinesOf(const RecognizedPage& page) {
  std::vector<TextLine> lines;
  lines.reserve(page.lines.size());
  for (const RecognizedLine& line : page.lines) {
    TextLine& out = lines.emplace_back();
    out.text = line.text;
    // Copies each corner field by field, because the engine's point type and the PDF's Point are
    // different types.
    for (std::size_t i = 0; i < 4; ++i) out.box[i] = {line.box[i].x, line.box[i].y};
  }
  return lines;
}

PageImage PageImageOf(const Pix& shown, ByteView jpeg) {
  if (!jpeg.empty()) {
    const auto info = ReadJpegInfo(jpeg);
    const ImageSize size = SizeOf(shown);
    // A JPEG whose size differs from the shown page, such as one stored 4000×3000 but shown
    // 3000×4000 after an EXIF turn, falls back to the pixels.
    if (info && (info->components == 1 || info->components == 3) && info->width == size.width &&
        info->height == size.height) {
      return {.format = PageImage::Format::kJpeg,
              .data = Bytes(jpeg.begin(), jpeg.end()),
              .width = info->width,
              .height = info->height,
              .components = info->components,
              .bits = 8,
              .dpi_x = info->dpi_x,
              .dpi_y = info->dpi_y};
    }
  }
  PlainPixels pixels = PlainPixelsOf(shown);
  PageImage image{.format = PageImage::Format::kRaw,
                  .data = std::move(pixels.data),
                  .width = pixels.width,
                  .height = pixels.height,
                  .components = pixels.components,
                  .bits = pixels.bits,
                  .dpi_x = pixels.dpi_x,
                  .dpi_y = pixels.dpi_y};
  // Compressing now keeps the page small while it waits in memory.
  DeflateRows(image);
  return image;
}

}  // namespace ulvexocr::pdf
