// render_text [--pixel-size N] [--font FAMILY] [--dark] OUT TEXT [OUT TEXT]...
// Writes each TEXT (lines separated by line feeds) as black text on white
// (light grey on dark grey with --dark) into the image file OUT, PNG or JPEG
// by its suffix, for the scripts that need page images with known text (the
// nginx fail-over test, the batch and speed benchmarks).
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_images.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: render_text [--pixel-size N] [--font FAMILY] [--dark] OUT TEXT [OUT TEXT]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);  // fonts need it
  ulvexocr::testing::TextLayout layout;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string option = argv[first];
    if (option == "--dark") {
      layout.ink = QColor(220, 220, 220);
      layout.paper = QColor(40, 42, 46);
    } else if ((option == "--pixel-size" || option == "--font") && first + 1 < argc) {
      if (option == "--font") {
        layout.family = QString::fromLocal8Bit(argv[++first]);
      } else {
        layout.pixel_size = std::atoi(argv[++first]);
      }
    } else {
      break;
    }
  }
  if (argc <= first || (argc - first) % 2 != 0 || layout.pixel_size <= 0) return Usage();
  QFont font(layout.family);
  if (QFontInfo(font).family() != layout.family) {
    // Qt would quietly draw another font, and the image would not be the one asked for.
    std::fprintf(stderr, "render_text: the font \"%s\" is not installed\n",
                 layout.family.toLocal8Bit().data());
    return 1;
  }
  for (int i = first; i < argc; i += 2) {
    std::vector<std::string> lines;
    std::istringstream text(argv[i + 1]);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    const QString out = QString::fromLocal8Bit(argv[i]);
    const bool jpeg = out.endsWith(".jpg", Qt::CaseInsensitive) || out.endsWith(".jpeg", Qt::CaseInsensitive);
    if (!ulvexocr::testing::RenderLines(lines, layout).save(out, jpeg ? "JPG" : "PNG", jpeg ? 85 : -1)) {
      std::fprintf(stderr, "render_text: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
