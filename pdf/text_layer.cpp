// AddTextLayer: an existing PDF's pages with the text laid over them, by
// QPDF, which rewrites the file with everything else kept.
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "pdf/glyphless_text.h"
#include "pdf/searchable_pdf.h"

namespace ulvexocr::pdf {
namespace {

std::string Ref(QPDFObjectHandle object) {
  return std::to_string(object.getObjectID()) + " " + std::to_string(object.getGeneration()) + " R";
}

QPDFObjectHandle Stream(QPDF& pdf, const std::string& dictionary, const Bytes& data) {
  QPDFObjectHandle stream =
      QPDFObjectHandle::newStream(&pdf, std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  // The data is stored as given: already deflated.
  QPDFObjectHandle entries = QPDFObjectHandle::parse(&pdf, dictionary);
  for (const std::string& key : entries.getKeys()) stream.getDict().replaceKey(key, entries.getKey(key));
  return pdf.makeIndirectObject(stream);
}

// The glyphless font as objects of `pdf`; its Type0 font.
QPDFObjectHandle AddFont(QPDF& pdf, ByteView font) {
  const QPDFObjectHandle file = Stream(pdf, "<< /Filter /FlateDecode /Length1 " + std::to_string(font.size()) + " >>",
                                       Deflate(font));
  const std::string map = ToUnicodeMap();
  const QPDFObjectHandle to_unicode =
      Stream(pdf, "<< /Filter /FlateDecode >>",
             Deflate(ByteView(reinterpret_cast<const std::uint8_t*>(map.data()), map.size())));
  const QPDFObjectHandle cid_to_gid = Stream(pdf, "<< /Filter /FlateDecode >>", Deflate(CidToGidMap()));
  const QPDFObjectHandle descriptor =
      pdf.makeIndirectObject(QPDFObjectHandle::parse(&pdf, FontDescriptorDictionary(Ref(file))));
  const QPDFObjectHandle cid_font =
      pdf.makeIndirectObject(QPDFObjectHandle::parse(&pdf, CidFontDictionary(Ref(descriptor), Ref(cid_to_gid))));
  return pdf.makeIndirectObject(QPDFObjectHandle::parse(&pdf, Type0FontDictionary(Ref(cid_font), Ref(to_unicode))));
}

// A name for the font that the page's resources do not use yet.
std::string FreeFontName(QPDFObjectHandle fonts) {
  std::string name = "UlvexOCRText";
  for (int n = 2; fonts.isDictionary() && fonts.hasKey("/" + name); ++n) name = "UlvexOCRText" + std::to_string(n);
  return name;
}

// From the pixels of the page as rendered at `dpi` to user space: the crop
// box's corner, then the page's turn undone.
std::function<PdfPoint(Point)> RenderedToUser(QPDFPageObjectHelper& page, double dpi) {
  const QPDFObjectHandle::Rectangle box = page.getCropBox(false, false).getArrayAsRectangle();
  int rotate = 0;
  if (QPDFObjectHandle r = page.getAttribute("/Rotate", false); r.isInteger()) rotate = r.getIntValueAsInt();
  rotate = ((rotate % 360) + 360) % 360;
  const double x0 = std::min(box.llx, box.urx), x1 = std::max(box.llx, box.urx);
  const double y0 = std::min(box.lly, box.ury), y1 = std::max(box.lly, box.ury);
  const double scale = 72 / dpi;
  return [=](Point p) -> PdfPoint {
    const double u = p.x * scale, v = p.y * scale;  // from the shown page's top-left
    switch (rotate) {
      case 90:
        return {x0 + v, y0 + u};
      case 180:
        return {x1 - u, y0 + v};
      case 270:
        return {x1 - v, y1 - u};
      default:
        return {x0 + u, y1 - v};
    }
  };
}

}  // namespace

std::expected<std::string, std::string> AddTextLayer(ByteView input, std::span<const std::vector<TextLine>> pages,
                                                     double dpi, ByteView font) {
  if (font.empty()) return std::unexpected("the glyphless font is empty");
  if (!(dpi > 0)) return std::unexpected("the rendering's resolution must be positive");
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("the PDF", reinterpret_cast<const char*>(input.data()), input.size());
    if (pdf.isEncrypted()) return std::unexpected("the PDF is encrypted");
    QPDFPageDocumentHelper document(pdf);
    // Every page gets resources of its own, so adding a font to one leaves
    // the others' as they were.
    document.pushInheritedAttributesToPage();
    std::vector<QPDFPageObjectHelper> all = document.getAllPages();
    if (all.size() != pages.size()) {
      return std::unexpected("the PDF has " + std::to_string(all.size()) + " pages, but " +
                             std::to_string(pages.size()) + " were recognised");
    }
    std::optional<QPDFObjectHandle> font_object;
    for (std::size_t i = 0; i < all.size(); ++i) {
      QPDFPageObjectHelper& page = all[i];
      QPDFObjectHandle resources = page.getAttribute("/Resources", true);
      if (!resources.isDictionary()) {
        resources = QPDFObjectHandle::newDictionary();
        page.getObjectHandle().replaceKey("/Resources", resources);
      }
      QPDFObjectHandle fonts = resources.getKey("/Font");
      const std::string name = FreeFontName(fonts);
      std::string text;
      const auto to_user = RenderedToUser(page, dpi);
      for (const TextLine& line : pages[i]) text += PlaceLine(line, to_user, name);
      if (text.empty()) continue;
      if (!font_object) font_object = AddFont(pdf, font);
      if (!fonts.isDictionary()) {
        fonts = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Font", fonts);
      }
      fonts.replaceKey("/" + name, *font_object);
      // The page's own drawing keeps its state to itself, so the text is
      // placed in the page's default coordinates.
      page.addPageContents(QPDFObjectHandle::newStream(&pdf, "q\n"), true);
      page.addPageContents(QPDFObjectHandle::newStream(&pdf, "\nQ\nBT 3 Tr\n" + text + "ET\n"), false);
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (const QPDFExc& error) {
    return std::unexpected("the PDF could not be read: " + std::string(error.what()));
  } catch (const std::exception& error) {
    return std::unexpected("the PDF could not be rewritten: " + std::string(error.what()));
  }
}

}  // namespace ulvexocr::pdf
