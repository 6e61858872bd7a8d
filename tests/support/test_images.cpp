#include "tests/support/test_images.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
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
  const int step = metrics.height() * layout.line_step_percent / 100;
  QImage image(width + 2 * margin, static_cast<int>(lines.size()) * step + 2 * margin, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    painter.drawText(margin, margin + static_cast<int>(i) * step + metrics.ascent(),
                     QString::fromStdString(lines[i]));
  }
  return image;
}

Bytes EncodeImage(const QImage& image, const char* format) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format, std::string_view(format) == "JPG" ? 90 : -1)) << format;
  return Bytes(data.begin(), data.end());
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ulvexocr::testing
