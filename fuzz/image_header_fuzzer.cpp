// The image header readers on arbitrary bytes: never a read outside them
// (AddressSanitizer), never an allocation beyond the pages allowed
// (-malloc_limit_mb), and what they accept is consistent.

#include <cstddef>
#include <cstdint>

#include "engine/image_header.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::size_t kMaxPages = 100;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ulvexocr::ImageHeaderReading reading = ulvexocr::ReadImageHeader(ulvexocr::ByteView(data, size), kMaxPages);
  if (!reading) {
    Check(!reading.error.empty());
    return 0;
  }
  const ulvexocr::ImageHeader& header = reading.header;
  Check(!header.pages.empty() && header.pages.size() <= kMaxPages);
  Check(header.format == ulvexocr::ImageFormat::kTiff || header.pages.size() == 1);
  for (const ulvexocr::FrameSize& page : header.pages) Check(page.width > 0 && page.height > 0);
  if (header.format == ulvexocr::ImageFormat::kGif) {
    // The first frame, cut out, is a prefix of the file.
    Check(header.gif_frames >= 1 && header.first_frame_end > 13 && header.first_frame_end <= size);
    Check(header.largest_gif_frame.pixels() > 0);
  }
  return 0;
}
