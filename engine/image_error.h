#pragma once

// Why a file gives no image, and the limits a document is opened under:
// plain types that every system's decoder shares (no Leptonica beneath).

#include <cstddef>
#include <cstdint>
#include <string>

namespace ulvexocr {

// Why image bytes give no image.
struct ImageError {
  // kPdfNotSupported: a PDF, on a system with no PDF renderer (Windows).
  enum class Kind {
    kNotAnImage,
    kTooLarge,
    kUndecodable,
    kPdfNotSupported,
    kTimedOut,  // decoding went past its PageDeadline and was stopped
    kStopped,   // the PageDeadline's stop flag was set
  };
  Kind kind;
  std::string message;
};

struct DocumentLimits {
  std::uint64_t max_pixels = 50'000'000;  // per page
  std::size_t max_pages = 100;
  // The program that renders a PDF's pages, one child process per page
  // (RenderPdfPageInChild); empty: PDF pages are not rendered.
  std::string pdf_renderer = {};
};

}  // namespace ulvexocr
