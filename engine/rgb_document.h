#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "encoding/bytes.h"
#include "engine/image_error.h"
#include "engine/rgb_image.h"

namespace ulvexocr {

// The pages of an image file, decoded by this system's decoder, one at a time.
class RgbDocument {
 public:
  virtual ~RgbDocument() = default;
  virtual std::size_t page_count() const = 0;
  // Page `index` upright (a JPEG's EXIF orientation applied, and a TIFF page's orientation tag),
  // transparency laid on a background that contrasts with the opaque pixels as the service lays it
  // (FlattenRgba, engine/rgb_steps.h): black under light text, white under dark.
  virtual std::expected<RgbImage, ImageError> Page(std::size_t index) const = 0;
};

// Checks format, page count and every page's size from our own header readers (engine/image_header.h,
// ReadImageHeader) against `limits` BEFORE any decoder runs (kTooLarge at once), then opens.
// PNG, JPEG, BMP, GIF (first frame only), TIFF (every page); on Linux whatever OpenDocument accepts, PDF
// included. On Windows a PDF fails with ImageError::Kind::kPdfNotSupported. `bytes` must outlive the
// document. Other failures: kNotAnImage for an unknown format or an unreadable header; kUndecodable from
// Page() for damaged data, naming the page, or (Windows) a format it has no decoder for.
std::expected<std::unique_ptr<RgbDocument>, ImageError> OpenRgbDocument(ByteView bytes,
                                                                        const DocumentLimits& limits);

}  // namespace ulvexocr
