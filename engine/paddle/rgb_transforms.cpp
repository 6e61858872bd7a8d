#include "engine/paddle/rgb_transforms.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <optional>

namespace ulvexocr::paddle {
namespace {

// OpenCV's fixed point: resize coefficients have 11 fractional bits, remap
// coefficients 15, and remap coordinates 5 (1/32 pixel).
constexpr int kResizeBits = 11;
constexpr int kRemapBits = 15;
constexpr int kTableBits = 5;
constexpr int kTableSize = 1 << kTableBits;

std::uint8_t Saturated(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }
// Round half to even, as OpenCV's saturate_cast does, for |value| < 2^51:
// adding 1.5 * 2^52 leaves no fractional bits, so the addition itself rounds
// (in the default rounding mode), without a call to lrint on every pixel.
int Rounded(double value) {
  constexpr double kMagic = 6755399441055744.0;
  return static_cast<int>((value + kMagic) - kMagic);
}
short ShortOf(float value) { return static_cast<short>(std::clamp(Rounded(value), SHRT_MIN, SHRT_MAX)); }

std::array<float, 4> CubicWeights(float x) {
  constexpr float a = -0.75f;
  std::array<float, 4> w;
  w[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
  w[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
  w[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
  w[3] = 1.f - w[0] - w[1] - w[2];
  return w;
}

// For each target position along one side: the first of its four source
// positions (before clamping) and their fixed-point weights.
struct CubicTaps {
  std::vector<int> first;
  std::vector<std::array<short, 4>> weights;
};

CubicTaps CubicTapsFor(int source, int target) {
  const double scale = 1.0 / (static_cast<double>(target) / source);
  CubicTaps taps;
  taps.first.resize(target);
  taps.weights.resize(target);
  for (int d = 0; d < target; ++d) {
    float f = static_cast<float>((d + 0.5) * scale - 0.5);
    const int s = static_cast<int>(std::floor(f));
    f -= static_cast<float>(s);
    taps.first[d] = s - 1;
    const auto w = CubicWeights(f);
    for (int k = 0; k < 4; ++k) taps.weights[d][k] = ShortOf(w[k] * (1 << kResizeBits));
  }
  return taps;
}

RgbImage ResizedCubic(const RgbImage& image, int width, int height) {
  const CubicTaps across = CubicTapsFor(image.width, width), down = CubicTapsFor(image.height, height);
  // Source columns clamped once: the edges are replicated.
  std::vector<std::array<int, 4>> columns(width);
  for (int x = 0; x < width; ++x) {
    for (int k = 0; k < 4; ++k) columns[x][k] = 3 * std::clamp(across.first[x] + k, 0, image.width - 1);
  }
  // Horizontal passes of source rows, kept while the next target row still
  // needs them.
  const std::size_t row_values = static_cast<std::size_t>(width) * 3;
  std::vector<int> passes(4 * row_values);
  std::array<int, 4> held = {-1, -1, -1, -1};
  const auto pass_of = [&](int source_row) -> const int* {
    const int slot = ((source_row % 4) + 4) % 4;
    int* out = passes.data() + slot * row_values;
    if (held[slot] == source_row) return out;
    held[slot] = source_row;
    const std::uint8_t* in = image.row(source_row);
    // Locals throughout: a byte pointer may alias anything, so the compiler
    // would reload through memory after every store.
    for (int x = 0; x < width; ++x) {
      const auto [c0, c1, c2, c3] = columns[x];
      const int w0 = across.weights[x][0], w1 = across.weights[x][1], w2 = across.weights[x][2],
                w3 = across.weights[x][3];
      for (int ch = 0; ch < 3; ++ch) {
        const int sum = in[c0 + ch] * w0 + in[c1 + ch] * w1 + in[c2 + ch] * w2 + in[c3 + ch] * w3;
        out[3 * x + ch] = sum;
      }
    }
    return out;
  };
  RgbImage out(width, height);
  constexpr int kShift = 2 * kResizeBits;
  for (int y = 0; y < height; ++y) {
    std::array<const int*, 4> rows;
    for (int k = 0; k < 4; ++k) rows[k] = pass_of(std::clamp(down.first[y] + k, 0, image.height - 1));
    const int w0 = down.weights[y][0], w1 = down.weights[y][1], w2 = down.weights[y][2],
              w3 = down.weights[y][3];
    const int *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
    std::uint8_t* target = out.row(y);
    for (std::size_t i = 0; i < row_values; ++i) {
      const int sum = r0[i] * w0 + r1[i] * w1 + r2[i] * w2 + r3[i] * w3;
      target[i] = Saturated((sum + (1 << (kShift - 1))) >> kShift);
    }
  }
  return out;
}

// One source position's share of one target position.
struct AreaShare {
  int target, source;
  float weight;
};

// The shares along one side, in OpenCV's order: target by target, source
// positions ascending; partly covered sources weigh by the part covered.
std::vector<AreaShare> AreaSharesFor(int source, int target) {
  const double scale = static_cast<double>(source) / target;
  std::vector<AreaShare> shares;
  for (int d = 0; d < target; ++d) {
    const double from = d * scale, to = from + scale;
    const double cell = std::min(scale, source - from);
    int first = static_cast<int>(std::ceil(from)), last = static_cast<int>(std::floor(to));
    last = std::min(last, source - 1);
    first = std::min(first, last);
    if (first - from > 1e-3) shares.push_back({d, first - 1, static_cast<float>((first - from) / cell)});
    for (int s = first; s < last; ++s) shares.push_back({d, s, static_cast<float>(1.0 / cell)});
    if (to - last > 1e-3) {
      shares.push_back({d, last, static_cast<float>(std::min(std::min(to - last, 1.0), cell) / cell)});
    }
  }
  return shares;
}

RgbImage ResizedArea(const RgbImage& image, int width, int height) {
  const std::vector<AreaShare> across = AreaSharesFor(image.width, width);
  const std::vector<AreaShare> down = AreaSharesFor(image.height, height);
  const std::size_t row_values = static_cast<std::size_t>(width) * 3;
  std::vector<float> pass(row_values), sum(row_values, 0.0f);
  RgbImage out(width, height);
  int current = down.empty() ? 0 : down.front().target;
  const auto flush = [&](int y) {
    std::uint8_t* target = out.row(y);
    const float* from = sum.data();
    for (std::size_t i = 0; i < row_values; ++i) target[i] = Saturated(Rounded(from[i]));
  };
  for (const AreaShare& row : down) {
    std::ranges::fill(pass, 0.0f);
    const std::uint8_t* in = image.row(row.source);
    float* const to = pass.data();
    for (const AreaShare& column : across) {
      // Loaded into locals first: a byte pointer may alias the floats.
      const std::uint8_t* from = in + 3 * column.source;
      const float r = from[0], g = from[1], b = from[2], w = column.weight;
      const std::size_t at = 3 * static_cast<std::size_t>(column.target);
      to[at] += r * w;
      to[at + 1] += g * w;
      to[at + 2] += b * w;
    }
    if (row.target != current) {
      flush(current);
      for (std::size_t i = 0; i < row_values; ++i) sum[i] = row.weight * pass[i];
      current = row.target;
    } else {
      for (std::size_t i = 0; i < row_values; ++i) sum[i] += row.weight * pass[i];
    }
  }
  flush(current);
  return out;
}

// The 3 x 3 matrix (row-major, last entry 1) that maps each of `from` to the
// same entry of `to`; nothing when the points are degenerate.
std::optional<std::array<double, 9>> PerspectiveTransform(const std::array<Point, 4>& from,
                                                          const std::array<Point, 4>& to) {
  double a[8][8] = {}, b[8];
  for (int i = 0; i < 4; ++i) {
    a[i][0] = a[i + 4][3] = from[i].x;
    a[i][1] = a[i + 4][4] = from[i].y;
    a[i][2] = a[i + 4][5] = 1;
    // Single-precision products, as OpenCV forms them from its float points.
    a[i][6] = -from[i].x * to[i].x;
    a[i][7] = -from[i].y * to[i].x;
    a[i + 4][6] = -from[i].x * to[i].y;
    a[i + 4][7] = -from[i].y * to[i].y;
    b[i] = to[i].x;
    b[i + 4] = to[i].y;
  }
  // Gaussian elimination with partial pivoting.
  for (int i = 0; i < 8; ++i) {
    int pivot = i;
    for (int j = i + 1; j < 8; ++j) {
      if (std::abs(a[j][i]) > std::abs(a[pivot][i])) pivot = j;
    }
    if (std::abs(a[pivot][i]) < DBL_EPSILON * 10) return std::nullopt;
    if (pivot != i) {
      std::swap(a[pivot], a[i]);
      std::swap(b[pivot], b[i]);
    }
    const double d = -1 / a[i][i];
    for (int j = i + 1; j < 8; ++j) {
      const double alpha = a[j][i] * d;
      for (int k = i + 1; k < 8; ++k) a[j][k] += alpha * a[i][k];
      b[j] += alpha * b[i];
    }
  }
  for (int i = 7; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < 8; ++k) s -= a[i][k] * b[k];
    b[i] = s / a[i][i];
  }
  return std::array<double, 9>{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], 1.0};
}

std::optional<std::array<double, 9>> Inverted(const std::array<double, 9>& m) {
  const auto at = [&](int r, int c) { return m[3 * r + c]; };
  double d = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
             at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
             at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
  if (d == 0) return std::nullopt;
  d = 1 / d;
  return std::array<double, 9>{
      (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) * d, (at(0, 2) * at(2, 1) - at(0, 1) * at(2, 2)) * d,
      (at(0, 1) * at(1, 2) - at(0, 2) * at(1, 1)) * d, (at(1, 2) * at(2, 0) - at(1, 0) * at(2, 2)) * d,
      (at(0, 0) * at(2, 2) - at(0, 2) * at(2, 0)) * d, (at(0, 2) * at(1, 0) - at(0, 0) * at(1, 2)) * d,
      (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0)) * d, (at(0, 1) * at(2, 0) - at(0, 0) * at(2, 1)) * d,
      (at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0)) * d};
}

// Bicubic weights of the 4 x 4 neighbours for each of the 32 x 32 sub-pixel
// positions (row fraction major), in 15-bit fixed point and corrected to sum
// to exactly 1 as OpenCV's table is.
using RemapTable = std::array<std::array<short, 16>, kTableSize * kTableSize>;

RemapTable MakeRemapTable() {
  std::array<std::array<float, 4>, kTableSize> one_side;
  for (int i = 0; i < kTableSize; ++i) one_side[i] = CubicWeights(static_cast<float>(i) * (1.f / kTableSize));
  RemapTable table;
  for (int i = 0; i < kTableSize; ++i) {
    for (int j = 0; j < kTableSize; ++j) {
      auto& w = table[i * kTableSize + j];
      int sum = 0;
      for (int k1 = 0; k1 < 4; ++k1) {
        for (int k2 = 0; k2 < 4; ++k2) {
          w[k1 * 4 + k2] = ShortOf(one_side[i][k1] * one_side[j][k2] * (1 << kRemapBits));
          sum += w[k1 * 4 + k2];
        }
      }
      const int diff = sum - (1 << kRemapBits);
      if (diff == 0) continue;
      // The rounding error goes to the largest or the smallest of the four
      // weights right and below of the middle, as OpenCV puts it.
      int low = 10, high = 10;
      for (int k1 = 2; k1 < 4; ++k1) {
        for (int k2 = 2; k2 < 4; ++k2) {
          if (w[k1 * 4 + k2] < w[low]) {
            low = k1 * 4 + k2;
          } else if (w[k1 * 4 + k2] > w[high]) {
            high = k1 * 4 + k2;
          }
        }
      }
      if (diff < 0) {
        w[high] = static_cast<short>(w[high] - diff);
      } else {
        w[low] = static_cast<short>(w[low] - diff);
      }
    }
  }
  return table;
}

const RemapTable& RemapWeights() {
  static const RemapTable table = MakeRemapTable();
  return table;
}

}  // namespace

RgbImage Resized(const RgbImage& image, int width, int height, Resampling how) {
  if (image.empty() || width <= 0 || height <= 0) return {};
  if (how == Resampling::kArea) return ResizedArea(image, width, height);
  return ResizedCubic(image, width, height);
}

RgbImage WarpQuad(const RgbImage& image, const std::array<Point, 4>& corners, int width, int height) {
  if (image.empty() || width <= 0 || height <= 0) return {};
  const std::array<Point, 4> upright = {Point{0, 0}, Point{static_cast<float>(width), 0},
                                        Point{static_cast<float>(width), static_cast<float>(height)},
                                        Point{0, static_cast<float>(height)}};
  // Solved from the quad to the target and inverted, as OpenCV does, so that
  // the sample positions round the same way.
  const auto forward = PerspectiveTransform(corners, upright);
  if (!forward) return {};
  const auto m = Inverted(*forward);
  if (!m) return {};
  const RemapTable& table = RemapWeights();
  const auto& M = *m;
  RgbImage out(width, height);
  for (int y = 0; y < height; ++y) {
    const double x0 = M[1] * y + M[2], y0 = M[4] * y + M[5], w0 = M[7] * y + M[8];
    std::uint8_t* target = out.row(y);
    for (int x = 0; x < width; ++x) {
      double w = w0 + M[6] * x;
      w = w != 0 ? kTableSize / w : 0;
      const double fx =
          std::clamp((x0 + M[0] * x) * w, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
      const double fy =
          std::clamp((y0 + M[3] * x) * w, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
      const int ix = Rounded(fx), iy = Rounded(fy);
      const int sx = (ix >> kTableBits) - 1, sy = (iy >> kTableBits) - 1;
      const auto& weights = table[(iy & (kTableSize - 1)) * kTableSize + (ix & (kTableSize - 1))];
      std::array<int, 4> columns, rows;
      if (sx >= 0 && sy >= 0 && sx + 3 < image.width && sy + 3 < image.height) {
        for (int k = 0; k < 4; ++k) columns[k] = 3 * (sx + k), rows[k] = sy + k;
      } else {
        for (int k = 0; k < 4; ++k) {
          columns[k] = 3 * std::clamp(sx + k, 0, image.width - 1);
          rows[k] = std::clamp(sy + k, 0, image.height - 1);
        }
      }
      std::array<int, 3> sum{};
      for (int r = 0; r < 4; ++r) {
        const std::uint8_t* in = image.row(rows[r]);
        for (int c = 0; c < 4; ++c) {
          const int w = weights[r * 4 + c];
          const std::uint8_t* p = in + columns[c];
          sum[0] += p[0] * w;
          sum[1] += p[1] * w;
          sum[2] += p[2] * w;
        }
      }
      for (int ch = 0; ch < 3; ++ch) {
        target[3 * x + ch] = Saturated((sum[ch] + (1 << (kRemapBits - 1))) >> kRemapBits);
      }
    }
  }
  return out;
}

RgbImage Rotated(const RgbImage& image, Rotation how) {
  if (image.empty()) return {};
  const bool quarter = how != Rotation::kHalf;
  RgbImage out(quarter ? image.height : image.width, quarter ? image.width : image.height);
  // Pixel (x, y) goes to the target's first + x * step_x + y * step_y,
  // counted in bytes.
  const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(out.width) * 3;
  std::ptrdiff_t first = 0, step_x = 0, step_y = 0;
  switch (how) {
    case Rotation::kClockwise:  // to column height - 1 - y, row x
      first = static_cast<std::ptrdiff_t>(image.height - 1) * 3, step_x = row, step_y = -3;
      break;
    case Rotation::kHalf:  // to column width - 1 - x, row height - 1 - y
      first = static_cast<std::ptrdiff_t>(out.pixels.size()) - 3, step_x = -3, step_y = -row;
      break;
    case Rotation::kCounterClockwise:  // to column y, row width - 1 - x
      first = static_cast<std::ptrdiff_t>(image.width - 1) * row, step_x = -row, step_y = 3;
      break;
  }
  std::uint8_t* const base = out.pixels.data();
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.row(y);
    std::uint8_t* to = base + first + y * step_y;
    for (int x = 0; x < image.width; ++x, in += 3, to += step_x) {
      to[0] = in[0];
      to[1] = in[1];
      to[2] = in[2];
    }
  }
  return out;
}

std::vector<std::uint8_t> GrayLevels(const RgbImage& image) {
  std::vector<std::uint8_t> gray;
  if (image.empty()) return gray;
  gray.resize(static_cast<std::size_t>(image.width) * image.height);
  for (std::size_t i = 0; i < gray.size(); ++i) {
    const std::uint8_t* p = image.pixels.data() + 3 * i;
    gray[i] = static_cast<std::uint8_t>((p[0] * 9798 + p[1] * 19235 + p[2] * 3735 + (1 << 14)) >> 15);
  }
  return gray;
}

int OtsuThreshold(std::span<const std::uint8_t> gray) {
  if (gray.empty()) return 0;
  std::array<std::size_t, 256> histogram{};
  for (const std::uint8_t v : gray) ++histogram[v];
  const double scale = 1.0 / static_cast<double>(gray.size());
  double mean = 0;
  for (int i = 0; i < 256; ++i) mean += i * static_cast<double>(histogram[i]);
  mean *= scale;
  double mean_low = 0, share_low = 0, best_spread = 0;
  int best = 0;
  for (int i = 0; i < 256; ++i) {
    const double p = static_cast<double>(histogram[i]) * scale;
    mean_low *= share_low;
    share_low += p;
    const double share_high = 1.0 - share_low;
    if (std::min(share_low, share_high) < FLT_EPSILON ||
        std::max(share_low, share_high) > 1.0 - FLT_EPSILON) {
      continue;
    }
    mean_low = (mean_low + i * p) / share_low;
    const double mean_high = (mean - share_low * mean_low) / share_high;
    const double spread = share_low * share_high * (mean_low - mean_high) * (mean_low - mean_high);
    if (spread > best_spread) {
      best_spread = spread;
      best = i;
    }
  }
  return best;
}

}  // namespace ulvexocr::paddle
