#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <string>
#include <vector>

#include "encoding/bytes.h"

namespace ulvexocr::testing {

// How RenderLines lays text out. Recognition results depend on these figures,
// so each test keeps the ones its expected texts were checked with.
struct TextLayout {
  QString family = "DejaVu Sans";  // from fonts-dejavu-core
  int pixel_size = 48;
  int margin = 60;              // white border on every side, in pixels
  int line_step_percent = 200;  // distance between baselines, in % of the font's line height
  QColor ink = Qt::black;
  QColor paper = Qt::white;  // a transparent paper gives an image with alpha
};

// The lines in `ink` on `paper`, one line per entry. Fails the running test
// when the layout's font is not installed (Qt would quietly substitute
// another).
QImage RenderLines(const std::vector<std::string>& lines, const TextLayout& layout = {});

// Vertical CJK writing: each entry a column read top to bottom, the
// columns right to left, characters stacked at line_step_percent of the
// pixel size. Fails the running test when the font is not installed.
QImage RenderColumns(const std::vector<std::string>& columns, const TextLayout& layout = {});

// `image` turned clockwise by `degrees` (a multiple of 90).
QImage TurnedClockwise(const QImage& image, int degrees);

// A page of columns and where each line went: `rect` runs from the left
// end of the line's baseline-to-baseline cell, its top at the font's ascent
// above the baseline, its bottom at the descent below, its width the text's
// advance.
struct DrawnLine {
  std::string text;
  QRect rect;
};
struct DrawnPage {
  QImage image;
  std::vector<DrawnLine> lines;  // the headings, then column by column, each top to bottom
};

// The columns side by side, `gutter` pixels apart, each as wide as its
// widest line, with the layout's margin, font and line step, below
// `headings`, lines that start at the left margin and may run across the
// columns (drawn first); lines given empty leave a blank line.
DrawnPage RenderLineColumns(const std::vector<std::vector<std::string>>& columns, const TextLayout& layout,
                            int gutter, const std::vector<std::string>& headings = {});

// The image as a file of `format` ("PNG", "JPG", ...); JPEG at quality 90.
Bytes EncodeImage(const QImage& image, const char* format = "PNG");

// A JPEG file with an EXIF segment that gives `orientation` (1 to 8) after
// its start-of-image marker.
Bytes WithExifOrientation(const Bytes& jpeg, int orientation);

// How an image must be stored for EXIF orientation `orientation` (1 to 8)
// to show it as `upright`.
QImage StoredForOrientation(const QImage& upright, int orientation);

// The whole file, or no bytes when it cannot be read.
Bytes ReadFile(const std::string& path);

}  // namespace ulvexocr::testing
