#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace ulvexocr::win32 {

// Why an image could not be saved.
struct PngError {
  enum class Kind {
    kUnreadableImage,  // the bytes are no image that Windows can decode
    kUnwritable,       // the PNG file could not be made
  };
  Kind kind;
  std::string reason;  // the system's words, with the failing step
};

// Writes the packed DIB `dib` (a BITMAPINFOHEADER or a later version, the
// colour table or masks, the pixels: what CF_DIB and CF_DIBV5 hold) to
// `file` as a PNG, lossless, with the Windows Imaging Component. COM must be
// initialised on the calling thread.
std::expected<void, PngError> SaveDibAsPng(std::span<const std::uint8_t> dib,
                                           const std::filesystem::path& file);

}  // namespace ulvexocr::win32
