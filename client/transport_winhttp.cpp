// The exchange over WinHTTP (Windows), in its synchronous mode on a thread of
// its own: the caller watches it every tick and gives up on a cancel or a
// stall at once. A call that waits inside WinHTTP cannot be cut short safely
// from outside (closing a handle that is in use may hand its value to another
// exchange while this one still calls with it), so a thread given up on
// finishes by itself: it touches the image no more, sends nothing more, and
// WinHTTP's own send and receive limits, set to the stall limit, end a call
// that waits on a silent service.

// winsock2.h (for its error codes) before windows.h, which would bring the
// old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/protocol.h"
#include "client/reply.h"
#include "client/transport.h"
#include "encoding/utf16.h"

namespace ulvexocr::transport {
namespace {

using Kind = RecognitionError::Kind;

// Bytes handed to WinHttpWriteData per call: a few pieces of the body.
constexpr std::size_t kSendBufferBytes = std::size_t{64} << 10;

// Owns one WinHTTP handle. Move-only; a moved-from object owns nothing.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(InternetHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& other) noexcept {
    if (this != &other) {
      if (handle_ != nullptr) WinHttpCloseHandle(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_ = nullptr;
};

// WinHTTP's own text for `error`, without its line break; empty when it has none.
std::string SystemMessage(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
      (error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST ? FORMAT_MESSAGE_FROM_HMODULE
                                                                  : FORMAT_MESSAGE_FROM_SYSTEM);
  const DWORD length = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), error, 0,
                                      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) message = Utf8FromWide(std::wstring_view(buffer, length));
  LocalFree(buffer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

// The failure for the WinHTTP error `error`, by the step it ended.
enum class Step { kSetUp, kConnect, kExchange };

RecognitionError FailureOf(DWORD error, Step step, const std::string& host, INTERNET_PORT port, long status,
                           const RequestOptions& options) {
  const std::string where = host + " port " + std::to_string(port);
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Failure(Kind::kConnectionFailed, "could not resolve host " + host, status);
    case ERROR_WINHTTP_CANNOT_CONNECT: {
      // WinHTTP does not tell a refusal from an unreachable host; on Windows
      // no client starts a local service on a refusal, so nothing acts on
      // the difference.
      RecognitionError failure = Failure(Kind::kConnectionFailed, "could not connect to " + where, status);
      failure.connection_refused = true;
      return failure;
    }
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's WinHTTP passes the socket's error on
      // Sending and receiving wait at most the stall limit.
      if (step == Step::kExchange) return Stalled(options, status);
      return Failure(Kind::kTimedOut,
                     "could not connect to " + where + " within " +
                         std::to_string(options.connect_timeout.count()) + " ms",
                     status);
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return Failure(Kind::kTransferFailed, "the connection was reset or closed by the service", status);
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return Failure(Kind::kTransferFailed, "the connection was reset by the service", status);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return Failure(Kind::kTransferFailed,
                     "the reply is not valid HTTP: a bad status line, response code or header, or a reply "
                     "closed before its headers ended",
                     status);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return Failure(Kind::kConnectionFailed, "TLS failure with " + where + ": " + SystemMessage(error),
                     status);
    default:
      break;
  }
  const std::string detail = "WinHTTP error " + std::to_string(error) +
                             (SystemMessage(error).empty() ? "" : ": " + SystemMessage(error));
  switch (step) {
    case Step::kSetUp:
      return Failure(Kind::kClientUnavailable, detail, status);
    case Step::kConnect:
      return Failure(Kind::kConnectionFailed, detail, status);
    case Step::kExchange:
      break;
  }
  return Failure(Kind::kTransferFailed, detail, status);
}

std::optional<std::wstring> QueryHeader(HINTERNET request, DWORD query) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(bytes / sizeof(wchar_t));
  return value;
}

// The Content-Length of the reply, when it announced a valid one.
std::optional<std::uint64_t> AnnouncedLength(HINTERNET request) {
  const auto header = QueryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!header) return std::nullopt;
  const std::string text = Utf8FromWide(*header);
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// How to reach hosts other than loopback: through the machine's WinHTTP
// proxy when one is set ("netsh winhttp set proxy"; Wine takes it from
// http_proxy); else through the user's proxy settings (a proxy, a
// configuration script or their detection, which Windows has on by default),
// which WinHTTP then applies itself; else directly.
DWORD SystemProxyAccess() {
  WINHTTP_PROXY_INFO machine{};
  if (WinHttpGetDefaultProxyConfiguration(&machine)) {
    const bool named = machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    for (wchar_t* text : {machine.lpszProxy, machine.lpszProxyBypass}) {
      if (text != nullptr) GlobalFree(text);
    }
    if (named) return WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  }
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  const bool configured = user.fAutoDetect || user.lpszAutoConfigUrl != nullptr || user.lpszProxy != nullptr;
  for (wchar_t* text : {user.lpszAutoConfigUrl, user.lpszProxy, user.lpszProxyBypass}) {
    if (text != nullptr) GlobalFree(text);
  }
  return configured ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
}

// Where a validated service URL ("http://host[:port]" or "https://...")
// points. Parsed here rather than by WinHttpCrackUrl, which Wine gets wrong
// for IPv6 addresses; an IPv6 host keeps its brackets, as WinHttpConnect
// takes it.
struct Endpoint {
  bool secure;
  std::string host;
  INTERNET_PORT port;
};

Endpoint EndpointOf(std::string_view service_url) {
  Endpoint endpoint{service_url.starts_with("https://"), {}, 0};
  std::string_view rest = service_url.substr(service_url.find("://") + 3);
  const std::size_t host_end = rest.starts_with('[') ? rest.find(']') + 1 : rest.find(':');
  endpoint.host = std::string(rest.substr(0, host_end));
  endpoint.port = endpoint.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (host_end < rest.size() && rest[host_end] == ':') {
    unsigned port = 0;
    const std::string_view digits = rest.substr(host_end + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
    endpoint.port = static_cast<INTERNET_PORT>(port);
  }
  return endpoint;
}

// The Host header of a validated service URL as libcurl writes it: the host
// as given, and the port unless it is the scheme's own.
std::string HostHeader(std::string_view service_url) {
  const bool secure = service_url.starts_with("https://");
  std::string_view host = service_url.substr(service_url.find("://") + 3);
  const std::string_view default_port = secure ? ":443" : ":80";
  if (host.ends_with(default_port)) host.remove_suffix(default_port.size());
  return std::string(host);
}

// What the exchange's thread and its caller share.
struct Exchange {
  Exchange(std::string_view signature, ByteView image) : body(signature, image) {}

  std::mutex mutex;
  std::condition_variable finished_changed;
  // The body is encoded from the caller's image under `mutex`, and only
  // until the caller gives up: then the image may be gone.
  RequestBodyWriter body;                                        // guarded by mutex
  bool abandoned = false;                                        // guarded by mutex
  std::optional<std::expected<Reply, RecognitionError>> result;  // guarded by mutex
  // Bytes sent and received so far, for the stall watch.
  std::atomic<std::uint64_t> moved{0};
};

// The whole exchange, on the exchange's own thread.
std::expected<Reply, RecognitionError> Run(Exchange& exchange, const std::string& service_url,
                                           const std::string& service_path, std::uint64_t body_size,
                                           const RequestOptions& options) {
  const Endpoint endpoint = EndpointOf(service_url);
  const std::wstring host = WideFromUtf8(endpoint.host);
  const std::wstring path = WideFromUtf8(service_path);
  const std::string& host_name = endpoint.host;
  const bool secure = endpoint.secure;
  const INTERNET_PORT port = endpoint.port;
  const auto failed = [&](Step step, long status = 0) {
    return std::unexpected(FailureOf(GetLastError(), step, host_name, port, status, options));
  };

  // Loopback traffic (the local service) never goes through a proxy: the
  // proxy would see the signature and the image, and could not reach this
  // machine's loopback anyway. Other hosts go the system's way.
  const bool loopback = IsLoopbackServiceUrl(service_url);
  const DWORD access = loopback ? WINHTTP_ACCESS_TYPE_NO_PROXY : SystemProxyAccess();
  InternetHandle session(WinHttpOpen(nullptr, access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session && access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
    // Before Windows 8.1: the machine's WinHTTP proxy.
    session = InternetHandle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!session) return failed(Step::kSetUp);
  // The name lookup and the connection each within the connect limit; each
  // send and receive within the stall limit (0: none), the same limit the
  // caller's watch keeps.
  const int connect_ms = static_cast<int>(std::max<std::int64_t>(options.connect_timeout.count(), 1));
  const int stall_ms = static_cast<int>(std::max<std::int64_t>(options.stall_timeout.count(), 0));
  if (!WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, stall_ms, stall_ms))
    return failed(Step::kSetUp);

  InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), port, 0));
  if (!connection) return failed(Step::kSetUp);
  InternetHandle request(WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return failed(Step::kSetUp);
  // A redirect is reported, never followed: the body carries the signature,
  // which must not go to wherever a reply points. No cookies between calls,
  // and no automatic logon: a reply asking for authentication must not get
  // the user's Windows credentials. No keep-alive: every exchange has a
  // session of its own, so a connection kept open would only hold a place
  // at the service ("Connection: close" is the one header libcurl does not
  // send).
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION |
                   WINHTTP_DISABLE_KEEP_ALIVE;
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
    return failed(Step::kSetUp);
  }
  // The rest of the request's head as libcurl sends it, in its order:
  // WinHTTP keeps the headers it is given and adds only what is missing.
  const std::wstring head = L"Host: " + WideFromUtf8(HostHeader(service_url)) +
                            L"\r\nAccept: */*\r\nContent-Type: " + WideFromUtf8(kFormContentType) +
                            L"\r\nContent-Length: " + std::to_wstring(body_size);
  if (!WinHttpAddRequestHeaders(request.get(), head.c_str(), static_cast<DWORD>(head.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return failed(Step::kSetUp);
  }

  // The head with the exact Content-Length, then the body as it is encoded.
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                          static_cast<DWORD>(body_size), 0)) {
    return failed(Step::kConnect);
  }
  const auto gave_up = std::unexpected(Failure(Kind::kCancelled, "given up"));
  try {
    std::vector<char> buffer(kSendBufferBytes);
    for (;;) {
      std::size_t filled = 0;
      {
        std::lock_guard lock(exchange.mutex);
        if (exchange.abandoned) return gave_up;
        filled = exchange.body.Read(buffer.data(), buffer.size());
      }
      if (filled == 0) break;
      DWORD written = 0;
      if (!WinHttpWriteData(request.get(), buffer.data(), static_cast<DWORD>(filled), &written)) {
        return failed(Step::kExchange);
      }
      exchange.moved += written;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Failure(Kind::kTransferFailed, "out of memory while sending"));
  }

  if (!WinHttpReceiveResponse(request.get(), nullptr)) return failed(Step::kExchange);
  Reply reply;
  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(Step::kExchange);
  }
  reply.status = static_cast<long>(status);
  // HTTP's status codes have three digits (RFC 9110, section 15).
  if (status < 100 || status > 999) {
    return std::unexpected(Failure(
        Kind::kTransferFailed, "the reply's HTTP response code " + std::to_string(status) + " is not valid"));
  }
  const auto location = QueryHeader(request.get(), WINHTTP_QUERY_LOCATION);
  if (location) reply.location = CleanPeerText(Utf8FromWide(*location), kMaxLocationBytes);
  const std::optional<std::uint64_t> announced = AnnouncedLength(request.get());
  const bool chunked = QueryHeader(request.get(), WINHTTP_QUERY_TRANSFER_ENCODING).has_value();
  if (announced && *announced > options.max_reply_bytes) {
    return std::unexpected(ReplyTooLarge(options, reply.status));
  }

  try {
    for (;;) {
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request.get(), &available)) return failed(Step::kExchange, reply.status);
      if (available == 0) break;
      if (available > options.max_reply_bytes - reply.body.size()) {
        return std::unexpected(ReplyTooLarge(options, reply.status));
      }
      const std::size_t old_size = reply.body.size();
      reply.body.resize(old_size + available);
      DWORD read = 0;
      if (!WinHttpReadData(request.get(), reply.body.data() + old_size, available, &read)) {
        return failed(Step::kExchange, reply.status);
      }
      reply.body.resize(old_size + read);
      exchange.moved += read;
      if (read == 0) break;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Failure(Kind::kTransferFailed, "out of memory while receiving", reply.status));
  }
  if (announced && reply.body.size() < *announced) {
    return std::unexpected(
        Failure(Kind::kTransferFailed, "the connection closed before the reply's body ended", reply.status));
  }
  // WinHTTP takes a head that the connection's end cut short for a whole
  // one, and the body then ends with the connection too: an empty body whose
  // end nothing announced cannot be told from that, and no service sends one.
  // Replies that never have a body (1xx, 204, 304) and a redirect that says
  // where are whole without one.
  const bool whole_without_body = status < 200 || status == 204 || status == 304 ||
                                  (status >= 300 && status < 400 && location.has_value());
  if (!announced && !chunked && reply.body.empty() && !whole_without_body) {
    return std::unexpected(
        Failure(Kind::kTransferFailed,
                "the connection closed before the reply announced or sent a body; its head "
                "may have been cut short",
                reply.status));
  }
  return reply;
}

}  // namespace

std::expected<Reply, RecognitionError> PostForm(const std::string& service_url, std::string_view path,
                                                std::string_view signature, ByteView image,
                                                const RequestOptions& options) {
  const std::uint64_t body_size = RequestBodySize(signature, image);
  if (body_size > MAXDWORD) {
    return std::unexpected(Failure(Kind::kClientUnavailable, "the request is too large for WinHTTP"));
  }
  std::shared_ptr<Exchange> exchange;
  std::thread thread;
  try {
    exchange = std::make_shared<Exchange>(signature, image);
    // The thread keeps what it uses: the caller may be gone before it ends.
    thread = std::thread([exchange, service_url, path = std::string(path), body_size, limits = options] {
      auto result = Run(*exchange, service_url, path, body_size, limits);
      std::lock_guard lock(exchange->mutex);
      exchange->result = std::move(result);
      exchange->finished_changed.notify_all();
    });
  } catch (const std::exception& e) {
    return std::unexpected(
        Failure(Kind::kClientUnavailable, std::string("cannot start the exchange: ") + e.what()));
  }

  StallWatch watch(options);
  std::unique_lock lock(exchange->mutex);
  while (!exchange->finished_changed.wait_for(lock, kTick, [&] { return exchange->result.has_value(); })) {
    if (watch.Interrupt(exchange->moved.load())) {
      exchange->abandoned = true;
      lock.unlock();
      thread.detach();
      return std::unexpected(watch.cancelled() ? CancelledDuringExchange(0) : Stalled(options, 0));
    }
  }
  auto result = std::move(*exchange->result);
  lock.unlock();
  thread.join();
  return result;
}

}  // namespace ulvexocr::transport
