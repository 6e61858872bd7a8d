#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "encoding/bytes.h"
#include "engine/image.h"
#include "engine/image_header.h"

struct Pix;

namespace ulvexocr {

// Image preparation: a decoded page is turned into what an engine reads
// well by a fixed order of small steps, each a function from image to image
// that gives the image back unchanged (a clone) when it has nothing to do.
// Every step fails only when Leptonica cannot allocate, with a null image.

// ---------------------------------------------------------------------------
// Orientation

// ReadJpegOrientation (engine/image_header.h) gives a JPEG's orientation.

// The image as it is meant to be seen, for an EXIF orientation of 1 to 8;
// other values leave it as it is.
PixPtr Orient(const Pix& image, int orientation);

// ---------------------------------------------------------------------------
// Transparency

// An image with an alpha channel laid on a plain background that contrasts
// with its opaque pixels: white under dark text, black under light text
// (white text on a transparent background stays readable). Without alpha,
// the image as it is.
PixPtr FlattenAlpha(const Pix& image);

// ---------------------------------------------------------------------------
// Scale

// The median height in pixels of the marks on `image` (connected
// components on the side of the grey-level split that covers less of the
// image, ignoring specks under 3 pixels), or 0 when there are none.
int MedianMarkHeight(const Pix& image);

// How much to enlarge an image of `width` × `height` pixels whose marks are
// `mark_height` pixels high: enough to bring small text to the height
// Tesseract reads best, at most kMaxEnlargement, and never beyond
// `max_pixels` pixels in all; 1 when the text is large enough, the image has
// no marks, or enlarging would not gain at least a quarter.
inline constexpr double kMaxEnlargement = 4.0;
double EnlargementFactor(int mark_height, int width, int height, std::uint64_t max_pixels);

// The image enlarged by EnlargementFactor (in 8-bit grey, smoothly
// interpolated), or as it is.
PixPtr EnlargeSmallText(const Pix& image, std::uint64_t max_pixels);

// ---------------------------------------------------------------------------
// Polarity

// Whether most of the image lies on the dark side of its grey-level split:
// light text on a dark background (a dark-mode screenshot, a sign).
bool IsLightOnDark(const Pix& image);

// Light-on-dark images inverted into dark text on light; others as they are.
PixPtr MakeTextDark(const Pix& image);

// ---------------------------------------------------------------------------
// Threshold

// How much the light of the background varies across a dark-on-light image:
// the brightest and the dimmest of the background levels of its tiles (the
// 98th percentile of each of up to 8 × 8 tiles), as (brightest − dimmest) /
// brightest; 0 for an evenly lit page or screenshot, about 0.5 for a page
// photographed half in shadow.
double BackgroundUnevenness(const Pix& image);

// Above this unevenness a single threshold for the whole image (Tesseract's
// Otsu) loses the text in the shadows.
inline constexpr double kUnevenLight = 0.2;

// An unevenly lit dark-on-light image binarised by Sauvola's local
// threshold, with a window the size of its marks (one bit a pixel, black
// marks); others as they are.
PixPtr BinarizeUnevenLight(const Pix& image);

// ---------------------------------------------------------------------------
// The pipeline

// Which steps an engine wants. Orientation and transparency hold for every
// engine; the rest is what one engine reads better (Tesseract: enlarged
// small text, dark text on light, uneven light binarised) and another would
// rather do itself.
struct PreparationSteps {
  bool orient = true;
  bool flatten_alpha = true;
  bool enlarge_small_text = false;
  bool make_text_dark = false;
  bool binarize_uneven_light = false;
};

// Steps by name, joined by commas, in any order: "orientation", "alpha",
// "scale", "polarity", "threshold"; "none" for no step at all. Fails naming
// the first unknown step.
std::expected<PreparationSteps, std::string> ParsePreparationSteps(std::string_view list);

// Applies the steps in their one order: orientation, transparency, scale,
// polarity, threshold. `orientation` is the file's EXIF orientation
// (ReadJpegOrientation); `max_pixels` bounds the enlarged image. Takes the
// page, so that each step's input is freed as soon as its output exists.
// Fails when Leptonica runs out of memory.
std::expected<PixPtr, std::string> PrepareImage(PixPtr page, int orientation, const PreparationSteps& steps,
                                                std::uint64_t max_pixels);

// The most memory PrepareImage may hold at once for `page` beyond the page
// itself (a step's output beside its input, the largest an enlargement may
// make), for the memory budget before preparing.
std::size_t PreparationBytes(const Pix& page, int orientation, const PreparationSteps& steps,
                             std::uint64_t max_pixels);

}  // namespace ulvexocr
