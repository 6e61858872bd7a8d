#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace ulvexocr {

// The tally of a batch.
struct BatchTally {
  std::size_t to_do = 0;  // files to send (skipped ones not counted)
  std::size_t recognised = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;  // --skip-existing found their text
  std::size_t done() const { return recognised + failed; }
};

// The progress line, such as "12/40 done, 1 failed, 3.2 images/s, 9 s left"
// (rate and time left only once a file is done and time has passed).
std::string FormatProgress(const BatchTally& tally, std::chrono::duration<double> elapsed);

// The summary, such as "120 recognised, 2 failed in 41.3 s", with
// ", 3 skipped" and ", 5 not done" where there are any.
std::string FormatSummary(const BatchTally& tally, std::chrono::duration<double> elapsed);

// A duration for people: "9 s", "2 min 05 s", "1 h 02 min".
std::string FormatTimeLeft(std::chrono::duration<double> left);

}  // namespace ulvexocr
