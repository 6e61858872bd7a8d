#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoding/bytes.h"
#include "service/connection_limits.h"
#include "engine/image_header.h"
#include "service/engine_pool.h"

namespace ulvexocr {

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 8086;  // 0 picks a free port
  std::size_t max_body_bytes = std::size_t{64} << 20;
  std::uint64_t max_pixels = 50'000'000;                        // per page
  std::size_t max_pages = 100;                                  // of a TIFF or PDF
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // per page
  // Requests beyond the running ones that may wait for an engine.
  std::size_t max_queue = 64;
  // The `sig` that every request must carry. A secret: never logged.
  std::string signature;
  ConnectionLimits connections;
  // Bytes of request data in flight: uploads as they are decoded, images
  // waiting for an engine, decoded pixels. A request that would go beyond
  // waits briefly, then gets 503.
  std::size_t memory_budget = std::size_t{1} << 30;
  // The image preparation steps for every page; by default those the
  // engine asks for.
  std::optional<PreparationSteps> preparation;
  // The glyphless TrueType font of searchable PDFs; without one, the PDF
  // endpoint answers 501.
  Bytes pdf_font;
  // The program that renders PDF pages (ulvexocr-pdf-render), one child
  // process per page, killed at the page's time limit; without one, PDFs
  // are answered 501.
  std::string pdf_renderer;
};

// Bytes that decoding a page of `size` may take at most, reserved from the
// memory budget before its decoder runs.
std::size_t DecodedBytesBound(FrameSize size);

// Why `options` refuse every page near their pixel limit (it cannot fit
// their memory budget once decoded), for a warning at start-up; nullopt
// when it fits.
std::optional<std::string> BudgetWarning(const ServiceOptions& options);

// The HTTP recognition service: POST /inotes/api/hackathonocr and
// GET /healthz on cpp-httplib, one log line per request on standard error.
class RecognitionService {
 public:
  RecognitionService(ServiceOptions options, EnginePool& pool);
  ~RecognitionService();
  RecognitionService(const RecognitionService&) = delete;
  RecognitionService& operator=(const RecognitionService&) = delete;

  // Binds the listening socket; gives "http://HOST:PORT" with the port that
  // was bound, or why binding failed.
  std::expected<std::string, std::string> Bind();

  // Serves on the bound socket until Stop(); false when serving broke off.
  // After a Stop() it returns at once.
  bool Listen();

  // Refuses waiting requests, cancels running recognitions and makes
  // Listen() return once the requests in progress are answered. Returns
  // promptly whether or not Listen() was ever called. Callable from any
  // thread, more than once.
  void Stop();

  enum class ServeOutcome {
    kStopped,          // asked to stop; every request in progress was answered
    kEngineStillBusy,  // asked to stop, but an engine still ran when the grace period ended
    kFailed,           // serving broke off by itself
  };

  // Waits for the request to stop; given a flag that is set when serving
  // ends by itself, and then returns false. WaitForStopSignal is one.
  using StopWaiter = std::function<bool(const std::atomic<bool>& serving_ended)>;

  // The whole life of a bound service: Listen() on a thread of its own until
  // `wait_for_stop` returns, then Stop() and up to `grace` for the requests
  // in progress. An engine may not hear the stop for a while (Tesseract
  // during layout analysis); past the grace period that gives
  // kEngineStillBusy, and the caller should end the process at once
  // (std::_Exit): destroying the service waits for that engine.
  ServeOutcome Serve(const StopWaiter& wait_for_stop, std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ulvexocr
