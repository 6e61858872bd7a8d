#pragma once

#include <expected>

#include "encoding/bytes.h"
#include "engine/image_error.h"
#include "engine/image_header.h"

namespace ulvexocr {

// The header of an image file (not a PDF) read by ReadImageHeader and held
// against `limits` before any decoder runs: the page count and every page's
// size, and for a GIF every frame's. Fails with kNotAnImage for an unknown
// format or an unreadable header, kTooLarge naming the page and its size.
std::expected<ImageHeader, ImageError> CheckImageHeader(ByteView bytes, const DocumentLimits& limits);

// "the image has 100 x 200 pixels, more than the 5000 allowed", and so on.
std::string PixelsMessage(const std::string& subject, std::uint64_t width, std::uint64_t height,
                          std::uint64_t max_pixels, const char* at = "");

}  // namespace ulvexocr
