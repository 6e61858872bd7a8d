// What deciding a page's turn costs on upright pages: the PP-OCR engine
// with and without it (PaddleSettings::find_page_turn), side by side on
// the same images, alternating, each image several rounds.
//
//   page_turn MODELS_DIR ONNXRUNTIME_LIBRARY TESTDATA_DIR [ROUNDS]
//
// The images: the scanned pages and the real photos of tests/data.
#include <leptonica/allheaders.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/paddle/paddle_engine.h"

namespace {

using ulvexocr::PixPtr;
using ulvexocr::paddle::PaddleEngine;
using ulvexocr::paddle::PaddleModels;
using ulvexocr::paddle::PaddleSettings;

// Times one whole recognition in wall-clock milliseconds, with a stop flag that is never set and a
// five-minute limit; the recognised lines are thrown away, and any failure ends the program with
// status 1.
double Milliseconds(PaddleEngine& engine, const Pix& image) {
  const std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  const auto lines = engine.Recognize(image, std::chrono::minutes(5), stop);
  if (!lines) {
    std::cerr << "page_turn: recognition failed\n";
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: page_turn MODELS_DIR ONNXRUNTIME_LIBRARY TESTDATA_DIR [ROUNDS]\n";
    return 2;
  }
  const auto files = ulvexocr::paddle::PaddleFilesIn(argv[1], argv[2]);
  const std::string testdata = argv[3];
  // Without a fourth argument each image gets 5 timed rounds; zero or a negative count becomes 1.
  const int rounds = argc == 5 ? std::max(1, std::stoi(argv[4])) : 5;
  // The two model sets load from the same files and differ only in find_page_turn, which the
  // second leaves at its default.
  PaddleSettings without;
  without.find_page_turn = false;
  auto plain_models = PaddleModels::Load(files, without);
  auto turning_models = PaddleModels::Load(files, {});
  if (!plain_models || !turning_models) {
    // Prints the error of whichever load failed; if both did, that of the plain one.
    std::cerr << "page_turn: " << (plain_models ? turning_models.error() : plain_models.error()).message() << '\n';
    return 1;
  }
  PaddleEngine plain(*plain_models), turning(*turning_models);

  const char* names[] = {"phototest.tif",           "eurotext.tif",         "photos/test_without_det.jpg",
                         "photos/short.png",        "photos/text_cls.jpg",  "photos/text_vertical_words.png"};
  std::cout << "| Image | without | with | ratio |\n|---|---|---|---|\n";
  double all_plain = 0, all_turning = 0;
  for (const char* name : names) {
    const PixPtr image(pixRead((testdata + "/" + name).c_str()));
    if (!image) {
      std::cerr << "page_turn: cannot read " << testdata << "/" << name << '\n';
      return 1;
    }
    Milliseconds(plain, *image);  // warm-up: each engine has sessions of its own
    Milliseconds(turning, *image);
    double a = 0, b = 0;
    // The two engines take turns within each round, so both meet the same load from the rest of
    // the machine.
    for (int round = 0; round < rounds; ++round) {
      a += Milliseconds(plain, *image);
      b += Milliseconds(turning, *image);
    }
    all_plain += a;
    all_turning += b;
    // The ratio is the total with page turn over the total without, so 120 ms against 100 ms
    // prints 1.20.
    std::cout << std::fixed << std::setprecision(0) << "| `" << name << "` | " << a / rounds << " ms | "
              << b / rounds << " ms | " << std::setprecision(2) << b / a << " |\n";
  }
  // The ratio of the sums over all images, so slower images weigh more than in an average of the
  // per-image ratios.
  std::cout << std::fixed << std::setprecision(2) << "| all | | | " << all_turning / all_plain << " |\n";
}
