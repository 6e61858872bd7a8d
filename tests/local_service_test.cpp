// The local service as the clients start it: the real ulvexocr-service
// program, the real scanned page, and programs that fail in each way a
// service can fail to come up.

#include "client/local_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/image_file.h"
#include "tests/support/service_process.h"
#include "tests/support/test_server.h"

namespace ulvexocr {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Kind = RecognitionError::Kind;

// The built service program, the scanned test page, and a line of text that every correct reading
// of that page contains.
constexpr char kServiceProgram[] = ULVEXOCR_BIN_DIR "/ulvexocr-service";
constexpr char kPagePath[] = ULVEXOCR_TESTDATA_DIR "/phototest.tif";
constexpr char kPageText[] = "The quick brown dog jumped over the";

// A read failure is recorded as a non-fatal test failure, and empty bytes are returned so that the
// test goes on.
Bytes Page() {
  auto page = ReadWholeFile(kPagePath);
  EXPECT_TRUE(page) << DescribeFileError(page.error());
  return page.value_or(Bytes{});
}

// Only the program and its arguments are set; all other options keep their defaults unless a test
// changes them, such as start_timeout in the failure cases.
LocalService::Options Options(const std::string& program, const std::vector<std::string>& arguments) {
  LocalService::Options options;
  options.program = program;
  options.arguments = arguments;
  return options;
}

// This is empty when LoadSignature fails.
std::string Signature() { return LoadSignature().value_or(""); }

// This lists the service processes started by this test process; the tests count them to see
// whether a service was started.
std::vector<long> ServiceChildren() { return testing::ServiceProcessesOf(getpid()); }

// True when this process has no child left to reap: every one it started
// has ended and been waited for.
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// This sets an environment variable for its own lifetime and then restores the old value, or
// removes the variable if there was none. Processes started in the meantime inherit the setting.
class ScopedVariable {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the old value is
  // copied before setenv replaces it.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A scratch executable script, removed with the object.
class Script {
 public:
  // The file name holds the process id and a running count, so several scripts in one test, and
  // tests run at the same time, each get their own file.
  explicit Script(const std::string& text)
      : path_(fs::temp_directory_path() / ("ulvexocr_local_service_test_" + std::to_string(getpid()) + "_" +
                                           std::to_string(counter_++))) {
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable and run.
    std::ofstream(path_) << "#!/bin/sh\n" << text << '\n';
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~Script() { fs::remove(path_); }
  std::string path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// This starts the real service with Tesseract, English and one engine, reads the page through it,
// and then stops it.
TEST(LocalServiceTest, StartsAnswersAndStops) {
  auto started = LocalService::Start(
      Options(kServiceProgram, {"--engine", "tesseract", "--languages", "eng", "--engines", "1"}));
  ASSERT_TRUE(started) << started.error().reason << '\n' << started.error().log;
  LocalService& service = **started;
  EXPECT_EQ(service.url(), "http://127.0.0.1:" + std::to_string(service.port()));
  EXPECT_TRUE(service.running());
  // Exactly one child exists, and it is the service.
  EXPECT_EQ(ServiceChildren(), std::vector<long>{service.pid()});
  // Its own process group: Ctrl-C to the terminal's group leaves it running
  // for the requests the client is finishing.
  EXPECT_EQ(getpgid(static_cast<pid_t>(service.pid())), static_cast<pid_t>(service.pid()));
  EXPECT_NE(getpgid(static_cast<pid_t>(service.pid())), getpgrp());

  const auto text = RecognizeImage(Page(), Settings{service.url(), Signature()});
  ASSERT_TRUE(text) << DescribeError(text.error());
  EXPECT_NE(text->find(kPageText), std::string::npos) << *text;

  // A clean stop returns 0, and the service's log must show the recognition request answered with
  // 200.
  EXPECT_EQ(service.Stop(), 0) << service.log();
  EXPECT_FALSE(service.running());
  EXPECT_NE(service.log().find("POST /inotes/api/hackathonocr 200"), std::string::npos) << service.log();
  // Stop has reaped the service, so no child is left to wait for.
  EXPECT_TRUE(NoChildLeft());
}

// Each case fails at a different step: the program cannot run, it exits, it prints no address, it
// prints nothing, or the address it prints never answers the health check.
TEST(LocalServiceTest, FailureSaysWhyAndLeavesNoProcess) {
  testing::ClosedPort closed;
  const Script exits_quietly("exit 3");
  const Script prints_no_address("echo listening somewhere; exec sleep 30");
  const Script never_prints("exec sleep 30");
  const Script never_healthy("echo " + closed.url() + "; exec sleep 30");
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::string reason;   // found in the reason
    std::string summary;  // the start of Summary()
  } cases[] = {
      {"no such program",
       "/nonexistent/ulvexocr-service",
       {},
       "cannot run /nonexistent/ulvexocr-service: No such file or directory",
       "cannot run"},
      {"missing language",
       kServiceProgram,
       {"--engine", "tesseract", "--languages", "eng+xyz_abc"},
       "ended with exit status 1",
       "ulvexocr-service: the language xyz_abc is not installed"},
      {"ends without a word", exits_quietly.path(), {}, "ended with exit status 3", exits_quietly.path()},
      {"no address",
       prints_no_address.path(),
       {},
       "printed no loopback address but \"listening somewhere\"",
       prints_no_address.path()},
      {"silent", never_prints.path(), {}, "printed no address within 500 ms", never_prints.path()},
      {"never healthy",
       never_healthy.path(),
       {},
       "GET " + closed.url() + "/healthz did not answer 200 within 500 ms",
       "GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalService::Options options = Options(c.program, c.arguments);
    // With this limit, the silent and never-healthy cases fail after 500 ms, which is the time
    // their expected reasons name.
    options.start_timeout = milliseconds(500);
    const auto started = LocalService::Start(options);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().reason.find(c.reason), std::string::npos) << started.error().reason;
    // For the missing language, the summary starts with the service's own message; for the
    // scripts, it starts with the script's path.
    EXPECT_TRUE(started.error().Summary().starts_with(c.summary)) << started.error().Summary();
    EXPECT_FALSE(started.error().cancelled);
    // After every failed start, the process has been killed and reaped, not left behind.
    EXPECT_TRUE(NoChildLeft());
  }
}

// A stop requested 200 ms into the start must end it, report it as cancelled, and leave no
// process.
TEST(LocalServiceTest, CancelEndsTheStartAndTheProcess) {
  std::stop_source stop;
  std::jthread canceller([&stop] {
    std::this_thread::sleep_for(milliseconds(200));
    stop.request_stop();
  });
  // Loading the Chinese model takes longer than the cancel.
  const auto started = LocalService::Start(Options(kServiceProgram, {"--engines", "1"}), stop.get_token());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().cancelled);
  EXPECT_TRUE(NoChildLeft());
}

// The clients' side: when to start one, and that there is never more than one.
TEST(LocalServiceClientTest, StartsOnlyForTheUntouchedDefaultThatRefuses) {
  testing::TestServer server([](const testing::TestServer::Request&) {
    return testing::TestServer::Reply{200, R"({"lines":["from the running service"]})"};
  });
  testing::ClosedPort closed;
  // A proxy that would fail every request: the default address and the
  // service started for it are reached directly.
  testing::ClosedPort proxy;
  // Setting http_proxy to a closed port makes any request sent through the proxy fail, so a
  // success shows the connection went direct.
  const ScopedVariable http_proxy("http_proxy", proxy.url().c_str());
  const struct {
    const char* name;
    std::string url;
    bool untouched;
    std::string text;       // found in the result, empty for a failure
    bool starts_a_service;  // else the result comes from `url` itself
  } cases[] = {
      {"untouched default, refused", closed.url(), true, kPageText, true},
      {"changed URL, refused", closed.url(), false, "", false},
      {"untouched default, answered", server.url(), true, "from the running service", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per case keeps a service started in one case from answering the next; the
    // client is destroyed at the end of each iteration.
    LocalServiceClient client(kServiceProgram);
    const auto text = client.RecognizeImage(Page(), Settings{c.url, Signature(), c.untouched});
    if (c.text.empty()) {
      ASSERT_FALSE(text);
      // A refused URL that the user changed is reported as a refused connection, and no service is
      // started for it.
      EXPECT_EQ(text.error().kind, Kind::kConnectionFailed);
      EXPECT_TRUE(text.error().connection_refused);
    } else {
      ASSERT_TRUE(text) << DescribeError(text.error());
      EXPECT_NE(text->find(c.text), std::string::npos) << *text;
    }
    // A service child exists, and started_url is non-empty, exactly in the case that starts one.
    EXPECT_EQ(ServiceChildren().size(), c.starts_a_service ? 1U : 0U);
    EXPECT_EQ(client.started_url().empty(), !c.starts_a_service);
  }
  EXPECT_TRUE(NoChildLeft());
}

// Concurrent first calls share a single started service, repeated calls reuse it, and a service
// that died is replaced.
TEST(LocalServiceClientTest, KeepsOneServiceAndReplacesOneThatEnded) {
  testing::ClosedPort closed;
  const Settings settings{closed.url(), Signature(), true};
  {
    LocalServiceClient client(kServiceProgram);
    // The first recognitions from two threads at once, both finding no
    // service: one service is started, and both use it.
    std::jthread other([&] { EXPECT_TRUE(client.RecognizeImage(Page(), settings)); });
    EXPECT_TRUE(client.RecognizeImage(Page(), settings));
    other.join();
    // Both racing calls have finished here, and exactly one service exists.
    const std::vector<long> first = ServiceChildren();
    ASSERT_EQ(first.size(), 1U);
    const std::string first_url = client.started_url();

    // Again: still the same one.
    ASSERT_TRUE(client.RecognizeImage(Page(), settings));
    EXPECT_EQ(ServiceChildren(), first);
    EXPECT_EQ(client.started_url(), first_url);

    // A service that crashed is replaced by the next recognition.
    kill(static_cast<pid_t>(first.front()), SIGKILL);
    while (!client.started_url().empty()) std::this_thread::sleep_for(milliseconds(10));
    // The loop above waits until the client has cleared started_url for the killed service; only
    // then can this call start a new service.
    const auto text = client.RecognizeImage(Page(), settings);
    ASSERT_TRUE(text) << DescribeError(text.error());
    EXPECT_NE(text->find(kPageText), std::string::npos);
    const std::vector<long> second = ServiceChildren();
    ASSERT_EQ(second.size(), 1U);
    // The replacement is a different process from the first service.
    EXPECT_NE(second, first);
  }
  // Destroying the client at the end of the block stops its service and reaps it.
  EXPECT_TRUE(NoChildLeft());
}

TEST(LocalServiceClientTest, StartFailureAndCancelAreReported) {
  testing::ClosedPort closed;
  const Settings settings{closed.url(), Signature(), true};
  {
    // A program that cannot run gives kLocalServiceFailed, and its description is the fixed prefix
    // followed by the start's reason.
    LocalServiceClient client(std::string("/nonexistent/ulvexocr-service"));
    const auto text = client.RecognizeImage(Page(), settings);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, Kind::kLocalServiceFailed);
    EXPECT_EQ(
        DescribeError(text.error()),
        "the local recognition service did not start: cannot run /nonexistent/ulvexocr-service: No such "
        "file or directory");
  }
  {
    // A client built from an error instead of a program path reports that error as the detail,
    // word for word.
    LocalServiceClient client(std::unexpected(std::string("cannot find this program's folder")));
    const auto text = client.RecognizeImage(Page(), settings);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, Kind::kLocalServiceFailed);
    EXPECT_EQ(text.error().detail, "cannot find this program's folder");
  }
  {
    // The service's own first line of standard error is the reason.
    const ScopedVariable tessdata("TESSDATA_PREFIX", "/nonexistent");
    // The started service inherits these variables, so it chooses Tesseract and cannot find the
    // language it needs; only the first line of its standard error becomes the detail.
    const ScopedVariable engine("ULVEXOCR_ENGINE", "tesseract");
    LocalServiceClient client(kServiceProgram);
    const auto text = client.RecognizeImage(Page(), settings);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, Kind::kLocalServiceFailed);
    EXPECT_TRUE(text.error().detail.starts_with("ulvexocr-service: the language chi_sim is not installed"))
        << text.error().detail;
    // The detail holds a single line.
    EXPECT_EQ(text.error().detail.find('\n'), std::string::npos);
  }
  {
    // A cancel 200 ms into the first call stops the service's start: the result is kCancelled, and
    // the client keeps no started URL.
    LocalServiceClient client(kServiceProgram);
    std::stop_source stop;
    RequestOptions options;
    options.cancel = stop.get_token();
    std::jthread canceller([&stop] {
      std::this_thread::sleep_for(milliseconds(200));
      stop.request_stop();
    });
    const auto text = client.RecognizeImage(Page(), settings, options);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, Kind::kCancelled);
    EXPECT_TRUE(client.started_url().empty());
  }
  // No service from any of the blocks above is left unreaped.
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace ulvexocr
