#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>

#include "encoding/bytes.h"
#include "settings/settings.h"

namespace ulvexocr {

// Why a recognition produced no answer.
struct RecognitionError {
  enum class Kind {
    kClientUnavailable,   // the HTTP client could not be created
    kBadSetting,          // a setting is malformed; nothing was sent
    kConnectionFailed,    // host not found, connection refused, TLS failure...
    kTimedOut,            // connecting took too long, or nothing moved for too long
    kTransferFailed,      // the exchange broke off after it had started
    kReplyTooLarge,       // the reply exceeded the size cap
    kHttpStatus,          // an error status and no recognised lines
    kRedirected,          // a redirect (3xx) and no recognised lines; not followed
    kErrorReply,          // the service answered with an error reply
    kCancelled,           // the caller cancelled
    kLocalServiceFailed,  // the local service that the client started did not come up
    kLocalEngineFailed,   // the engine in this process could not read the image (detail: why)
  };
  Kind kind;
  // The transport's message for its failures (libcurl's, or WinHTTP's in our
  // words on Windows), or the setting's message.
  std::string detail;
  // The HTTP status where one was received, else 0.
  long http_status = 0;
  // The Location header of a redirect, as sent (control characters removed,
  // cut short); empty otherwise.
  std::string location;
  // The service's own reason for an error status, from its reply
  // {"error":"..."}: at most about 200 bytes of valid UTF-8 without control
  // characters; empty when the reply gave none.
  std::string service_reason;
  // kConnectionFailed because nothing listens at the address: a client may
  // then start the local service. (WinHTTP does not tell a refusal from an
  // unreachable host, so on Windows it is set for both; nothing starts a
  // service there.)
  bool connection_refused = false;
};

// A short English reason, such as "connection failed: Could not connect to
// server", "the service refused the image (400): not an image" or "the
// service redirected the request to http://x/ (302); redirects are not
// followed".
std::string DescribeError(const RecognitionError& error);

struct RequestOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // An exchange in which no byte moves for this long is abandoned (checked
  // every 100 ms, so it may take that much longer). Zero: no limit.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  std::size_t max_reply_bytes = std::size_t{64} << 20;
  // Requesting a stop abandons the exchange with Kind::kCancelled.
  std::stop_token cancel;
};

// Sends `image` to the service in one form-encoded POST and extracts the
// recognised lines from the reply, whatever its status. The value is the
// lines separated by CR LF, or empty for a valid reply with no lines. A
// reply without lines fails when its status is an error (kHttpStatus, with
// the service's reason) or a redirect (kRedirected: redirects are never
// followed, since the request carries the signature). Requests to a loopback
// host never go through a proxy; others use the proxy that libcurl's
// environment variables name, or on Windows the system's proxy settings.
// The body is encoded piece by piece as it is sent, so memory beyond `image`
// stays small. A malformed setting fails before anything is sent, and so does
// a stop requested before the call. Blocks until the exchange is over; safe
// to call from any thread, `image` must stay unchanged meanwhile.
std::expected<std::string, RecognitionError> RecognizeImage(ByteView image, const Settings& settings,
                                                            const RequestOptions& options = {});

// RecognizeImage's request sent to the pages endpoint (kPagesPath), which
// answers each page's size and each line's text, confidence, box and
// paragraph (docs/api.md): the reply's body as it came, for a success
// status. An error status fails as RecognizeImage's does (kHttpStatus with
// the service's reason, kRedirected); the body is not checked further.
std::expected<std::string, RecognitionError> RecognizePages(ByteView image, const Settings& settings,
                                                            const RequestOptions& options = {});

// The same request sent to the PDF endpoint (kPdfPath): the searchable PDF
// of the image or document, as the reply's body, for a success status;
// failures as RecognizePages'.
std::expected<std::string, RecognitionError> RecognizePdf(ByteView image, const Settings& settings,
                                                          const RequestOptions& options = {});

}  // namespace ulvexocr
