/*
 * Puts a PaddleReader behind the Engine interface. A page arrives as a Leptonica Pix, is converted
 * to packed RGB and passed on with its timeout and stop flag. WorkingBytes forwards only the
 * image's width and height. RereadWith wraps a LineRereader in the copyable callback the reader
 * takes.
 */
#include "engine/paddle/paddle_engine.h"

#include <leptonica/allheaders.h>

#include <iostream>
#include <optional>
#include <string>

#include "engine/paddle/pix_image.h"

namespace ulvexocr::paddle {

std::expected<RecognizedPage, RecognitionFailure> PaddleEngine::RecognizePage(
    const Pix& image, std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  const RgbImage rgb = RgbFromPix(image);
  // An empty result means the conversion failed; this is logged and reported as kFailed, without
  // calling the reader.
  if (rgb.empty()) {
    std::cerr << "ulvexocr-service: PP-OCR engine: the image could not be converted to colour" << std::endl;
    return std::unexpected(RecognitionFailure::kFailed);
  }
  return reader_.Read(rgb, timeout, stop);
}

std::size_t PaddleEngine::WorkingBytes(const Pix& image) const {
  // Leptonica takes no const images, though these calls only read this one.
  return reader_.WorkingBytes(pixGetWidth(const_cast<Pix*>(&image)), pixGetHeight(const_cast<Pix*>(&image)));
}

PaddleEngine::Rereader PaddleEngine::RereadWith(std::unique_ptr<LineRereader> rereader) {
  // std::function must be copyable; the engine holds the only copy.
  std::shared_ptr<LineRereader> shared = std::move(rereader);
  return [shared](const RgbImage& crop, const std::string& text) -> std::optional<std::string> {
    // When the crop is empty, the recogniser's text is kept.
    if (crop.empty()) return std::nullopt;
    // Crops are packed at three bytes a pixel with no padding between rows, so a crop 120 pixels
    // wide has a stride of 360.
    return shared->Reread({.rgb = crop.pixels.data(),
                           .width = crop.width,
                           .height = crop.height,
                           .stride = static_cast<std::size_t>(crop.width) * 3},
                          text);
  };
}

}  // namespace ulvexocr::paddle
