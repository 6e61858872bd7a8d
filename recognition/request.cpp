#include "recognition/request.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "protocol/protocol.h"
#include "recognition/curl_easy.h"
#include "recognition/reply.h"

namespace ulvexocr {
namespace {

using Kind = RecognitionError::Kind;
using Clock = std::chrono::steady_clock;

// A Location longer than this is cut: it only goes into a message.
constexpr std::size_t kMaxLocationBytes = 500;

// What libcurl reports as the system's error (CURLINFO_OS_ERRNO) when nothing
// listens at the address.
#ifdef _WIN32
constexpr long kConnectionRefused = 10061;  // WSAECONNREFUSED
#else
constexpr long kConnectionRefused = ECONNREFUSED;
#endif

// Everything the callbacks of one transfer share. libcurl calls them on the
// thread that runs the transfer, the one in RecognizeImage, so no locking is
// needed.
struct Exchange {
  Exchange(std::string_view signature, ByteView image, const RequestOptions& options)
      : body(signature, image),
        max_reply_bytes(options.max_reply_bytes),
        cancel(options.cancel),
        stall_timeout(options.stall_timeout) {}

  RequestBodyWriter body;
  std::string reply;
  // The Location header of the final reply's head.
  std::string location;
  std::size_t max_reply_bytes;
  bool reply_too_large = false;

  std::stop_token cancel;
  bool cancelled = false;

  std::chrono::milliseconds stall_timeout;
  curl_off_t bytes_moved = -1;
  Clock::time_point last_movement = Clock::now();
  bool stalled = false;

  // libcurl reports success when the peer closes before the blank line that
  // ends the final reply's headers; without this the cut-off reply would pass
  // as one without lines.
  bool headers_ended = false;

  // Whether to abandon the exchange, given how many bytes have moved so far.
  bool Interrupt(curl_off_t moved) {
    if (cancel.stop_requested()) {
      cancelled = true;
      return true;
    }
    const Clock::time_point now = Clock::now();
    if (moved != bytes_moved) {
      bytes_moved = moved;
      last_movement = now;
    } else if (stall_timeout > std::chrono::milliseconds::zero() && now - last_movement >= stall_timeout) {
      stalled = true;
      return true;
    }
    return false;
  }
};

// The callbacks are C entry points: nothing may escape them as an exception.
std::size_t ReadBody(char* out, std::size_t size, std::size_t count, void* user) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  if (exchange.cancel.stop_requested()) {
    exchange.cancelled = true;
    return CURL_READFUNC_ABORT;
  }
  try {
    return exchange.body.Read(out, size * count);
  } catch (const std::bad_alloc&) {
    return CURL_READFUNC_ABORT;
  }
}

int SeekBody(void* user, curl_off_t offset, int origin) noexcept {
  if (offset != 0 || origin != SEEK_SET) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  static_cast<Exchange*>(user)->body.Rewind();
  return CURL_SEEKFUNC_OK;
}

std::size_t WriteReply(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (length > exchange.max_reply_bytes - exchange.reply.size()) {
    exchange.reply_too_large = true;
    return 0;  // anything short of `length` makes libcurl stop
  }
  try {
    exchange.reply.append(data, length);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return length;
}

std::size_t NoteHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  const std::string_view line(data, size * count);
  auto& exchange = *static_cast<Exchange*>(user);
  // A status line starts a new head: the blank line of an interim reply
  // (100 Continue) says nothing about the headers of the final one.
  if (line.starts_with("HTTP/")) {
    exchange.headers_ended = false;
    exchange.location.clear();
  }
  if (line == "\r\n" || line == "\n") exchange.headers_ended = true;
  constexpr std::string_view kLocation = "location:";
  if (line.size() > kLocation.size() &&
      std::equal(kLocation.begin(), kLocation.end(), line.begin(),
                 [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); })) {
    try {
      exchange.location = CleanPeerText(line.substr(kLocation.size()), kMaxLocationBytes);
    } catch (const std::bad_alloc&) {
      exchange.location.clear();
    }
  }
  return size * count;
}

int CheckProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) noexcept {
  return static_cast<Exchange*>(user)->Interrupt(received + sent) ? 1 : 0;
}

// How often a running exchange looks at the cancel request and the stall limit.
constexpr std::chrono::milliseconds kTick{100};

std::string DescribeDuration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) {
    const auto seconds = duration.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(duration.count()) + " ms";
}

std::string DescribeSize(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::unexpected<RecognitionError> Failure(Kind kind, std::string detail, long http_status = 0) {
  return std::unexpected(RecognitionError{kind, std::move(detail), http_status, {}, {}});
}

// ": reason" when the service gave one.
std::string ReasonSuffix(const RecognitionError& error) {
  return error.service_reason.empty() ? std::string() : ": " + error.service_reason;
}

}  // namespace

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
      return "the service sent an error reply" +
             (error.http_status != 0 ? " (HTTP status " + std::to_string(error.http_status) + ")" : "") +
             ReasonSuffix(error);
    case Kind::kCancelled:
      return "cancelled";
    case Kind::kLocalServiceFailed:
      return "the local recognition service did not start: " + error.detail;
  }
  return "unknown failure";
}

std::expected<std::string, RecognitionError> RecognizeImage(ByteView image, const Settings& settings,
                                                            const RequestOptions& options) {
  auto url = ValidateServiceUrl(settings.service_url);
  if (!url) return Failure(Kind::kBadSetting, url.error());
  if (auto signature = ValidateSignature(settings.signature); !signature) {
    return Failure(Kind::kBadSetting, signature.error());
  }
  if (options.cancel.stop_requested()) return Failure(Kind::kCancelled, "before sending");

  auto created = CurlEasy::Create();
  if (!created) return Failure(Kind::kClientUnavailable, created.error());
  CurlEasy& curl = *created;

  Exchange exchange(settings.signature, image, options);
  const std::string endpoint = *url + kRecognitionPath;
  const auto body_size = static_cast<curl_off_t>(RequestBodySize(settings.signature, image));
  const auto max_reply = static_cast<curl_off_t>(
      std::min<std::size_t>(options.max_reply_bytes, std::numeric_limits<curl_off_t>::max()));

  CURLcode setup = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl.Set(option, value);
  };
  set(CURLOPT_URL, endpoint.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is reported, never followed: the body carries the signature,
  // which must not go to wherever a reply points.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Loopback traffic (the local service) never goes through a proxy: the
  // proxy would see the signature and the image, and could not reach this
  // machine's loopback anyway. Other hosts keep the user's proxy settings.
  if (IsLoopbackServiceUrl(*url)) set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for DNS time-outs: other threads may be running
  // A cancel or stall leaves a name lookup that is still running to finish
  // on its own, instead of waiting for it (a slow name server takes seconds).
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, body_size);
  set(CURLOPT_READFUNCTION, &ReadBody);
  set(CURLOPT_READDATA, static_cast<void*>(&exchange));
  set(CURLOPT_SEEKFUNCTION, &SeekBody);
  set(CURLOPT_SEEKDATA, static_cast<void*>(&exchange));
  set(CURLOPT_WRITEFUNCTION, &WriteReply);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  set(CURLOPT_HEADERFUNCTION, &NoteHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  set(CURLOPT_MAXFILESIZE_LARGE, max_reply);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &CheckProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&exchange));
  const std::string content_type = std::string("Content-Type: ") + kFormContentType;
  if (setup == CURLE_OK) setup = curl.AddHeader(content_type.c_str());
  // libcurl would otherwise announce large bodies with "Expect: 100-continue"
  // and wait for an answer that many servers never give.
  if (setup == CURLE_OK) setup = curl.AddHeader("Expect:");
  if (setup != CURLE_OK) {
    return Failure(Kind::kClientUnavailable, "libcurl refused a setting: " + curl.Message(setup));
  }

  exchange.last_movement = Clock::now();
  const CURLcode result = curl.Perform(kTick, [&exchange, &curl] {
    curl_off_t sent = 0;
    curl_off_t received = 0;
    curl.Info(CURLINFO_SIZE_UPLOAD_T, &sent);
    curl.Info(CURLINFO_SIZE_DOWNLOAD_T, &received);
    return exchange.Interrupt(sent + received);
  });
  const long status = curl.ResponseCode();
  if (result != CURLE_OK) {
    if (exchange.cancelled) return Failure(Kind::kCancelled, "during the exchange", status);
    if (exchange.stalled) {
      return Failure(Kind::kTimedOut, "nothing moved for " + DescribeDuration(options.stall_timeout), status);
    }
    if (exchange.reply_too_large || result == CURLE_FILESIZE_EXCEEDED) {
      return Failure(Kind::kReplyTooLarge, "more than " + DescribeSize(options.max_reply_bytes), status);
    }
    auto failure = Failure(KindOfCurlCode(result), curl.Message(result), status);
    long os_error = 0;
    failure.error().connection_refused = result == CURLE_COULDNT_CONNECT &&
                                         curl.Info(CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
                                         os_error == kConnectionRefused;
    return failure;
  }
  if (!exchange.headers_ended) {
    return Failure(Kind::kTransferFailed, "the connection closed before the reply's headers ended", status);
  }

  ExtractedText extracted = ExtractRecognizedText(exchange.reply);
  const auto failure = [&](Kind kind) {
    auto error = Failure(kind, {}, status);
    error.error().service_reason = ExtractServiceReason(exchange.reply);
    if (kind == Kind::kRedirected) error.error().location = std::move(exchange.location);
    return error;
  };
  if (extracted.error_reply) return failure(Kind::kErrorReply);
  if (extracted.text.empty()) {
    if (status >= 400) return failure(Kind::kHttpStatus);
    if (status >= 300) return failure(Kind::kRedirected);
  }
  return std::move(extracted.text);
}

}  // namespace ulvexocr
