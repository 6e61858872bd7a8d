// Where the PP-OCR engine's time goes, stage by stage, for each image: the
// decoding, the preparation the service applies, the conversion to colour,
// the detector (its run and the boxes from its map), the line crops, the
// recogniser, the direction classifier (on the lines that may be upside
// down, as on an upright page) and the accents of the Latin lines read again
// by Tesseract (the service's default --accents Latin), then the whole engine
// (PaddleEngine::Recognize) for comparison with the sum. Median of ROUNDS
// rounds, in milliseconds; the models are loaded as the service loads them.
//
//   paddle_stages MODELS_DIR ONNXRUNTIME_LIBRARY ROUNDS IMAGE...
//
// bench/speed.sh runs it beside the command's own figures, with OMP_THREAD_LIMIT=1
// as the service runs Tesseract.
#include <leptonica/allheaders.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/image_preparation.h"
#include "engine/paddle/line_images.h"
#include "engine/paddle/paddle_engine.h"
#include "engine/paddle/page_orientation.h"
#include "engine/paddle/pix_image.h"
#include "engine/tesseract_accents.h"
#include "engine/tesseract_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ulvexocr::paddle;

constexpr const char* kStages[] = {"decode",     "prepare",    "colour",  "detector",    "crop lines",
                                   "recogniser", "classifier", "accents", "engine total"};

[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "paddle_stages: " << why << '\n';
  std::exit(1);
}

template <typename T>
T Must(std::expected<T, std::string> value) {
  if (!value) Fail(value.error());
  return std::move(*value);
}

double Milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// One round over one image: each stage's milliseconds.
std::map<std::string, double> Profile(const std::shared_ptr<const PaddleModels>& shared,
                                      const PaddleEngine::Rereader& reread,
                                      const std::vector<std::uint8_t>& bytes, std::size_t& lines) {
  const PaddleModels& models = *shared;
  std::map<std::string, double> took;
  auto start = Clock::now();
  auto decoded = ulvexocr::DecodeImage(bytes);
  if (!decoded) Fail("cannot decode an image");
  took["decode"] = Milliseconds(start);

  start = Clock::now();
  const int orientation = ulvexocr::ReadJpegOrientation(bytes);
  ulvexocr::PixPtr page = Must(ulvexocr::PrepareImage(std::move(*decoded), orientation, {}, 1ULL << 40));
  took["prepare"] = Milliseconds(start);

  start = Clock::now();
  const ulvexocr::RgbImage rgb = RgbFromPix(*page);
  took["colour"] = Milliseconds(start);

  start = Clock::now();
  const std::vector<TextBox> boxes = Must(models.detector().Detect(rgb));
  took["detector"] = Milliseconds(start);
  lines = boxes.size();

  start = Clock::now();
  std::vector<ulvexocr::RgbImage> crops;
  for (const TextBox& box : boxes) crops.push_back(CropLine(rgb, box));
  took["crop lines"] = Milliseconds(start);

  // As the engine does: sorted by width, in runs of RecognitionBatchEnds.
  start = Clock::now();
  std::vector<double> widths;
  for (const ulvexocr::RgbImage& crop : crops) {
    widths.push_back(crop.height > 0
                         ? std::min<double>(static_cast<double>(crop.width) * kLineHeight / crop.height,
                                            TextRecognizer::kMaxWidth)
                         : 0.0);
  }
  std::vector<std::size_t> order(crops.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return widths[i]; });
  std::vector<double> sorted;
  for (const std::size_t i : order) sorted.push_back(widths[i]);
  std::vector<ulvexocr::RgbImage> batch;
  std::vector<float> confidences(crops.size());
  std::vector<std::string> texts(crops.size());
  std::size_t first = 0;
  for (const std::size_t end :
       RecognitionBatchEnds(sorted, PaddleReader::kRecognitionBatch, PaddleReader::kRecognitionColumns)) {
    batch.clear();
    for (std::size_t k = first; k < end; ++k) batch.push_back(crops[order[k]]);
    auto decoded = Must(models.recognizer().ReadLines(batch));
    for (std::size_t k = first; k < end; ++k) {
      confidences[order[k]] = decoded[k - first].confidence;
      texts[order[k]] = std::move(decoded[k - first].text);
    }
    first = end;
  }
  took["recogniser"] = Milliseconds(start);

  // As the engine does on an upright page: only the lines that may be
  // upside down.
  start = Clock::now();
  std::vector<ulvexocr::RgbImage> asked;
  for (std::size_t i = 0; i < crops.size(); ++i) {
    if (MayBeUpsideDown(widths[i], confidences[i])) asked.push_back(crops[i]);
  }
  const std::span<const ulvexocr::RgbImage> all(asked);
  for (std::size_t from = 0; from < asked.size(); from += DirectionClassifier::kBatch) {
    Must(models.classifier().UpsideDown(
        all.subspan(from, std::min(DirectionClassifier::kBatch, asked.size() - from))));
  }
  took["classifier"] = Milliseconds(start);

  // As the engine does with the service's default --accents: the lines it
  // keeps read again by Tesseract where they are Latin script.
  start = Clock::now();
  for (std::size_t i = 0; reread && i < crops.size(); ++i) {
    if (!texts[i].empty() && confidences[i] >= models.settings().min_confidence) reread(crops[i], texts[i]);
  }
  took["accents"] = Milliseconds(start);

  auto again = ulvexocr::DecodeImage(bytes);
  ulvexocr::PixPtr prepared = Must(ulvexocr::PrepareImage(std::move(*again), orientation, {}, 1ULL << 40));
  PaddleEngine engine(shared, reread);
  const std::atomic<bool> stop{false};
  start = Clock::now();
  if (!engine.Recognize(*prepared, std::chrono::minutes(10), stop)) Fail("the engine failed");
  took["engine total"] = Milliseconds(start);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) Fail("usage: paddle_stages MODELS_DIR ONNXRUNTIME_LIBRARY ROUNDS IMAGE...");
  const int rounds = std::max(1, std::atoi(argv[3]));
  auto loaded = PaddleModels::Load(PaddleFilesIn(argv[1], argv[2]), {});
  if (!loaded) Fail(loaded.error().message());
  const auto models = std::move(*loaded);
  PaddleEngine::Rereader reread;
  const auto english = ulvexocr::LoadEnglishWords();
  if (auto accents = ulvexocr::TesseractAccents::Load(
          ulvexocr::DefaultTessdataDir(), ulvexocr::kLatinScriptModel, english ? english->words : nullptr)) {
    reread = PaddleEngine::RereadWith(std::move(*accents));
  } else {
    std::cout << "no accents stage: " << accents.error() << '\n';
  }
  std::cout << "milliseconds, median of " << rounds << " rounds (one recognition at a time)\n";
  std::cout << std::left << std::setw(16) << "stage";
  std::vector<std::vector<std::uint8_t>> files;
  for (int i = 4; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) Fail(std::string("cannot read ") + argv[i]);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string name = std::string(argv[i]).substr(std::string(argv[i]).find_last_of('/') + 1);
    std::cout << std::right << std::setw(24) << name.substr(0, 23);
  }
  std::cout << '\n';
  std::vector<std::map<std::string, std::vector<double>>> times(files.size());
  std::vector<std::size_t> lines(files.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t f = 0; f < files.size(); ++f) {
      for (const auto& [stage, ms] : Profile(models, reread, files[f], lines[f]))
        times[f][stage].push_back(ms);
    }
  }
  for (const char* stage : kStages) {
    std::cout << std::left << std::setw(16) << stage;
    for (std::size_t f = 0; f < files.size(); ++f) {
      std::cout << std::right << std::setw(24) << std::fixed << std::setprecision(1)
                << Median(times[f][stage]);
    }
    std::cout << '\n';
  }
  std::cout << std::left << std::setw(16) << "text boxes";
  for (std::size_t f = 0; f < files.size(); ++f) std::cout << std::right << std::setw(24) << lines[f];
  std::cout << '\n';
}
