#include "pdf/glyphless_text.h"

#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "encoding/utf16.h"

namespace ulvexocr::pdf {
namespace {

// The glyphless font's one glyph is half an em wide.
constexpr double kGlyphWidth = 0.5;
// How far below the baseline the font reaches, in ems (its descriptor's
// /Descent).
constexpr double kDescent = 0.2;

PdfPoint operator-(PdfPoint a, PdfPoint b) { return {a.x - b.x, a.y - b.y}; }
double Length(PdfPoint v) { return std::hypot(v.x, v.y); }

}  // namespace

std::string Number(double value) {
  if (!std::isfinite(value)) value = 0;
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
  if (error != std::errc()) return "0";
  std::string out(text, end);
  // "12.500" → "12.5", "3.000" → "3": shorter, and what any reader takes.
  out.erase(out.find_last_not_of('0') + 1);
  if (out.back() == '.') out.pop_back();
  if (out == "-0") out = "0";
  return out;
}

Bytes Deflate(ByteView data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK) return {};
  out.resize(size);
  return out;
}

// Every 16-bit code maps to itself as UTF-16BE; 256 ranges, since a range
// may vary only in its last byte, at most 100 to a block.
std::string ToUnicodeMap() {
  std::string map =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  for (int first = 0; first < 256; first += 100) {
    const int last = std::min(first + 100, 256);
    map += std::to_string(last - first) + " beginbfrange\n";
    for (int high = first; high < last; ++high) {
      char line[32];
      std::snprintf(line, sizeof line, "<%02X00> <%02XFF> <%02X00>\n", high, high, high);
      map += line;
    }
    map += "endbfrange\n";
  }
  map += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return map;
}

// Every character code is glyph 1.
Bytes CidToGidMap() {
  Bytes map(2 * 65536);
  for (std::size_t cid = 0; cid < 65536; ++cid) map[2 * cid + 1] = 1;
  return map;
}

std::string Type0FontDictionary(const std::string& cid_font, const std::string& to_unicode) {
  return "<< /Type /Font /Subtype /Type0 /BaseFont /GlyphLessFont /Encoding /Identity-H /DescendantFonts [ " +
         cid_font + " ] /ToUnicode " + to_unicode + " >>";
}

std::string CidFontDictionary(const std::string& descriptor, const std::string& cid_to_gid) {
  return "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /GlyphLessFont"
         " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor " +
         descriptor + " /DW 500 /CIDToGIDMap " + cid_to_gid + " >>";
}

std::string FontDescriptorDictionary(const std::string& font_file) {
  // With the baseline lifted by the descent (PlaceLine), ascent and descent
  // make a selection cover the box.
  return "<< /Type /FontDescriptor /FontName /GlyphLessFont /Flags 5 /FontBBox [ 0 -200 500 800 ]"
         " /ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 800 /StemV 80 /FontFile2 " +
         font_file + " >>";
}

std::string PlaceLine(const TextLine& line, const std::function<PdfPoint(Point)>& to_pdf,
                      std::string_view font) {
  const std::u16string units = Utf16FromUtf8(line.text);
  if (units.empty()) return {};
  std::array<PdfPoint, 4> c;
  for (std::size_t i = 0; i < 4; ++i) c[i] = to_pdf(line.box[i]);
  const double width = (Length(c[1] - c[0]) + Length(c[2] - c[3])) / 2;
  const double height = (Length(c[3] - c[0]) + Length(c[2] - c[1])) / 2;
  const bool column = height > 1.5 * width && units.size() > 1;
  const PdfPoint origin = column ? c[0] : c[3];
  const PdfPoint along = column ? c[3] - c[0] : c[2] - c[3];
  const double length = Length(along);
  const double size = column ? width : height;
  if (length < 0.01 || size < 0.01) return {};
  const double cos = along.x / length, sin = along.y / length;
  // The baseline lies above the box's bottom edge by the font's descent,
  // towards the glyphs' up, which is `along` turned a quarter to the left.
  const PdfPoint baseline{origin.x - sin * kDescent * size, origin.y + cos * kDescent * size};
  const double stretch = 100 * length / (static_cast<double>(units.size()) * kGlyphWidth * size);

  std::string text = "/" + std::string(font) + " " + Number(size) + " Tf " + Number(stretch) + " Tz " + Number(cos) + " " +
                     Number(sin) + " " + Number(-sin) + " " + Number(cos) + " " + Number(baseline.x) + " " +
                     Number(baseline.y) + " Tm <";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char16_t unit : units) {
    for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(unit >> shift) & 0xF];
  }
  return text + "> Tj\n";
}

}  // namespace ulvexocr::pdf
