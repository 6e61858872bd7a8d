/*
 * Formats byte counts and durations as short English text for messages.
 */
#include "client/describe.h"

namespace ulvexocr {

std::string DescribeSize(std::uint64_t bytes, std::string_view bytes_word) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (bytes < kMiB) return std::to_string(bytes) + " " + std::string(bytes_word);
  // Tenths are truncated: 1572864 bytes gives 15 and "1.5 MiB", and exactly 2 MiB gives 20 and "2
  // MiB".
  const std::uint64_t tenths = bytes / kMiB * 10 + bytes % kMiB * 10 / kMiB;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + " MiB";
}

std::string DescribeDuration(std::chrono::milliseconds duration) {
  // 3000 ms gives "3 s"; 1500 ms gives "1500 ms".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace ulvexocr
