/*
 * Turns a batch tally and the elapsed time into text: the live progress line with rate and time
 * left, and the closing summary.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ulvexocr {
namespace {

// snprintf cuts any longer text at 31 characters.
std::string Printf(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string FormatTimeLeft(std::chrono::duration<double> left) {
  // Negative durations clamp to 0, and rounding happens before the unit is chosen, so 59.6 s gives
  // "1 min 00 s".
  const long long seconds = std::llround(std::max(0.0, left.count()));
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%lld s", seconds);
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", seconds / 60, seconds % 60);
  } else {
    // Seconds are dropped past an hour: 3725 s gives "1 h 02 min".
    std::snprintf(text, sizeof text, "%lld h %02lld min", seconds / 3600, seconds % 3600 / 60);
  }
  return text;
}

std::string FormatProgress(const BatchTally& tally, std::chrono::duration<double> elapsed) {
  std::string line = std::to_string(tally.done()) + "/" + std::to_string(tally.to_do) + " done, " +
                     std::to_string(tally.failed) + " failed";
  if (tally.done() > 0 && elapsed.count() > 0) {
    // Assumes the average rate so far holds: 12 done in 3.75 s gives 3.2 images/s, and 28 left
    // then gives 8.75 s, shown as "9 s".
    const double rate = static_cast<double>(tally.done()) / elapsed.count();
    line += ", " + Printf("%.1f", rate) + " images/s, " +
            FormatTimeLeft(
                std::chrono::duration<double>(static_cast<double>(tally.to_do - tally.done()) / rate)) +
            " left";
  }
  return line;
}

std::string FormatSummary(const BatchTally& tally, std::chrono::duration<double> elapsed) {
  std::string line =
      std::to_string(tally.recognised) + " recognised, " + std::to_string(tally.failed) + " failed";
  if (tally.skipped > 0) line += ", " + std::to_string(tally.skipped) + " skipped";
  if (tally.done() < tally.to_do) line += ", " + std::to_string(tally.to_do - tally.done()) + " not done";
  return line + " in " + Printf("%.1f", elapsed.count()) + " s";
}

}  // namespace ulvexocr
