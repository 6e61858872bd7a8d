#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "service/engine.h"

namespace ulvexocr {

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 8086;  // 0 picks a free port
  std::size_t max_body_bytes = std::size_t{64} << 20;
  std::uint64_t max_pixels = 50'000'000;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Requests beyond the running ones that may wait for an engine.
  std::size_t max_queue = 64;
  // The `sig` that every request must carry. A secret: never logged.
  std::string signature;
};

// The reply bodies: compact JSON, ASCII only (every other character as
// \uXXXX, a surrogate pair beyond U+FFFF), so that the client can cut the
// lines out by their brackets and separators. Invalid UTF-8 becomes U+FFFD.
std::string FormatLinesReply(const std::vector<std::string>& lines);  // {"lines":[...]}
std::string FormatErrorReply(const std::string& message);             // {"error":"..."}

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
  bool Listen();

  // Refuses waiting requests, cancels running recognitions and makes
  // Listen() return once the requests in progress are answered. Callable
  // from any thread, once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ulvexocr
