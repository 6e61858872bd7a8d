#pragma once

// Searchable PDFs: each page an image, with the recognised text laid
// invisibly over it (text render mode 3), every line placed and stretched to
// its box, so that a viewer highlights the right place when text is
// selected, and copy and search give the text. The text is set in a
// glyphless font whose character codes are UTF-16 units, with a ToUnicode
// map from each code to itself, so any script comes out as it went in.

#include <array>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "encoding/bytes.h"

namespace ulvexocr::pdf {

struct Point {
  double x = 0, y = 0;  // in the page image's pixels, y down
};

struct TextLine {
  std::string text;             // UTF-8
  std::array<Point, 4> box{};   // clockwise from top-left
};

// A page's picture as the PDF stores it.
struct PageImage {
  enum class Format {
    kJpeg,     // `data` is a baseline or progressive JPEG file, stored as it is
    kRaw,      // `data` is rows of pixels, each row starting on a byte
    kDeflated, // `data` is such rows compressed with zlib (DeflateRows)
  };
  Format format = Format::kRaw;
  Bytes data;
  int width = 0, height = 0;
  // 1 (grey, or bilevel with bits 1) or 3 (RGB). For a JPEG, its own.
  int components = 3;
  // 8, or 1 for a bilevel raw image with 1 for black (as Leptonica holds scans).
  int bits = 8;
  // Resolution in dots per inch, which sets the page's size; 0 for unknown,
  // which is taken as 300.
  double dpi_x = 0, dpi_y = 0;
};

struct Page {
  PageImage image;
  std::vector<TextLine> lines;
};

// The PDF file of `pages`, in order. `font` is a glyphless TrueType font
// whose glyph 1 is the one to use, half an em wide. Fails, saying why, for no
// pages, an image whose size, components or data do not agree, or an empty
// font.
std::expected<std::string, std::string> WriteSearchablePdf(std::span<const Page> pages, ByteView font);

// `pdf` with the recognised text laid invisibly over its pages, which are
// otherwise kept as they are (their content, resources and every other
// object). `pages[i]` holds the lines of page i as recognised on the page
// rendered at `dpi` (with its crop box and /Rotate, as a viewer shows it),
// boxes in that rendering's pixels. Fails, saying why, for a file that is no
// readable PDF, an encrypted one, or a page count that differs from
// pages.size().
std::expected<std::string, std::string> AddTextLayer(ByteView pdf, std::span<const std::vector<TextLine>> pages,
                                                     double dpi, ByteView font);

// The rows of a raw image compressed as a PDF stores them, so that a
// document's pages wait in memory small: `image` becomes kDeflated. Rows
// that do not fit the image's size are left for WriteSearchablePdf to refuse.
void DeflateRows(PageImage& image);

// Where Debian's Tesseract keeps such a font (pdf.ttf, Apache-2.0).
inline constexpr char kDefaultGlyphlessFont[] = "/usr/share/tesseract-ocr/5/tessdata/pdf.ttf";

// The width, height and components of a JPEG file from its frame header,
// for storing it as it is; nullopt-like error when it is none or cut short.
struct JpegInfo {
  int width = 0, height = 0, components = 0;
  double dpi_x = 0, dpi_y = 0;  // from its JFIF header; 0 when it gives none
};
std::expected<JpegInfo, std::string> ReadJpegInfo(ByteView jpeg);

}  // namespace ulvexocr::pdf
