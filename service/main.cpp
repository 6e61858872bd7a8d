// ulvexocr-service: the local recognition service on Tesseract.
#include <leptonica/allheaders.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "service/process.h"
#include "service/service.h"
#include "service/tesseract_engine.h"

namespace {

constexpr std::chrono::seconds kStopGrace{3};

int Fail(const std::string& message) {
  std::cerr << "ulvexocr-service: " << message << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto limited = ulvexocr::EnsureSingleThreadedOpenMp(argv); !limited) return Fail(limited.error());

  ulvexocr::ServiceOptions options;
  ulvexocr::TesseractConfig engine_config;
  std::string listen = "127.0.0.1:8086";
  unsigned engines = std::max(1U, std::thread::hardware_concurrency());
  double timeout_seconds = 60;

  CLI::App app{"Local text recognition service on Tesseract: POST /inotes/api/hackathonocr, GET /healthz"};
  app.add_option("--listen", listen, "HOST:PORT to listen on; port 0 picks a free one")
      ->capture_default_str();
  app.add_option("--languages", engine_config.languages, "Tesseract languages, joined by +")
      ->capture_default_str();
  app.add_option("--engines", engines, "Tesseract engines, each running one recognition at a time")
      ->capture_default_str()
      ->check(CLI::Range(1U, 64U));
  app.add_option("--max-queue", options.max_queue, "Requests that may wait for an engine; more get 503")
      ->capture_default_str();
  app.add_option("--max-body-bytes", options.max_body_bytes, "Largest request body in bytes; larger get 413")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--timeout", timeout_seconds, "Seconds after which a recognition is stopped (503)")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--psm", engine_config.page_segmentation_mode,
                 "Tesseract page segmentation mode (3: automatic, as the tesseract command)")
      ->capture_default_str()
      ->check(CLI::Range(0, 13));
  CLI11_PARSE(app, argc, argv);

  auto address = ulvexocr::ParseListenAddress(listen);
  if (!address) return Fail(address.error());
  std::tie(options.host, options.port) = *address;
  options.timeout = std::chrono::milliseconds(std::llround(timeout_seconds * 1000));
  auto signature = ulvexocr::LoadServiceSignature();
  if (!signature) return Fail(signature.error());
  options.signature = std::move(*signature);

  engine_config.tessdata_dir = ulvexocr::DefaultTessdataDir();
  if (auto installed = ulvexocr::CheckLanguagesInstalled(engine_config.tessdata_dir, engine_config.languages);
      !installed) {
    return Fail(installed.error());
  }
  // Undecodable uploads are answered with an error; Leptonica's own notes
  // about them would only clutter the log.
  setMsgSeverity(L_SEVERITY_NONE);

  // Before any thread starts, so that only WaitForStopSignal sees them.
  ulvexocr::BlockStopSignals();

  std::vector<std::unique_ptr<ulvexocr::Engine>> loaded;
  for (unsigned i = 0; i < engines; ++i) {
    auto engine = ulvexocr::TesseractEngine::Load(engine_config);
    if (!engine) return Fail(engine.error());
    loaded.push_back(std::move(*engine));
  }
  ulvexocr::EnginePool pool(std::move(loaded), options.max_queue);

  ulvexocr::RecognitionService service(options, pool);
  auto url = service.Bind();
  if (!url) return Fail(url.error());
  // The first line of standard output: scripts and tests read the address.
  std::cout << *url << std::endl;
  std::cerr << "ulvexocr-service: " << engines << (engines == 1 ? " engine (" : " engines (")
            << engine_config.languages << ", psm " << engine_config.page_segmentation_mode << ") serving on "
            << *url << std::endl;

  std::atomic<bool> listen_returned{false};
  bool listened = true;
  std::thread listener([&] {
    listened = service.Listen();
    listen_returned = true;
  });
  const bool signalled = ulvexocr::WaitForStopSignal(listen_returned);
  service.Stop();
  // Tesseract looks at the stop flag only during word recognition; layout
  // analysis of a large page can hold an engine for several seconds more.
  // A stop is promised within seconds, so past the grace period the process
  // ends without waiting for that engine: nothing it holds needs saving.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (!listen_returned && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!listen_returned) {
    std::cerr << "ulvexocr-service: stopped while a recognition was still running" << std::endl;
    std::_Exit(0);
  }
  listener.join();
  if (!signalled || !listened) return Fail("serving stopped unexpectedly");
  std::cerr << "ulvexocr-service: stopped" << std::endl;
  return 0;
}
