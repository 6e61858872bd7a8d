#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "encoding/bytes.h"
#include "engine/image_error.h"

struct Pix;

namespace ulvexocr {

// Owner of a Leptonica image.
struct PixDeleter {
  void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// When decoding a page must give up: at `at`, or once `*stop` is set. Only
// decoders that may run unbounded (a PDF's renderer) watch it.
struct PageDeadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* stop = nullptr;
};

// An image's width and height in pixels.
struct ImageSize {
  int width = 0, height = 0;
};
ImageSize SizeOf(const Pix& pix);

// The memory that the decoded image's pixels take.
std::size_t PixBytes(const Pix& pix);

// Decodes `bytes` by their content (whatever formats Leptonica reads). Only
// for bytes whose header OpenDocument has checked: Leptonica allocates what
// the header claims.
std::expected<PixPtr, ImageError> DecodeImage(ByteView bytes);

// An image's pixels as plain rows, for writing them elsewhere (a PDF page):
// black and white as 1 bit a pixel (1 is black), grey as 8 bits, anything
// else as 8-bit RGB, with transparency laid over white.
struct PlainPixels {
  int width = 0, height = 0;
  int components = 3;           // 1 or 3
  int bits = 8;                 // 8, or 1 with one component
  double dpi_x = 0, dpi_y = 0;  // as the file gave them; 0 where it gave none
  Bytes data;                   // rows top to bottom, each starting on a byte
};
PlainPixels PlainPixelsOf(const Pix& pix);

}  // namespace ulvexocr
