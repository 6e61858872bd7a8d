#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ulvexocr {

// A file name held as UTF-8 (as every string here is) made a path, and a
// path made UTF-8 again. On Windows, std::filesystem's narrow strings are in
// the ANSI code page, which cannot name every file; elsewhere both are
// plain copies.
inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace ulvexocr
