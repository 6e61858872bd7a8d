// ulvexocr-pdf-render INDEX DPI: renders page INDEX (from 0) of the PDF on
// standard input at DPI in 8-bit grey, and writes it on standard output as
// engine/rendered_page.h says. The service runs it once per page, under the
// memory and processor limits it sets before sending the PDF, and kills it
// at the page's time limit: nothing of a hostile PDF runs in the service.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <new>
#include <string_view>

#include "engine/rendered_page.h"
#include "pdf_render/page_renderer.h"

namespace {

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t index = 0;
  int dpi = 0;
  if (argc != 3 || !ParseNumber(argv[1], index) || !ParseNumber(argv[2], dpi) || dpi < 1 || dpi > 2400) {
    std::fputs("usage: ulvexocr-pdf-render INDEX DPI < file.pdf\n", stderr);
    return ulvexocr::kRenderExitUsage;
  }
  try {
    std::vector<char> pdf;
    char buffer[1 << 16];
    while (true) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ulvexocr::kRenderExitUnrenderable;
      if (n == 0) break;
      pdf.insert(pdf.end(), buffer, buffer + n);
    }
    auto page = ulvexocr::RenderPdfPage(pdf, index, dpi);
    if (!page) {
      std::fprintf(stderr, "ulvexocr-pdf-render: %s\n", page.error().c_str());
      return ulvexocr::kRenderExitUnrenderable;
    }
    std::uint8_t header[ulvexocr::kRenderedPageHeaderBytes];
    ulvexocr::EncodeRenderedPageHeader(page->header, header);
    if (!WriteAll(STDOUT_FILENO, header, sizeof header)) return ulvexocr::kRenderExitUnrenderable;
    for (std::uint32_t y = 0; y < page->header.height; ++y) {
      if (!WriteAll(STDOUT_FILENO, page->Row(y), page->header.width)) return ulvexocr::kRenderExitUnrenderable;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ulvexocr::kRenderExitOutOfMemory;
  }
}
