// What reading the accents of Latin lines costs: the PP-OCR engine without
// Tesseract's Latin model behind it (TesseractAccents), with it on every
// Latin line, and with it on the Latin lines not made of English words only
// (the service's default where an English word list is installed), side by
// side on the same images, alternating, each image several rounds; and how
// many lines went to Tesseract.
//
//   accents MODELS_DIR ONNXRUNTIME_LIBRARY TESTDATA_DIR [ROUNDS]
//
// The images: pages of Chinese, English and accented lines rendered here,
// the scanned pages and the real photos of tests/data.
#include <leptonica/allheaders.h>

#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "engine/image.h"
#include "engine/paddle/paddle_engine.h"
#include "engine/tesseract_accents.h"
#include "engine/tesseract_engine.h"
#include "service/process.h"
#include "tests/support/test_images.h"

namespace {

using ulvexocr::PixPtr;
using ulvexocr::paddle::PaddleEngine;
namespace testing = ulvexocr::testing;

// Times one full recognition. The stop flag is never set and the limit is five minutes, so only a
// failure ends it early. A failure ends the whole run with exit code 1, so no row is printed with
// a missing time.
double Milliseconds(PaddleEngine& engine, const Pix& image) {
  const std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  if (!engine.Recognize(image, std::chrono::minutes(5), stop)) {
    std::cerr << "accents: recognition failed\n";
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Draws the lines at 20 pixels with a 20-pixel margin and a line pitch of 150 % of the size. The
// drawing is encoded as PNG and read back with Leptonica into the Pix that the engines take.
PixPtr Rendered(const std::vector<std::string>& lines, const QString& family) {
  const ulvexocr::Bytes png = testing::EncodeImage(testing::RenderLines(
      lines, {.family = family, .pixel_size = 20, .margin = 20, .line_step_percent = 150}));
  return PixPtr(pixReadMem(png.data(), png.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Three arguments are required, and a round count may follow them.
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: accents MODELS_DIR ONNXRUNTIME_LIBRARY TESTDATA_DIR [ROUNDS]\n";
    return 2;
  }
  // As in the service, whose figures these are.
  if (auto limited = ulvexocr::EnsureSingleThreadedOpenMp(argv); !limited) {
    std::cerr << "accents: " << limited.error() << '\n';
    return 1;
  }
  // The offscreen platform lets Qt draw text without a display; a value that is already set is
  // kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);  // fonts need it
  const std::string testdata = argv[3];
  // stoi throws on an argument that is not a number. Values below 1 become 1, and three rounds are
  // run when none is given.
  const int rounds = argc == 5 ? std::max(1, std::stoi(argv[4])) : 3;
  auto models = ulvexocr::paddle::PaddleModels::Load(ulvexocr::paddle::PaddleFilesIn(argv[1], argv[2]), {});
  // Without the word list the sparing variant cannot be built, so the run stops here.
  const auto english = ulvexocr::LoadEnglishWords();
  if (!english) {
    std::cerr << "accents: no English word list (Debian's wamerican)\n";
    return 1;
  }
  // accents rereads every Latin line. sparing is given the English words, which lets it skip the
  // lines made only of them.
  auto accents =
      ulvexocr::TesseractAccents::Load(ulvexocr::DefaultTessdataDir(), ulvexocr::kLatinScriptModel);
  auto sparing = ulvexocr::TesseractAccents::Load(ulvexocr::DefaultTessdataDir(), ulvexocr::kLatinScriptModel,
                                                  english->words);
  // Only the first failure among the three loads is reported.
  if (!models || !accents || !sparing) {
    std::cerr << "accents: "
              << (!models    ? models.error().message()
                  : !accents ? accents.error()
                             : sparing.error())
              << '\n';
    return 1;
  }
  // The readers are reached through their pointers before those pointers move into the engines, so
  // their line counters can still be read afterwards.
  const ulvexocr::TesseractAccents& reader = **accents;
  const ulvexocr::TesseractAccents& sparing_reader = **sparing;
  // All three engines share the loaded models; they differ only in what rereads the Latin lines.
  PaddleEngine plain(*models), reading(*models, PaddleEngine::RereadWith(std::move(*accents))),
      sparing_english(*models, PaddleEngine::RereadWith(std::move(*sparing)));

  struct Image {
    std::string name;
    PixPtr pix;
  };
  std::vector<Image> images;
  images.push_back(
      {"Chinese, 6 lines", Rendered({"今天下午三点在会议室开会", "请在截止日期前提交申请材料",
                                     "本机识别文字不需要联网", "这个月的销售额比上个月增长了",
                                     "图书馆周末开放时间为九点到五点", "我们的目标是让每个人都能读懂图片"},
                                    "Noto Sans CJK SC")});
  images.push_back(
      {"mixed, 6 lines", Rendered({"订单号 A20261213 共 3 件商品", "版本 2.4.1 已于 12 月 13 日发布",
                                   "会议时间 14:30 地点 Room 502", "总计 1280.00 元 含税 6%",
                                   "下载速度 25 MB/s 剩余 3 分钟", "用户 admin 于 2026-12-13 登录"},
                                  "Noto Sans CJK SC")});
  images.push_back(
      {"English, 6 lines",
       Rendered({"The quick brown fox jumps over the lazy dog", "Please send the report before Friday noon",
                 "Recognition runs offline on this machine", "Open the settings and choose a language",
                 "Every image is read by the local service", "Small text in screenshots is hard to read"},
                "DejaVu Sans")});
  images.push_back({"French, 3 lines", Rendered({"Où est la gare ? Je préfère le café à la crème.",
                                                 "Noël approche, les élèves sont déçus.",
                                                 "Ça coûte très cher à Besançon, dit-il."},
                                                "DejaVu Sans")});
  for (const char* name : {"phototest.tif", "eurotext.tif", "photos/test_without_det.jpg", "photos/short.png",
                           "photos/text_vertical_words.png"}) {
    images.push_back({name, PixPtr(pixRead((testdata + "/" + name).c_str()))});
  }

  // Times are averages over the rounds. Both ratios compare against the engine without rereading,
  // and the Tesseract counts are lines per round.
  std::cout
      << "| Image | without | every Latin line | ratio | lines to Tesseract | not English lines | ratio | "
         "lines to Tesseract |\n|---|---|---|---|---|---|---|---|\n";
  for (const Image& image : images) {
    // A missing image is reported only when its row is reached, after the earlier rows have been
    // printed.
    if (!image.pix) {
      std::cerr << "accents: cannot read " << image.name << '\n';
      return 1;
    }
    // One untimed run per engine and image, so that first-run costs do not land in the figures.
    Milliseconds(plain, *image.pix);  // warm-up
    Milliseconds(reading, *image.pix);
    Milliseconds(sparing_english, *image.pix);
    // The counters are read after the warm-up, so the lines read during the warm-up are not
    // counted.
    const std::size_t read_before = reader.lines_read(), spared_before = sparing_reader.lines_read();
    double a = 0, b = 0, c = 0;
    // The three engines take turns within each round, so slow drift in the machine's speed falls
    // on all of them alike.
    for (int round = 0; round < rounds; ++round) {
      a += Milliseconds(plain, *image.pix);
      b += Milliseconds(reading, *image.pix);
      c += Milliseconds(sparing_english, *image.pix);
    }
    // For example, 300 ms and 330 ms over 3 rounds print as 100 ms and 110 ms with a ratio of
    // 1.10, since the ratio of the sums equals the ratio of the averages. 12 lines read over 3
    // rounds print as 4, by integer division.
    std::cout << std::fixed << std::setprecision(0) << "| " << image.name << " | " << a / rounds << " ms | "
              << b / rounds << " ms | " << std::setprecision(2) << b / a << " | "
              << (reader.lines_read() - read_before) / rounds << " | " << std::setprecision(0) << c / rounds
              << " ms | " << std::setprecision(2) << c / a << " | "
              << (sparing_reader.lines_read() - spared_before) / rounds << " |\n";
  }
}
