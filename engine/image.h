#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "encoding/bytes.h"

struct Pix;

namespace ulvexocr {

// Owner of a Leptonica image.
struct PixDeleter {
  void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// Why image bytes give no image.
struct ImageError {
  enum class Kind { kNotAnImage, kTooLarge, kUndecodable };
  Kind kind;
  std::string message;
};

// Reads the image size from the header of `bytes` and refuses images of more
// than `max_pixels` pixels before anything is decoded.
std::expected<void, ImageError> CheckImageHeader(ByteView bytes, std::uint64_t max_pixels);

// The memory that the decoded image's pixels take.
std::size_t PixBytes(const Pix& pix);

// Decodes `bytes` by their content (whatever formats Leptonica reads).
std::expected<PixPtr, ImageError> DecodeImage(ByteView bytes);

}  // namespace ulvexocr
