/*
 * Renders text into images for recognition tests, encodes images as files, and builds JPEGs tagged
 * with an EXIF orientation together with the pixel layout each orientation needs. The three
 * renderers share one pattern. Each builds the font from a TextLayout and checks that Qt did not
 * substitute another family. It then sizes the image from font metrics plus the margin on both
 * sides, fills it with paper and draws in ink. RenderLineColumns also records each drawn line's
 * rectangle. WithExifOrientation and StoredForOrientation pair up: a test stores the upright image
 * as the orientation demands, encodes it, and then tags it.
 */
#include "tests/support/test_images.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string_view>

namespace ulvexocr::testing {

QImage RenderLines(const std::vector<std::string>& lines, const TextLayout& layout) {
  QFont font(layout.family);
  font.setPixelSize(layout.pixel_size);
  EXPECT_EQ(QFontInfo(font).family(), layout.family) << "font not installed";
  const QFontMetrics metrics(font);
  int width = 0;
  for (const std::string& line : lines) {
    width = std::max(width, metrics.horizontalAdvance(QString::fromStdString(line)));
  }
  const int margin = layout.margin;
  // The step is a percentage of the font's line height. For example, a line height of 56 at 200%
  // gives a step of 112.
  const int step = metrics.height() * layout.line_step_percent / 100;
  QImage image(width + 2 * margin, static_cast<int>(lines.size()) * step + 2 * margin,
               layout.paper.alpha() == 255 ? QImage::Format_RGB32 : QImage::Format_ARGB32);
  image.fill(layout.paper);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(layout.ink);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // drawText takes the baseline y, so adding the ascent puts the top of line i at margin + i *
    // step.
    painter.drawText(margin, margin + static_cast<int>(i) * step + metrics.ascent(),
                     QString::fromStdString(lines[i]));
  }
  return image;
}

QImage RenderColumns(const std::vector<std::string>& columns, const TextLayout& layout) {
  QFont font(layout.family);
  font.setPixelSize(layout.pixel_size);
  EXPECT_EQ(QFontInfo(font).family(), layout.family) << "font not installed";
  const QFontMetrics metrics(font);
  // Unlike RenderLines, the step here comes from pixel_size rather than the line height, so
  // characters stack at a fixed pitch. For example, 48 px at 200% gives 96 px.
  const int step = layout.pixel_size * layout.line_step_percent / 100;
  const int column_step = layout.pixel_size * 2;
  std::size_t longest = 0;
  std::vector<QList<uint>> characters;
  for (const std::string& column : columns) {
    // UCS-4 gives one entry per code point, so a character outside the BMP is drawn as one glyph
    // rather than as two surrogate halves.
    characters.push_back(QString::fromStdString(column).toUcs4());
    longest = std::max(longest, static_cast<std::size_t>(characters.back().size()));
  }
  const int margin = layout.margin;
  QImage image(static_cast<int>(columns.size()) * column_step + 2 * margin,
               static_cast<int>(longest) * step + 2 * margin, QImage::Format_RGB32);
  image.fill(layout.paper);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(layout.ink);
  for (std::size_t c = 0; c < characters.size(); ++c) {
    // Columns count from the right edge, and each glyph is centred in its column by half the spare
    // width. With 48 px, column_step 96 and margin 60, column 0's x is width - 60 - 96 + 24.
    const int x = image.width() - margin - static_cast<int>(c + 1) * column_step +
                  (column_step - layout.pixel_size) / 2;
    for (qsizetype i = 0; i < characters[c].size(); ++i) {
      const char32_t code = characters[c][i];
      painter.drawText(x, margin + static_cast<int>(i) * step + metrics.ascent(),
                       QString::fromUcs4(&code, 1));
    }
  }
  return image;
}

QImage TurnedClockwise(const QImage& image, int degrees) {
  // Because y points down, a positive angle turns clockwise. At 90 and 270 degrees the width and
  // height swap.
  return image.transformed(QTransform().rotate(degrees));
}

DrawnPage RenderLineColumns(const std::vector<std::vector<std::string>>& columns, const TextLayout& layout,
                            int gutter, const std::vector<std::string>& headings) {
  QFont font(layout.family);
  font.setPixelSize(layout.pixel_size);
  EXPECT_EQ(QFontInfo(font).family(), layout.family) << "font not installed";
  const QFontMetrics metrics(font);
  const int step = metrics.height() * layout.line_step_percent / 100;
  std::vector<int> widths;
  std::size_t rows = 0;
  for (const auto& column : columns) {
    int width = 0;
    for (const std::string& line : column) {
      width = std::max(width, metrics.horizontalAdvance(QString::fromStdString(line)));
    }
    widths.push_back(width);
    rows = std::max(rows, column.size());
  }
  int total = 0;
  // The widths of all columns plus one gutter between each pair. A heading wider than that widens
  // the page.
  for (std::size_t i = 0; i < widths.size(); ++i) total += widths[i] + (i > 0 ? gutter : 0);
  for (const std::string& line : headings) {
    total = std::max(total, metrics.horizontalAdvance(QString::fromStdString(line)));
  }
  // Headings take the top rows and the columns start below them, so the height covers both.
  rows += headings.size();
  DrawnPage page{QImage(total + 2 * layout.margin, static_cast<int>(rows) * step + 2 * layout.margin,
                        QImage::Format_RGB32),
                 {}};
  page.image.fill(layout.paper);
  QPainter painter(&page.image);
  painter.setFont(font);
  painter.setPen(layout.ink);
  // Draws `line` in row `row` from `left`, noting where it went.
  const auto draw = [&](const std::string& line, int left, std::size_t row) {
    const QString text = QString::fromStdString(line);
    // An empty line draws nothing and records no DrawnLine, but its row is still used, because
    // rows come from indices.
    if (text.isEmpty()) return;
    const int baseline = layout.margin + static_cast<int>(row) * step + metrics.ascent();
    painter.drawText(left, baseline, text);
    page.lines.push_back({line, QRect(left, baseline - metrics.ascent(), metrics.horizontalAdvance(text),
                                      metrics.ascent() + metrics.descent())});
  };
  for (std::size_t i = 0; i < headings.size(); ++i) draw(headings[i], layout.margin, i);
  int left = layout.margin;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (std::size_t i = 0; i < columns[c].size(); ++i) draw(columns[c][i], left, headings.size() + i);
    // The next column starts after this column's widest line plus the gutter, so columns never
    // overlap.
    left += widths[c] + gutter;
  }
  return page;
}

Bytes EncodeImage(const QImage& image, const char* format) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  // Only the exact string "JPG" gets quality 90; -1 keeps Qt's default. A failed save reports the
  // format.
  EXPECT_TRUE(image.save(&buffer, format, std::string_view(format) == "JPG" ? 90 : -1)) << format;
  return Bytes(data.begin(), data.end());
}

Bytes WithExifOrientation(const Bytes& jpeg, int orientation) {
  // "Exif\0\0", then a big-endian TIFF structure whose one directory holds
  // the orientation tag (274) as a SHORT.
  const auto o = static_cast<std::uint8_t>(orientation);
  const Bytes segment = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                         0,    1,    1,    0x12, 0,   3,   0,   0,   0, 1, 0,   o,   0, 0,  0, 0, 0, 0};
  // The first two bytes stay in front, so the EXIF segment becomes the first segment after the
  // start-of-image marker.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

QImage StoredForOrientation(const QImage& upright, int orientation) {
  // The inverse of what each orientation does when the image is shown
  // (transposing and the transverse are their own inverses).
  switch (orientation) {
    case 2:
      return upright.mirrored(true, false);
    case 3:
      return upright.transformed(QTransform().rotate(180));
    case 4:
      return upright.mirrored(false, true);
    case 5:
      return upright.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6:
      // Orientation 6 is shown by turning the image 90 degrees clockwise, so it is stored turned
      // 90 degrees the other way.
      return upright.transformed(QTransform().rotate(-90));
    case 7:
      return upright.transformed(QTransform().rotate(90)).mirrored(false, true);
    case 8:
      return upright.transformed(QTransform().rotate(90));
    default:
      // Orientation 1, and any value outside 2 to 8, leaves the image unchanged.
      return upright;
  }
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // If the file cannot be opened, the stream is failed, the iterator range is empty, and no bytes
  // are returned.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ulvexocr::testing
