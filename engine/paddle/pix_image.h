#pragma once

#include "engine/rgb_image.h"

struct Pix;

namespace ulvexocr::paddle {

// The image as 8-bit RGB for the models: any depth Leptonica decodes (1, 2,
// 4, 8, 16 or 32 bits per pixel, with or without a colour map) converted as
// Leptonica converts to colour; for 1 bit per pixel, 1 is black. Alpha is
// left out (the service flattens it before an engine sees the image). An
// image Leptonica cannot convert gives an empty image.
RgbImage RgbFromPix(const Pix& pix);

}  // namespace ulvexocr::paddle
