#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "encoding/bytes.h"
#include "recognition/settings.h"

namespace ulvexocr {

// Path of the recognition endpoint on the service.
inline constexpr char kRecognitionPath[] = "/inotes/api/hackathonocr";

// Why a recognition produced no answer.
struct RecognitionError {
  enum class Kind {
    kClientUnavailable,  // the HTTP client could not be created
    kBadSetting,         // a setting is malformed; nothing was sent
    kConnectionFailed,   // host not found, connection refused, TLS failure...
    kTimedOut,           // connecting took too long, or nothing moved for too long
    kTransferFailed,     // the exchange broke off after it had started
    kReplyTooLarge,      // the reply exceeded the size cap
    kHttpStatus,         // an error status and no recognised lines
    kErrorReply,         // the service answered with an error reply
    kCancelled,          // the caller cancelled
  };
  Kind kind;
  // libcurl's message for transport failures, or the setting's message.
  std::string detail;
  // The HTTP status where one was received, else 0.
  long http_status = 0;
};

// A short English reason, such as "connection failed: Could not connect to
// server" or "the service answered with HTTP status 500".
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

// The 156 characters (with a 64-character signature) that come before the
// encoded image in the request body, ending in "&body=data%3Aimage%2Fpng%3Bbase64%2C".
std::string BuildBodyPrefix(std::string_view signature);

// Length of the whole request body for `image`, as sent in Content-Length.
// It depends on the bytes, not only on their number, because "+" and "/" in
// the Base64 text take three characters each once percent-encoded.
std::size_t RequestBodySize(std::string_view signature, ByteView image);

// Sends `image` to the service in one form-encoded POST and extracts the
// recognised lines from the reply, whatever its status. The value is the
// lines separated by CR LF, or empty for a valid reply with no lines.
// The body is encoded piece by piece as it is sent, so memory beyond `image`
// stays small. A malformed setting fails before anything is sent, and so does
// a stop requested before the call. Blocks until the exchange is over; safe
// to call from any thread, `image` must stay unchanged meanwhile.
std::expected<std::string, RecognitionError> RecognizeImage(ByteView image, const Settings& settings,
                                                            const RequestOptions& options = {});

}  // namespace ulvexocr
