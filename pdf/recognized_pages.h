#pragma once

// What the engines give, made into the searchable PDF's pages.

#include <vector>

#include "encoding/bytes.h"
#include "engine/engine.h"
#include "engine/image.h"
#include "pdf/searchable_pdf.h"

namespace ulvexocr::pdf {

// The lines of a recognised page for its text layer.
std::vector<TextLine> TextLinesOf(const RecognizedPage& page);

// A page as shown (`shown`, after any EXIF turn) as the PDF stores it:
// `jpeg` byte for byte where it is a JPEG file of exactly this page (pass the
// upload when it is one page shown as stored, else nothing); otherwise the
// page's pixels, deflated (DeflateRows).
PageImage PageImageOf(const Pix& shown, ByteView jpeg);

}  // namespace ulvexocr::pdf
