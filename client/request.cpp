/*
 * Turns recognition requests into HTTP posts and their replies into text or a RecognitionError.
 * Post checks the service URL and signature, honours a cancel already requested, and passes the
 * request to transport::PostForm. RecognizeImage cuts the recognised lines out of the reply.
 * RecognizePages and RecognizePdf return the body as it is through PostForBody. A failing status
 * becomes an error kind carrying the service's reason from an {"error":...} body, and
 * DescribeError turns each kind into a message; StallWatch is what the transport layer polls
 * during an exchange to notice a cancel or a stall.
 */
#include "client/request.h"

#include <utility>

#include "client/reply.h"
#include "client/transport.h"
#include "encoding/describe.h"
#include "protocol/protocol.h"

namespace ulvexocr {
namespace {

using Kind = RecognitionError::Kind;

std::unexpected<RecognitionError> Failure(Kind kind, std::string detail) {
  return std::unexpected(transport::Failure(kind, std::move(detail)));
}

// ": reason" when the service gave one.
std::string ReasonSuffix(const RecognitionError& error) {
  return error.service_reason.empty() ? std::string() : ": " + error.service_reason;
}

}  // namespace

namespace transport {

StallWatch::StallWatch(const RequestOptions& options)
    : cancel_(options.cancel),
      stall_timeout_(options.stall_timeout),
      last_movement_(std::chrono::steady_clock::now()) {}

// cancelled_ only ever turns true, so once a stop has been seen this keeps answering true.
bool StallWatch::CancelRequested() {
  if (cancel_.stop_requested()) cancelled_ = true;
  return cancelled_;
}

// Returns true when the exchange should be abandoned. `moved` is a progress count: any change
// restarts the stall clock, and a timeout of zero or less turns stall detection off. For example,
// with stall_timeout at 30 s and moved stuck at 1000 from t=0, the call at t=30 s sets stalled_.
// Like cancelled_, stalled_ is never cleared.
bool StallWatch::Interrupt(std::uint64_t moved) {
  if (CancelRequested()) return true;
  const auto now = std::chrono::steady_clock::now();
  if (moved != moved_) {
    moved_ = moved;
    last_movement_ = now;
  } else if (stall_timeout_ > std::chrono::milliseconds::zero() && now - last_movement_ >= stall_timeout_) {
    stalled_ = true;
  }
  return stalled_;
}

RecognitionError Failure(Kind kind, std::string detail, long http_status) {
  return RecognitionError{kind, std::move(detail), http_status, {}, {}};
}

RecognitionError CancelledDuringExchange(long http_status) {
  return Failure(Kind::kCancelled, "during the exchange", http_status);
}

RecognitionError Stalled(const RequestOptions& options, long http_status) {
  return Failure(Kind::kTimedOut, "nothing moved for " + DescribeDuration(options.stall_timeout),
                 http_status);
}

RecognitionError ReplyTooLarge(const RequestOptions& options, long http_status) {
  return Failure(Kind::kReplyTooLarge, "more than " + DescribeSize(options.max_reply_bytes), http_status);
}

RecognitionError HeadersCutShort(long http_status) {
  return Failure(Kind::kTransferFailed, "the connection closed before the reply's headers ended",
                 http_status);
}

}  // namespace transport

// The return after the switch covers a kind value that matches none of the cases.
std::string DescribeError(const RecognitionError& error) {
  switch (error.kind) {
    case Kind::kClientUnavailable:
      return "the HTTP client could not be created: " + error.detail;
    case Kind::kBadSetting:
      return error.detail;
    case Kind::kConnectionFailed:
      return "connection failed: " + error.detail;
    case Kind::kTimedOut:
      return "timed out: " + error.detail;
    case Kind::kTransferFailed:
      return "the exchange broke off: " + error.detail;
    case Kind::kReplyTooLarge:
      return "the reply is too large: " + error.detail;
    // Without a service reason only the bare status is shown; with one, a status below 500 is put
    // on the image (refused) and 500 or above on the service failing to recognise it.
    case Kind::kHttpStatus: {
      const std::string status = std::to_string(error.http_status);
      if (error.service_reason.empty()) return "the service answered with HTTP status " + status;
      if (error.http_status < 500)
        return "the service refused the image (" + status + ")" + ReasonSuffix(error);
      return "the service could not recognise the image (" + status + ")" + ReasonSuffix(error);
    }
    case Kind::kRedirected:
      return "the service redirected the request" +
             (error.location.empty() ? std::string(" without saying where") : " to " + error.location) +
             " (" + std::to_string(error.http_status) + "); redirects are not followed";
    case Kind::kErrorReply:
      // An http_status of 0 leaves the status out of the message.
      return "the service sent an error reply" +
             (error.http_status != 0 ? " (HTTP status " + std::to_string(error.http_status) + ")" : "") +
             ReasonSuffix(error);
    case Kind::kCancelled:
      return "cancelled";
    case Kind::kLocalServiceFailed:
      return "the local recognition service did not start: " + error.detail;
    case Kind::kLocalEngineFailed:
      return "the engine on this computer could not read the image: " + error.detail;
  }
  return "unknown failure";
}

namespace {

// The settings checked and the request sent to `path`: the reply, or why
// there is none.
std::expected<transport::Reply, RecognitionError> Post(std::string_view path, ByteView image,
                                                       const Settings& settings, const RequestOptions& options) {
  // The settings are checked before the cancel token, so a bad setting is reported even when a
  // stop was already requested; nothing is sent in either case.
  auto url = ValidateServiceUrl(settings.service_url);
  if (!url) return Failure(Kind::kBadSetting, url.error());
  if (auto signature = ValidateSignature(settings.signature); !signature) {
    return Failure(Kind::kBadSetting, signature.error());
  }
  if (options.cancel.stop_requested()) return Failure(Kind::kCancelled, "before sending");
  return transport::PostForm(*url, path, settings.signature, image, options);
}

// The reason is read from the body for every kind, not only for error statuses; only a redirect
// also takes the reply's Location.
std::unexpected<RecognitionError> ReplyFailure(Kind kind, transport::Reply& reply) {
  RecognitionError error = transport::Failure(kind, {}, reply.status);
  error.service_reason = ExtractServiceReason(reply.body);
  if (kind == Kind::kRedirected) error.location = std::move(reply.location);
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<std::string, RecognitionError> RecognizeImage(ByteView image, const Settings& settings,
                                                            const RequestOptions& options) {
  auto reply = Post(kRecognitionPath, image, settings, options);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const long status = reply->status;

  // Precedence matters here: an error reply wins over any status, and recognised text wins over
  // the status. A 500 whose body holds lines between brackets still returns them. The status only
  // decides when no text came out. Empty text with a status below 300 is a success with an empty
  // string.
  ExtractedText extracted = ExtractRecognizedText(reply->body);
  if (extracted.error_reply) return ReplyFailure(Kind::kErrorReply, *reply);
  if (extracted.text.empty()) {
    if (status >= 400) return ReplyFailure(Kind::kHttpStatus, *reply);
    if (status >= 300) return ReplyFailure(Kind::kRedirected, *reply);
  }
  return std::move(extracted.text);
}

namespace {

// The body of a success reply from `path`; an error status or a redirect
// fails as RecognizeImage's do.
std::expected<std::string, RecognitionError> PostForBody(const char* path, ByteView image, const Settings& settings,
                                                         const RequestOptions& options) {
  auto reply = Post(path, image, settings, options);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Unlike RecognizeImage, the body is never inspected here: the status alone decides, and any
  // status below 300 returns the body unchanged.
  if (reply->status >= 400) return ReplyFailure(Kind::kHttpStatus, *reply);
  if (reply->status >= 300) return ReplyFailure(Kind::kRedirected, *reply);
  return std::move(reply->body);
}

}  // namespace

std::expected<std::string, RecognitionError> RecognizePages(ByteView image, const Settings& settings,
                                                            const RequestOptions& options) {
  return PostForBody(kPagesPath, image, settings, options);
}

std::expected<std::string, RecognitionError> RecognizePdf(ByteView image, const Settings& settings,
                                                          const RequestOptions& options) {
  return PostForBody(kPdfPath, image, settings, options);
}

}  // namespace ulvexocr
