#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ulvexocr {

// A read-only view of raw bytes, such as the content of an image file.
using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

}  // namespace ulvexocr
