#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ulvexocr {

// One line of a page as an engine cut it out, upright: 8-bit RGB, `stride`
// bytes from one row to the next. It does not own the pixels.
struct LineImage {
  const unsigned char* rgb = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
};

// A second reader of the lines another engine has read, plugged in by the
// program that makes the engine (so that the engine does not depend on the
// reader's library). Not thread-safe: one per engine.
class LineRereader {
 public:
  virtual ~LineRereader() = default;

  // Given a line and the engine's reading of it: a better reading, or
  // nothing to keep the engine's.
  virtual std::optional<std::string> Reread(const LineImage& line, const std::string& text) = 0;
};

}  // namespace ulvexocr
