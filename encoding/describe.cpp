/*
 * Turns byte counts and millisecond durations into short message text, truncating rather than
 * rounding.
 */
#include "encoding/describe.h"

namespace ulvexocr {

std::string DescribeSize(std::uint64_t bytes, std::string_view bytes_word) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (bytes < kMiB) return std::to_string(bytes) + " " + std::string(bytes_word);
  // Whole MiB times ten plus the truncated tenth of the remainder, so nothing overflows: 1572864
  // gives 10 + 5 = 15, "1.5 MiB".
  const std::uint64_t tenths = bytes / kMiB * 10 + bytes % kMiB * 10 / kMiB;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + " MiB";
}

std::string DescribeDuration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms < 1000) return std::to_string(ms) + " ms";
  // Adding 1000 pads to three digits: 1050 ms gives "050", trimmed to "05", so "1.05 s".
  std::string decimals = std::to_string(1000 + ms % 1000).substr(1);
  while (decimals.back() == '0') decimals.pop_back();
  return std::to_string(ms / 1000) + "." + decimals + " s";
}

}  // namespace ulvexocr
