#include "engine/paddle/paddle_reader.h"

#include <algorithm>
#include <iostream>
#include <numeric>
#include <span>
#include <utility>

#include "engine/paddle/line_images.h"
#include "engine/paddle/page_lines.h"
#include "engine/paddle/page_orientation.h"
#include "engine/paddle/page_turn.h"
#include "engine/paddle/rgb_transforms.h"
#include "engine/paddle/text_boxes.h"
#include "engine/text_lines.h"

namespace ulvexocr::paddle {
namespace {

std::unexpected<RecognitionFailure> Failed(const std::string& why) {
  std::cerr << "ulvexocr-service: PP-OCR engine: " << why << std::endl;
  return std::unexpected(RecognitionFailure::kFailed);
}

// The width a line gets at the recogniser's height.
double ScaledWidth(const RgbImage& line) {
  return line.height > 0 ? static_cast<double>(line.width) * kLineHeight / line.height : 0.0;
}

}  // namespace

PaddleReader::PaddleReader(std::shared_ptr<const PaddleModels> models, Rereader reread)
    : models_(std::move(models)), reread_(std::move(reread)) {}

std::expected<RecognizedPage, RecognitionFailure> PaddleReader::Read(const RgbImage& image,
                                                                     std::chrono::milliseconds timeout,
                                                                     const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto interrupted = [&]() -> std::optional<RecognitionFailure> {
    if (stop.load()) return RecognitionFailure::kStopped;
    if (std::chrono::steady_clock::now() >= deadline) return RecognitionFailure::kTimedOut;
    return std::nullopt;
  };
  const PaddleSettings& settings = models_->settings();

  if (image.empty() || image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return Failed("the image has no pixels or not as many as its size says");
  }
  // Boxes are given on the page as it came, however it was turned to be read;
  // the turned copy is made only when the page needs it.
  const int page_width = image.width, page_height = image.height;
  RgbImage turned;
  const RgbImage* page_image = &image;
  PageTurn page_turn = PageTurn::kNone;
  if (auto why = interrupted()) return std::unexpected(*why);
  auto boxes = models_->detector().Detect(image);
  if (!boxes) return Failed(boxes.error());
  if (auto why = interrupted()) return std::unexpected(*why);
  if (settings.find_page_turn) {
    auto turn = FindPageTurn(image, *boxes, models_->classifier(), models_->recognizer());
    if (!turn) return Failed(turn.error());
    page_turn = *turn;
    if (*turn != PageTurn::kNone) {
      turned = TurnImage(image, *turn);
      page_image = &turned;
      boxes = models_->detector().Detect(turned);
      if (!boxes) return Failed(boxes.error());
    }
    if (auto why = interrupted()) return std::unexpected(*why);
  }
  if (boxes->empty()) return RecognizedPage{.width = page_width, .height = page_height, .lines = {}};

  const RgbImage& rgb = *page_image;
  const std::size_t allowance = CropAllowance(static_cast<std::size_t>(rgb.width) * rgb.height);
  std::size_t crop_bytes = 0;
  std::vector<RgbImage> crops;
  crops.reserve(boxes->size());
  for (const TextBox& box : *boxes) {
    crops.push_back(CropLine(rgb, box));
    crop_bytes += crops.back().pixels.size();
    if (crop_bytes > allowance) {
      return Failed("the text boxes of a " + std::to_string(rgb.width) + " x " + std::to_string(rgb.height) +
                    " image would take more than the " + std::to_string(allowance) +
                    " bytes counted for them");
    }
  }

  // Reads the crops `lines` names, turned by 180° where `turned` is set, in
  // runs of similar width; the readings in the order of `lines`.
  const auto read = [&](std::span<const std::size_t> lines,
                        bool turned) -> std::expected<std::vector<DecodedLine>, RecognitionFailure> {
    std::vector<std::size_t> by_width(lines.size());
    std::iota(by_width.begin(), by_width.end(), std::size_t{0});
    std::ranges::stable_sort(by_width, {}, [&](std::size_t k) { return ScaledWidth(crops[lines[k]]); });
    std::vector<double> widths;
    widths.reserve(by_width.size());
    for (const std::size_t k : by_width) {
      widths.push_back(std::min<double>(ScaledWidth(crops[lines[k]]), TextRecognizer::kMaxWidth));
    }
    std::vector<DecodedLine> read_texts(lines.size());
    std::vector<RgbImage> batch;
    std::size_t start = 0;
    for (const std::size_t end : RecognitionBatchEnds(widths, kRecognitionBatch, kRecognitionColumns)) {
      batch.clear();
      for (std::size_t k = start; k < end; ++k) {
        const RgbImage& crop = crops[lines[by_width[k]]];
        batch.push_back(turned ? Rotated(crop, Rotation::kHalf) : crop);
      }
      auto decoded = models_->recognizer().ReadLines(batch);
      if (!decoded) return Failed(decoded.error());
      for (std::size_t k = start; k < end; ++k) read_texts[by_width[k]] = std::move((*decoded)[k - start]);
      if (auto why = interrupted()) return std::unexpected(*why);
      start = end;
    }
    return read_texts;
  };
  std::vector<std::size_t> all_lines(crops.size());
  std::iota(all_lines.begin(), all_lines.end(), std::size_t{0});
  auto upright = read(all_lines, false);
  if (!upright) return std::unexpected(upright.error());
  std::vector<DecodedLine> texts = std::move(*upright);

  // The classifier is sometimes sure of a wrong turn (lines of English among
  // them), so a line it would turn is read turned as well, and the reading
  // the recogniser is surer of wins. On a page already set upright, a wide
  // line read with confidence cannot be upside down, and is not asked about.
  if (settings.classify_direction) {
    std::vector<RgbImage> asked;
    std::vector<std::size_t> asked_lines;
    for (std::size_t i = 0; i < crops.size(); ++i) {
      if (settings.find_page_turn && !MayBeUpsideDown(ScaledWidth(crops[i]), texts[i].confidence)) continue;
      asked.push_back(crops[i]);
      asked_lines.push_back(i);
    }
    std::vector<std::size_t> doubted;
    const std::span<const RgbImage> all(asked);
    for (std::size_t start = 0; start < asked.size(); start += DirectionClassifier::kBatch) {
      auto upside_down = models_->classifier().UpsideDown(
          all.subspan(start, std::min(DirectionClassifier::kBatch, asked.size() - start)));
      if (!upside_down) return Failed(upside_down.error());
      for (std::size_t i = 0; i < upside_down->size(); ++i) {
        if ((*upside_down)[i]) doubted.push_back(asked_lines[start + i]);
      }
      if (auto why = interrupted()) return std::unexpected(*why);
    }
    auto turned_texts = read(doubted, true);
    if (!turned_texts) return std::unexpected(turned_texts.error());
    for (std::size_t k = 0; k < doubted.size(); ++k) {
      if ((*turned_texts)[k].confidence > texts[doubted[k]].confidence) {
        texts[doubted[k]] = std::move((*turned_texts)[k]);
        // A reread sees the line the way it was read.
        crops[doubted[k]] = Rotated(crops[doubted[k]], Rotation::kHalf);
      }
    }
  }

  // Boxes read with too little confidence are mostly noise taken for text.
  std::vector<TextBox> kept;
  std::vector<std::string> kept_texts;
  std::vector<float> kept_confidences;
  for (std::size_t i = 0; i < boxes->size(); ++i) {
    if (texts[i].text.empty() || texts[i].confidence < settings.min_confidence) continue;
    if (reread_) {
      // Each reread takes about 50 ms (bench/accents): a page of them, seconds.
      if (auto why = interrupted()) return std::unexpected(*why);
      if (auto better = reread_(crops[i], texts[i].text)) texts[i].text = std::move(*better);
    }
    kept.push_back((*boxes)[i]);
    kept_texts.push_back(std::move(texts[i].text));
    kept_confidences.push_back(texts[i].confidence);
  }
  RecognizedPage page{.width = page_width, .height = page_height, .lines = {}};
  page.lines = LinesInReadingOrder(kept, kept_texts, kept_confidences);
  TurnBoxesBack(page, page_turn);
  return page;
}

std::size_t PaddleReader::CropAllowance(std::size_t pixels) {
  // A box's crop is about its text's size, grown by the unclip offset, and
  // the boxes of a page rarely overlap: twice the image in colour leaves
  // room for both.
  return 2 * 3 * pixels;
}

std::size_t PaddleReader::WorkingBytes(int width, int height) const {
  if (width <= 0 || height <= 0) return 0;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const ImageSize detector = DetectorInputSize({width, height}, models_->settings().max_side);
  // Two colour images: the page turned upright, and the image in colour
  // where the caller had to convert it first (as PaddleEngine does).
  const std::size_t colour = 2 * 3 * pixels;
  // Per pixel of the detector's input: the image resized (3 bytes), the
  // normalised tensor (12), the probability map (4), its thresholded and
  // dilated masks with their contours (at most 16), and the runtime's own
  // work inside the run, which dominates (the service's peak grows by
  // 213 bytes a pixel in all, measured with inputs of 800 x 800 and
  // 1600 x 1600).
  constexpr std::size_t kDetectorBytesPerPixel = 3 + 12 + 4 + 16 + 200;
  const std::size_t detector_pixels =
      static_cast<std::size_t>(detector.width) * static_cast<std::size_t>(detector.height);
  return colour + kDetectorBytesPerPixel * detector_pixels + CropAllowance(pixels);
}

}  // namespace ulvexocr::paddle
