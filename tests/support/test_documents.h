#pragma once

#include <QImage>
#include <string>
#include <vector>

#include "encoding/bytes.h"

namespace ulvexocr::testing {

// A TIFF with one page per image (Leptonica's multi-page writer).
Bytes MultiPageTiff(const std::vector<QImage>& pages);

// A PDF with one page of `width_mm` x `height_mm` per entry, each showing
// its lines as real text (embedded DejaVu Sans, `pixel_size` at 300 dpi), so
// the file has a text layer as well. Made with Qt's PDF writer.
Bytes TextPdf(const std::vector<std::vector<std::string>>& pages, double width_mm = 120,
              double height_mm = 60, int pixel_size = 48);

// A hand-made PDF of numbered objects ("1 0 obj" is objects[0]) with a
// correct cross-reference table and `trailer_extra` added to the trailer
// (such as "/Encrypt 5 0 R"). Object 1 must be the catalogue.
Bytes HandMadePdf(const std::vector<std::string>& objects, const std::string& trailer_extra = "");

// A one-page PDF whose page claims `media_box` (such as "0 0 612 792")
// and holds an empty content stream.
Bytes BlankPdf(const std::string& media_box);

}  // namespace ulvexocr::testing
