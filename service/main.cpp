// ulvexocr-service: the local recognition service, on PP-OCR models or Tesseract.
#include <leptonica/allheaders.h>
#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "engine/image_preparation.h"
#include "engine/paddle/paddle_engine.h"
#include "engine/tesseract_accents.h"
#include "engine/tesseract_engine.h"
#include "service/memory_budget.h"
#include "service/peer.h"
#include "service/process.h"
#include "service/service.h"
#include "settings/settings.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How long a stop waits for the engines; a stop is promised within seconds.
constexpr std::chrono::seconds kStopGrace{3};

int Fail(const std::string& message, int status = kExitFailure) {
  std::cerr << "ulvexocr-service: " << message << '\n';
  return status;
}

struct LoadedEngines {
  std::vector<std::unique_ptr<ulvexocr::Engine>> engines;
  std::string description;  // for the start-up line
};

std::expected<LoadedEngines, std::string> LoadTesseractEngines(const ulvexocr::TesseractConfig& config,
                                                               unsigned count) {
  if (auto installed = ulvexocr::CheckLanguagesInstalled(config.tessdata_dir, config.languages); !installed) {
    return std::unexpected(installed.error());
  }
  LoadedEngines loaded;
  for (unsigned i = 0; i < count; ++i) {
    auto engine = ulvexocr::TesseractEngine::Load(config);
    if (!engine) return std::unexpected(engine.error());
    loaded.engines.push_back(std::move(*engine));
  }
  loaded.description =
      "Tesseract " + config.languages + ", psm " + std::to_string(config.page_segmentation_mode);
  return loaded;
}

// One set of model sessions serves every engine, whose runs may overlap:
// bench/paddle_sessions.sh found a set per engine no faster (0.85 to 1.19
// times the shared set's throughput across runs) for 26 MiB more each.
// Each engine gets its own Tesseract for the accents of Latin lines (one
// Tesseract must not run on two threads); `accent_languages` empty: none.
std::expected<LoadedEngines, std::string> LoadPaddleEngines(const ulvexocr::paddle::PaddleFiles& files,
                                                            unsigned count, const std::string& tessdata_dir,
                                                            const std::string& accent_languages) {
  using ulvexocr::paddle::PaddleEngine;
  auto models = ulvexocr::paddle::PaddleModels::Load(files, {});
  if (!models) return std::unexpected(models.error().message());
  LoadedEngines loaded;
  const auto english = accent_languages.empty() ? std::nullopt : ulvexocr::LoadEnglishWords();
  for (unsigned i = 0; i < count; ++i) {
    PaddleEngine::Rereader reread;
    if (!accent_languages.empty()) {
      auto accents = ulvexocr::TesseractAccents::Load(tessdata_dir, accent_languages,
                                                      english ? english->words : nullptr);
      if (!accents) return std::unexpected("--accents: " + accents.error());
      reread = PaddleEngine::RereadWith(std::move(*accents));
    }
    loaded.engines.push_back(std::make_unique<PaddleEngine>(*models, std::move(reread)));
  }
  const std::string version = (*models)->runtime_version();
  loaded.description = "PP-OCRv4 on ONNX Runtime " + version;
  if (!accent_languages.empty()) {
    loaded.description += ", accents of Latin lines by Tesseract " + accent_languages +
                          (english ? " (not of lines in the English words of " + english->path + ")" : "");
  }
  return loaded;
}

// The whole file, or nothing when it cannot be read.
ulvexocr::Bytes ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return ulvexocr::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (auto limited = ulvexocr::EnsureSingleThreadedOpenMp(argv); !limited) return Fail(limited.error());

  ulvexocr::ServiceOptions options;
  ulvexocr::TesseractConfig engine_config;
  std::string listen = "127.0.0.1:8086";
  unsigned engines = std::max(1U, std::thread::hardware_concurrency());
  double timeout_seconds = 60;
  bool stop_at_end_of_input = false;
  std::string preparation, thresholding = "otsu";
  options.memory_budget = ulvexocr::DefaultMemoryBudget();
  ulvexocr::ConnectionLimits& limits = options.connections;
  double header_timeout = 5, body_grace = 10, keep_alive_timeout = 5;
  std::string engine_name;
  std::filesystem::path models_dir, runtime_file, pdf_font, pdf_renderer;
  std::string accent_languages = ulvexocr::kLatinScriptModel;

  // Each waiting request holds a server thread, so the queue length sizes
  // the thread pool: the bounds keep a typo from asking for millions.
  CLI::App app{"Local text recognition service: POST /inotes/api/hackathonocr, GET /healthz"};
  app.add_option("--listen", listen, "HOST:PORT to listen on; port 0 picks a free one")
      ->capture_default_str();
  // The environment variable reaches the service that the clients start
  // for themselves, which takes no options from the user.
  app.add_option(
         "--engine", engine_name,
         "paddle (PP-OCR models on ONNX Runtime) or tesseract. Default: $ULVEXOCR_ENGINE, else paddle "
         "where its files are installed, else tesseract")
      ->envname("ULVEXOCR_ENGINE")
      ->check(CLI::IsMember({"paddle", "tesseract"}));
  app.add_option(
      "--models", models_dir,
      "Folder of the PP-OCR models (default: ../share/ulvexocr/models beside the program's folder)");
  app.add_option(
      "--onnxruntime", runtime_file,
      "ONNX Runtime's libonnxruntime.so.1 (default: ../lib/ulvexocr/ beside the program's folder)");
  app.add_option("--languages", engine_config.languages,
                 "Tesseract languages, joined by + (--engine tesseract)")
      ->capture_default_str();
  auto* accents_option =
      app.add_option(
             "--accents", accent_languages,
             "Tesseract languages, joined by +, that read the PP-OCR engine's Latin-script lines again "
             "for the accented letters its model lacks, or none (--engine paddle). Default: Latin where "
             "tesseract-ocr-script-latn is installed")
          ->capture_default_str();
  app.add_option("--engines", engines,
                 "Engines, each running one recognition at a time. PP-OCR engines share one pool of a "
                 "thread per core, so one recognition alone uses every core and several share them")
      ->capture_default_str()
      ->check(CLI::Range(1U, 64U));
  app.add_option("--max-queue", options.max_queue, "Requests that may wait for an engine; more get 503")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1024}));
  app.add_option("--max-body-bytes", options.max_body_bytes, "Largest request body in bytes; larger get 413")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
  app.add_option("--max-pages", options.max_pages, "Most pages of a TIFF or PDF; more get 413")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
  app.add_option("--timeout", timeout_seconds,
                 "Seconds after which the recognition of a page is stopped (503)")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--memory-budget", options.memory_budget,
                 "Bytes of request data in flight (uploads, images, pixels); beyond, 503. "
                 "Default: 1 GiB, or a quarter of the memory where that is less")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{16} << 20, std::size_t{1} << 40));
  app.add_option("--header-timeout", header_timeout,
                 "Seconds for a request's headers to arrive; slower clients get 408")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--body-grace", body_grace, "Seconds before --min-body-rate applies to a request body")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--min-body-rate", limits.min_body_rate,
                 "Bytes per second a body must average after --body-grace; slower clients get 408")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
  app.add_option("--keep-alive-timeout", keep_alive_timeout,
                 "Seconds an idle kept-alive connection stays open")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--max-connections-per-address", limits.max_per_address,
                 "Open connections from one client address; more get 503")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{900}));
  std::vector<std::string> trusted_proxies;
  app.add_option("--trusted-proxy", trusted_proxies,
                 "Address of a reverse proxy whose X-Forwarded-For names the client, so that "
                 "--max-connections-per-address counts each client behind it; repeatable");
  app.add_option("--max-connections", limits.max_connections, "Open connections in all; more get 503")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{900}));
  app.add_option(
         "--psm", engine_config.page_segmentation_mode,
         "Tesseract page segmentation mode (3: automatic, as the tesseract command; --engine tesseract)")
      ->capture_default_str()
      ->check(CLI::Range(0, 13));
  app.add_option(
      "--preparation", preparation,
      "Image preparation steps, joined by commas: orientation, alpha, scale, polarity, threshold, or none. "
      "Default: what the engine reads best (Tesseract: all of them)");
  app.add_option("--thresholding", thresholding,
                 "Tesseract's binarisation: otsu (over the whole page) or sauvola (adapts to uneven light)")
      ->capture_default_str()
      ->check(CLI::IsMember({"otsu", "sauvola"}));
  bool require_signature = false;
  app.add_flag("--require-signature", require_signature,
               "Refuse to start on the signature built into every client (ULVEXOCR_SIGNATURE unset or "
               "empty): a shared service needs a secret of its own");
  app.add_option("--pdf-font", pdf_font,
                 "Glyphless TrueType font of the searchable PDFs of POST /api/v1/pdf "
                 "(default: Tesseract's pdf.ttf in its tessdata)");
  app.add_option("--pdf-renderer", pdf_renderer,
                 "Program that renders each PDF page in a process of its own, under memory and time limits "
                 "(default: ulvexocr-pdf-render beside the service)");
  app.add_flag("--stop-on-stdin-eof", stop_at_end_of_input,
               "Stop when standard input ends: a client that starts the service holds a pipe on it, "
               "so the service never outlives that client");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);  // --help
    return Fail(std::string(e.what()) + "\nTry 'ulvexocr-service --help' for more information.", kExitUsage);
  }

  if (!preparation.empty()) {
    auto steps = ulvexocr::ParsePreparationSteps(preparation);
    if (!steps) return Fail("--preparation: " + steps.error(), kExitUsage);
    options.preparation = *steps;
  }
  engine_config.thresholding_method = thresholding == "sauvola" ? 2 : 0;
  auto address = ulvexocr::ParseListenAddress(listen);
  if (!address) return Fail(address.error(), kExitUsage);
  std::tie(options.host, options.port) = *address;
  options.timeout = std::chrono::milliseconds(std::llround(timeout_seconds * 1000));
  limits.header_timeout = std::chrono::milliseconds(std::llround(header_timeout * 1000));
  limits.body_grace = std::chrono::milliseconds(std::llround(body_grace * 1000));
  limits.keep_alive_timeout = std::chrono::milliseconds(std::llround(keep_alive_timeout * 1000));
  for (const std::string& proxy : trusted_proxies) {
    const auto address = ulvexocr::CanonicalAddress(proxy);
    if (!address)
      return Fail("--trusted-proxy: \"" + proxy + "\" is not an IPv4 or IPv6 address", kExitUsage);
    limits.trusted_proxies.push_back(*address);
  }
  // The client's rules: a mistyped signature is reported now, not as a 403
  // on every request.
  auto signature = ulvexocr::LoadSignature();
  if (!signature) return Fail(signature.error());
  if (require_signature && ulvexocr::IsBuiltInSignature(*signature)) {
    return Fail(std::string("--require-signature: ") + ulvexocr::kSignatureSetting +
                " is unset or empty, and the built-in signature is in every client; set " +
                ulvexocr::kSignatureSetting + " to a secret of 64 Base64 characters");
  }
  options.signature = std::move(*signature);

  auto program = ulvexocr::ProgramFile();
  if (!program) return Fail(program.error());
  ulvexocr::paddle::PaddleFiles paddle_files = ulvexocr::paddle::InstalledPaddleFiles(program->parent_path());
  if (!models_dir.empty() || !runtime_file.empty()) {
    paddle_files =
        ulvexocr::paddle::PaddleFilesIn(models_dir.empty() ? paddle_files.detector.parent_path() : models_dir,
                                        runtime_file.empty() ? paddle_files.runtime : runtime_file);
  }
  const auto missing = ulvexocr::paddle::FirstMissingFile(paddle_files);
  // Said once the engines are loaded, so that a failure to load them stays
  // the first line of standard error, which the clients show.
  std::string fallback_notice;
  if (engine_name.empty()) {
    engine_name = missing ? "tesseract" : "paddle";
    if (missing) {
      fallback_notice = "recognising with Tesseract: the PP-OCR engine is not installed (" +
                        missing->string() + " is missing)";
    }
  } else if (engine_name == "paddle" && missing) {
    return Fail("--engine paddle: " + missing->string() +
                " is missing (scripts/deps.sh fetches the PP-OCR models and ONNX Runtime)");
  }
  engine_config.tessdata_dir = ulvexocr::DefaultTessdataDir();
  // Searchable PDFs need the font; without the default one the service
  // still recognises, and says so. A font asked for must be there.
  const bool font_given = !pdf_font.empty();
  std::string pdf_notice;
  if (!font_given) pdf_font = std::filesystem::path(engine_config.tessdata_dir) / "pdf.ttf";
  options.pdf_font = ReadWholeFile(pdf_font);
  if (options.pdf_font.empty()) {
    if (font_given) return Fail("--pdf-font: cannot read " + pdf_font.string(), kExitUsage);
    pdf_notice = "no searchable PDFs: " + pdf_font.string() + " is missing";
  }
  // Without its renderer the service still reads images, and says so.
  const bool renderer_given = !pdf_renderer.empty();
  if (!renderer_given) pdf_renderer = program->parent_path() / "ulvexocr-pdf-render";
  if (access(pdf_renderer.c_str(), X_OK) == 0) {
    options.pdf_renderer = pdf_renderer.string();
  } else if (renderer_given) {
    return Fail("--pdf-renderer: " + pdf_renderer.string() + " is not a program that can be run", kExitUsage);
  } else {
    pdf_notice +=
        (pdf_notice.empty() ? "" : "; ") + std::string("no PDFs: ") + pdf_renderer.string() + " is missing";
  }
  // Undecodable uploads are answered with an error; Leptonica's own notes
  // about them would only clutter the log.
  setMsgSeverity(L_SEVERITY_NONE);

  // Uploads grow by doubling and pages come and go: blocks of a megabyte
  // and more are mapped and unmapped, so that what the budget gives back
  // is given back to the system too, instead of staying in one thread's
  // heap (glibc otherwise raises this threshold as big blocks are freed).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Before any thread starts, so that only WaitForStopSignal sees them.
  ulvexocr::BlockStopSignals();
  if (stop_at_end_of_input) ulvexocr::StopAtEndOfStandardInput();

  if (accent_languages == "none") {
    accent_languages.clear();
  } else if (accents_option->count() == 0 && engine_name == "paddle" &&
             !ulvexocr::CheckLanguagesInstalled(engine_config.tessdata_dir, accent_languages)) {
    // Not asked for: the engine reads without the accents rather than not at all.
    fallback_notice += (fallback_notice.empty() ? "" : "; ") +
                       std::string("reading without accents: Tesseract's ") + accent_languages +
                       " model is not installed (Debian package tesseract-ocr-script-latn)";
    accent_languages.clear();
  }
  auto loaded = engine_name == "paddle"
                    ? LoadPaddleEngines(paddle_files, engines, engine_config.tessdata_dir, accent_languages)
                    : LoadTesseractEngines(engine_config, engines);
  if (!loaded) return Fail(loaded.error());
  if (!fallback_notice.empty()) std::cerr << "ulvexocr-service: " << fallback_notice << std::endl;
  if (!pdf_notice.empty()) std::cerr << "ulvexocr-service: " << pdf_notice << std::endl;
  ulvexocr::EnginePool pool(std::move(loaded->engines), options.max_queue);

  if (auto warning = ulvexocr::BudgetWarning(options))
    std::cerr << "ulvexocr-service: " << *warning << std::endl;
  ulvexocr::RecognitionService service(options, pool);
  auto url = service.Bind();
  if (!url) return Fail(url.error());
  // The first line of standard output: scripts and tests read the address.
  std::cout << *url << std::endl;
  std::cerr << "ulvexocr-service: " << engines << (engines == 1 ? " engine (" : " engines (")
            << loaded->description << ") serving on " << *url << std::endl;

  switch (service.Serve(ulvexocr::WaitForStopSignal, kStopGrace)) {
    case ulvexocr::RecognitionService::ServeOutcome::kStopped:
      std::cerr << "ulvexocr-service: stopped" << std::endl;
      return 0;
    case ulvexocr::RecognitionService::ServeOutcome::kEngineStillBusy:
      // Nothing the engine holds needs saving, and waiting for it would
      // break the promise of a prompt stop.
      std::cerr << "ulvexocr-service: stopped while a recognition was still running" << std::endl;
      std::_Exit(0);
    case ulvexocr::RecognitionService::ServeOutcome::kFailed:
      break;
  }
  return Fail("serving stopped unexpectedly");
}
