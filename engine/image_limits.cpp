/*
 * Checks an image file's header against the document limits before any decoder runs.
 * ReadImageHeader supplies the page sizes and, for a GIF, its largest frame. CheckImageHeader
 * refuses unreadable headers, too many pages, and any page or frame over max_pixels, and
 * PixelsMessage words the refusal.
 */
#include "engine/image_limits.h"

#include <string>

namespace ulvexocr {

std::string PixelsMessage(const std::string& subject, std::uint64_t width, std::uint64_t height,
                          std::uint64_t max_pixels, const char* at) {
  return subject + " has " + std::to_string(width) + " x " + std::to_string(height) + " pixels" + at +
         ", more than the " + std::to_string(max_pixels) + " allowed";
}

std::expected<ImageHeader, ImageError> CheckImageHeader(ByteView bytes, const DocumentLimits& limits) {
  const auto refuse = [](ImageError::Kind kind, std::string message) {
    return std::unexpected(ImageError{kind, std::move(message)});
  };
  ImageHeaderReading reading = ReadImageHeader(bytes, limits.max_pages);
  // Checked before the general failure test, because such a reading also carries an error and
  // would otherwise be reported as kNotAnImage.
  if (reading.too_many_pages) return refuse(ImageError::Kind::kTooLarge, reading.error);
  if (!reading) {
    return refuse(ImageError::Kind::kNotAnImage,
                  reading.known_format ? "the image is in no format that can be read: " + reading.error
                                       : reading.error);
  }
  ImageHeader& header = reading.header;
  const bool tiff = header.format == ImageFormat::kTiff;
  for (std::size_t i = 0; i < header.pages.size(); ++i) {
    const FrameSize page = header.pages[i];
    // pixels() multiplies in 64 bits, so 70000 x 70000 gives 4.9e9 rather than wrapping.
    if (page.pixels() > limits.max_pixels) {
      return refuse(ImageError::Kind::kTooLarge,
                    PixelsMessage(tiff ? "page " + std::to_string(i + 1) : "the image", page.width,
                                  page.height, limits.max_pixels));
    }
  }
  // pages holds only the GIF's first frame, so a larger later frame is held against the limit
  // here.
  if (header.format == ImageFormat::kGif && header.largest_gif_frame.pixels() > limits.max_pixels) {
    return refuse(ImageError::Kind::kTooLarge,
                  PixelsMessage("a frame of the GIF", header.largest_gif_frame.width,
                                header.largest_gif_frame.height, limits.max_pixels));
  }
  return std::move(header);
}

}  // namespace ulvexocr
