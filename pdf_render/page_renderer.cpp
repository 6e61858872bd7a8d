#include "pdf_render/page_renderer.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

namespace ulvexocr {

std::expected<RenderedPdfPage, std::string> RenderPdfPage(const std::vector<char>& pdf, std::size_t index,
                                                          int dpi) {
  // Poppler reports every oddity of a damaged file on standard error; the
  // exit status says what matters.
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  if (pdf.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("the PDF is larger than 2 GiB");
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!document) return std::unexpected("the PDF is damaged and could not be read");
  if (document->is_locked()) return std::unexpected("the PDF is encrypted");
  if (index >= static_cast<std::size_t>(std::max(document->pages(), 0))) {
    return std::unexpected("the PDF has no page " + std::to_string(index + 1));
  }
  std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(index)));
  if (!page) return std::unexpected("the page could not be read");

  poppler::page_renderer renderer;
  // Grey is all recognition needs, a quarter of the memory of colour.
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  RenderedPdfPage rendered{{}, renderer.render_page(page.get(), dpi, dpi)};
  if (!rendered.image.is_valid() || rendered.image.width() <= 0 || rendered.image.height() <= 0) {
    return std::unexpected("the page could not be drawn");
  }
  rendered.header.width = static_cast<std::uint32_t>(rendered.image.width());
  rendered.header.height = static_cast<std::uint32_t>(rendered.image.height());
  // Read here too: finding the text interprets the page's content as
  // drawing it does, so it gets the same limits.
  const std::vector<char> text = page->text().to_utf8();
  rendered.header.has_text =
      std::any_of(text.begin(), text.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
  return rendered;
}

}  // namespace ulvexocr
