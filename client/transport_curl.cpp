// The exchange over libcurl (Linux and other POSIX systems).

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>

#include "protocol/protocol.h"
#include "client/curl_easy.h"
#include "client/reply.h"
#include "client/transport.h"

namespace ulvexocr::transport {
namespace {

using Kind = RecognitionError::Kind;

// What libcurl reports as the system's error (CURLINFO_OS_ERRNO) when nothing
// listens at the address.
#ifdef _WIN32
constexpr long kConnectionRefused = 10061;  // WSAECONNREFUSED
#else
constexpr long kConnectionRefused = ECONNREFUSED;
#endif

// Everything the callbacks of one transfer share. libcurl calls them on the
// thread that runs the transfer, the one in PostForm, so no locking is
// needed.
struct Exchange {
  Exchange(std::string_view signature, ByteView image, const RequestOptions& options)
      : body(signature, image), max_reply_bytes(options.max_reply_bytes), watch(options) {}

  RequestBodyWriter body;
  std::string reply;
  // The Location header of the final reply's head.
  std::string location;
  std::size_t max_reply_bytes;
  bool reply_too_large = false;
  StallWatch watch;

  // libcurl reports success when the peer closes before the blank line that
  // ends the final reply's headers; without this the cut-off reply would pass
  // as one without lines.
  bool headers_ended = false;
};

// The callbacks are C entry points: nothing may escape them as an exception.
std::size_t ReadBody(char* out, std::size_t size, std::size_t count, void* user) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  if (exchange.watch.CancelRequested()) return CURL_READFUNC_ABORT;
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
  return static_cast<Exchange*>(user)->watch.Interrupt(static_cast<std::uint64_t>(received + sent)) ? 1 : 0;
}

}  // namespace

std::expected<Reply, RecognitionError> PostForm(const std::string& service_url, std::string_view path,
                                                std::string_view signature, ByteView image,
                                                const RequestOptions& options) {
  auto created = CurlEasy::Create();
  if (!created) return std::unexpected(Failure(Kind::kClientUnavailable, created.error()));
  CurlEasy& curl = *created;

  Exchange exchange(signature, image, options);
  const std::string endpoint = service_url + std::string(path);
  const auto body_size = static_cast<curl_off_t>(RequestBodySize(signature, image));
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
  if (IsLoopbackServiceUrl(service_url)) set(CURLOPT_NOPROXY, "*");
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
    return std::unexpected(
        Failure(Kind::kClientUnavailable, "libcurl refused a setting: " + curl.Message(setup)));
  }

  const CURLcode result = curl.Perform(kTick, [&exchange, &curl] {
    curl_off_t sent = 0;
    curl_off_t received = 0;
    curl.Info(CURLINFO_SIZE_UPLOAD_T, &sent);
    curl.Info(CURLINFO_SIZE_DOWNLOAD_T, &received);
    return exchange.watch.Interrupt(static_cast<std::uint64_t>(sent + received));
  });
  const long status = curl.ResponseCode();
  if (result != CURLE_OK) {
    if (exchange.watch.cancelled()) return std::unexpected(CancelledDuringExchange(status));
    if (exchange.watch.stalled()) return std::unexpected(Stalled(options, status));
    if (exchange.reply_too_large || result == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(ReplyTooLarge(options, status));
    }
    RecognitionError failure = Failure(KindOfCurlCode(result), curl.Message(result), status);
    long os_error = 0;
    failure.connection_refused = result == CURLE_COULDNT_CONNECT &&
                                 curl.Info(CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
                                 os_error == kConnectionRefused;
    return std::unexpected(std::move(failure));
  }
  if (!exchange.headers_ended) return std::unexpected(HeadersCutShort(status));
  return Reply{status, std::move(exchange.reply), std::move(exchange.location)};
}

}  // namespace ulvexocr::transport
