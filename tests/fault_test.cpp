// Faults of the service or the network that the client must survive: each ends
// in a failure that names it, within the limit that the options set, both
// through RecognizeImage and through the ulvexocr command.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/request.h"
#include "settings/settings.h"
#include "tests/support/fault_server.h"
#include "tests/support/program.h"

namespace ulvexocr {
namespace {

using testing::FaultServer;
using Kind = RecognitionError::Kind;
using Mode = FaultServer::Mode;
using std::chrono::milliseconds;

constexpr milliseconds kStallTimeout{1000};
constexpr milliseconds kConnectTimeout{1000};
// Slack for scheduling and the sanitizer build on top of the limit a fault
// is bound to end within.
constexpr milliseconds kGrace{2500};
constexpr std::size_t kSmallCap = std::size_t{1} << 20;
constexpr std::size_t kDefaultCap = std::size_t{64} << 20;

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kClientUnavailable:
      return "client unavailable";
    case Kind::kBadSetting:
      return "bad setting";
    case Kind::kConnectionFailed:
      return "connection failed";
    case Kind::kTimedOut:
      return "timed out";
    case Kind::kTransferFailed:
      return "transfer failed";
    case Kind::kReplyTooLarge:
      return "reply too large";
    case Kind::kHttpStatus:
      return "HTTP status";
    case Kind::kRedirected:
      return "redirected";
    case Kind::kErrorReply:
      return "error reply";
    case Kind::kCancelled:
      return "cancelled";
    case Kind::kLocalServiceFailed:
      return "local service failed";
    case Kind::kLocalEngineFailed:
      return "local engine failed";
  }
  return "?";
}

struct Fault {
  const char* name;
  Mode mode;
  FaultServer::Options server;
  Kind kind;
  // Words of the reason that name the fault (case as the reason has them).
  const char* reason;
  // Ends without waiting for the stall limit, so the command, whose limit
  // is the minute-long default, can be tried on it too.
  bool quick;
};

FaultServer::Options Oversized(std::size_t bytes, bool announce_length) {
  FaultServer::Options options;
  options.reply_bytes = bytes;
  options.announce_length = announce_length;
  return options;
}

FaultServer::Options StatusLine(std::string line) {
  FaultServer::Options options;
  options.status_line = std::move(line);
  return options;
}

const Fault kFaults[] = {
    {"refused", Mode::kRefuse, {}, Kind::kConnectionFailed, "connect", true},
    {"never_answers", Mode::kNeverAnswer, {}, Kind::kTimedOut, "timed out", false},
    {"stalls_mid_body", Mode::kStallMidBody, {}, Kind::kTimedOut, "timed out", false},
    {"closes_mid_headers", Mode::kCloseMidHeaders, {}, Kind::kTransferFailed, "closed", true},
    {"closes_mid_body", Mode::kCloseMidBody, {}, Kind::kTransferFailed, "closed", true},
    // An interim reply's blank line does not end the headers of the real one.
    {"closes_after_interim_reply", Mode::kMalformedStatus,
     StatusLine("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: applic"),
     Kind::kTransferFailed, "closed", true},
    // Whole replies that announce no length and end with the connection,
    // which a cut-off head above must not be taken for, nor they for it.
    {"redirect_then_close", Mode::kMalformedStatus,
     StatusLine("HTTP/1.1 302 Found\r\nLocation: https://example.org/\r\n\r\n"), Kind::kRedirected,
     "redirected the request to https://example.org/ (302)", true},
    {"not_modified_then_close", Mode::kMalformedStatus, StatusLine("HTTP/1.1 304 Not Modified\r\n\r\n"),
     Kind::kRedirected, "(304)", true},
    {"resets_mid_body", Mode::kResetMidBody, {}, Kind::kTransferFailed, "reset", true},
    {"too_large_announced", Mode::kOversizedReply, Oversized(4 * kSmallCap, true), Kind::kReplyTooLarge,
     "large", true},
    {"too_large_unannounced", Mode::kOversizedReply, Oversized(4 * kSmallCap, false), Kind::kReplyTooLarge,
     "large", true},
    {"status_without_code", Mode::kMalformedStatus, StatusLine("HTTP/1.1 abc Broken\r\n\r\n"),
     Kind::kTransferFailed, "HTTP", true},
    {"status_not_http", Mode::kMalformedStatus, StatusLine("garbage\r\n\r\n"), Kind::kTransferFailed, "HTTP",
     true},
    {"status_code_too_long", Mode::kMalformedStatus,
     StatusLine("HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"), Kind::kTransferFailed, "response code",
     true},
};

// Names the row in the test's name and in failure messages.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

Settings SettingsFor(const FaultServer& server) {
  auto settings = LoadSettings();
  EXPECT_TRUE(settings.has_value()) << settings.error();
  Settings result = settings.value_or(Settings{});
  result.service_url = server.url();
  return result;
}

RequestOptions TestOptions() {
  RequestOptions options;
  options.connect_timeout = kConnectTimeout;
  options.stall_timeout = kStallTimeout;
  options.max_reply_bytes = kSmallCap;
  return options;
}

const Bytes& Image() {
  static const Bytes image = [] {
    Bytes bytes(3000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    return bytes;
  }();
  return image;
}

struct Timed {
  std::expected<std::string, RecognitionError> result;
  milliseconds took;
};

Timed Recognize(const FaultServer& server, const RequestOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto result = RecognizeImage(Image(), SettingsFor(server), options);
  return {std::move(result),
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)};
}

class FaultTest : public ::testing::TestWithParam<Fault> {
 protected:
  FaultTest() { testing::ClearProxyVariables(); }
};

TEST_P(FaultTest, RecognizeImageReportsTheFault) {
  const Fault& fault = GetParam();
  FaultServer server(fault.mode, fault.server);

  const Timed run = Recognize(server, TestOptions());

  ASSERT_FALSE(run.result.has_value()) << "reported success with text \"" << *run.result << "\"";
  const std::string reason = DescribeError(run.result.error());
  std::printf("fault %-22s -> %-16s after %5lld ms: %s\n", fault.name, KindName(run.result.error().kind),
              static_cast<long long>(run.took.count()), reason.c_str());
  EXPECT_EQ(KindName(run.result.error().kind), std::string(KindName(fault.kind))) << reason;
  // Only a refused connection may make a client start the local service.
  EXPECT_EQ(run.result.error().connection_refused, fault.mode == Mode::kRefuse) << reason;
  EXPECT_NE(reason.find(fault.reason), std::string::npos) << reason;
  EXPECT_LT(run.took, kStallTimeout + kGrace);
  if (fault.kind == Kind::kTimedOut) {
    EXPECT_GE(run.took, kStallTimeout);
  }
  if (fault.mode != Mode::kRefuse) {
    // The fault struck after the whole request had arrived, and was not retried.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.complete_requests(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name);
                         });

// The cap is on the body: a reply of exactly the cap is still read.
TEST(ReplyCapTest, ReplyOfExactlyTheCapIsRead) {
  for (const bool announced : {true, false}) {
    FaultServer server(Mode::kOversizedReply, Oversized(kSmallCap, announced));
    const Timed run = Recognize(server, TestOptions());
    ASSERT_TRUE(run.result.has_value())
        << "announced=" << announced << ": " << DescribeError(run.result.error());
    EXPECT_EQ(*run.result, "") << "a body without lines yields no text";
  }
}

// Never has a body, so ending with the connection and no length is whole.
TEST(ReplyWithoutLengthTest, NoContentIsAnEmptyText) {
  FaultServer server(Mode::kMalformedStatus, StatusLine("HTTP/1.1 204 No Content\r\n\r\n"));
  const Timed run = Recognize(server, TestOptions());
  ASSERT_TRUE(run.result.has_value()) << DescribeError(run.result.error());
  EXPECT_EQ(*run.result, "");
}

TEST(ReplyCapTest, DefaultCapIsSixtyFourMebibytes) {
  for (const bool announced : {true, false}) {
    FaultServer server(Mode::kOversizedReply, Oversized(kDefaultCap + 1, announced));
    RequestOptions options = TestOptions();
    options.max_reply_bytes = RequestOptions{}.max_reply_bytes;
    ASSERT_EQ(options.max_reply_bytes, kDefaultCap);

    const Timed run = Recognize(server, options);

    ASSERT_FALSE(run.result.has_value()) << "announced=" << announced;
    std::printf("64 MiB cap, length %s: %lld ms\n", announced ? "announced" : "unannounced",
                static_cast<long long>(run.took.count()));
    EXPECT_EQ(run.result.error().kind, Kind::kReplyTooLarge) << DescribeError(run.result.error());
  }
}

// A reply that trickles in, a byte every 200 ms for three seconds, is never
// cut off by a one-second stall limit: only a standstill is.
TEST(SlowReplyTest, SteadyTrickleIsNotCutOff) {
  FaultServer server(Mode::kSlowButSteady);

  const Timed run = Recognize(server, TestOptions());

  ASSERT_TRUE(run.result.has_value()) << DescribeError(run.result.error());
  std::printf("slow but steady reply: %lld ms\n", static_cast<long long>(run.took.count()));
  EXPECT_EQ(*run.result, "slow\r\nline");
  EXPECT_GE(run.took, milliseconds(2500)) << "the server did not trickle";
}

TEST(CancelTest, CancellingEndsAHungExchange) {
  FaultServer server(Mode::kNeverAnswer);
  RequestOptions options = TestOptions();
  options.stall_timeout = std::chrono::seconds(60);
  std::stop_source stop;
  options.cancel = stop.get_token();
  std::jthread canceller([&stop] {
    std::this_thread::sleep_for(milliseconds(300));
    stop.request_stop();
  });

  const Timed run = Recognize(server, options);

  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().kind, Kind::kCancelled) << DescribeError(run.result.error());
  EXPECT_LT(run.took, milliseconds(300) + kGrace);
}

// ---- the command-line client ----
// (Under Wine, scripts/test.sh runs ulvexocr.exe against the real service.)
#ifndef _WIN32

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearProxyVariables();
    std::string pattern = (std::filesystem::temp_directory_path() / "ulvexocr_fault_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    image_ = (dir_ / "image.png").string();
    std::ofstream(image_, std::ios::binary)
        .write(reinterpret_cast<const char*>(Image().data()), static_cast<std::streamsize>(Image().size()));
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs ulvexocr with `args`; kills it and fails if it outlives `limit`.
  testing::ProgramRun Run(const std::vector<std::string>& args, milliseconds limit) {
    testing::ProgramRun run =
        testing::RunProgram(std::string(ULVEXOCR_BIN_DIR) + "/ulvexocr", {.arguments = args, .limit = limit});
    EXPECT_NE(run.status, -1) << "ulvexocr did not end in time, or did not start: " << run.err;
    return run;
  }

  std::filesystem::path dir_;
  std::string image_;
};

class CommandFaultTest : public CommandTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(CommandFaultTest, ExitsWithOneAndNamesTheFault) {
  const Fault& fault = GetParam();
  // The command's cap is the default one, so the reply must exceed it.
  FaultServer::Options server_options = fault.server;
  if (fault.mode == Mode::kOversizedReply) server_options.reply_bytes = kDefaultCap + 1;
  FaultServer server(fault.mode, server_options);

  const auto start = std::chrono::steady_clock::now();
  const testing::ProgramRun run = Run({"--url", server.url(), image_}, std::chrono::seconds(20));
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);

  std::printf("ulvexocr, fault %-22s -> exit %d after %5lld ms: %s", fault.name, run.status,
              static_cast<long long>(took.count()), run.err.c_str());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::string prefix = "ulvexocr: " + image_ + ": ";
  EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
  EXPECT_NE(run.err.find(fault.reason), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with('\n')) << run.err;
}

std::vector<Fault> QuickFaults() {
  std::vector<Fault> quick;
  for (const Fault& fault : kFaults) {
    if (fault.quick) quick.push_back(fault);
  }
  return quick;
}

INSTANTIATE_TEST_SUITE_P(Faults, CommandFaultTest, ::testing::ValuesIn(QuickFaults()),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CommandTest, PrintsASlowButSteadyReply) {
  FaultServer server(Mode::kSlowButSteady);
  const testing::ProgramRun run = Run({"--url", server.url(), image_}, std::chrono::seconds(20));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "slow\nline\n");
  EXPECT_EQ(run.err, "");
}

#endif

}  // namespace
}  // namespace ulvexocr
