/*
 * Writes a searchable PDF in one pass: WriteSearchablePdf checks every page with CheckImage, then
 * feeds objects to PdfBuilder, which appends them and records their offsets. Objects 1 to 8 are
 * the catalog, the page tree and the glyphless font chain. Each page then takes three consecutive
 * numbers (page, content, image), and an info object follows the last page before Finish writes
 * the cross-reference table and trailer. DeflateRows reuses CheckImage to compress only
 * well-formed raw rows, and ReadJpegInfo reads a JPEG's size, components and density from its
 * marker segments.
 */
#include "pdf/searchable_pdf.h"

#include <cstdio>
#include <string_view>

#include "pdf/glyphless_text.h"

namespace ulvexocr::pdf {
namespace {

// Used when an image's dpi is 0 or negative.
constexpr double kDefaultDpi = 300;

// Objects that every file has, before the pages' own.
enum FixedObject : int {
  kCatalog = 1,
  kPages,
  kFont,
  kCidFont,
  kFontDescriptor,
  kFontFile,
  kToUnicode,
  kCidToGid,
  // Equals 9, so page i uses objects 9+3i, 10+3i and 11+3i.
  kFirstPageObject,
};
// Each page has three objects: the page, its content and its image.
constexpr int kObjectsPerPage = 3;

ByteView View(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Collects the file's objects and the offset of each for the
// cross-reference table.
class PdfBuilder {
 public:
  PdfBuilder() { out_ = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n"; }

  // Objects may be written in any order; Begin records where each one starts.
  void Object(int number, std::string_view body) {
    Begin(number);
    out_ += body;
    out_ += "\nendobj\n";
  }

  // A stream object; `dictionary` holds the entries beside /Length.
  void Stream(int number, std::string_view dictionary, ByteView data) {
    Begin(number);
    out_ += "<<";
    out_ += dictionary;
    out_ += " /Length " + std::to_string(data.size()) + ">>\nstream\n";
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    out_ += "\nendstream\nendobj\n";
  }

  // Every number from 1 to the highest written must exist, because an unwritten slot keeps offset
  // 0. The count adds one for the free entry 0. Each entry is exactly 20 bytes, and the buffer of
  // 21 leaves room for the terminating NUL.
  std::string Finish(int info) {
    const std::size_t xref = out_.size();
    const int count = static_cast<int>(offsets_.size()) + 1;
    out_ += "xref\n0 " + std::to_string(count) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets_) {
      char entry[21];
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
      out_ += entry;
    }
    out_ += "trailer\n<< /Size " + std::to_string(count) + " /Root " + std::to_string(kCatalog) +
            " 0 R /Info " + std::to_string(info) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    // The builder's text is moved out, so the builder is spent after this call.
    return std::move(out_);
  }

 private:
  void Begin(int number) {
    // Grows the offsets so that index number-1 exists; the first Begin(1) makes the size 1.
    if (offsets_.size() < static_cast<std::size_t>(number)) offsets_.resize(number);
    offsets_[number - 1] = out_.size();
    out_ += std::to_string(number) + " 0 obj\n";
  }

  std::string out_;
  std::vector<std::size_t> offsets_;
};




std::expected<void, std::string> CheckImage(const PageImage& image, std::size_t page) {
  // The zero-based index is reported one-based.
  const std::string which = "page " + std::to_string(page + 1) + ": ";
  if (image.width <= 0 || image.height <= 0) return std::unexpected(which + "the image has no size");
  if (image.data.empty()) return std::unexpected(which + "the image has no data");
  if (image.format == PageImage::Format::kJpeg) {
    if (image.components != 1 && image.components != 3) {
      return std::unexpected(which + "a JPEG of " + std::to_string(image.components) +
                             " components cannot be stored as it is");
    }
    return {};
  }
  if (image.format == PageImage::Format::kDeflated) return {};  // its rows were checked when deflated
  const bool bilevel = image.bits == 1 && image.components == 1;
  if (!bilevel && (image.bits != 8 || (image.components != 1 && image.components != 3))) {
    return std::unexpected(which + "the image must be bilevel, 8-bit grey or 8-bit RGB");
  }
  // Each row rounds up to whole bytes: a 10-pixel bilevel row takes (10+7)/8 = 2 bytes, and a
  // 10-pixel RGB row takes 30.
  const std::size_t row = (static_cast<std::size_t>(image.width) * image.components * image.bits + 7) / 8;
  if (image.data.size() != row * static_cast<std::size_t>(image.height)) {
    return std::unexpected(which + "the image's data is " + std::to_string(image.data.size()) +
                           " bytes, not the " + std::to_string(row * image.height) + " of its size");
  }
  return {};
}

std::string Ref(int object) { return std::to_string(object) + " 0 R"; }

}  // namespace

std::expected<std::string, std::string> WriteSearchablePdf(std::span<const Page> pages, ByteView font) {
  if (pages.empty()) return std::unexpected("a PDF needs at least one page");
  if (font.empty()) return std::unexpected("the glyphless font is empty");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (auto checked = CheckImage(pages[i].image, i); !checked) return std::unexpected(checked.error());
  }

  PdfBuilder pdf;
  pdf.Object(kCatalog, "<< /Type /Catalog /Pages " + Ref(kPages) + " >>");
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // One page gives "9 0 R", and three pages give "9 0 R 12 0 R 15 0 R".
    kids += Ref(kFirstPageObject + static_cast<int>(i) * kObjectsPerPage) + " ";
  }
  pdf.Object(kPages, "<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  pdf.Object(kFont, Type0FontDictionary(Ref(kCidFont), Ref(kToUnicode)));
  pdf.Object(kCidFont, CidFontDictionary(Ref(kFontDescriptor), Ref(kCidToGid)));
  pdf.Object(kFontDescriptor, FontDescriptorDictionary(Ref(kFontFile)));
  // /Length1 is the font's uncompressed size, while /Length, added by Stream, is the deflated
  // size.
  pdf.Stream(kFontFile, "/Filter /FlateDecode /Length1 " + std::to_string(font.size()), Deflate(font));
  pdf.Stream(kToUnicode, "/Filter /FlateDecode", Deflate(View(ToUnicodeMap())));
  pdf.Stream(kCidToGid, "/Filter /FlateDecode", Deflate(CidToGidMap()));

  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Page& page = pages[i];
    const PageImage& image = page.image;
    const int object = kFirstPageObject + static_cast<int>(i) * kObjectsPerPage;
    const double dpi_x = image.dpi_x > 0 ? image.dpi_x : kDefaultDpi;
    const double dpi_y = image.dpi_y > 0 ? image.dpi_y : kDefaultDpi;
    // At 300 dpi one pixel is 0.24 points, so a 2480-pixel-wide image makes a page 595.2 points
    // wide.
    const double scale_x = 72 / dpi_x, scale_y = 72 / dpi_y;
    const double width = image.width * scale_x, height = image.height * scale_y;

    // The image XObject fills the unit square, so scaling it by the page's size makes it cover the
    // whole MediaBox.
    std::string content = "q " + Number(width) + " 0 0 " + Number(height) + " 0 0 cm /Im0 Do Q\n";
    std::string text;
    // Flips y, because pixels count down from the top and user space counts up: pixel row 0 maps
    // to the page's top edge.
    const auto to_pdf = [&](Point p) { return PdfPoint{p.x * scale_x, height - p.y * scale_y}; };
    for (const TextLine& line : page.lines) text += PlaceLine(line, to_pdf, "F1");
    // The text block is added only when at least one line was placed; render mode 3 makes the text
    // invisible.
    if (!text.empty()) content += "BT 3 Tr\n" + text + "ET\n";

    pdf.Object(object, "<< /Type /Page /Parent " + Ref(kPages) + " /MediaBox [ 0 0 " + Number(width) + " " +
                           Number(height) + " ] /Contents " + Ref(object + 1) + " /Resources << /XObject << /Im0 " +
                           Ref(object + 2) + " >> /Font << /F1 " + Ref(kFont) + " >> >> >>");
    pdf.Stream(object + 1, "/Filter /FlateDecode", Deflate(View(content)));
    std::string dictionary = "/Type /XObject /Subtype /Image /Width " + std::to_string(image.width) +
                             " /Height " + std::to_string(image.height) + " /ColorSpace " +
                             (image.components == 3 ? "/DeviceRGB" : "/DeviceGray") +
                             " /BitsPerComponent " + std::to_string(image.bits);
    if (image.format == PageImage::Format::kJpeg) {
      pdf.Stream(object + 2, dictionary + " /Filter /DCTDecode", image.data);
    } else {
      // A bilevel page's 1 bits are black, as a scan's are.
      if (image.bits == 1) dictionary += " /Decode [ 1 0 ]";
      const bool raw = image.format == PageImage::Format::kRaw;
      const Bytes deflated = raw ? Deflate(image.data) : Bytes();
      // Raw rows are deflated here; kDeflated data is already compressed and is stored as it is.
      pdf.Stream(object + 2, dictionary + " /Filter /FlateDecode", raw ? ByteView(deflated) : ByteView(image.data));
    }
  }
  // The info object takes the first number after the pages: 12 for a single page.
  const int info = kFirstPageObject + static_cast<int>(pages.size()) * kObjectsPerPage;
  pdf.Object(info, "<< /Producer (UlvexOCR) >>");
  return pdf.Finish(info);
}

void DeflateRows(PageImage& image) {
  // Rows that do not fit the size stay raw, for the writer to refuse.
  if (image.format != PageImage::Format::kRaw || !CheckImage(image, 0)) return;
  image.data = Deflate(image.data);
  image.data.shrink_to_fit();
  image.format = PageImage::Format::kDeflated;
}

std::expected<JpegInfo, std::string> ReadJpegInfo(ByteView jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::unexpected("not a JPEG file");
  JpegInfo info;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    if (jpeg[pos] != 0xFF) return std::unexpected("a JPEG marker is missing at byte " + std::to_string(pos));
    const std::uint8_t marker = jpeg[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    // The length counts its own two bytes, so the segment's data runs from pos+4 up to
    // pos+2+length.
    const std::size_t length = std::size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3];
    if (length < 2 || pos + 2 + length > jpeg.size()) return std::unexpected("the JPEG file is cut short");
    const std::uint8_t* segment = jpeg.data() + pos + 4;
    // JFIF density units 1 are per inch and 2 are per centimetre, so 118 per cm becomes 299.72
    // dpi; units 0 leave the dpi at 0.
    if (marker == 0xE0 && length >= 16 && std::string_view(reinterpret_cast<const char*>(segment), 5) ==
                                               std::string_view("JFIF\0", 5)) {
      const int units = segment[7];
      const double x = segment[8] << 8 | segment[9], y = segment[10] << 8 | segment[11];
      if (units == 1 || units == 2) {
        const double per_inch = units == 1 ? 1 : 2.54;
        info.dpi_x = x * per_inch;
        info.dpi_y = y * per_inch;
      }
    }
    // Start-of-frame markers lie in C0 to CF, apart from C4, C8 and CC, which share that range but
    // are not frames.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 8) return std::unexpected("the JPEG frame header is cut short");
      // segment[0] holds the sample precision, so the height, width and component count follow it.
      info.height = segment[1] << 8 | segment[2];
      info.width = segment[3] << 8 | segment[4];
      info.components = segment[5];
      if (info.width == 0 || info.height == 0) return std::unexpected("the JPEG frame has no size");
      // The scan stops at the first frame header, so later segments are never read.
      return info;
    }
    pos += 2 + length;
  }
  return std::unexpected("the JPEG file has no frame header");
}

}  // namespace ulvexocr::pdf
