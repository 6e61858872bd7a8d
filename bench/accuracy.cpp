// Recognition accuracy of every engine and preparation step, side by side
// with the tesseract command, on an evaluation set made here with known text
// (screenshots, dark mode, a mottled photo, transparency, EXIF rotation, a
// tiny crop) and the scanned pages of tests/data; prints Markdown tables.
//
//   accuracy_bench [--save-set DIR] [--only PREFIX] SERVICE_PROGRAM TESTDATA_DIR
//
// SERVICE_PROGRAM is build/bin/ulvexocr-service, TESTDATA_DIR tests/data,
// whose real photos are recognised too and shown in a table of their own.
// --save-set writes the evaluation set's images into DIR to look at; --only
// runs only the systems whose names start with PREFIX ("PP-OCR"). Every
// recognised text goes to standard error with its error rate.
#include <unistd.h>

#include <QBuffer>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QTransform>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/text_alignment.h"
#include "client/request.h"
#include "settings/settings.h"
#include "tests/support/program.h"
#include "tests/support/service_process.h"
#include "tests/support/test_images.h"

namespace {

using Clock = std::chrono::steady_clock;
using ulvexocr::Bytes;
namespace testing = ulvexocr::testing;

// ---------------------------------------------------------------------------
// What is compared: the tesseract command, and the service with arguments.
// One line per engine or variant; the service rows run one engine each, so
// that their memory is one engine's.

struct System {
  // The name heads the system's column and is what --only matches against.
  std::string name;
  std::optional<std::vector<std::string>> service_arguments;  // none: the tesseract command
};

// Prepends the engine choice, so the given arguments follow it.
std::vector<std::string> Tesseract(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--engine", "tesseract"});
  return arguments;
}

// This order is the column order. The Tesseract rows add preparation steps one at a time, so
// neighbouring columns show what each step changes. An empty list leaves the engine's defaults.
const std::vector<System> kSystems = {
    {"`tesseract` command", std::nullopt},
    {"Tesseract engine, no preparation", Tesseract({"--preparation", "none"})},
    {"+ orientation, alpha", Tesseract({"--preparation", "orientation,alpha"})},
    {"+ scale", Tesseract({"--preparation", "orientation,alpha,scale"})},
    {"+ polarity", Tesseract({"--preparation", "orientation,alpha,scale,polarity"})},
    {"+ threshold (the engine's default)", Tesseract({})},
    {"Tesseract's own Sauvola instead",
     Tesseract({"--preparation", "orientation,alpha,scale,polarity", "--thresholding", "sauvola"})},
    {"PP-OCR engine, no preparation",
     std::vector<std::string>{"--engine", "paddle", "--preparation", "none"}},
    {"PP-OCR engine, no accents (--accents none)",
     std::vector<std::string>{"--engine", "paddle", "--accents", "none"}},
    {"PP-OCR engine (default: orientation, alpha)", std::vector<std::string>{"--engine", "paddle"}},
};

// ---------------------------------------------------------------------------
// The evaluation set

struct Sample {
  // Samples of one kind share a row in the per-kind table, so the string must match exactly; name
  // tells the samples of one kind apart.
  std::string kind;
  std::string name;
  Bytes bytes;
  std::string text;  // lines joined by '\n'
};

const QString kNoto = "Noto Sans CJK SC", kWenQuanYi = "WenQuanYi Zen Hei", kDejaVu = "DejaVu Sans";

// Fixed reference lines. The generated samples take runs of them through Pick.
const std::vector<std::string> kChinese = {
    "今天下午三点在会议室开会",     "请在截止日期前提交申请材料",     "本机识别文字不需要联网",
    "这个月的销售额比上个月增长了", "图书馆周末开放时间为九点到五点", "我们的目标是让每个人都能读懂图片",
};
const std::vector<std::string> kEnglish = {
    "The quick brown fox jumps over the lazy dog", "Please send the report before Friday noon",
    "Recognition runs offline on this machine",    "Open the settings and choose a language",
    "Every image is read by the local service",    "Small text in screenshots is hard to read",
};
const std::vector<std::string> kMixed = {
    "订单号 A20261213 共 3 件商品", "版本 2.4.1 已于 12 月 13 日发布", "会议时间 14:30 地点 Room 502",
    "总计 1280.00 元 含税 6%",      "下载速度 25 MB/s 剩余 3 分钟",    "用户 admin 于 2026-12-13 登录",
};

std::vector<std::string> Pick(const std::vector<std::string>& pool, std::size_t first, std::size_t count) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) lines.push_back(pool[(first + i) % pool.size()]);
  return lines;
}

// Puts a newline between lines and none after the last one; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// The image is encoded in the given format, and the reference text is the same lines joined.
Sample Rendered(std::string kind, std::string name, const std::vector<std::string>& lines,
                const testing::TextLayout& layout, const char* format = "PNG") {
  return {std::move(kind), std::move(name), testing::EncodeImage(testing::RenderLines(lines, layout), format),
          Join(lines)};
}

// A printed page photographed under uneven light: paper-coloured, turned a
// little, with soft shadows and blotches, grain, and JPEG at quality 60.
Sample MottledPhoto(std::string name, const std::vector<std::string>& lines, const QString& family,
                    double degrees, unsigned seed) {
  const QImage page = testing::RenderLines(lines, {.family = family,
                                                   .pixel_size = 30,
                                                   .margin = 50,
                                                   .line_step_percent = 170,
                                                   .ink = QColor(45, 40, 40),
                                                   .paper = QColor(236, 230, 218)});
  // The background is filled with the paper colour, so the corners left bare by the rotation look
  // like paper.
  QImage photo(page.size(), QImage::Format_RGB32);
  photo.fill(QColor(236, 230, 218));
  {
    QPainter painter(&photo);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Rotates about the page's centre: move the centre to the origin, turn, and move it back.
    painter.translate(page.width() / 2.0, page.height() / 2.0);
    painter.rotate(degrees);
    painter.translate(-page.width() / 2.0, -page.height() / 2.0);
    painter.drawImage(0, 0, page);
  }
  // A fixed seed per photo gives the same image on every run, so the figures can be compared
  // across runs.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  struct Blotch {
    double x, y, radius, depth;
  };
  std::vector<Blotch> blotches;
  // Six blotches, each 60 to 180 pixels in radius, each taking 0.15 to 0.35 of the light at its
  // centre.
  for (int i = 0; i < 6; ++i) {
    blotches.push_back({unit(random) * photo.width(), unit(random) * photo.height(), 60 + 120 * unit(random),
                        0.15 + 0.2 * unit(random)});
  }
  // Grain has a standard deviation of 9 levels out of 255.
  std::normal_distribution<double> grain(0, 9);
  for (int y = 0; y < photo.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(photo.scanLine(y));
    for (int x = 0; x < photo.width(); ++x) {
      // A shadow across the page: from full light on the left to 45 %.
      double light = 1.0 - 0.55 * x / photo.width() * (0.6 + 0.4 * y / photo.height());
      // The shadow deepens toward the bottom: the light at the right edge is 0.67 at the top and
      // 0.45 at the bottom.
      for (const Blotch& b : blotches) {
        // d2 is the squared distance measured in radii. At a blotch's centre the full depth is
        // taken off; one radius away, exp(-1) ≈ 0.37 of it.
        const double d2 = ((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (b.radius * b.radius);
        light -= b.depth * std::exp(-d2);
      }
      // The floor of 0.2 keeps overlapping blotches from turning the page black.
      light = std::max(light, 0.2);
      // One noise value per pixel is added to all three channels, so the grain changes brightness
      // and not hue.
      const double noise = grain(random);
      const auto channel = [&](int value) {
        return std::clamp(static_cast<int>(value * light + noise), 0, 255);
      };
      row[x] = qRgb(channel(qRed(row[x])), channel(qGreen(row[x])), channel(qBlue(row[x])));
    }
  }
  QByteArray data;
  // Decodes the quality-90 JPEG and encodes it again at 60, so the losses of both passes add up.
  Bytes bytes = testing::EncodeImage(photo, "JPG");  // quality 90 ...
  // ... then again at 60, as a phone's sharing would.
  QImage reloaded;
  reloaded.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "JPG");
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  reloaded.save(&buffer, "JPG", 60);
  // The sample's bytes are the second, quality-60 encoding.
  return {"mottled photo", std::move(name), Bytes(data.begin(), data.end()), Join(lines)};
}

// The order of this set is the order of the kind rows, because main lists kinds in the order they
// are first seen.
std::vector<Sample> EvaluationSet() {
  std::vector<Sample> set;
  const QColor ink(32, 32, 32);
  // Screenshots: 11 to 16 pixels, one image per size, three lines each.
  for (int size = 11; size <= 16; ++size) {
    const auto i = static_cast<std::size_t>(size - 11);
    // The CJK family alternates with the size's parity, and the Latin family cycles with size mod
    // 3. Size 12 gets kNoto and kDejaVu; size 13 gets kWenQuanYi and kNoto.
    const QString cjk = size % 2 == 0 ? kNoto : kWenQuanYi;
    const QString latin = size % 3 == 0 ? kDejaVu : size % 3 == 1 ? kNoto : kWenQuanYi;
    const std::string px = std::to_string(size) + " px";
    // Three samples per size make 18 screenshots.
    set.push_back(
        Rendered("screenshot, Chinese", px, Pick(kChinese, i, 3),
                 {.family = cjk, .pixel_size = size, .margin = 8, .line_step_percent = 150, .ink = ink}));
    set.push_back(
        Rendered("screenshot, English", px, Pick(kEnglish, i, 3),
                 {.family = latin, .pixel_size = size, .margin = 8, .line_step_percent = 150, .ink = ink}));
    set.push_back(
        Rendered("screenshot, mixed", px, Pick(kMixed, i, 3),
                 {.family = cjk, .pixel_size = size, .margin = 8, .line_step_percent = 150, .ink = ink}));
  }
  // Dark mode: light grey on the dark greys of common editors.
  const struct {
    int size;
    QColor ink, paper;
    // The entries refer to the pool constants, which live as long as the program.
    const std::vector<std::string>& pool;
    QString family;
  } dark[] = {
      {12, QColor(212, 212, 212), QColor(30, 30, 30), kMixed, kNoto},
      {13, QColor(171, 178, 191), QColor(40, 44, 52), kEnglish, kDejaVu},
      {14, QColor(212, 212, 212), QColor(30, 30, 30), kChinese, kWenQuanYi},
      {15, QColor(230, 230, 230), QColor(18, 18, 18), kMixed, kWenQuanYi},
      {11, QColor(204, 204, 204), QColor(37, 37, 38), kEnglish, kNoto},
      {13, QColor(220, 220, 220), QColor(43, 43, 43), kChinese, kNoto},
      {14, QColor(171, 178, 191), QColor(40, 44, 52), kMixed, kNoto},
      {16, QColor(255, 255, 255), QColor(0, 0, 0), kEnglish, kWenQuanYi},
  };
  for (std::size_t i = 0; i < std::size(dark); ++i) {
    const auto& d = dark[i];
    set.push_back(Rendered("dark mode", std::to_string(d.size) + " px", Pick(d.pool, i + 1, 3),
                           {.family = d.family,
                            .pixel_size = d.size,
                            .margin = 8,
                            .line_step_percent = 150,
                            .ink = d.ink,
                            .paper = d.paper}));
  }
  // Each photo has its own angle and its own seed.
  set.push_back(MottledPhoto("Chinese, 2°", Pick(kChinese, 2, 3), kNoto, 2.0, 1));
  set.push_back(MottledPhoto("English, -1.5°", Pick(kEnglish, 3, 3), kDejaVu, -1.5, 2));
  set.push_back(MottledPhoto("mixed, 3°", Pick(kMixed, 4, 3), kNoto, 3.0, 3));
  // Transparency: text on a transparent PNG, as logos and stickers come.
  set.push_back(Rendered("white text on transparent", "Chinese 20 px", Pick(kChinese, 4, 2),
                         {.family = kNoto,
                          .pixel_size = 20,
                          .margin = 10,
                          .line_step_percent = 150,
                          .ink = Qt::white,
                          .paper = Qt::transparent}));
  set.push_back(Rendered("white text on transparent", "English 16 px", Pick(kEnglish, 4, 2),
                         {.family = kDejaVu,
                          .pixel_size = 16,
                          .margin = 10,
                          .line_step_percent = 150,
                          .ink = Qt::white,
                          .paper = Qt::transparent}));
  set.push_back(Rendered("black text on transparent", "mixed 20 px", Pick(kMixed, 5, 2),
                         {.family = kWenQuanYi,
                          .pixel_size = 20,
                          .margin = 10,
                          .line_step_percent = 150,
                          .paper = Qt::transparent}));
  set.push_back(Rendered(
      "black text on transparent", "English 16 px", Pick(kEnglish, 5, 2),
      {.family = kNoto, .pixel_size = 16, .margin = 10, .line_step_percent = 150, .paper = Qt::transparent}));
  // A phone's JPEG stored sideways or upside down, with the EXIF tag that
  // tells how to show it.
  for (const auto& [orientation, pool] :
       {std::pair{6, &kMixed}, std::pair{8, &kEnglish}, std::pair{3, &kChinese}}) {
    const std::vector<std::string> lines = Pick(*pool, static_cast<std::size_t>(orientation), 3);
    const QImage upright = testing::RenderLines(
        lines, {.family = kNoto, .pixel_size = 24, .margin = 20, .line_step_percent = 150});
    // The pixels are stored turned, and the tag says how to show them, so the text reads upright
    // only to a reader that applies the tag.
    set.push_back(
        {"EXIF-rotated JPEG", "orientation " + std::to_string(orientation),
         testing::WithExifOrientation(
             testing::EncodeImage(testing::StoredForOrientation(upright, orientation), "JPG"), orientation),
         Join(lines)});
  }
  // Pages fed sideways or upside down, with no EXIF tag to tell.
  for (const auto& [language, pool, family] :
       {std::tuple{"English", &kEnglish, kDejaVu}, std::tuple{"Chinese", &kChinese, kNoto},
        std::tuple{"mixed", &kMixed, kNoto}}) {
    for (const int degrees : {90, 180, 270}) {
      const std::vector<std::string> lines = Pick(*pool, static_cast<std::size_t>(degrees / 90), 3);
      const QImage upright =
          testing::RenderLines(lines, {.family = family, .pixel_size = 22, .margin = 20, .line_step_percent = 160});
      // A PNG without any tag, so the engine must work out the turn from the content alone.
      set.push_back({"turned page", std::string(language) + " " + std::to_string(degrees) + "°",
                     testing::EncodeImage(testing::TurnedClockwise(upright, degrees), "PNG"), Join(lines)});
    }
  }
  // Vertical Chinese, which must stay columns read right to left.
  for (const auto& [family, size] : {std::pair{kNoto, 28}, std::pair{kWenQuanYi, 24}}) {
    const std::vector<std::string> columns = Pick(kChinese, static_cast<std::size_t>(size), 3);
    set.push_back({"vertical Chinese", family.toStdString() + " " + std::to_string(size) + " px",
                   testing::EncodeImage(testing::RenderColumns(columns, {.family = family,
                                                                         .pixel_size = size,
                                                                         .margin = 30,
                                                                         .line_step_percent = 105})),
                   Join(columns)});
  }
  // European languages with their accents, which PP-OCR's characters lack.
  const std::pair<const char*, std::vector<std::string>> accented[] = {
      {"French",
       {"Où est la gare ? Je préfère le café à la crème.", "Noël approche, les élèves sont déçus.",
        "Ça coûte très cher à Besançon, dit-il."}},
      {"German",
       {"Der schnelle braune Fuchs springt über", "den faulen Hund. Größe, Straße, Bäume.",
        "Fünf Äpfel für zwölf müde Schüler."}},
      {"Spanish",
       {"El pingüino comió ñoquis en Córdoba.", "¿Dónde está la estación? Mañana sí.",
        "Él canta canciones de amor y pasión."}},
      {"Portuguese",
       {"A raposa salta sobre o cão preguiçoso.", "Não há informação sobre a eleição.",
        "Você pôs açúcar no café à tarde."}},
  };
  // Every accented paragraph uses kDejaVu at 20 pixels.
  for (const auto& [language, lines] : accented) {
    set.push_back(Rendered("accented paragraph", language, lines,
                           {.family = kDejaVu, .pixel_size = 20, .margin = 20, .line_step_percent = 150}));
  }
  // Tiny crops: one word or two, cut tight, about 65 × 11 pixels.
  set.push_back(Rendered("tiny crop", "网络安全中心", {"网络安全中心"},
                         {.family = kNoto, .pixel_size = 11, .margin = 0, .line_step_percent = 100}));
  // A margin of 0 and a line step of 100 % make the image no larger than the text.
  set.push_back(Rendered("tiny crop", "Total 42.50", {"Total 42.50"},
                         {.family = kDejaVu, .pixel_size = 10, .margin = 0, .line_step_percent = 100}));
  set.push_back(Rendered("tiny crop", "订单 A2026", {"订单 A2026"},
                         {.family = kWenQuanYi, .pixel_size = 11, .margin = 0, .line_step_percent = 100}));
  return set;
}

// The scanned pages of tests/data and their text (tests/data/README.md).
std::vector<Sample> ScannedPages(const std::string& directory) {
  // Five lines of the fox sentence, four times over.
  std::string phototest =
      "This is a lot of 12 point text to test the\nocr code and see if it works on all types\nof file "
      "format.";
  // The reference is three lines followed by four copies of one line, seven lines in all.
  for (int i = 0; i < 4; ++i) phototest += "\nThe quick brown dog jumped over the lazy fox.";
  const std::string eurotext =
      "The (quick) [brown] {fox} jumps!\nOver the $43,456.78 <lazy> #90 dog\n"
      "& duck/goose, as 12.5% of E-mail\nfrom aspammer@website.com is spam.\n"
      "Der „schnelle” braune Fuchs springt\nüber den faulen Hund. Le renard brun\n"
      "«rapide» saute par-dessus le chien\nparesseux. La volpe marrone rapida\n"
      "salta sopra il cane pigro. El zorro\nmarrón rápido salta sobre el perro\n"
      "perezoso. A raposa marrom rápida\nsalta sobre o cão preguiçoso.";
  return {{"scanned page", "phototest.tif", testing::ReadFile(directory + "/phototest.tif"), phototest},
          {"scanned page", "eurotext.tif", testing::ReadFile(directory + "/eurotext.tif"), eurotext}};
}

// The real photos of tests/data/photos and their text (tests/data/README.md);
// the vertical columns in reading order, right to left.
std::vector<Sample> Photos(const std::string& directory) {
  // The vertical photo's three columns are listed right to left, the order in which they are read.
  const std::pair<const char*, const char*> photos[] = {
      {"test_without_det.jpg", "在中国作家协会第三届儿童文学"},
      {"text_cls.jpg", "怪我咯"},
      {"short.png", "中国网络空间安全"},
      {"text_vertical_words.png", "有評是是非非之士師也\n是非不得問之人要取之\n已取之時不參一人見而"},
  };
  std::vector<Sample> samples;
  for (const auto& [file, text] : photos) {
    samples.push_back({"real photo", file, testing::ReadFile(directory + "/photos/" + file), text});
  }
  return samples;
}

// ---------------------------------------------------------------------------
// Scoring

// Code points after NFKC (full-width digits and colons count as their ASCII
// forms), each with whether blanks came before it; blanks themselves left out.
struct Characters {
  std::vector<char32_t> text;
  std::vector<bool> blank_before;
};

// For example, " a b" gives the text {a, b} with blank_before {false, true}. Blanks before the
// first character are not recorded.
Characters CharactersOf(const std::string& utf8) {
  Characters out;
  bool blank = false;
  // NFKC folds full-width forms into their ASCII ones, so a full-width digit is not counted as an
  // error.
  for (const char32_t c : QString::fromStdString(utf8).normalized(QString::NormalizationForm_KC).toUcs4()) {
    if (QChar::isSpace(c)) {
      blank = true;
      continue;
    }
    out.blank_before.push_back(blank && !out.text.empty());
    out.text.push_back(c);
    blank = false;
  }
  return out;
}

// ASCII letters and digits, plus code points from U+00C0 up to U+0250. CJK characters never count,
// so a blank between Chinese and Latin text is not a pair.
bool IsLatin(char32_t c) {
  return (c < 0x80 && std::isalnum(static_cast<int>(c))) || (c >= 0xC0 && c < 0x250);
}

// Sums are kept and divided only when printed, so a total is weighted by characters and pairs
// rather than by images.
struct Score {
  double edits = 0, characters = 0;  // error rate: edits / characters
  double pairs = 0, pairs_kept = 0;  // blanks between Latin words
  double milliseconds = 0, images = 0;
  // Adds field by field; the per-kind scores and both totals are built from it.
  void Add(const Score& s) {
    edits += s.edits, characters += s.characters, pairs += s.pairs, pairs_kept += s.pairs_kept;
    milliseconds += s.milliseconds, images += s.images;
  }
};

// Edit distance between the two texts without blanks, and for each blank of
// the reference between two Latin characters whether the recognised text
// has a blank at the aligned place.
Score ScoreText(const std::string& reference, const std::string& recognised) {
  const Characters ref = CharactersOf(reference), out = CharactersOf(recognised);
  const std::size_t n = ref.text.size();
  // The alignment gives the edit count and, for each reference character, the index of the
  // recognised character aligned with it, or nothing.
  const ulvexocr::bench::Alignment alignment =
      ulvexocr::bench::Align({ref.text.data(), n}, {out.text.data(), out.text.size()});
  const auto& aligned = alignment.a_to_b;
  // Blanks are absent from both texts, so they count neither as characters nor as edits.
  Score score{.edits = double(alignment.edits), .characters = double(n)};
  // Starts at 1 because a pair needs the character before the blank.
  for (std::size_t i = 1; i < n; ++i) {
    if (!ref.blank_before[i] || !IsLatin(ref.text[i - 1]) || !IsLatin(ref.text[i])) continue;
    ++score.pairs;
    // For "lazy dog" read as "lazydog": one pair, not kept, and no edits.
    if (aligned[i] && out.blank_before[*aligned[i]]) ++score.pairs_kept;
  }
  return score;
}

// ---------------------------------------------------------------------------
// Running

std::string TempPath(std::size_t index) {
  // The process id and the sample index keep the names apart between runs and between samples.
  return "/tmp/accuracy_bench_" + std::to_string(getpid()) + "_" + std::to_string(index);
}

struct Result {
  std::string text;
  double milliseconds = 0;
};

Result RunCommand(const Sample& sample, std::size_t index) {
  const std::string path = TempPath(index);
  // The tesseract command reads a file, so the sample's bytes are written to one first.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(sample.bytes.data()),
             static_cast<std::streamsize>(sample.bytes.size()));
  const Clock::time_point start = Clock::now();
  // "stdout" sends the text to standard output, with both the Chinese and the English models.
  // OMP_THREAD_LIMIT=1 keeps the command single-threaded, as each service row runs one engine.
  const testing::ProgramRun run = testing::RunProgram(
      "tesseract",
      {.arguments = {path, "stdout", "-l", "chi_sim+eng"}, .environment = {{"OMP_THREAD_LIMIT", "1"}}});
  // The time includes starting the process and loading the models for every image.
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::remove(path.c_str());
  // A failure is reported, but whatever was printed is still scored.
  if (run.status != 0) std::cerr << "tesseract failed on " << sample.kind << " " << sample.name << "\n";
  return {run.out, elapsed};
}

// Peak resident memory of process `pid` so far, in MiB.
double PeakMemoryMiB(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is given in kB; stod skips the blanks and stops at " kB". "VmHWM:   204800 kB" gives
    // 200 MiB. The function returns 0 when the line is absent.
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

struct Outcome {
  std::vector<Result> results;  // per sample
  std::optional<double> memory_mib;
};

// Gives nullopt only when the service does not start; a failed image gives an empty text instead.
std::optional<Outcome> RunSystem(const System& system, const std::vector<Sample>& samples,
                                 const std::string& service_program) {
  Outcome outcome;
  if (!system.service_arguments) {
    for (std::size_t i = 0; i < samples.size(); ++i) outcome.results.push_back(RunCommand(samples[i], i));
    return outcome;
  }
  testing::ServiceProcess::Options options;
  options.program = service_program;
  options.arguments = *system.service_arguments;
  // Appended after the system's own arguments.
  options.arguments.insert(options.arguments.end(), {"--engines", "1"});
  // The same signature goes into the service's environment and into the client's settings, so that
  // the requests match it.
  const std::string signature(64, 'A');
  options.environment = {{"ULVEXOCR_SIGNATURE", signature}};
  auto service = testing::ServiceProcess::Start(options);
  if (!service) {
    std::cerr << system.name << ": the service did not start: " << service.error() << "\n";
    return std::nullopt;
  }
  const ulvexocr::Settings settings{(*service)->url(), signature};
  for (const Sample& sample : samples) {
    const Clock::time_point start = Clock::now();
    // The time covers the whole request and its reply.
    const auto text = ulvexocr::RecognizeImage(sample.bytes, settings);
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!text)
      std::cerr << system.name << ", " << sample.name << ": " << ulvexocr::DescribeError(text.error())
                << "\n";
    // A failed request is scored as empty text, so the failure counts against the system instead
    // of dropping the sample.
    outcome.results.push_back({text ? *text : "", elapsed});
  }
  // Read before Stop, while the process and its /proc entry still exist.
  outcome.memory_mib = PeakMemoryMiB((*service)->pid());
  (*service)->Stop();
  return outcome;
}

std::string Percent(double part, double whole) {
  // A dash when there is nothing to divide by, as for a set without Latin word pairs.
  if (whole <= 0) return "–";
  std::ostringstream out;
  // For example, 3 of 40 prints as "7.5 %".
  out << std::fixed << std::setprecision(1) << 100 * part / whole << " %";
  return out.str();
}

std::string Fixed(double value, int decimals) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string save_directory;
  // Each option takes two arguments by shifting argv past them, so --save-set must come before
  // --only.
  if (argc > 2 && std::string(argv[1]) == "--save-set") {
    save_directory = argv[2];
    argv += 2;
    argc -= 2;
  }
  std::string only;
  if (argc > 2 && std::string(argv[1]) == "--only") {
    only = argv[2];
    argv += 2;
    argc -= 2;
  }
  // After the options, exactly the service program and the test data directory must remain.
  if (argc != 3) {
    std::cerr << "usage: accuracy_bench [--save-set DIR] [--only PREFIX] SERVICE_PROGRAM TESTDATA_DIR\n";
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);  // fonts need it
  testing::ClearProxyVariables();

  // Index ranges: [0, generated) is the generated set, [generated, with_pages) the scanned pages,
  // and [with_pages, end) the photos.
  std::vector<Sample> samples = EvaluationSet();
  const std::size_t generated = samples.size();
  for (Sample& page : ScannedPages(argv[2])) samples.push_back(std::move(page));
  const std::size_t with_pages = samples.size();
  for (Sample& photo : Photos(argv[2])) samples.push_back(std::move(photo));

  if (!save_directory.empty()) {
    for (std::size_t i = 0; i < generated; ++i) {
      const Sample& sample = samples[i];
      // FF D8 is the JPEG start-of-image marker; anything else is saved as .png.
      const bool jpeg = sample.bytes.size() > 2 && sample.bytes[0] == 0xFF && sample.bytes[1] == 0xD8;
      // For example, sample 0 becomes "0_screenshot_Chinese_11_px.png" once blanks become
      // underscores and commas are dropped.
      std::string name = std::to_string(i) + " " + sample.kind + " " + sample.name + (jpeg ? ".jpg" : ".png");
      std::replace(name.begin(), name.end(), ' ', '_');
      std::erase(name, ',');
      std::ofstream(save_directory + "/" + name, std::ios::binary)
          .write(reinterpret_cast<const char*>(sample.bytes.data()),
                 static_cast<std::streamsize>(sample.bytes.size()));
    }
  }

  // Kinds are listed in the order they are first seen in the set.
  std::vector<std::string> kinds;  // in the set's order
  for (const Sample& s : samples) {
    if (std::find(kinds.begin(), kinds.end(), s.kind) == kinds.end()) kinds.push_back(s.kind);
  }

  std::vector<System> systems;
  for (const System& system : kSystems) {
    // An empty prefix matches every name, so all systems run.
    if (system.name.starts_with(only)) systems.push_back(system);
  }
  std::vector<std::optional<Outcome>> outcomes;
  for (const System& system : systems) {
    std::cerr << "running " << system.name << "...\n";
    // The systems run one after another, so each service has the machine to itself.
    outcomes.push_back(RunSystem(system, samples, argv[1]));
  }

  // Per kind: error rate, and each system's score.
  std::vector<std::map<std::string, Score>> by_kind(systems.size());
  std::vector<Score> generated_total(systems.size()), pages_total(systems.size());
  for (std::size_t s = 0; s < systems.size(); ++s) {
    if (!outcomes[s]) continue;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Results are in sample order, so i indexes both samples and results.
      const Result& result = outcomes[s]->results[i];
      Score score = ScoreText(samples[i].text, result.text);
      std::string flat = result.text;
      // Newlines become '/' so that each recognised text fits on one stderr line.
      std::replace(flat.begin(), flat.end(), '\n', '/');
      std::erase(flat, '\r');
      std::cerr << systems[s].name << " | " << samples[i].kind << ", " << samples[i].name << " | "
                << Percent(score.edits, score.characters) << " | " << flat << "\n";
      score.milliseconds = result.milliseconds;
      score.images = 1;
      by_kind[s][samples[i].kind].Add(score);
      // Photos count in their own kind row but in neither total.
      if (i < generated)
        generated_total[s].Add(score);
      else if (i < with_pages)
        pages_total[s].Add(score);
    }
  }

  std::cout << "Character error rate (blanks ignored), by kind of image:\n\n| Kind (images) |";
  for (const System& system : systems) std::cout << ' ' << system.name << " |";
  std::cout << "\n|---|";
  for (std::size_t s = 0; s < systems.size(); ++s) std::cout << "---|";
  std::cout << '\n';
  for (const std::string& kind : kinds) {
    const auto count =
        std::count_if(samples.begin(), samples.end(), [&](const Sample& x) { return x.kind == kind; });
    std::cout << "| " << kind << " (" << count << ") |";
    for (std::size_t s = 0; s < systems.size(); ++s) {
      const Score& score = by_kind[s][kind];
      // A system whose service did not start shows "failed" in every row.
      std::cout << ' ' << (outcomes[s] ? Percent(score.edits, score.characters) : "failed") << " |";
    }
    std::cout << '\n';
  }

  std::cout << "\nSummary:\n\n| System | generated set: error rate | English word pairs spaced | scanned "
               "pages: error "
               "rate | time per image | service memory (peak) |\n|---|---|---|---|---|---|\n";
  for (std::size_t s = 0; s < systems.size(); ++s) {
    // Failed systems are left out of the summary.
    if (!outcomes[s]) continue;
    const Score& g = generated_total[s];
    const Score& p = pages_total[s];
    // The time per image averages over the generated set and the scanned pages, not the photos.
    std::cout << "| " << systems[s].name << " | " << Percent(g.edits, g.characters) << " | "
              << Percent(g.pairs_kept, g.pairs) << " | " << Percent(p.edits, p.characters) << " | "
              << Fixed((g.milliseconds + p.milliseconds) / (g.images + p.images), 0) << " ms | "
              << (outcomes[s]->memory_mib ? Fixed(*outcomes[s]->memory_mib, 0) + " MiB" : "–") << " |\n";
  }

  // The photo table is printed only when there are photos.
  if (samples.size() > with_pages) {
    std::cout << "\nReal photos:\n\n| Photo | Text |";
    for (const System& system : systems) std::cout << ' ' << system.name << " |";
    std::cout << "\n|---|---|";
    for (std::size_t s = 0; s < systems.size(); ++s) std::cout << "---|";
    std::cout << '\n';
    for (std::size_t i = with_pages; i < samples.size(); ++i) {
      std::string reference = samples[i].text;
      // Newlines in the reference become " / " so that the table cell stays on one line.
      for (std::size_t at; (at = reference.find('\n')) != std::string::npos;) reference.replace(at, 1, " / ");
      std::cout << "| `" << samples[i].name << "` | " << reference << " |";
      for (std::size_t s = 0; s < systems.size(); ++s) {
        if (!outcomes[s]) {
          std::cout << " failed |";
          continue;
        }
        std::string text = outcomes[s]->results[i].text;
        // Newlines become blanks and '|' is removed so the Markdown cell stays whole. Blanks are
        // ignored in scoring, so turning newlines into blanks does not change the rate.
        std::replace(text.begin(), text.end(), '\n', ' ');
        std::erase(text, '\r');
        std::erase(text, '|');
        const Score score = ScoreText(samples[i].text, text);
        std::cout << ' ' << (text.empty() ? "(nothing)" : text) << " ("
                  << Percent(score.edits, score.characters) << ") |";
      }
      std::cout << '\n';
    }
  }
  return 0;
}
