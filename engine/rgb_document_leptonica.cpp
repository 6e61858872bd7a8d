// RgbDocument on Linux: the pages OpenDocument decodes with Leptonica (and
// renders with Poppler), turned into plain RGB.
#include <leptonica/allheaders.h>

#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "engine/document.h"
#include "engine/image_header.h"
#include "engine/rgb_document.h"
#include "engine/rgb_steps.h"

namespace ulvexocr {
namespace {

// Where a channel of Leptonica's 32-bit pixel word lies in memory.
constexpr int ByteOf(int shift) {
  return std::endian::native == std::endian::little ? shift / 8 : 3 - shift / 8;
}

// Any depth or colour map as 8-bit RGB; an alpha channel flattened as FlattenRgba does.
std::expected<RgbImage, ImageError> RgbOf(const Pix& image, std::size_t index) {
  PixPtr rgb(pixConvertTo32(const_cast<Pix*>(&image)));  // Leptonica reads through non-const pointers
  if (!rgb) {
    return std::unexpected(ImageError{ImageError::Kind::kUndecodable, "page " + std::to_string(index + 1) +
                                                                          " could not be converted to RGB"});
  }
  return FlattenRgba({
      .data = reinterpret_cast<const std::uint8_t*>(pixGetData(rgb.get())),
      .width = pixGetWidth(rgb.get()),
      .height = pixGetHeight(rgb.get()),
      .stride = static_cast<std::size_t>(pixGetWpl(rgb.get())) * 4,
      .red = ByteOf(L_RED_SHIFT),
      .green = ByteOf(L_GREEN_SHIFT),
      .blue = ByteOf(L_BLUE_SHIFT),
      // 32-bit RGB leaves the fourth byte undefined.
      .alpha = pixGetSpp(rgb.get()) == 4 ? ByteOf(L_ALPHA_SHIFT) : RgbaPixels::kNoAlpha,
  });
}

class LeptonicaRgbDocument final : public RgbDocument {
 public:
  LeptonicaRgbDocument(std::unique_ptr<Document> document, int orientation,
                       std::vector<TiffPageTags> tiff_pages)
      : document_(std::move(document)), orientation_(orientation), tiff_pages_(std::move(tiff_pages)) {}
  std::size_t page_count() const override { return document_->page_count(); }
  std::expected<RgbImage, ImageError> Page(std::size_t index) const override {
    if (index >= page_count()) {
      return std::unexpected(ImageError{ImageError::Kind::kUndecodable, "page " + std::to_string(index + 1) +
                                                                            " is past the document's last, " +
                                                                            std::to_string(page_count())});
    }
    auto page = document_->Page(index);
    if (!page) return std::unexpected(std::move(page.error()));
    auto rgb = RgbOf(**page, index);
    if (!rgb) return rgb;
    // Leptonica has applied a TIFF's orientation tag; a JPEG's is ours to apply.
    return OrientRgb(std::move(*rgb), orientation_ != 1 ? orientation_ : LeptonicaTiffCorrection(index));
  }

 private:
  // Leptonica 1.82 reads a colour TIFF through libtiff's RGBA reader and
  // then shows orientation 8 as it should show 6: half a turn away.
  int LeptonicaTiffCorrection(std::size_t index) const {
    if (index >= tiff_pages_.size()) return 1;
    const TiffPageTags& tags = tiff_pages_[index];
    return tags.orientation == 8 && tags.samples_per_pixel >= 3 ? 3 : 1;
  }

  std::unique_ptr<Document> document_;
  int orientation_;
  std::vector<TiffPageTags> tiff_pages_;
};

}  // namespace

std::expected<std::unique_ptr<RgbDocument>, ImageError> OpenRgbDocument(ByteView bytes,
                                                                        const DocumentLimits& limits) {
  auto document = OpenDocument(bytes, limits);
  if (!document) return std::unexpected(std::move(document.error()));
  // The pages' tags: the document has read and checked the same directories.
  std::vector<TiffPageTags> tiff_pages;
  if (!(*document)->is_pdf()) tiff_pages = ReadImageHeader(bytes, limits.max_pages).header.tiff_pages;
  return std::make_unique<LeptonicaRgbDocument>(std::move(*document), ReadJpegOrientation(bytes),
                                                std::move(tiff_pages));
}

}  // namespace ulvexocr
