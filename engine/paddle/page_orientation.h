#pragma once

// Which way up a page stands, decided for the whole page before it is read:
// pure functions over the detector's boxes and the recogniser's readings of
// a few of them, so that they are tested without a model.

#include <cstddef>
#include <span>
#include <vector>

#include "engine/paddle/ctc.h"
#include "engine/paddle/text_boxes.h"
#include "engine/rgb_image.h"

namespace ulvexocr::paddle {

// How a page must be turned to stand upright.
enum class PageTurn { kNone, kClockwise, kHalf, kCounterClockwise };

// Whether the page's text runs up or down rather than across: more of its
// boxes are columns (IsColumn) than lines (top edge at least 1.5 times the
// side); boxes near square, single characters mostly, count for neither.
// Both a page turned by 90° and vertical CJK writing do.
bool RunsVertically(std::span<const TextBox> boxes);

// Indices of at most `count` of `boxes`, the longest first, among the
// columns (IsColumn) when `columns` is set, else among the others.
std::vector<std::size_t> LongestBoxes(std::span<const TextBox> boxes, std::size_t count, bool columns);

// One sampled column read three ways: as CropLine gives it (turned 90°
// counter-clockwise), that crop turned by 180°, and its glyphs relaid
// across, each upright as it stands on the page (RelayGlyphs); `relaid` is
// empty (confidence 0) when no glyphs could be told apart.
struct ColumnReadings {
  DecodedLine as_cropped, turned, relaid;
};

// The turn of a page whose text runs vertically, from its sampled columns.
// Each column read with confidence 0.5 or more votes: for a page turned
// counter-clockwise (kClockwise mends it) when its turned reading is the
// surer; for vertical writing (kNone) when its relaid glyphs read about the
// text of the crop (at most a third of the characters differ), because
// glyphs stand upright in their column only there; otherwise for a page
// turned clockwise (kCounterClockwise) when it had glyphs to relay. A turn
// needs more than half of the votes and at least one; else kNone, as a page
// wrongly turned loses more than one left sideways.
PageTurn TurnOfColumns(std::span<const ColumnReadings> columns);

// One sampled line read as it stands and turned by 180°.
struct LineReadings {
  DecodedLine upright, turned;
};

// Whether a page of lines is upside down: the turned reading is the surer,
// with confidence 0.5 or more, on more than half of the sampled lines.
bool UpsideDown(std::span<const LineReadings> lines);

// Whether a line on a page already set upright may still stand upside down,
// so that the direction classifier is asked about it: not when it is wide
// (`width` at the recogniser's height, at least kWideLine columns) and read
// upright with confidence kSureLine or more, as a line read upside down is
// read with far less.
inline constexpr double kWideLine = 240;
inline constexpr float kSureLine = 0.9f;
bool MayBeUpsideDown(double width, float confidence);

// The glyphs of `column` (8-bit RGB, text running top to bottom) laid out
// left to right in their order, each as it stands: glyphs are told apart by
// rows without ink (Otsu's threshold, polarity by the majority), and pieces
// are joined while the glyph stays no taller than 1.1 times the column's
// width, as a CJK glyph is about square (二 has a gap inside). Empty when
// fewer than two glyphs are found.
RgbImage RelayGlyphs(const RgbImage& column);

// `image` turned by `turn`.
RgbImage TurnImage(const RgbImage& image, PageTurn turn);

}  // namespace ulvexocr::paddle
