#pragma once

// The invisible text layer's pieces, shared by the PDFs written here and the
// text layers added to existing PDFs.

#include <functional>
#include <string>
#include <string_view>

#include "encoding/bytes.h"
#include "pdf/searchable_pdf.h"

namespace ulvexocr::pdf {

// A point in PDF user space: points of 1/72 inch, y up.
struct PdfPoint {
  double x = 0, y = 0;
};

// `value` as a PDF number: fixed, at most three decimals, no exponent.
std::string Number(double value);

// zlib's deflate, for /FlateDecode; empty when zlib fails.
Bytes Deflate(ByteView data);

// The glyphless font's three dictionaries, given the references (such as
// "7 0 R") of the objects they point to. Its codes are UTF-16 units: the
// ToUnicode map takes each to itself, the CIDToGIDMap each to glyph 1.
std::string Type0FontDictionary(const std::string& cid_font, const std::string& to_unicode);
std::string CidFontDictionary(const std::string& descriptor, const std::string& cid_to_gid);
std::string FontDescriptorDictionary(const std::string& font_file);
std::string ToUnicodeMap();
Bytes CidToGidMap();

// The text operators, for inside BT ... ET with render mode 3, that lay
// `line` over its box in the font named `font` (a resource name without
// its slash): along its bottom edge for a line, down its left edge for a
// vertical column (taller than 1.5 times its width, as the engines' columns
// are), stretched to the box's length. `to_pdf` takes the box's image
// pixels to user space. Nothing for an empty text or a box of no size.
std::string PlaceLine(const TextLine& line, const std::function<PdfPoint(Point)>& to_pdf, std::string_view font);

}  // namespace ulvexocr::pdf
