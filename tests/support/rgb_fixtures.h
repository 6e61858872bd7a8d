#pragma once

// Small image files of known pixels, written by Leptonica at test time, for
// the RgbDocument tests and for comparing both systems' decoders.

#include <cstdint>
#include <vector>

#include "encoding/bytes.h"
#include "engine/rgb_image.h"

namespace ulvexocr::testing {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// `rows` of coloured blocks, each `block` pixels square.
RgbImage Blocks(const std::vector<std::vector<Rgb>>& rows, int block);

// Six colours far apart from each other, and a 2 × 3 grid of blocks of them
// that no turn or mirroring leaves as it is.
inline constexpr Rgb kRed{220, 30, 30}, kGreen{30, 200, 40}, kBlue{30, 40, 210}, kYellow{230, 220, 30},
    kCyan{30, 210, 220}, kMagenta{210, 40, 200};
const std::vector<std::vector<Rgb>>& AsymmetricGrid();

enum class FileFormat { kPng, kBmp, kTiff, kGif, kJpeg };

// `image` as a file of `format`: a GIF through a colour map that holds its
// colours exactly (at most 256 of them), a JPEG at quality 95.
Bytes Encode(const RgbImage& image, FileFormat format);

// An RGBA PNG: `image` with every pixel's alpha from `alpha` (one a pixel).
Bytes RgbaPng(const RgbImage& image, const std::vector<std::uint8_t>& alpha);

// A TIFF of one page per image (Leptonica's multi-page writer).
Bytes MultiPageTiff(const std::vector<RgbImage>& pages);

// A one-page TIFF whose orientation tag (274) is `orientation`.
Bytes OrientedTiff(const RgbImage& image, int orientation);

// `jpeg` with an APP1 "Exif" segment holding orientation `orientation`
// (little- or big-endian) right after its start-of-image marker.
Bytes WithExifOrientation(const Bytes& jpeg, int orientation, bool little = true);

// A GIF of two frames: `gif` (Leptonica's, of one frame) and a copy of its
// frame with its colours reversed, so that showing the second is seen.
Bytes WithSecondFrame(const Bytes& gif);

}  // namespace ulvexocr::testing
