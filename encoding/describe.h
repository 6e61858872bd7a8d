#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ulvexocr {

// A size for a message: "900 bytes" below 1 MiB, then MiB with a tenth
// where it is not whole ("64 MiB", "512.5 MiB"); `bytes_word` for the
// window's Chinese ("字节").
std::string DescribeSize(std::uint64_t bytes, std::string_view bytes_word = "bytes");

// A duration (not negative) for a message, never rounded: "1 s" or "60 s"
// in whole seconds, "500 ms" below a second, else seconds with their
// decimals ("1.5 s", "2.25 s").
std::string DescribeDuration(std::chrono::milliseconds duration);

}  // namespace ulvexocr
