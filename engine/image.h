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

// The memory that the decoded image's pixels take.
std::size_t PixBytes(const Pix& pix);

// Decodes `bytes` by their content (whatever formats Leptonica reads). Only
// for bytes whose header OpenDocument has checked: Leptonica allocates what
// the header claims.
std::expected<PixPtr, ImageError> DecodeImage(ByteView bytes);

}  // namespace ulvexocr
