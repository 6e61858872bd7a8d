// RecognizeImage against a real HTTP server on loopback: the exact request on
// the wire, how replies and statuses become results, and each kind of failure.

#include "client/request.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#include <netdb.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "encoding/base64.h"
#include "encoding/percent.h"
#include "protocol/protocol.h"
#include "tests/support/program.h"
#include "tests/support/test_server.h"

#ifndef _WIN32
// A name server that takes its time, for one host name only: libcurl's
// resolver thread calls getaddrinfo, and this definition in the program comes
// before the C library's.
constexpr char kSlowHost[] = "slow-dns.invalid";
// CancelDuringNameLookup requires its call to end within half of this (2 s), so a cancel that
// waited for the lookup would fail it.
constexpr std::chrono::seconds kSlowLookup{4};

// Only the name kSlowHost is slowed, and it then fails like an unknown host; every other lookup is
// handed to the next definition of getaddrinfo in the search order, which dlsym finds through
// RTLD_NEXT.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // Looked up once, on the first call, and kept for every later call from any thread.
  static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  // getaddrinfo accepts a null node when a service is given, so null must be checked before
  // comparing.
  if (node != nullptr && std::string_view(node) == kSlowHost) {
    std::this_thread::sleep_for(kSlowLookup);
    // Failing after the sleep makes an uncancelled lookup end as an unresolvable host rather than
    // hang.
    return EAI_NONAME;
  }
  return next(node, service, hints, result);
}
#endif

namespace ulvexocr {
namespace {

using testing::TestServer;
using Kind = RecognitionError::Kind;
using namespace std::chrono_literals;

// A 64-character base64 value without padding; MalformedSettingSendsNothing shows that 63
// characters, or a trailing '=', are refused before sending.
constexpr char kSignature[] = "Kp5h/X2MjjH3+kKrnHApbNpy2qG0RkbLG0gNLP3HBMsja9FcWs/J68lrYCfqnSHW";
// The form body up to the image's own base64: the signature appears percent-encoded, '/' as %2F
// and '+' as %2B, and the body field ends with the opening of a data URL, so every request body
// must be this prefix followed by the percent-encoded base64 of the image.
constexpr char kPrefix[] =
    "text=data%3Aimage%2Fpng%3Bbase64%2CiVBORw0KGg&sig="
    "Kp5m%2FO0SxvI6%2BoLdkSPjrQdh2gD7CwyRW1cKSG5CHAjzx4IzNg%2FJ87yvPAslcQLW"
    "&body=data%3Aimage%2Fpng%3Bbase64%2C";

Settings SettingsFor(const TestServer& server) { return Settings{server.url(), kSignature}; }

// Seeding with the size makes each size give the same bytes on every run, so a failure can be
// repeated.
Bytes PseudoRandomBytes(std::size_t size) {
  std::mt19937 generator(static_cast<unsigned>(size));
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// Only status and body are set; the other Reply fields keep their defaults.
TestServer::Reply Lines(std::string body, int status = 200) { return {status, std::move(body)}; }

// A recognition that failed, with the checks every failure must pass.
RecognitionError ExpectFailure(const std::expected<std::string, RecognitionError>& result, Kind kind) {
  EXPECT_FALSE(result.has_value()) << "unexpected text: " << result.value_or("");
  if (result.has_value()) return RecognitionError{};
  const RecognitionError& error = result.error();
  EXPECT_EQ(error.kind, kind) << DescribeError(error);
  EXPECT_EQ(DescribeError(error).find(kSignature), std::string::npos);
  EXPECT_FALSE(DescribeError(error).empty());
  return error;
}

// The last argument 1 makes setenv overwrite a value already set.
void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// The client must reach the loopback server directly, whatever the environment says.
class RequestTest : public ::testing::Test {
 protected:
  // Clearing in both constructor and destructor keeps a proxy variable set by one test from
  // reaching the next.
  RequestTest() { testing::ClearProxyVariables(); }
  ~RequestTest() override { testing::ClearProxyVariables(); }
};

struct BodyCase {
  const char* name;
  Bytes image;
  std::string encoded_image;  // what must follow the prefix
};

// Worked example: bytes FB FF encode to "+/8=", which percent-encodes to "%2B%2F8%3D"; one zero
// byte gives "AA==", sent as "AA%3D%3D".
TEST_F(RequestTest, SendsExactBody) {
  const std::vector<BodyCase> cases = {
      {"empty buffer gives the prefix alone", {}, ""},
      {"FB FF", {0xFB, 0xFF}, "%2B%2F8%3D"},
      {"00", {0x00}, "AA%3D%3D"},
      {"JPEG keeps the PNG data-URL opening",
       {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
        0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xD9},
       "%2F9j%2F4AAQSkZJRgABAQAAAQABAAD%2F2Q%3D%3D"},
  };
  TestServer server([](const TestServer::Request&) { return Lines(R"(["ok"])"); });
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = RecognizeImage(c.image, SettingsFor(server));
    ASSERT_TRUE(result.has_value()) << DescribeError(result.error());
    EXPECT_EQ(*result, "ok");
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().body, kPrefix + c.encoded_image);
    // RequestBodySize must predict the exact length that was sent, for each case.
    EXPECT_EQ(RequestBodySize(kSignature, c.image), requests.back().body.size());
  }
  // One request per case: no retries, nothing sent twice.
  EXPECT_EQ(server.requests().size(), cases.size());
}

// Sizes around the pieces in which the body is encoded, and one large enough
// that libcurl would announce it with "Expect: 100-continue".
TEST_F(RequestTest, StreamedBodyEqualsWholeEncoding) {
  TestServer server([](const TestServer::Request&) { return Lines("[]"); });
  // 12288 is a multiple of 3 and encodes with no padding, while 12287 and 12289 end in '='
  // padding; 2 << 20 is 2 MiB.
  for (std::size_t size : {std::size_t{1}, std::size_t{12287}, std::size_t{12288}, std::size_t{12289},
                           std::size_t{61442}, std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    const Bytes image = PseudoRandomBytes(size);
    const auto result = RecognizeImage(image, SettingsFor(server));
    ASSERT_TRUE(result.has_value()) << DescribeError(result.error());
    const TestServer::Request request = server.requests().back();
    // A mismatch would print megabytes: compare, then report the sizes.
    const std::string expected = kPrefix + PercentEncode(EncodeBase64(image));
    EXPECT_TRUE(request.body == expected)
        << "sent " << request.body.size() << " bytes, expected " << expected.size();
    // A Content-Length equal to the whole encoding shows the body was sent with a length known in
    // advance, not in chunks.
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(expected.size()));
    // Even the 2 MiB body must go without "Expect: 100-continue", so no round trip waits for the
    // server's go-ahead.
    EXPECT_EQ(request.Header("Expect"), std::nullopt);
  }
}

TEST_F(RequestTest, SendsOnlyTheContentTypeOfItsOwn) {
  TestServer server([](const TestServer::Request&) { return Lines("[]"); });
  ASSERT_TRUE(RecognizeImage(Bytes{1, 2, 3}, SettingsFor(server)).has_value());
  const TestServer::Request request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  // The path must be exactly kRecognitionPath, with nothing added after the service URL.
  EXPECT_EQ(request.path, kRecognitionPath);
  EXPECT_EQ(request.Header("Content-Type"), kFormContentType);
  // Whatever else arrives is what libcurl adds by itself; nothing of ours.
  // WinHTTP adds "Connection: Keep-Alive", HTTP/1.1's default anyway.
  std::set<std::string> allowed = {"Host", "Accept", "Content-Type", "Content-Length"};
#ifdef _WIN32
  // Only the Windows transport may add Connection.
  allowed.insert("Connection");
#endif
  for (const auto& [name, value] : request.headers) {
    EXPECT_TRUE(allowed.contains(name)) << "unexpected header " << name << ": " << value;
  }
}

struct ReplyCase {
  const char* name;
  TestServer::Reply reply;
  // Either the text a success must return or the kind a failure must carry.
  std::expected<std::string, Kind> outcome;
  // For a failure: what it must carry, and a part of its description.
  std::string service_reason = {};
  std::string location = {};
  std::string described = {};
};

TEST_F(RequestTest, ProcessesReplyBodyWhateverTheStatus) {
  const std::string elsewhere = "http://elsewhere.example/ocr";
  // In "long reason cut" the reason is 150 x, 50 y and the three bytes of 中; it comes back as 150
  // x, 47 y and "...", 200 bytes, with no part of 中 kept.
  const ReplyCase cases[] = {
      {"lines", Lines(R"({"data":["first","second"]})"), "first\r\nsecond"},
      {"no lines", Lines(R"({"data":[]})"), ""},
      {"empty 200", Lines(""), ""},
      {"404 with lines", Lines(R"(["still shown"])", 404), "still shown"},
      {"500 with lines", Lines(R"(["a","b"])", 500), "a\r\nb"},
      {"302 with lines", {302, R"(["shown"])", "application/json", 0ms, {{"Location", elsewhere}}}, "shown"},
      {"500 without lines", Lines("", 500), std::unexpected(Kind::kHttpStatus), "", "",
       "the service answered with HTTP status 500"},
      {"404 page", {404, "<h1>Not Found</h1>", "text/html"}, std::unexpected(Kind::kHttpStatus)},
      {"the service's reason", Lines(R"({"error":"not an image"})", 400), std::unexpected(Kind::kHttpStatus),
       "not an image", "", "the service refused the image (400): not an image"},
      {"the service's reason for a 5xx", Lines(R"( { "error" : "the service is stopping" } )", 503),
       std::unexpected(Kind::kHttpStatus), "the service is stopping", "",
       "the service could not recognise the image (503): the service is stopping"},
      {"reason escaped, with control characters",
       Lines(R"({"error":"two\nlines\u0007 \u4e2d\u6587\t"})", 400), std::unexpected(Kind::kHttpStatus),
       "twolines 中文", "", "(400): twolines 中文"},
      {"long reason cut",
       Lines("{\"error\":\"" + std::string(150, 'x') + std::string(50, 'y') + "中\"}", 400),
       std::unexpected(Kind::kHttpStatus), std::string(150, 'x') + std::string(47, 'y') + "..."},
      {"reason that is no string", Lines(R"({"error":42})", 400), std::unexpected(Kind::kHttpStatus), "", "",
       "the service answered with HTTP status 400"},
      {"error reply", Lines(R"({"head":{"code":1},"msg":"bad sig"})"), std::unexpected(Kind::kErrorReply)},
      {"error reply with status", Lines(R"({"head":{"code":1}})", 403), std::unexpected(Kind::kErrorReply)},
      {"redirect",
       {302, "", "text/plain", 0ms, {{"Location", elsewhere}}},
       std::unexpected(Kind::kRedirected),
       "",
       elsewhere,
       "the service redirected the request to " + elsewhere + " (302); redirects are not followed"},
      {"redirect with a reason",
       {307, R"({"error":"moved"})", "application/json", 0ms, {{"Location", "/x"}}},
       std::unexpected(Kind::kRedirected),
       "moved",
       "/x",
       "to /x (307)"},
      {"redirect without a Location",
       {303, "", "text/plain"},
       std::unexpected(Kind::kRedirected),
       "",
       "",
       "redirected the request without saying where (303)"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is captured by reference; the server lives only for this case.
    TestServer server([&](const TestServer::Request&) { return c.reply; });
    const auto result = RecognizeImage(Bytes{0x89, 0x50}, SettingsFor(server));
    if (c.outcome.has_value()) {
      ASSERT_TRUE(result.has_value()) << DescribeError(result.error());
      EXPECT_EQ(*result, *c.outcome);
    } else {
      const RecognitionError error = ExpectFailure(result, c.outcome.error());
      // Every failure here came from a reply, so it carries that reply's status.
      EXPECT_EQ(error.http_status, c.reply.status);
      EXPECT_EQ(error.service_reason, c.service_reason);
      EXPECT_EQ(error.location, c.location);
      const std::string described = DescribeError(error);
      // Each description must name the status number, whichever kind it is.
      EXPECT_NE(described.find(std::to_string(c.reply.status)), std::string::npos) << described;
      EXPECT_NE(described.find(c.described), std::string::npos) << described;
    }
    // A redirect is never followed: one request, to the service.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// libcurl honours http_proxy (and Wine's WinHTTP, as the machine's proxy);
// the local service's traffic (signature and image) must never pass through a
// proxy, other hosts' must.
TEST_F(RequestTest, LoopbackBypassesTheProxyOtherHostsUseIt) {
  TestServer proxy([](const TestServer::Request&) { return Lines(R"(["via the proxy"])"); });
  TestServer service([](const TestServer::Request&) { return Lines(R"(["direct"])"); });
  // The port is reused to reach the same service under the names localhost and LOCALHOST.
  const std::string port = std::to_string(service.port());
#ifdef _WIN32
  const char* const variables[] = {"http_proxy"};
#else
  // Outside Windows, ALL_PROXY is checked as well as http_proxy.
  const char* const variables[] = {"http_proxy", "ALL_PROXY"};
#endif
  for (const char* variable : variables) {
    SCOPED_TRACE(variable);
    // Cleared before each variable so only one proxy variable is set at a time.
    testing::ClearProxyVariables();
    SetVariable(variable, proxy.url());
    // The service URL, localhost, and LOCALHOST in capitals: the host name must match without
    // regard to case.
    for (const std::string& url : {service.url(), "http://localhost:" + port, "http://LOCALHOST:" + port}) {
      SCOPED_TRACE(url);
      const auto result = RecognizeImage(Bytes{1}, Settings{url, kSignature});
      ASSERT_TRUE(result.has_value()) << DescribeError(result.error());
      EXPECT_EQ(*result, "direct");
    }
  }
  EXPECT_TRUE(proxy.requests().empty());
  // Three URLs for each variable, all answered by the service directly.
  EXPECT_EQ(service.requests().size(), 3 * std::size(variables));

  // Any other host goes through the proxy (.invalid never resolves, so only
  // the proxy can answer).
  testing::ClearProxyVariables();
  SetVariable("http_proxy", proxy.url());
  // This host never resolves, so a success can only have come through the proxy.
  const auto result = RecognizeImage(Bytes{1}, Settings{"http://ocr.example.invalid", kSignature});
  ASSERT_TRUE(result.has_value()) << DescribeError(result.error());
  EXPECT_EQ(*result, "via the proxy");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// The cap is inclusive: a reply of exactly max_reply_bytes is accepted, one byte more is refused.
TEST_F(RequestTest, CapsReplySize) {
  constexpr std::size_t kCap = 1000;
  TestServer server([](const TestServer::Request& request) {
    // The image field's last character picks the size: "A" fits, "B" does not.
    const std::size_t size = request.body.ends_with("QQ%3D%3D") ? kCap : kCap + 1;
    // Two bytes of "[\"" and two of "\"]" around size - 4 characters make a reply of exactly size
    // bytes.
    return Lines("[\"" + std::string(size - 4, 'x') + "\"]");
  });
  RequestOptions options;
  options.max_reply_bytes = kCap;
  const auto fits = RecognizeImage(Bytes{'A'}, SettingsFor(server), options);
  ASSERT_TRUE(fits.has_value()) << DescribeError(fits.error());
  // The text is the 996 x's between the quotation marks.
  EXPECT_EQ(fits->size(), kCap - 4);
  ExpectFailure(RecognizeImage(Bytes{'B'}, SettingsFor(server), options), Kind::kReplyTooLarge);
}

// Two calls share nothing: not the body, not a cookie that the first reply set.
TEST_F(RequestTest, CallsAreIndependent) {
  TestServer server([](const TestServer::Request& request) {
    // Echoing the body's size shows which body the server received; the cookie would show up in
    // the second request if state were shared.
    TestServer::Reply reply = Lines(R"([")" + std::to_string(request.body.size()) + R"("])");
    reply.headers = {{"Set-Cookie", "session=1; Path=/"}};
    return reply;
  });
  const auto first = RecognizeImage(Bytes(300, 0xAB), SettingsFor(server));
  const auto second = RecognizeImage(Bytes{0x00}, SettingsFor(server));
  ASSERT_TRUE(first.has_value() && second.has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second body holds only its own image's encoding, nothing left over from the 300-byte first
  // one.
  EXPECT_EQ(requests[1].body, std::string(kPrefix) + "AA%3D%3D");
  EXPECT_EQ(*second, std::to_string(requests[1].body.size()));
  // The cookie set by the first reply must not be sent with the second request.
  EXPECT_EQ(requests[1].Header("Cookie"), std::nullopt);
}

TEST_F(RequestTest, ConnectionFailures) {
  // A port with no listener, so the connection is refused.
  const testing::ClosedPort closed;
  struct {
    const char* name;
    std::string url;
  } const cases[] = {
      {"refused", closed.url()},
      // .invalid never resolves (RFC 6761), so this needs no network.
      {"unresolvable host", "http://no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecognitionError error =
        ExpectFailure(RecognizeImage(Bytes{1}, Settings{c.url, kSignature}), Kind::kConnectionFailed);
    EXPECT_FALSE(error.detail.empty());
    // No reply arrived, so the status stays 0 and the detail carries the reason.
    EXPECT_EQ(error.http_status, 0);
  }
}

TEST_F(RequestTest, ServerThatNeverAnswersTimesOut) {
  // The reply is held back far longer than the stall limit below.
  TestServer server([](const TestServer::Request&) { return TestServer::Reply{.body = "[]", .delay = 60s}; });
  RequestOptions options;
  options.stall_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  const RecognitionError error =
      ExpectFailure(RecognizeImage(Bytes{1}, SettingsFor(server), options), Kind::kTimedOut);
  // The 20 s bound leaves slack for slow machines while still being far below the 60 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the stall limit did not end the exchange";
  // The description must state the limit that was hit, here 1 s.
  EXPECT_NE(DescribeError(error).find("1 s"), std::string::npos) << DescribeError(error);
  // A timed-out request is not sent again.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RequestTest, CancelDuringExchange) {
  TestServer server([](const TestServer::Request&) { return TestServer::Reply{.body = "[]", .delay = 60s}; });
  std::stop_source stop;
  std::jthread canceller([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  RequestOptions options;
  options.cancel = stop.get_token();
  ExpectFailure(RecognizeImage(Bytes{1}, SettingsFor(server), options), Kind::kCancelled);
}

#ifndef _WIN32
// A cancel must not wait for a slow name lookup to finish.
TEST_F(RequestTest, CancelDuringNameLookup) {
  std::stop_source stop;
  std::jthread canceller([&] {
    // 200 ms is well inside the 4 s slow lookup, so the cancel arrives while the name is still
    // being resolved.
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  RequestOptions options;
  options.cancel = stop.get_token();
  const auto start = std::chrono::steady_clock::now();
  ExpectFailure(RecognizeImage(Bytes{1}, Settings{std::string("http://") + kSlowHost, kSignature}, options),
                Kind::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSlowLookup / 2);
}
#endif

TEST_F(RequestTest, CancelBeforeSendingSendsNothing) {
  TestServer server([](const TestServer::Request&) { return Lines("[]"); });
  std::stop_source stop;
  // Requested before the call, so the client must give up without connecting.
  stop.request_stop();
  RequestOptions options;
  options.cancel = stop.get_token();
  ExpectFailure(RecognizeImage(Bytes{1}, SettingsFor(server), options), Kind::kCancelled);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RequestTest, MalformedSettingSendsNothing) {
  TestServer server([](const TestServer::Request&) { return Lines("[]"); });
  // One character short of kSignature.
  const std::string secret_but_short = "Kp5h/X2MjjH3+kKrnHApbNpy2qG0RkbLG0gNLP3HBMsja9FcWs/J68lrYCfqnSH";
  // The same 63 characters with '=' padding appended.
  const std::string secret_with_pad = "Kp5v/G7CtdF5+cWjaOGegHab3iF9WtiFY4tKUC2XJNjrg4CrRa/F29snMCcwoHB=";
  struct {
    const char* name;
    Settings settings;
    const char* setting_named;
  } const cases[] = {
      {"URL with a path", {server.url() + "/inotes", kSignature}, "ULVEXOCR_SERVICE_URL"},
      {"URL without scheme", {server.url().substr(7), kSignature}, "ULVEXOCR_SERVICE_URL"},
      {"signature too short", {server.url(), secret_but_short}, "ULVEXOCR_SIGNATURE"},
      {"signature with padding", {server.url(), secret_with_pad}, "ULVEXOCR_SIGNATURE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecognitionError error = ExpectFailure(RecognizeImage(Bytes{1}, c.settings), Kind::kBadSetting);
    // The description must name the setting to correct, yet never repeat the signature it holds.
    EXPECT_NE(DescribeError(error).find(c.setting_named), std::string::npos) << DescribeError(error);
    EXPECT_EQ(DescribeError(error).find(c.settings.signature), std::string::npos) << DescribeError(error);
  }
  // None of the malformed settings may reach the server.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace ulvexocr
