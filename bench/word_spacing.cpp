// How well the PP-OCR engine keeps the blanks between English words, three
// ways side by side on the same images: the recogniser's own blanks only,
// blanks restored from the space class in its CTC frames (DecodeCtc's rule),
// mostly-Latin boxes read again by Tesseract's English model, and the
// recogniser's characters with the blanks of Tesseract's reading.
//
//   word_spacing MODELS_DIR ONNXRUNTIME_LIBRARY TESTDATA_DIR
//
// The images: the scanned pages of tests/data with their known text, and
// English lines rendered here at several sizes in two fonts (DejaVu Sans;
// Noto Sans CJK, whose Latin letters stand close). See bench/word_spacing.sh.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "bench/text_alignment.h"
#include "encoding/utf8.h"
#include "engine/image.h"
#include "engine/paddle/paddle_engine.h"
#include "tests/support/test_images.h"

namespace {

using ulvexocr::PixPtr;
using ulvexocr::paddle::PaddleEngine;
using ulvexocr::paddle::PaddleModels;

struct Sample {
  std::string name;
  PixPtr image;
  std::vector<std::string> lines;
};

const std::vector<std::string> kPhototest = {"This is a lot of 12 point text to test the",
                                             "ocr code and see if it works on all types",
                                             "of file format.",
                                             "The quick brown dog jumped over the",
                                             "lazy fox. The quick brown dog jumped",
                                             "over the lazy fox. The quick brown dog",
                                             "jumped over the lazy fox. The quick",
                                             "brown dog jumped over the lazy fox."};
const std::vector<std::string> kEurotext = {
    "The (quick) [brown] {fox} jumps!",    "Over the $43,456.78 <lazy> #90 dog",
    "& duck/goose, as 12.5% of E-mail",    "from aspammer@website.com is spam.",
    "Der „schnelle” braune Fuchs springt", "über den faulen Hund. Le renard brun",
    "«rapide» saute par-dessus le chien",  "paresseux. La volpe marrone rapida",
    "salta sopra il cane pigro. El zorro", "marrón rápido salta sobre el perro",
    "perezoso. A raposa marrom rápida",    "salta sobre o cão preguiçoso."};
const std::vector<std::string> kRendered = {
    "of this dataset are specified as follows.", "Recognition works offline on this machine",
    "Please send the signed form back by Friday", "Version 2.4 adds 3 new options and 12 fixes",
    "Open the file menu and choose Save as PDF"};

PixPtr PixFromQImage(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  PixPtr pix(pixCreate(rgb.width(), rgb.height(), 32));
  for (int y = 0; y < rgb.height(); ++y) {
    const uchar* line = rgb.constScanLine(y);
    for (int x = 0; x < rgb.width(); ++x)
      pixSetRGBPixel(pix.get(), x, y, line[3 * x], line[3 * x + 1], line[3 * x + 2]);
  }
  return pix;
}

std::u32string Characters(std::string_view text, std::vector<bool>* blank_before = nullptr) {
  std::u32string out;
  bool blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = ulvexocr::ReadUtf8(text, pos);
    pos += c.size;
    if (c.code == U' ') {
      blank = !out.empty();
      continue;
    }
    out += c.code;
    if (blank_before != nullptr) blank_before->push_back(blank);
    blank = false;
  }
  return out;
}

struct Score {
  std::size_t characters = 0, edits = 0;  // of the truth, blanks aside
  std::size_t blanks = 0, kept = 0, extra = 0;
};

// Aligns the reading to the truth (edit distance over their characters, blanks
// aside) and counts the truth's blanks the reading keeps, and the blanks it
// puts where the truth has none.
void ScoreLine(const std::string& truth, const std::string& reading, Score& score) {
  std::vector<bool> truth_blank, read_blank;
  const std::u32string t = Characters(truth, &truth_blank), r = Characters(reading, &read_blank);
  const ulvexocr::bench::Alignment alignment = ulvexocr::bench::Align(t, r);
  const std::size_t n = t.size(), m = r.size();
  score.characters += n;
  score.edits += alignment.edits;
  for (std::size_t i = 1; i < n; ++i) score.blanks += truth_blank[i];
  for (std::size_t j = 1; j < m; ++j) {
    if (!read_blank[j]) continue;
    const std::optional<std::size_t> i = alignment.b_to_a[j];
    if (!i || *i == 0) continue;
    if (truth_blank[*i]) {
      ++score.kept;
    } else {
      ++score.extra;
    }
  }
}

// Each truth line against the reading's line closest to it.
void ScoreSample(const std::vector<std::string>& truth, const std::vector<std::string>& reading,
                 Score& score) {
  for (const std::string& line : truth) {
    const std::string* best = nullptr;
    Score best_score;
    for (const std::string& candidate : reading) {
      Score s;
      ScoreLine(line, candidate, s);
      if (best == nullptr || s.edits < best_score.edits) {
        best = &candidate;
        best_score = s;
      }
    }
    if (best == nullptr) {
      ScoreLine(line, "", score);
    } else {
      ScoreLine(line, *best, score);
    }
  }
}

// `target` with the blanks of `source` between characters where the two
// align, character by character (blanks aside); its own blanks elsewhere.
std::optional<std::string> CopyBlanks(const std::string& source, const std::string& target) {
  std::vector<bool> source_blank, target_blank;
  const std::u32string s = Characters(source, &source_blank), t = Characters(target, &target_blank);
  const ulvexocr::bench::Alignment alignment = ulvexocr::bench::Align(s, t);
  const std::size_t n = s.size(), m = t.size();
  // Readings that differ in more than a quarter of their characters are
  // not the same text.
  if (4 * alignment.edits > std::max(n, m)) return std::nullopt;
  const auto& match = alignment.b_to_a;
  std::string out;
  for (std::size_t j = 0; j < m; ++j) {
    if (j > 0) {
      const bool aligned = match[j] && match[j - 1] && *match[j] == *match[j - 1] + 1;
      if (aligned ? source_blank[*match[j]] : target_blank[j]) out += ' ';
    }
    ulvexocr::AppendUtf8(out, t[j]);
  }
  return out;
}

bool MostlyLatin(const std::string& text) {
  std::size_t latin = 0, all = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = ulvexocr::ReadUtf8(text, pos);
    pos += c.size;
    if (c.code == U' ') continue;
    ++all;
    if (c.code < 0x250) ++latin;
  }
  return all > 0 && latin * 10 >= all * 8;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: word_spacing MODELS_DIR ONNXRUNTIME_LIBRARY TESTDATA_DIR\n";
    return 2;
  }
  QGuiApplication app(argc, argv);
  const auto files = ulvexocr::paddle::PaddleFilesIn(argv[1], argv[2]);
  const std::string testdata = argv[3];

  std::vector<Sample> samples;
  samples.push_back({"phototest.tif", PixPtr(pixRead((testdata + "/phototest.tif").c_str())), kPhototest});
  samples.push_back({"eurotext.tif", PixPtr(pixRead((testdata + "/eurotext.tif").c_str())), kEurotext});
  for (const char* family : {"DejaVu Sans", "Noto Sans CJK SC"}) {
    for (int size : {14, 20, 32}) {
      const QImage image = ulvexocr::testing::RenderLines(
          kRendered, {.family = family, .pixel_size = size, .margin = size, .line_step_percent = 150});
      samples.push_back(
          {std::string(family) + " " + std::to_string(size) + " px", PixFromQImage(image), kRendered});
    }
  }

  ulvexocr::paddle::PaddleSettings own_blanks;
  own_blanks.spacing.space_value = 2.0f;  // above any probability: no blank restored
  const ulvexocr::paddle::PaddleSettings ctc_rule;
  const auto load = [&](const ulvexocr::paddle::PaddleSettings& settings) {
    auto models = PaddleModels::Load(files, settings);
    if (!models) {
      std::cerr << "word_spacing: " << models.error().message() << '\n';
      std::exit(1);
    }
    return *models;
  };
  tesseract::TessBaseAPI tess;
  if (tess.Init(nullptr, "eng") != 0) {
    std::cerr << "word_spacing: Tesseract could not load eng\n";
    return 1;
  }
  tess.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  const auto reread = [&](const ulvexocr::RgbImage& crop, const std::string& text) -> std::optional<std::string> {
    if (!MostlyLatin(text)) return std::nullopt;
    tess.SetImage(crop.pixels.data(), crop.width, crop.height, 3, crop.width * 3);
    const std::unique_ptr<char[]> read(tess.GetUTF8Text());
    std::string line = read ? read.get() : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
  };

  // The recogniser's characters with Tesseract's blanks: the two readings
  // aligned character by character (blanks aside), a blank wherever
  // Tesseract has one between two aligned characters.
  const auto blanks_from_tesseract = [&](const ulvexocr::RgbImage& crop,
                                         const std::string& text) -> std::optional<std::string> {
    auto tesseract_text = reread(crop, text);
    if (!tesseract_text) return std::nullopt;
    return CopyBlanks(*tesseract_text, text);
  };

  struct Variant {
    const char* name;
    PaddleEngine engine;
    Score score;
    double seconds = 0;
  };
  Variant variants[] = {
      {"recogniser's blanks only", PaddleEngine(load(own_blanks)), {}},
      {"CTC space rule (DecodeCtc)", PaddleEngine(load(ctc_rule)), {}},
      {"Latin boxes read by Tesseract eng", PaddleEngine(load(own_blanks), reread), {}},
      {"Tesseract's blanks in the recogniser's text",
       PaddleEngine(load(own_blanks), blanks_from_tesseract),
       {}},
  };
  const std::atomic<bool> stop{false};
  for (const Sample& sample : samples) {
    if (!sample.image) {
      std::cerr << "word_spacing: cannot read " << sample.name << '\n';
      return 1;
    }
    std::cout << "== " << sample.name << '\n';
    for (Variant& variant : variants) {
      const auto start = std::chrono::steady_clock::now();
      auto lines = variant.engine.Recognize(*sample.image, std::chrono::minutes(5), stop);
      variant.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!lines) {
        std::cerr << "word_spacing: recognition failed\n";
        return 1;
      }
      Score score;
      ScoreSample(sample.lines, *lines, score);
      ScoreSample(sample.lines, *lines, variant.score);
      std::cout << "  " << std::left << std::setw(36) << variant.name << std::right << std::fixed
                << std::setprecision(1) << " blanks kept "
                << 100.0 * score.kept / std::max<std::size_t>(1, score.blanks) << " %, extra " << score.extra
                << ", CER " << 100.0 * score.edits / std::max<std::size_t>(1, score.characters) << " %   | "
                << (lines->empty() ? "" : lines->front()) << '\n';
    }
  }
  std::cout << "\n| Way | English word pairs with their blank | Blanks where none belongs | CER (blanks "
               "aside) | Time |\n"
               "|---|---|---|---|---|\n";
  for (const Variant& variant : variants) {
    const Score& s = variant.score;
    std::cout << "| " << variant.name << " | " << std::setprecision(1) << 100.0 * s.kept / s.blanks << " % ("
              << s.kept << "/" << s.blanks << ") | " << s.extra << " | " << 100.0 * s.edits / s.characters
              << " % | " << std::setprecision(2) << variant.seconds << " s |\n";
  }
}
