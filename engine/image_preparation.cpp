#include "engine/image_preparation.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

namespace ulvexocr {
namespace {

// Leptonica's functions take non-const images where they only read them.
Pix* LeptonicaArgument(const Pix& image) { return const_cast<Pix*>(&image); }

PixPtr Clone(const Pix& image) { return PixPtr(pixClone(LeptonicaArgument(image))); }

// ---------------------------------------------------------------------------
// Grey levels

// Otsu's threshold of a 256-level histogram: grey levels up to `threshold`
// are the dark class. `contrast` is the distance between the two classes'
// means, 0 for an image of one level.
struct GreySplit {
  int threshold = 0;
  double dark_share = 0;
  double contrast = 0;
};

GreySplit SplitHistogram(const std::array<double, 256>& histogram) {
  double total = 0, weighted = 0;
  for (int level = 0; level < 256; ++level) {
    total += histogram[level];
    weighted += level * histogram[level];
  }
  GreySplit best;
  if (total <= 0) return best;
  double dark = 0, dark_weighted = 0, best_score = -1;
  for (int level = 0; level < 255; ++level) {
    dark += histogram[level];
    dark_weighted += level * histogram[level];
    const double light = total - dark;
    if (dark <= 0 || light <= 0) continue;
    const double dark_mean = dark_weighted / dark, light_mean = (weighted - dark_weighted) / light;
    const double score = dark * light * (light_mean - dark_mean) * (light_mean - dark_mean);
    if (score > best_score) {
      best_score = score;
      best = {level, dark / total, light_mean - dark_mean};
    }
  }
  return best;
}

// Below this distance between the classes' means an image holds no text
// worth a decision: a blank page, a plain colour.
constexpr double kMinContrast = 24;

// The image in 8-bit grey (luminance for colour), or null.
PixPtr Grey(const Pix& image) { return PixPtr(pixConvertTo8(LeptonicaArgument(image), 0)); }

std::optional<GreySplit> SplitGrey(const Pix& grey) {
  // A million samples decide as well as every pixel of a large page.
  const double pixels = double(pixGetWidth(LeptonicaArgument(grey))) * pixGetHeight(LeptonicaArgument(grey));
  const int factor = std::max(1, static_cast<int>(std::sqrt(pixels / 1e6)));
  std::unique_ptr<Numa, void (*)(Numa*)> counts(pixGetGrayHistogram(LeptonicaArgument(grey), factor),
                                                [](Numa* numa) { numaDestroy(&numa); });
  if (!counts || numaGetCount(counts.get()) != 256) return std::nullopt;
  std::array<double, 256> histogram{};
  for (int level = 0; level < 256; ++level) {
    l_float32 count = 0;
    numaGetFValue(counts.get(), level, &count);
    histogram[level] = count;
  }
  return SplitHistogram(histogram);
}

// The enlarged image's pixel count is bounded further than by the page
// limit: Tesseract's time grows with it, and a screenshot of 2560 × 1440
// with 13-pixel text still fits at twice its size.
constexpr std::uint64_t kMaxEnlargedPixels = 16'000'000;

// Tesseract reads text best at about 20 to 30 pixels of x-height; the median
// mark of Latin and Chinese text lies a little above the x-height.
constexpr double kTargetMarkHeight = 24;
constexpr double kMinWorthwhileEnlargement = 1.25;
constexpr int kMinMarkHeight = 3;

// Background levels come from up to kTiles × kTiles tiles of at least
// kMinTile pixels a side.
constexpr int kTiles = 8, kMinTile = 16;
// Sauvola's k: how far below the local mean, in local deviations, a pixel
// must be to count as ink; 0.34 is what Tesseract uses.
constexpr float kSauvolaFactor = 0.34f;
// Tiles of 512 to 1023 pixels a side bound the working memory of its
// running sums (about 16 bytes a pixel) to a tile's.
constexpr int kSauvolaTileSide = 512;

// The half-width of the window that finds marks of a size not yet known.
constexpr int kMarkWindow = 12;

// Dark marks of 8-bit grey `grey` by Sauvola's threshold over windows of
// 2 × `half_window` + 1 pixels (less for a smaller image), one bit a pixel;
// null when the image is too small for any window or memory runs out.
PixPtr Sauvola(const Pix& grey, int half_window) {
  Pix* pix = LeptonicaArgument(grey);
  const int width = pixGetWidth(pix), height = pixGetHeight(pix);
  half_window = std::min(half_window, (std::min(width, height) - 3) / 2);
  if (half_window < 2) return nullptr;
  const int across = std::max(1, width / kSauvolaTileSide), down = std::max(1, height / kSauvolaTileSide);
  Pix* binary = nullptr;
  if (pixSauvolaBinarizeTiled(pix, half_window, kSauvolaFactor, across, down, nullptr, &binary) != 0)
    return nullptr;
  return PixPtr(binary);
}

// The working memory of Sauvola's running sums over an image of `pixels`
// pixels: about 16 bytes a pixel (running sums in doubles, means, deviations), of one tile at most.
std::size_t SauvolaWorkspace(std::size_t pixels) {
  return std::min(pixels, std::size_t{2 * kSauvolaTileSide} * (2 * kSauvolaTileSide)) * 16;
}

double EnlargementLimit(int width, int height, std::uint64_t max_pixels) {
  const double cap = double(std::min(max_pixels, kMaxEnlargedPixels));
  return std::sqrt(cap / (double(width) * double(height)));
}

}  // namespace

// ---------------------------------------------------------------------------

PixPtr Orient(const Pix& image, int orientation) {
  Pix* pix = LeptonicaArgument(image);
  // Leptonica turns a quarter clockwise with direction 1.
  const auto turned_then = [pix](Pix* (*flip)(Pix*, Pix*)) {
    PixPtr turned(pixRotate90(pix, 1));
    if (turned) flip(turned.get(), turned.get());
    return turned;
  };
  switch (orientation) {
    case 2:
      return PixPtr(pixFlipLR(nullptr, pix));
    case 3:
      return PixPtr(pixRotate180(nullptr, pix));
    case 4:
      return PixPtr(pixFlipTB(nullptr, pix));
    case 5:
      return turned_then(pixFlipLR);
    case 6:
      return PixPtr(pixRotate90(pix, 1));
    case 7:
      return turned_then(pixFlipTB);
    case 8:
      return PixPtr(pixRotate90(pix, -1));
    default:
      return Clone(image);
  }
}

PixPtr FlattenAlpha(const Pix& image) {
  Pix* pix = LeptonicaArgument(image);
  if (pixGetDepth(pix) != 32 || pixGetSpp(pix) != 4) return Clone(image);
  // The mean luminance of the pixels that are more opaque than not.
  const int width = pixGetWidth(pix), height = pixGetHeight(pix), words = pixGetWpl(pix);
  const l_uint32* data = pixGetData(pix);
  double luminance = 0, opaque = 0;
  for (int y = 0; y < height; ++y) {
    const l_uint32* row = data + std::size_t(y) * words;
    for (int x = 0; x < width; ++x) {
      l_int32 red = 0, green = 0, blue = 0, alpha = 0;
      extractRGBAValues(row[x], &red, &green, &blue, &alpha);
      if (alpha < 128) continue;
      luminance += 0.299 * red + 0.587 * green + 0.114 * blue;
      ++opaque;
    }
  }
  const int background = opaque > 0 && luminance / opaque >= 128 ? 0 : 255;
  // Blended here into one new image: Leptonica's blending holds several
  // page-sized images at once, which a cheap transparent file would make a
  // costly request.
  PixPtr flat(pixCreateNoInit(width, height, 32));
  if (!flat) return nullptr;
  pixCopyResolution(flat.get(), pix);
  const int flat_words = pixGetWpl(flat.get());
  l_uint32* flat_data = pixGetData(flat.get());
  const auto blend = [background](int value, int alpha) {
    return (value * alpha + background * (255 - alpha) + 127) / 255;
  };
  for (int y = 0; y < height; ++y) {
    const l_uint32* row = data + std::size_t(y) * words;
    l_uint32* flat_row = flat_data + std::size_t(y) * flat_words;
    for (int x = 0; x < width; ++x) {
      l_int32 red = 0, green = 0, blue = 0, alpha = 0;
      extractRGBAValues(row[x], &red, &green, &blue, &alpha);
      composeRGBPixel(blend(red, alpha), blend(green, alpha), blend(blue, alpha), &flat_row[x]);
    }
  }
  return flat;
}

int MedianMarkHeight(const Pix& image) {
  const PixPtr grey = Grey(image);
  if (!grey) return 0;
  const auto split = SplitGrey(*grey);
  if (!split || split->contrast < kMinContrast) return 0;
  // Marks are the darker pixels of dark text on light, the lighter ones
  // otherwise: whichever side covers less.
  if (split->dark_share > 0.5) pixInvert(grey.get(), grey.get());
  // A local threshold: one for the whole image turns the shadows of a photo
  // into blotches and its grain into specks, which outnumber the letters.
  PixPtr marks = Sauvola(*grey, kMarkWindow);
  if (!marks) return 0;
  std::unique_ptr<Boxa, void (*)(Boxa*)> boxes(pixConnCompBB(marks.get(), 8),
                                               [](Boxa* boxa) { boxaDestroy(&boxa); });
  if (!boxes) return 0;
  // The median weighted by each mark's box area: letters outweigh the
  // specks of grain and the broken-off strokes that a photo leaves.
  std::vector<std::pair<int, double>> marks_by_height;  // height, area
  double total_area = 0;
  for (int i = 0; i < boxaGetCount(boxes.get()); ++i) {
    l_int32 x = 0, y = 0, w = 0, h = 0;
    if (boxaGetBoxGeometry(boxes.get(), i, &x, &y, &w, &h) != 0 || h < kMinMarkHeight) continue;
    marks_by_height.emplace_back(h, double(w) * h);
    total_area += double(w) * h;
  }
  std::sort(marks_by_height.begin(), marks_by_height.end());
  double area = 0;
  for (const auto& [height, box_area] : marks_by_height) {
    if ((area += box_area) >= total_area / 2) return height;
  }
  return 0;
}

double EnlargementFactor(int mark_height, int width, int height, std::uint64_t max_pixels) {
  if (mark_height <= 0 || width <= 0 || height <= 0) return 1;
  const double factor = std::min(
      {kMaxEnlargement, kTargetMarkHeight / mark_height, EnlargementLimit(width, height, max_pixels)});
  return factor >= kMinWorthwhileEnlargement ? factor : 1;
}

PixPtr EnlargeSmallText(const Pix& image, std::uint64_t max_pixels) {
  const int width = pixGetWidth(LeptonicaArgument(image)), height = pixGetHeight(LeptonicaArgument(image));
  // Measuring the marks of an image too large to enlarge would be wasted.
  if (EnlargementLimit(width, height, max_pixels) < kMinWorthwhileEnlargement) return Clone(image);
  const double factor = EnlargementFactor(MedianMarkHeight(image), width, height, max_pixels);
  if (factor == 1) return Clone(image);
  const PixPtr grey = Grey(image);
  if (!grey) return nullptr;
  // Rounded down, so that the enlarged image stays within the limit.
  return PixPtr(pixScaleToSize(grey.get(), static_cast<l_int32>(factor * width),
                               static_cast<l_int32>(factor * height)));
}

bool IsLightOnDark(const Pix& image) {
  const PixPtr grey = Grey(image);
  if (!grey) return false;
  const auto split = SplitGrey(*grey);
  return split && split->contrast >= kMinContrast && split->dark_share > 0.5;
}

PixPtr MakeTextDark(const Pix& image) {
  if (!IsLightOnDark(image)) return Clone(image);
  // Inverting a colour-mapped image would invert its indices, not its
  // colours; grey is all Tesseract reads.
  PixPtr grey = Grey(image);
  if (!grey) return nullptr;
  pixInvert(grey.get(), grey.get());
  return grey;
}

double BackgroundUnevenness(const Pix& image) {
  const PixPtr grey = Grey(image);
  if (!grey) return 0;
  const int width = pixGetWidth(grey.get()), height = pixGetHeight(grey.get());
  const int columns = std::clamp(width / kMinTile, 1, kTiles),
            rows = std::clamp(height / kMinTile, 1, kTiles);
  // Every pixel of a million-pixel tile tells no more than a sample.
  const int step = std::max(1, static_cast<int>(std::sqrt(double(width) * height / columns / rows / 10000)));
  double brightest = 0, dimmest = 255;
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      std::array<int, 256> histogram{};
      int count = 0;
      for (int y = row * height / rows; y < (row + 1) * height / rows; y += step) {
        const l_uint32* line = pixGetData(grey.get()) + std::size_t(y) * pixGetWpl(grey.get());
        for (int x = column * width / columns; x < (column + 1) * width / columns; x += step) {
          ++histogram[GET_DATA_BYTE(line, x)];
          ++count;
        }
      }
      // The level that 2 % of the tile's pixels reach: its paper, not a
      // speck of glare.
      int level = 255;
      for (int above = 0; level > 0 && (above += histogram[level]) < count / 50 + 1;) --level;
      brightest = std::max(brightest, double(level));
      dimmest = std::min(dimmest, double(level));
    }
  }
  return brightest > 0 ? (brightest - dimmest) / brightest : 0;
}

PixPtr BinarizeUnevenLight(const Pix& image) {
  if (BackgroundUnevenness(image) <= kUnevenLight) return Clone(image);
  const PixPtr grey = Grey(image);
  if (!grey) return nullptr;
  // A window about as wide as a character: wider washes faint strokes out
  // in the shadows, narrower breaks strokes apart.
  const int mark_height = MedianMarkHeight(*grey);
  PixPtr binary =
      Sauvola(*grey, std::clamp(static_cast<int>(0.6 * (mark_height > 0 ? mark_height : 24)), 4, 40));
  return binary ? std::move(binary) : Clone(image);
}

std::expected<PreparationSteps, std::string> ParsePreparationSteps(std::string_view list) {
  PreparationSteps steps{.orient = false, .flatten_alpha = false};
  if (list == "none") return steps;
  const struct {
    std::string_view name;
    bool PreparationSteps::*step;
  } kNames[] = {{"orientation", &PreparationSteps::orient},
                {"alpha", &PreparationSteps::flatten_alpha},
                {"scale", &PreparationSteps::enlarge_small_text},
                {"polarity", &PreparationSteps::make_text_dark},
                {"threshold", &PreparationSteps::binarize_uneven_light}};
  while (true) {
    const std::size_t comma = std::min(list.find(','), list.size());
    const std::string_view name = list.substr(0, comma);
    const auto* known = std::find_if(std::begin(kNames), std::end(kNames),
                                     [name](const auto& entry) { return entry.name == name; });
    if (known == std::end(kNames)) {
      return std::unexpected(
          "\"" + std::string(name) +
          "\" is no preparation step (orientation, alpha, scale, polarity, threshold, or none)");
    }
    steps.*(known->step) = true;
    if (comma == list.size()) return steps;
    list.remove_prefix(comma + 1);
  }
}

std::expected<PixPtr, std::string> PrepareImage(PixPtr page, int orientation, const PreparationSteps& steps,
                                                std::uint64_t max_pixels) {
  PixPtr image = std::move(page);
  const auto apply = [&image](bool wanted, const auto& step) {
    if (!wanted) return true;
    PixPtr next = step(*image);
    if (!next) return false;
    image = std::move(next);
    return true;
  };
  const bool prepared =
      apply(steps.orient, [orientation](const Pix& pix) { return Orient(pix, orientation); }) &&
      apply(steps.flatten_alpha, FlattenAlpha) &&
      apply(steps.enlarge_small_text,
            [max_pixels](const Pix& pix) { return EnlargeSmallText(pix, max_pixels); }) &&
      apply(steps.make_text_dark, MakeTextDark) && apply(steps.binarize_uneven_light, BinarizeUnevenLight);
  if (!prepared) return std::unexpected("there was no memory to prepare the image for recognition");
  return image;
}

std::size_t PreparationBytes(const Pix& page, int orientation, const PreparationSteps& steps,
                             std::uint64_t max_pixels) {
  Pix* pix = LeptonicaArgument(page);
  const std::size_t page_bytes = PixBytes(page);
  const int width = pixGetWidth(pix), height = pixGetHeight(pix);
  // A grey copy, rows padded to whole words.
  const std::size_t grey_bytes = std::size_t(4) * ((std::size_t(width) + 3) / 4) * std::size_t(height);
  // What is alive at once, the page included: a step's input and output,
  // and the grey copies, marks (one bit a pixel) and Sauvola's working
  // memory that a step makes beside its input. `input` is the largest image
  // a step may get, `grey` the largest grey image.
  const bool copies = (steps.orient && orientation >= 2 && orientation <= 8) ||
                      (steps.flatten_alpha && pixGetDepth(pix) == 32 && pixGetSpp(pix) == 4);
  std::size_t peak = copies ? 2 * page_bytes : page_bytes, input = page_bytes, grey = grey_bytes;
  if (steps.enlarge_small_text) {
    const double limit = std::min(kMaxEnlargement, EnlargementLimit(width, height, max_pixels));
    if (limit >= kMinWorthwhileEnlargement) {
      const auto enlarged =
          static_cast<std::size_t>(double(grey_bytes) * limit * limit + 4.0 * height * limit);
      const std::size_t measuring = 2 * grey_bytes + grey_bytes / 8 + SauvolaWorkspace(grey_bytes);
      peak = std::max(peak, page_bytes + std::max(measuring, grey_bytes + enlarged));
      input = std::max(input, enlarged);
      grey = std::max(grey, enlarged);
    }
  }
  // Polarity: a grey copy beside its input.
  if (steps.make_text_dark) peak = std::max(peak, input + grey);
  // Threshold: two grey copies (one to measure the marks on), their marks
  // and the binary image beside its input, and Sauvola's working memory.
  if (steps.binarize_uneven_light)
    peak = std::max(peak, input + 2 * grey + grey / 4 + SauvolaWorkspace(grey));
  return peak - page_bytes;
}

}  // namespace ulvexocr
