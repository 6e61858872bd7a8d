#include "engine/document.h"

#include <leptonica/allheaders.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace ulvexocr {
namespace {

std::unexpected<ImageError> Refuse(ImageError::Kind kind, std::string message) {
  return std::unexpected(ImageError{kind, std::move(message)});
}

std::string PixelsMessage(const std::string& subject, std::uint64_t width, std::uint64_t height,
                          std::uint64_t max_pixels, const char* at = "") {
  return subject + " has " + std::to_string(width) + " x " + std::to_string(height) + " pixels" + at +
         ", more than the " + std::to_string(max_pixels) + " allowed";
}

std::string PageName(std::size_t index) { return "page " + std::to_string(index + 1); }

// A file of one image: the header check and decoding of image.h.
class SingleImage final : public Document {
 public:
  explicit SingleImage(ByteView bytes) : bytes_(bytes) {}
  std::size_t page_count() const override { return 1; }
  std::expected<PixPtr, ImageError> Page(std::size_t) const override { return DecodeImage(bytes_); }

 private:
  ByteView bytes_;
};

class TiffDocument final : public Document {
 public:
  TiffDocument(ByteView bytes, std::size_t pages) : bytes_(bytes), pages_(pages) {}
  std::size_t page_count() const override { return pages_; }
  std::expected<PixPtr, ImageError> Page(std::size_t index) const override {
    PixPtr pix(pixReadMemTiff(bytes_.data(), bytes_.size(), static_cast<l_int32>(index)));
    if (!pix)
      return Refuse(ImageError::Kind::kUndecodable, PageName(index) + " of the TIFF could not be decoded");
    return pix;
  }

 private:
  ByteView bytes_;
  std::size_t pages_;
};

bool IsTiff(ByteView bytes) {
  static constexpr std::uint8_t kLittle[] = {'I', 'I', 42, 0}, kBig[] = {'M', 'M', 0, 42};
  return bytes.size() >= 4 &&
         (std::memcmp(bytes.data(), kLittle, 4) == 0 || std::memcmp(bytes.data(), kBig, 4) == 0);
}

// Reads the header of every page: libtiff walks the page directories
// without decoding any image data. Stops one page past the limit.
std::expected<std::unique_ptr<Document>, ImageError> OpenTiff(ByteView bytes, const DocumentLimits& limits) {
  std::size_t pages = 0;
  for (; pages <= limits.max_pages; ++pages) {
    l_int32 width = 0, height = 0, bits = 0, samples = 0, resolution = 0, colormap = 0, format = 0;
    if (readHeaderMemTiff(bytes.data(), bytes.size(), static_cast<l_int32>(pages), &width, &height, &bits,
                          &samples, &resolution, &colormap, &format) != 0) {
      break;
    }
    if (width <= 0 || height <= 0) {
      return Refuse(ImageError::Kind::kUndecodable, PageName(pages) + " of the TIFF has no size");
    }
    if (std::uint64_t(width) * std::uint64_t(height) > limits.max_pixels) {
      return Refuse(ImageError::Kind::kTooLarge,
                    PixelsMessage(PageName(pages), width, height, limits.max_pixels));
    }
  }
  if (pages == 0) {
    return Refuse(ImageError::Kind::kNotAnImage, "the TIFF's first page could not be read");
  }
  if (pages > limits.max_pages) {
    return Refuse(ImageError::Kind::kTooLarge,
                  "the document has more than the " + std::to_string(limits.max_pages) + " pages allowed");
  }
  return std::make_unique<TiffDocument>(bytes, pages);
}

// Poppler reports every oddity of a damaged file on standard error; the
// request's answer says what matters.
void SilencePoppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

class PdfDocument final : public Document {
 public:
  explicit PdfDocument(std::unique_ptr<poppler::document> document)
      : document_(std::move(document)), pages_(static_cast<std::size_t>(document_->pages())) {}
  std::size_t page_count() const override { return pages_; }

  std::expected<PixPtr, ImageError> Page(std::size_t index) const override {
    const auto failed = [index] {
      return Refuse(ImageError::Kind::kUndecodable, PageName(index) + " of the PDF could not be rendered");
    };
    std::unique_ptr<poppler::page> page(document_->create_page(static_cast<int>(index)));
    if (!page) return failed();
    poppler::page_renderer renderer;
    // Grey is all recognition needs, a quarter of the memory of colour.
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    const poppler::image image = renderer.render_page(page.get(), kPdfDpi, kPdfDpi);
    if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) return failed();
    PixPtr pix(pixCreate(image.width(), image.height(), 8));
    if (!pix) return failed();
    // Leptonica keeps pixels in 32-bit words, bytes in big-endian order:
    // copy the rows, then swap the bytes of each word where needed.
    const l_int32 words_per_line = pixGetWpl(pix.get());
    l_uint32* data = pixGetData(pix.get());
    for (int y = 0; y < image.height(); ++y) {
      std::memcpy(data + std::size_t(y) * words_per_line,
                  image.const_data() + std::size_t(y) * image.bytes_per_row(),
                  static_cast<std::size_t>(image.width()));
    }
    pixEndianByteSwap(pix.get());
    pixSetResolution(pix.get(), kPdfDpi, kPdfDpi);
    return pix;
  }

 private:
  std::unique_ptr<poppler::document> document_;
  std::size_t pages_;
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
  }
  return std::make_unique<PdfDocument>(std::move(document));
}

}  // namespace

std::expected<std::unique_ptr<Document>, ImageError> OpenDocument(ByteView bytes,
                                                                  const DocumentLimits& limits) {
  if (IsPdf(bytes)) return OpenPdf(bytes, limits);
  if (IsTiff(bytes)) return OpenTiff(bytes, limits);
  if (auto header = CheckImageHeader(bytes, limits.max_pixels); !header)
    return std::unexpected(header.error());
  return std::make_unique<SingleImage>(bytes);
}

}  // namespace ulvexocr
