#include "engine/tesseract_accents.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <vector>

#include "engine/image.h"
#include "engine/latin_accents.h"
#include "engine/tesseract_engine.h"
#include "engine/text_lines.h"

namespace ulvexocr {
namespace {

// Tesseract tells accents apart better in lines of this height than in
// PP-OCR's crops of 20-pixel text (bench/accuracy: 1.9 % errors on the
// accented paragraphs against 2.1 % as cropped); smaller lines are enlarged
// to it, by at most kMaxEnlargement.
constexpr int kLineHeight = 64;
constexpr float kMaxEnlargement = 4;

// The line as a 32-bit Leptonica image, enlarged where it is small; null
// when Leptonica cannot allocate it.
PixPtr LinePix(const LineImage& line) {
  PixPtr pix(pixCreate(line.width, line.height, 32));
  if (!pix) return nullptr;
  const l_int32 words_per_line = pixGetWpl(pix.get());
  for (int y = 0; y < line.height; ++y) {
    const unsigned char* in = line.rgb + static_cast<std::size_t>(y) * line.stride;
    l_uint32* out = pixGetData(pix.get()) + static_cast<std::size_t>(y) * words_per_line;
    for (int x = 0; x < line.width; ++x, in += 3) composeRGBPixel(in[0], in[1], in[2], &out[x]);
  }
  if (line.height >= kLineHeight) return pix;
  const float scale = std::min(kMaxEnlargement, static_cast<float>(kLineHeight) / line.height);
  return PixPtr(pixScale(pix.get(), scale, scale));
}

}  // namespace

void TesseractAccents::ApiDeleter::operator()(tesseract::TessBaseAPI* api) const {
  api->End();
  delete api;
}

TesseractAccents::TesseractAccents() : api_(new tesseract::TessBaseAPI) {}
TesseractAccents::~TesseractAccents() = default;

std::expected<std::unique_ptr<TesseractAccents>, std::string> TesseractAccents::Load(
    const std::string& tessdata_dir, const std::string& languages) {
  if (auto installed = CheckLanguagesInstalled(tessdata_dir, languages); !installed) {
    return std::unexpected(installed.error());
  }
  std::unique_ptr<TesseractAccents> reader(new TesseractAccents);
  tesseract::TessBaseAPI& api = *reader->api_;
  api.SetVariable("debug_file", "/dev/null");
  // The word list of the Latin model is 85 MB, most of its memory; the
  // letters are all that is taken from its reading.
  const std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg"};
  const std::vector<std::string> values = {"0", "0"};
  if (api.Init(tessdata_dir.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values,
               false) != 0) {
    return std::unexpected("Tesseract could not load the languages " + languages + " from " + tessdata_dir);
  }
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  // A line crop carries no resolution, and Tesseract's guess at one only
  // fills its log.
  api.SetVariable("user_defined_dpi", "300");
  return reader;
}

std::optional<std::string> TesseractAccents::Reread(const LineImage& line, const std::string& text) {
  if (!IsLatinLine(text) || line.rgb == nullptr || line.width <= 0 || line.height <= 0) return std::nullopt;
  tesseract::TessBaseAPI& api = *api_;
  struct ClearOnExit {
    tesseract::TessBaseAPI& api;
    ~ClearOnExit() { api.Clear(); }
  } clear_on_exit{api};
  const PixPtr pix = LinePix(line);
  if (!pix) return std::nullopt;
  api.SetImage(pix.get());
  ++lines_read_;
  const std::unique_ptr<char[]> read(api.GetUTF8Text());
  if (read == nullptr) return std::nullopt;
  std::string merged = TakeAccents(text, NormalizeLine(read.get()));
  if (merged == text) return std::nullopt;
  return merged;
}

}  // namespace ulvexocr
