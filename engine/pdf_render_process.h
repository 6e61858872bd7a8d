#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "encoding/bytes.h"
#include "engine/image.h"
#include "engine/image_header.h"

namespace ulvexocr {

// The limits of the process that renders one PDF page.
struct RendererLimits {
  std::uint64_t address_space = 0;  // bytes (RLIMIT_AS)
  std::uint64_t cpu_seconds = 0;    // RLIMIT_CPU; past it the system ends the renderer
};

// The limits for rendering a page of at most `page` pixels from a PDF of
// `pdf_bytes`, with `seconds_left` until the page's deadline. Memory: the
// renderer's own libraries and heap (kRendererBaseBytes), the PDF read in
// and what poppler parses of it (twice its size), and the page drawn twice
// (poppler's bitmap and its grey copy) plus as much again for the images
// and fonts drawn on it. Processor time: the seconds left and one more, so
// that a renderer the service could not kill (the service itself ended)
// still stops by itself; the kill at the deadline comes first.
RendererLimits RendererLimitsFor(FrameSize page, std::size_t pdf_bytes, double seconds_left);
inline constexpr std::uint64_t kRendererBaseBytes = std::uint64_t{256} << 20;

// A page drawn by the renderer.
struct RenderedPdfPagePix {
  PixPtr pix;     // 8-bit grey, at `dpi`
  bool has_text;  // the page holds text of its own
};

// Renders page `index` (from 0) of `pdf` at `dpi` with `program`
// (ulvexocr-pdf-render) in a child process started with posix_spawn, under
// RendererLimitsFor(`bound`, ...), set before it is sent a byte of the PDF.
// The child is killed and reaped at `deadline`. Fails with kTimedOut or
// kStopped for the deadline, and with kUndecodable naming the page ("page 3
// of the PDF could not be rendered: ...") when the renderer crashes, hits a
// limit, fails, or gives anything but a page of at most `bound` pixels.
std::expected<RenderedPdfPagePix, ImageError> RenderPdfPageInChild(const std::string& program, ByteView pdf,
                                                                  std::size_t index, int dpi, FrameSize bound,
                                                                  const PageDeadline& deadline);

}  // namespace ulvexocr
