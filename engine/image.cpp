#include "engine/image.h"

#include <leptonica/allheaders.h>

namespace ulvexocr {

void PixDeleter::operator()(Pix* pix) const { pixDestroy(&pix); }

std::size_t PixBytes(const Pix& pix) {
  // Leptonica's getters take a non-const image but only read it.
  Pix* image = const_cast<Pix*>(&pix);
  return std::size_t{4} * static_cast<std::size_t>(pixGetWpl(image)) *
         static_cast<std::size_t>(pixGetHeight(image));
}

std::expected<void, ImageError> CheckImageHeader(ByteView bytes, std::uint64_t max_pixels) {
  l_int32 format = 0, width = 0, height = 0, bits = 0, samples = 0, colormap = 0;
  if (pixReadHeaderMem(bytes.data(), bytes.size(), &format, &width, &height, &bits, &samples, &colormap) !=
          0 ||
      width <= 0 || height <= 0) {
    return std::unexpected(
        ImageError{ImageError::Kind::kNotAnImage,
                   "the image is in no format that can be read (PNG, JPEG, BMP, TIFF, GIF, WebP...)"});
  }
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  if (pixels > max_pixels) {
    return std::unexpected(
        ImageError{ImageError::Kind::kTooLarge, "the image has " + std::to_string(width) + " x " +
                                                    std::to_string(height) + " pixels, more than the " +
                                                    std::to_string(max_pixels) + " allowed"});
  }
  return {};
}

std::expected<PixPtr, ImageError> DecodeImage(ByteView bytes) {
  PixPtr pix(pixReadMem(bytes.data(), bytes.size()));
  if (!pix) {
    return std::unexpected(ImageError{ImageError::Kind::kUndecodable, "the image could not be decoded"});
  }
  return pix;
}

}  // namespace ulvexocr
