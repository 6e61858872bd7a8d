/*
 * Builds document files in memory for the tests: multi-page TIFFs through Leptonica, PDFs with a
 * text layer through Qt's PDF writer, and PDFs assembled as strings with their cross-reference
 * offsets worked out. Each TIFF page is first encoded as PNG by the image helpers so that
 * Leptonica can read it. BlankPdf is a four-object HandMadePdf, with the catalogue as object 1,
 * which is the object HandMadePdf's trailer names as the root.
 */
#include "tests/support/test_documents.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <QBuffer>
#include <QFont>
#include <QFontInfo>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <cstdio>
#include <cstdlib>

#include "tests/support/test_images.h"

namespace ulvexocr::testing {

Bytes MultiPageTiff(const std::vector<QImage>& pages) {
  // The array is sized to the page count. With L_INSERT, pixaAddPix hands the converted image to
  // the array, and pixaDestroy frees it.
  PIXA* pixa = pixaCreate(static_cast<l_int32>(pages.size()));
  for (const QImage& page : pages) {
    const Bytes png = EncodeImage(page, "PNG");
    PIX* pix = pixReadMem(png.data(), png.size());
    EXPECT_NE(pix, nullptr);
    // 1 bit per pixel keeps a page of text a few kilobytes.
    pixaAddPix(pixa, pixConvertTo1(pix, 128), L_INSERT);
    // Only the 1 bpp copy is kept, so the decoded image is freed here.
    pixDestroy(&pix);
  }
  l_uint8* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(pixaWriteMemMultipageTiff(&data, &size, pixa), 0);
  pixaDestroy(&pixa);
  Bytes bytes(data, data + size);
  // Leptonica allocated the TIFF buffer, so it is copied into Bytes and then released with
  // lept_free.
  lept_free(data);
  return bytes;
}

Bytes TextPdf(const std::vector<std::vector<std::string>>& pages, double width_mm, double height_mm,
              int pixel_size) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setResolution(300);
    writer.setPageSize(QPageSize(QSizeF(width_mm, height_mm), QPageSize::Millimeter));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    QFont font("DejaVu Sans");
    font.setPixelSize(pixel_size);
    EXPECT_EQ(QFontInfo(font).family(), "DejaVu Sans") << "font not installed";
    painter.setFont(font);
    for (std::size_t page = 0; page < pages.size(); ++page) {
      if (page > 0) writer.newPage();
      for (std::size_t line = 0; line < pages[page].size(); ++line) {
        painter.drawText(pixel_size, pixel_size * static_cast<int>(2 * line + 2),
                         QString::fromStdString(pages[page][line]));
      }
    }
  }
  return Bytes(data.begin(), data.end());
}

Bytes HandMadePdf(const std::vector<std::string>& objects, const std::string& trailer_extra) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset of "N 0 obj" is taken before the object is appended, because the xref table needs
    // the position where each object starts.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Entry 0 is the head of the free list, so there are object count + 1 entries, which matches
  // /Size.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[32];
    // Every xref entry is 20 bytes: a ten-digit offset, a five-digit generation and the flag, each
    // followed by a space, and then a newline. For example, offset 9 becomes "0000000009 00000 n
    // \n".
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailer_extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Bytes(pdf.begin(), pdf.end());
}

Bytes BlankPdf(const std::string& media_box) {
  return HandMadePdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      "<< /Type /Page /Parent 2 0 R /MediaBox [" + media_box + "] /Contents 4 0 R >>",
                      "<< /Length 0 >>\nstream\n\nendstream"});
}

}  // namespace ulvexocr::testing
