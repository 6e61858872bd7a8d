#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tesseract {
class TessBaseAPI;
}

namespace ulvexocr {

// Tesseract's tessdata folder: TESSDATA_PREFIX when set, else Debian's.
std::string DefaultTessdataDir();

// Checks that every language of `languages` ("chi_sim+eng") has its
// .traineddata file in `tessdata_dir`. The message names the first missing
// language and the Debian package that brings it.
std::expected<void, std::string> CheckLanguagesInstalled(const std::string& tessdata_dir,
                                                         const std::string& languages);

struct TesseractConfig {
  std::string tessdata_dir;
  std::string languages = "chi_sim+eng";
  int page_segmentation_mode = 3;  // automatic, as the tesseract command
  // Tesseract's binarisation: 0 Otsu over the whole page (the tesseract
  // command's default), 2 Sauvola, which adapts to uneven light.
  int thresholding_method = 0;
};

// One loaded Tesseract engine.
class TesseractEngine final : public Engine {
 public:
  // Loads the languages once; fails with Tesseract's reason in words.
  static std::expected<std::unique_ptr<TesseractEngine>, std::string> Load(const TesseractConfig& config);
  ~TesseractEngine() override;
  TesseractEngine(const TesseractEngine&) = delete;
  TesseractEngine& operator=(const TesseractEngine&) = delete;

  std::expected<RecognizedPage, RecognitionFailure> RecognizePage(
      const Pix& image, std::chrono::milliseconds timeout, const std::atomic<bool>& stop) override;
  // Tesseract reads small text badly, and loses text in shadows with its
  // one threshold for the whole page.
  PreparationSteps preparation() const override {
    return {.enlarge_small_text = true, .make_text_dark = true, .binarize_uneven_light = true};
  }

 private:
  TesseractEngine();
  struct ApiDeleter {
    void operator()(tesseract::TessBaseAPI* api) const;
  };
  std::unique_ptr<tesseract::TessBaseAPI, ApiDeleter> api_;
};

}  // namespace ulvexocr
