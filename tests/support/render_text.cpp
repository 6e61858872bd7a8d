// render_text [--pixel-size N] OUT.png TEXT [OUT.png TEXT]...
// Writes each TEXT (lines separated by line feeds) as black text on white
// into the PNG file OUT.png, for the scripts that need page images with
// known text (the nginx fail-over test, the batch benchmark).
#include <QGuiApplication>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_images.h"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);  // fonts need it
  ulvexocr::testing::TextLayout layout;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--pixel-size") {
    layout.pixel_size = std::atoi(argv[2]);
    first = 3;
  }
  if (argc <= first || (argc - first) % 2 != 0 || layout.pixel_size <= 0) {
    std::fprintf(stderr, "usage: render_text [--pixel-size N] OUT.png TEXT [OUT.png TEXT]...\n");
    return 2;
  }
  for (int i = first; i < argc; i += 2) {
    std::vector<std::string> lines;
    std::istringstream text(argv[i + 1]);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    if (!ulvexocr::testing::RenderLines(lines, layout).save(argv[i], "PNG")) {
      std::fprintf(stderr, "render_text: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
