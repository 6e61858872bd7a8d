// RgbDocument on Windows: pages decoded by the Windows Imaging Component,
// from memory. Our own header readers have checked every page's size first;
// WIC never sees a file that claims more pixels than the limits allow.
//
// Threads: a document holds no COM object between calls. Each Page() joins
// the calling thread to COM for its own duration (the multithreaded
// apartment, undone when it returns) and makes its factory, stream and
// decoder afresh, so that a document opened on one thread may be read on
// any other. A thread already in a single-threaded apartment (a window's)
// is used as it is.
#include <wincodec.h>
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/image_header.h"
#include "engine/image_limits.h"
#include "engine/rgb_document.h"
#include "engine/rgb_steps.h"

namespace ulvexocr {
namespace {

using Microsoft::WRL::ComPtr;

// The calling thread in COM while this lives.
class ComScope {
 public:
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // S_FALSE (already in the multithreaded apartment) counts too.
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

std::unexpected<ImageError> Failed(ImageError::Kind kind, std::string message) {
  return std::unexpected(ImageError{kind, std::move(message)});
}

class WicRgbDocument final : public RgbDocument {
 public:
  WicRgbDocument(ByteView bytes, ImageHeader header) : bytes_(bytes), header_(std::move(header)) {}

  std::size_t page_count() const override { return header_.pages.size(); }

  std::expected<RgbImage, ImageError> Page(std::size_t index) const override {
    const std::string page = "page " + std::to_string(index + 1);
    if (index >= page_count()) {
      return Failed(ImageError::Kind::kUndecodable,
                    page + " is past the document's last, " + std::to_string(page_count()));
    }
    const auto failed = [&](const char* step, HRESULT result) {
      return Failed(ImageError::Kind::kUndecodable,
                    page + " of the " + FormatName(header_.format) +
                        " could not be decoded: the Windows Imaging Component " + step + " (HRESULT " +
                        Hex(result) + ")");
    };
    const ComScope com;
    if (!com.usable()) return failed("could not be started on this thread", com.result());
    ComPtr<IWICImagingFactory> factory;
    HRESULT result =
        CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
    if (FAILED(result)) return failed("is not available", result);
    ComPtr<IWICStream> stream;
    result = factory->CreateStream(&stream);
    if (SUCCEEDED(result)) {
      // WIC only reads from the stream; the bytes outlive it.
      result =
          stream->InitializeFromMemory(const_cast<BYTE*>(bytes_.data()), static_cast<DWORD>(bytes_.size()));
    }
    if (FAILED(result)) return failed("could not read the file from memory", result);
    ComPtr<IWICBitmapDecoder> decoder;
    result =
        factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder);
    if (result == WINCODEC_ERR_COMPONENTNOTFOUND) {
      return Failed(ImageError::Kind::kUndecodable,
                    std::string("Windows has no decoder for ") + FormatName(header_.format) + " images");
    }
    if (FAILED(result)) return failed("did not recognise the file", result);
    // A GIF's first frame only; a TIFF's page `index`.
    ComPtr<IWICBitmapFrameDecode> frame;
    result = decoder->GetFrame(static_cast<UINT>(index), &frame);
    if (FAILED(result)) return failed("could not find the page", result);
    UINT width = 0, height = 0;
    result = frame->GetSize(&width, &height);
    if (FAILED(result)) return failed("could not read the page's size", result);
    // Never more pixels than were checked: WIC may read a header otherwise.
    std::uint64_t checked = header_.pages[index].pixels();
    if (header_.format == ImageFormat::kGif) checked = std::max(checked, header_.largest_gif_frame.pixels());
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels == 0 || pixels > checked || pixels > UINT_MAX / 4) {
      return Failed(ImageError::Kind::kUndecodable,
                    page + " of the " + FormatName(header_.format) +
                        " could not be decoded: its data holds " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels, not the size its header gave");
    }
    ComPtr<IWICFormatConverter> converter;
    result = factory->CreateFormatConverter(&converter);
    if (SUCCEEDED(result)) {
      // Straight (not premultiplied) alpha, flattened below as on Linux.
      result = converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                     nullptr, 0.0, WICBitmapPaletteTypeCustom);
    }
    if (FAILED(result)) return failed("could not convert the page to RGB", result);
    std::vector<BYTE> bgra(static_cast<std::size_t>(pixels) * 4);
    result = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(bgra.size()), bgra.data());
    if (FAILED(result)) return failed("could not decode the page's data", result);

    RgbImage image = FlattenRgba({.data = bgra.data(),
                                  .width = static_cast<int>(width),
                                  .height = static_cast<int>(height),
                                  .stride = std::size_t{width} * 4,
                                  .red = 2,
                                  .green = 1,
                                  .blue = 0,
                                  .alpha = 3});
    // WIC leaves both EXIF's and TIFF's orientation to its caller.
    int orientation = 1;
    if (header_.format == ImageFormat::kJpeg) orientation = ReadJpegOrientation(bytes_);
    if (header_.format == ImageFormat::kTiff && index < header_.tiff_pages.size()) {
      orientation = header_.tiff_pages[index].orientation;
    }
    return OrientRgb(std::move(image), orientation);
  }

 private:
  ByteView bytes_;
  ImageHeader header_;
};

}  // namespace

std::expected<std::unique_ptr<RgbDocument>, ImageError> OpenRgbDocument(ByteView bytes,
                                                                        const DocumentLimits& limits) {
  const std::string_view start(reinterpret_cast<const char*>(bytes.data()),
                               std::min<std::size_t>(bytes.size(), 5));
  if (start == "%PDF-") {
    return Failed(ImageError::Kind::kPdfNotSupported,
                  "PDF files cannot be read on Windows: save the pages as images (PNG or TIFF) first");
  }
  // IWICStream reads at most 4 GiB from memory.
  if (bytes.size() > MAXDWORD) return Failed(ImageError::Kind::kTooLarge, "the file is larger than 4 GiB");
  auto header = CheckImageHeader(bytes, limits);
  if (!header) return std::unexpected(std::move(header.error()));
  return std::make_unique<WicRgbDocument>(bytes, std::move(*header));
}

}  // namespace ulvexocr
