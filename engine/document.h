#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "encoding/bytes.h"
#include "engine/image.h"
#include "engine/image_error.h"
#include "engine/image_header.h"

namespace ulvexocr {

// PDF pages are rendered at this resolution, in dots per inch.
inline constexpr int kPdfDpi = 300;

// The pages of an uploaded file: one for an image, every page of a TIFF or
// a PDF. Pages are decoded one at a time, when asked for, so that at most one
// decoded page per request is in memory.
class Document {
 public:
  virtual ~Document() = default;

  virtual std::size_t page_count() const = 0;

  // The size of page `index` as the file's headers state it, known before
  // the page is decoded (for a PDF, its crop box at kPdfDpi): what its
  // pixels will take can be reserved from it. Decoding never gives more
  // pixels than this.
  virtual FrameSize page_size(std::size_t index) const = 0;

  // Whether the pages are a PDF's, rendered at kPdfDpi, rather than images.
  virtual bool is_pdf() const { return false; }

  // Whether page `index` already holds text that a viewer can select and
  // search (a PDF's own text, not only its pictures). For a PDF, known once
  // Page(index) has rendered it (its renderer reads the text too); false
  // before.
  virtual bool HasText(std::size_t index) const {
    (void)index;
    return false;
  }

  // Page `index` (from 0) decoded, or for a PDF rendered at kPdfDpi in 8-bit
  // grey by the DocumentLimits' pdf_renderer in a child process, which is
  // killed at `deadline`. Fails with kUndecodable and the page's number when
  // its data is damaged (or its renderer crashed or hit a limit), kTimedOut
  // or kStopped at the deadline. Not for two threads at once.
  virtual std::expected<PixPtr, ImageError> Page(std::size_t index, const PageDeadline& deadline = {}) const = 0;
};

// Opens `bytes` by their content: a PDF (from "%PDF-"), a TIFF of one or
// more pages, or an image of a format ReadImageHeader reads (a GIF as its
// first frame). Before anything is decoded or rendered it checks the page
// count and every page's size in pixels (from our own header readers; for a
// PDF, its crop box at kPdfDpi), so that a small file claiming huge pages is
// refused without the memory they would take. A PDF's page count and crop
// boxes are read in this process (poppler's cross-reference table and page
// tree, roughly linear in the file's size, at most max_pages pages); its
// pages' content is only ever interpreted by the renderer. Fails with
// kNotAnImage for an unknown format or an unreadable header, kTooLarge (too
// many pages, a page or a GIF frame too large) or kUndecodable (an encrypted
// or damaged PDF, with the reason). `bytes` must outlive the document.
std::expected<std::unique_ptr<Document>, ImageError> OpenDocument(ByteView bytes,
                                                                  const DocumentLimits& limits);

}  // namespace ulvexocr
