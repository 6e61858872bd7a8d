#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ulvexocr {

// One line of `ulvexocr --format json`: {"file":FILE,"pages":[...]} with the
// pages of `reply`, the pages endpoint's answer ({"pages":[...]}, see
// docs/api.md), as they came, and a line feed. Compact JSON in UTF-8;
// invalid UTF-8 in FILE becomes U+FFFD. Fails, saying why, when `reply` is
// no JSON object with a "pages" array.
std::expected<std::string, std::string> FormatJsonLine(std::string_view file, std::string_view reply);

}  // namespace ulvexocr
