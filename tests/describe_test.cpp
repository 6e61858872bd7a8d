// Sizes and durations as the messages of the client and the service show
// them.

#include "encoding/describe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace ulvexocr {
namespace {

// Durations under a second print as milliseconds, except zero, which prints as "0 s". From a
// second up they print as seconds with trailing zeros dropped: 1050 ms gives "1.05 s".
TEST(DescribeDurationTest, WholeSecondsMillisecondsOrDecimals) {
  const struct {
    long long ms;
    std::string text;
  } cases[] = {
      {0, "0 s"},       {1, "1 ms"},       {500, "500 ms"},     {999, "999 ms"},
      {1000, "1 s"},    {1001, "1.001 s"}, {1050, "1.05 s"},    {1500, "1.5 s"},
      {2250, "2.25 s"}, {60000, "60 s"},   {61234, "61.234 s"}, {3'600'000, "3600 s"},
  };
  // The streamed millisecond count names the failing row in the message.
  for (const auto& c : cases) EXPECT_EQ(DescribeDuration(std::chrono::milliseconds(c.ms)), c.text) << c.ms;
}

TEST(DescribeSizeTest, BytesBelowAMebibyteThenMebibytesToATenth) {
  // 2^20 = 1048576 bytes; one byte fewer still prints as bytes.
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const struct {
    std::uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 bytes"},
      {kMiB - 1, "1048575 bytes"},
      {kMiB, "1 MiB"},
      {kMiB + kMiB / 10 - 1, "1 MiB"},  // a tenth is never rounded up
      {kMiB + kMiB / 2, "1.5 MiB"},
      {512 * kMiB + kMiB / 2, "512.5 MiB"},
      {std::uint64_t{1} << 40, "1048576 MiB"},
  };
  // Above the cap, a tenth is truncated: 1572864 bytes is 1.5 MiB.
  for (const auto& c : cases) EXPECT_EQ(DescribeSize(c.bytes), c.text) << c.bytes;
  // A second argument replaces the unit word "bytes".
  EXPECT_EQ(DescribeSize(900, "字节"), "900 字节");
}

}  // namespace
}  // namespace ulvexocr
