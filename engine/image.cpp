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

std::expected<PixPtr, ImageError> DecodeImage(ByteView bytes) {
  PixPtr pix(pixReadMem(bytes.data(), bytes.size()));
  if (!pix) {
    return std::unexpected(ImageError{ImageError::Kind::kUndecodable, "the image could not be decoded"});
  }
  return pix;
}

}  // namespace ulvexocr
