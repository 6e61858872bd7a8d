/*
 * Thin wrappers over Leptonica for decoded images: freeing them, measuring their size and memory,
 * decoding bytes, and copying pixels out into tightly packed rows. Every accessor reads only; the
 * const_casts exist solely to satisfy Leptonica's signatures.
 */
#include "engine/image.h"

#include <leptonica/allheaders.h>

namespace ulvexocr {

void PixDeleter::operator()(Pix* pix) const { pixDestroy(&pix); }

std::size_t PixBytes(const Pix& pix) {
  // Leptonica's getters take a non-const image but only read it.
  Pix* image = const_cast<Pix*>(&pix);
  // Each row counts as its padded length in 32-bit words. For example, a 1-bit image 100 pixels
  // wide has 4 words, so 16 bytes a row.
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

ImageSize SizeOf(const Pix& pix) {
  Pix* image = const_cast<Pix*>(&pix);  // Leptonica reads through non-const pointers
  return {pixGetWidth(image), pixGetHeight(image)};
}

PlainPixels PlainPixelsOf(const Pix& image) {
  Pix* pix = const_cast<Pix*>(&image);  // Leptonica reads through non-const pointers
  PlainPixels out;
  out.width = pixGetWidth(pix);
  out.height = pixGetHeight(pix);
  out.dpi_x = pixGetXRes(pix);
  out.dpi_y = pixGetYRes(pix);
  const int depth = pixGetDepth(pix);
  const bool colormap = pixGetColormap(pix) != nullptr;
  if (depth == 1 && !colormap) {
    out.components = 1;
    out.bits = 1;
    const std::size_t row = (static_cast<std::size_t>(out.width) + 7) / 8;
    // Rows round up to whole bytes and start zeroed, so the unused low bits of a row's last byte
    // stay 0. For example, width 10 gives 2-byte rows, and x=9 sets 0x40 of byte 1.
    out.data.assign(row * out.height, 0);
    for (int y = 0; y < out.height; ++y) {
      const l_uint32* line = pixGetData(pix) + static_cast<std::size_t>(y) * pixGetWpl(pix);
      for (int x = 0; x < out.width; ++x) {
        if (GET_DATA_BIT(line, x)) out.data[y * row + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
    return out;
  }
  if (depth == 8 && !colormap) {
    out.components = 1;
    // Copies byte by byte, which drops Leptonica's word padding; each output row is exactly width
    // bytes.
    out.data.resize(static_cast<std::size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
      const l_uint32* line = pixGetData(pix) + static_cast<std::size_t>(y) * pixGetWpl(pix);
      for (int x = 0; x < out.width; ++x) out.data[static_cast<std::size_t>(y) * out.width + x] = GET_DATA_BYTE(line, x);
    }
    return out;
  }
  // Every other depth, and any colormapped image, is converted to 32 bits. An alpha channel is
  // blended away first, because only R, G and B are read below.
  PixPtr rgb(pixConvertTo32(pix));
  if (rgb && pixGetSpp(rgb.get()) == 4) rgb.reset(pixAlphaBlendUniform(rgb.get(), 0xffffff00));
  // If conversion fails, this returns a default PlainPixels, whose width and height are 0 and
  // whose data is empty.
  if (!rgb) return {};
  out.data.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  std::uint8_t* to = out.data.data();
  for (int y = 0; y < out.height; ++y) {
    const l_uint32* line = pixGetData(rgb.get()) + static_cast<std::size_t>(y) * pixGetWpl(rgb.get());
    for (int x = 0; x < out.width; ++x) {
      l_int32 r = 0, g = 0, b = 0;
      extractRGBValues(line[x], &r, &g, &b);
      *to++ = static_cast<std::uint8_t>(r), *to++ = static_cast<std::uint8_t>(g), *to++ = static_cast<std::uint8_t>(b);
    }
  }
  return out;
}

}  // namespace ulvexocr
