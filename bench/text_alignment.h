#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace ulvexocr::bench {

// A least-edits alignment of two texts (insertions, deletions and
// substitutions cost one each): the edit count, and which character of the
// other text each character stands for (nullopt where it has none).
struct Alignment {
  std::size_t edits = 0;
  std::vector<std::optional<std::size_t>> a_to_b, b_to_a;
};

inline Alignment Align(std::u32string_view a, std::u32string_view b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  const auto substitution = [&](std::size_t i, std::size_t j) { return a[i - 1] == b[j - 1] ? 0 : 1; };
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + substitution(i, j)});
    }
  }
  Alignment alignment{.edits = d[n][m],
                      .a_to_b = std::vector<std::optional<std::size_t>>(n),
                      .b_to_a = std::vector<std::optional<std::size_t>>(m)};
  for (std::size_t i = n, j = m; i > 0 || j > 0;) {
    if (i > 0 && j > 0 && d[i][j] == d[i - 1][j - 1] + substitution(i, j)) {
      --i, --j;
      alignment.a_to_b[i] = j;
      alignment.b_to_a[j] = i;
    } else if (i > 0 && d[i][j] == d[i - 1][j] + 1) {
      --i;
    } else {
      --j;
    }
  }
  return alignment;
}

}  // namespace ulvexocr::bench
