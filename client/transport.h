#pragma once

// Internal to client/: the one HTTP exchange of a recognition, which
// each system's transport carries out (libcurl on Linux, WinHTTP on
// Windows), and what both share so that they fail alike.

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "encoding/bytes.h"
#include "client/request.h"

namespace ulvexocr::transport {

// The final reply as it came: status, body and Location header.
struct Reply {
  long status = 0;
  std::string body;
  // Cleaned for a message (CleanPeerText, kMaxLocationBytes); empty when absent.
  std::string location;
};

// A Location longer than this is cut: it only goes into a message.
inline constexpr std::size_t kMaxLocationBytes = 500;

// How often a running exchange looks at the cancel request and the stall limit.
inline constexpr std::chrono::milliseconds kTick{100};

// POSTs the form body of `image` and `signature` to `service_url` (already
// validated, without the path) plus `path` (one of protocol/'s), with the body
// streamed piece by piece under its exact Content-Length, and reads the final
// reply within `options`' limits. Redirects are not followed, nothing is
// retried, loopback hosts never go through a proxy. A failure carries its
// kind, detail, the status when one came, and whether the connection was
// refused. Blocks until the exchange is over.
std::expected<Reply, RecognitionError> PostForm(const std::string& service_url, std::string_view path,
                                                std::string_view signature, ByteView image,
                                                const RequestOptions& options);

// Decides when an exchange is abandoned: on a cancel request, or when no
// byte has moved for the stall limit. Asked from one thread at a time.
class StallWatch {
 public:
  explicit StallWatch(const RequestOptions& options);

  // Whether to abandon the exchange now, given the bytes moved (sent plus
  // received) so far.
  bool Interrupt(std::uint64_t moved);
  // Whether a cancel was requested; the stall clock is left alone.
  bool CancelRequested();

  bool cancelled() const { return cancelled_; }
  bool stalled() const { return stalled_; }

 private:
  std::stop_token cancel_;
  std::chrono::milliseconds stall_timeout_;
  std::uint64_t moved_ = 0;
  std::chrono::steady_clock::time_point last_movement_;
  bool cancelled_ = false;
  bool stalled_ = false;
};

// The failures both transports report in the same words.
RecognitionError Failure(RecognitionError::Kind kind, std::string detail, long http_status = 0);
RecognitionError CancelledDuringExchange(long http_status);
RecognitionError Stalled(const RequestOptions& options, long http_status);
RecognitionError ReplyTooLarge(const RequestOptions& options, long http_status);
RecognitionError HeadersCutShort(long http_status);

}  // namespace ulvexocr::transport
