#include "engine/document.h"

#include <leptonica/allheaders.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image_limits.h"
#include "engine/pdf_render_process.h"

namespace ulvexocr {
namespace {

std::unexpected<ImageError> Refuse(ImageError::Kind kind, std::string message) {
  return std::unexpected(ImageError{kind, std::move(message)});
}

std::string PageName(std::size_t index) { return "page " + std::to_string(index + 1); }

// A file of one image, decoded by Leptonica. A GIF is given to it cut after
// its first frame: Leptonica decodes every frame of what it is given.
class SingleImage final : public Document {
 public:
  SingleImage(ByteView bytes, FrameSize size) : bytes_(bytes), size_(size) {}
  SingleImage(Bytes owned, FrameSize size) : owned_(std::move(owned)), bytes_(owned_), size_(size) {}
  std::size_t page_count() const override { return 1; }
  FrameSize page_size(std::size_t) const override { return size_; }
  std::expected<PixPtr, ImageError> Page(std::size_t, const PageDeadline&) const override {
    return DecodeImage(bytes_);
  }

 private:
  Bytes owned_;
  ByteView bytes_;
  FrameSize size_;
};

class TiffDocument final : public Document {
 public:
  TiffDocument(ByteView bytes, std::vector<FrameSize> pages) : bytes_(bytes), pages_(std::move(pages)) {}
  std::size_t page_count() const override { return pages_.size(); }
  FrameSize page_size(std::size_t index) const override { return pages_.at(index); }
  std::expected<PixPtr, ImageError> Page(std::size_t index, const PageDeadline&) const override {
    PixPtr pix(pixReadMemTiff(bytes_.data(), bytes_.size(), static_cast<l_int32>(index)));
    // libtiff may read a directory differently from our reader: never
    // more pixels than were checked and reserved.
    if (pix && std::uint64_t(pixGetWidth(pix.get())) * std::uint64_t(pixGetHeight(pix.get())) >
                   pages_.at(index).pixels()) {
      pix.reset();
    }
    if (!pix)
      return Refuse(ImageError::Kind::kUndecodable, PageName(index) + " of the TIFF could not be decoded");
    return pix;
  }

 private:
  ByteView bytes_;
  std::vector<FrameSize> pages_;
};

// Checks every page's size and every GIF frame's against the limit before
// any decoder runs, from our own header readers.
std::expected<std::unique_ptr<Document>, ImageError> OpenImage(ByteView bytes, const DocumentLimits& limits) {
  auto checked = CheckImageHeader(bytes, limits);
  if (!checked) return std::unexpected(std::move(checked.error()));
  ImageHeader& header = *checked;
  const bool tiff = header.format == ImageFormat::kTiff;
  if (tiff) return std::make_unique<TiffDocument>(bytes, std::move(header.pages));
  if (header.format != ImageFormat::kGif) return std::make_unique<SingleImage>(bytes, header.pages.front());

  if (header.gif_frames == 1 && header.first_frame_end + 1 == bytes.size() && bytes.back() == 0x3B) {
    return std::make_unique<SingleImage>(bytes, header.pages.front());
  }
  Bytes first_frame(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header.first_frame_end));
  first_frame.push_back(0x3B);
  return std::make_unique<SingleImage>(std::move(first_frame), header.pages.front());
}

// Poppler reports every oddity of a damaged file on standard error; the
// request's answer says what matters.
void SilencePoppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// The page count and crop boxes come from poppler in this process; the
// pages' content is drawn and searched for text only by the renderer.
class PdfDocument final : public Document {
 public:
  PdfDocument(ByteView bytes, std::string renderer, std::vector<FrameSize> pages)
      : bytes_(bytes), renderer_(std::move(renderer)), pages_(std::move(pages)), has_text_(pages_.size()) {}
  std::size_t page_count() const override { return pages_.size(); }
  FrameSize page_size(std::size_t index) const override { return pages_.at(index); }
  bool is_pdf() const override { return true; }
  bool HasText(std::size_t index) const override { return has_text_.at(index); }

  std::expected<PixPtr, ImageError> Page(std::size_t index, const PageDeadline& deadline) const override {
    auto page = RenderPdfPageInChild(renderer_, bytes_, index, kPdfDpi, pages_.at(index), deadline);
    if (!page) return std::unexpected(std::move(page.error()));
    has_text_.at(index) = page->has_text;
    return std::move(page->pix);
  }

 private:
  ByteView bytes_;
  std::string renderer_;
  std::vector<FrameSize> pages_;
  mutable std::vector<bool> has_text_;  // learnt as each page is rendered
};

// Only at the very start: readers that look further into the file would
// take an image that mentions "%PDF-" in its metadata for a PDF.
bool IsPdf(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()).starts_with("%PDF-");
}

std::expected<std::unique_ptr<Document>, ImageError> OpenPdf(ByteView bytes, const DocumentLimits& limits) {
  SilencePoppler();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return Refuse(ImageError::Kind::kTooLarge, "the PDF is larger than 2 GiB");
  }
  std::unique_ptr<poppler::document> document(poppler::document::load_from_raw_data(
      reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
  if (!document) return Refuse(ImageError::Kind::kUndecodable, "the PDF is damaged and could not be read");
  if (document->is_locked()) {
    return Refuse(ImageError::Kind::kUndecodable, "the PDF is encrypted and needs a password to be opened");
  }
  const int pages = document->pages();
  if (pages <= 0) return Refuse(ImageError::Kind::kUndecodable, "the PDF has no pages");
  if (static_cast<std::size_t>(pages) > limits.max_pages) {
    return Refuse(ImageError::Kind::kTooLarge, "the document has " + std::to_string(pages) +
                                                   " pages, more than the " +
                                                   std::to_string(limits.max_pages) + " allowed");
  }
  std::vector<FrameSize> sizes;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) {
      return Refuse(ImageError::Kind::kUndecodable,
                    PageName(static_cast<std::size_t>(i)) + " of the PDF could not be read");
    }
    // The renderer draws the crop box, in points of 1/72 inch.
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    const double width = std::ceil(box.width() * kPdfDpi / 72.0);
    const double height = std::ceil(box.height() * kPdfDpi / 72.0);
    if (!(width >= 1 && height >= 1)) {
      return Refuse(ImageError::Kind::kUndecodable,
                    PageName(static_cast<std::size_t>(i)) + " of the PDF has no size");
    }
    if (width * height > static_cast<double>(limits.max_pixels)) {
      // Clamped for the message only: a page may claim any size.
      const auto whole = [](double pixels) { return static_cast<std::uint64_t>(std::min(pixels, 1e15)); };
      return Refuse(ImageError::Kind::kTooLarge,
                    PixelsMessage(PageName(static_cast<std::size_t>(i)), whole(width), whole(height),
                                  limits.max_pixels, " at 300 dpi"));
    }
    // The renderer may round up by a pixel on each side.
    const auto side = [](double pixels) { return static_cast<std::uint32_t>(std::min(pixels + 1, 4e9)); };
    sizes.push_back({side(width), side(height)});
  }
  return std::make_unique<PdfDocument>(bytes, limits.pdf_renderer, std::move(sizes));
}

}  // namespace

std::expected<std::unique_ptr<Document>, ImageError> OpenDocument(ByteView bytes,
                                                                  const DocumentLimits& limits) {
  if (IsPdf(bytes)) return OpenPdf(bytes, limits);
  return OpenImage(bytes, limits);
}

}  // namespace ulvexocr
