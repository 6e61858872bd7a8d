// The ulvexocr command as a user runs it: the built program against a
// loopback server, its output, its messages and its exit status.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "encoding/percent.h"
#include "protocol/protocol.h"
#include "settings/settings.h"
#include "tests/support/program.h"
#include "tests/support/service_process.h"
#include "tests/support/test_server.h"

namespace ulvexocr {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TestServer;

constexpr char kDefaultSignature[] = "Kp5m/O0SxvI6+oLdkSPjrQdh2gD7CwyRW1cKSG5CHAjzx4IzNg/J87yvPAslcQLW";
constexpr char kElsewhere[] = "http://elsewhere.example/";

// The service's answer depends on the image: the encoded image itself and a
// second line, except for the images "none" (no text), "fail" (status 500),
// "refuse" (400 with a reason) and "move" (a redirect).
TestServer::Reply Answer(const TestServer::Request& request) {
  const std::string field = std::string(kImageField) + "=" + PercentEncode(kImageDataUrlOpening);
  const std::size_t at = request.body.find(field);
  const std::string image = at == std::string::npos ? "" : request.body.substr(at + field.size());
  if (image == "bm9uZQ%3D%3D") return {200, "[]"};
  if (image == "ZmFpbA%3D%3D") return {500, ""};
  if (image == "cmVmdXNl") return {400, R"({"error":"not an image"})"};
  if (image == "bW92ZQ%3D%3D") return {302, "", "text/plain", {}, {{"Location", kElsewhere}}};
  return {200, "[\"" + image + "\",\"second line\"]"};
}

// A scratch folder with the image files "a" ("A"), "b" ("B"), "none",
// "fail", "refuse", "move" and "huge" (one byte over the size limit, sparse);
// the program runs inside it.
class CliTest : public ::testing::Test {
 protected:
  CliTest() : dir_(fs::temp_directory_path() / ("ulvexocr_cli_test_" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    const std::map<std::string, std::string> images = {
        {"a", "A"}, {"b", "B"}, {"none", "none"}, {"fail", "fail"}, {"refuse", "refuse"}, {"move", "move"}};
    for (const auto& [name, content] : images) std::ofstream(dir_ / name, std::ios::binary) << content;
    std::ofstream(dir_ / "huge").close();
    fs::resize_file(dir_ / "huge", (std::uintmax_t{256} << 20) + 1);
  }
  ~CliTest() override { fs::remove_all(dir_); }

  // Runs ulvexocr in the scratch folder with `args`, `input` as standard
  // input, and an environment without any ULVEXOCR_ or proxy variable but
  // `env`; standard output goes to `output` when one is named.
  ProgramRun Ulvexocr(const std::vector<std::string>& args, const std::string& input = "",
                      const std::map<std::string, std::string>& env = {},
                      const std::string& output = "") const {
    return testing::RunProgram(std::string(ULVEXOCR_BIN_DIR) + "/ulvexocr",
                               {.arguments = args,
                                .input = input,
                                .environment = env,
                                .working_directory = dir_.string(),
                                .output_path = output});
  }

  fs::path dir_;
};

constexpr char kUrl[] = "@url";  // stands for the test server's URL in the table

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string input = "";
  std::map<std::string, std::string> env = {};
  int status = 0;
  std::string out = "";
  std::string err = "";  // a part of standard error; empty: standard error must be empty
  std::size_t requests = 0;
};

TEST_F(CliTest, RecognisesFiles) {
  const std::string a = "QQ%3D%3D\nsecond line\n";
  const std::string b = "Qg%3D%3D\nsecond line\n";
  const std::vector<CliCase> cases = {
      {.name = "one file", .args = {"--url", kUrl, "a"}, .out = a, .requests = 1},
      {.name = "several files get headers",
       .args = {"--url", kUrl, "a", "b"},
       .out = "==> a <==\n" + a + "\n==> b <==\n" + b,
       .requests = 2},
      {.name = "no text prints nothing", .args = {"--url", kUrl, "none"}, .requests = 1},
      {.name = "no text among several",
       .args = {"--url", kUrl, "a", "none", "b"},
       .out = "==> a <==\n" + a + "\n==> none <==\n\n==> b <==\n" + b,
       .requests = 3},
      {.name = "missing file sends nothing",
       .args = {"--url", kUrl, "missing"},
       .status = 1,
       .err = "ulvexocr: missing: No such file or directory\n"},
      {.name = "the others run after a missing file",
       .args = {"--url", kUrl, "a", "missing", "b"},
       .status = 1,
       .out = "==> a <==\n" + a + "\n==> b <==\n" + b,
       .err = "ulvexocr: missing: No such file or directory\n",
       .requests = 2},
      {.name = "a folder is no image",
       .args = {"--url", kUrl, "."},
       .status = 1,
       .err = "ulvexocr: .: Is a directory\n"},
      {.name = "a file over the limit sends nothing",
       .args = {"--url", kUrl, "huge"},
       .status = 1,
       .err =
           "ulvexocr: huge: the file is 256 MiB (268435457 bytes); the limit is 256 MiB (268435456 bytes)\n"},
      {.name = "error status",
       .args = {"--url", kUrl, "fail"},
       .status = 1,
       .err = "ulvexocr: fail: the service answered with HTTP status 500\n",
       .requests = 1},
      {.name = "the service's reason",
       .args = {"--url", kUrl, "refuse"},
       .status = 1,
       .err = "ulvexocr: refuse: the service refused the image (400): not an image\n",
       .requests = 1},
      {.name = "a redirect is a failure, not followed",
       .args = {"--url", kUrl, "move"},
       .status = 1,
       .err = "ulvexocr: move: the service redirected the request to http://elsewhere.example/ (302); "
              "redirects are not followed\n",
       .requests = 1},
      {.name = "standard input", .args = {"--url", kUrl, "-"}, .input = "A", .out = a, .requests = 1},
      {.name = "standard input among files",
       .args = {"--url", kUrl, "-", "b"},
       .input = "A",
       .out = "==> standard input <==\n" + a + "\n==> b <==\n" + b,
       .requests = 2},
      {.name = "URL from the environment",
       .args = {"a"},
       .env = {{"ULVEXOCR_SERVICE_URL", kUrl}},
       .out = a,
       .requests = 1},
      {.name = "--url wins over the environment",
       .args = {"--url", kUrl, "a"},
       .env = {{"ULVEXOCR_SERVICE_URL", "nonsense"}},
       .out = a,
       .requests = 1},
      // Nothing listens on port 1: through the proxy, nothing would arrive.
      {.name = "no proxy for the local service",
       .args = {"--url", kUrl, "a"},
       .env = {{"http_proxy", "http://127.0.0.1:1"}, {"ALL_PROXY", "http://127.0.0.1:1"}},
       .out = a,
       .requests = 1},
      {.name = "malformed URL in the environment",
       .args = {"a"},
       .env = {{"ULVEXOCR_SERVICE_URL", "http://x/y"}},
       .status = 1,
       .err = "ulvexocr: ULVEXOCR_SERVICE_URL (environment): \"http://x/y\" must have no path"},
      {.name = "malformed signature",
       .args = {"--url", kUrl, "a"},
       .env = {{"ULVEXOCR_SIGNATURE", "c2VjcmV0"}},
       .status = 1,
       .err = "ulvexocr: ULVEXOCR_SIGNATURE (environment): must be 64 Base64 characters, not 8\n"},
      {.name = "malformed --url is a usage error",
       .args = {"--url", "ftp://x", "a"},
       .status = 2,
       .err = "ulvexocr: --url: \"ftp://x\" must start with http:// or https://\n"},
      {.name = "no file is a usage error", .args = {"--url", kUrl}, .status = 2, .err = "FILE is required"},
      {.name = "unknown option is a usage error",
       .args = {"--url", kUrl, "--fast", "a"},
       .status = 2,
       .err = "--fast"},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(Answer);
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg == kUrl) arg = server.url();
    }
    std::map<std::string, std::string> env = c.env;
    for (auto& [name, value] : env) {
      if (value == kUrl) value = server.url();
    }
    const ProgramRun run = Ulvexocr(args, c.input, env);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(run.err.find(kDefaultSignature), std::string::npos);
  }
}

TEST_F(CliTest, SendsTheSignatureOfTheEnvironment) {
  TestServer server(Answer);
  const std::string signature = "abc+/" + std::string(59, 'Z');
  const ProgramRun run =
      Ulvexocr({"a"}, "", {{"ULVEXOCR_SERVICE_URL", server.url()}, {"ULVEXOCR_SIGNATURE", signature}});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string field = std::string(kSignatureField) + "=abc%2B%2F" + std::string(59, 'Z') + "&";
  EXPECT_NE(requests[0].body.find(field), std::string::npos) << requests[0].body;
}

TEST_F(CliTest, LinesEndInLineFeedsOnly) {
  TestServer server([](const TestServer::Request&) {
    return TestServer::Reply{200, R"(["one","","three"])"};
  });
  const ProgramRun run = Ulvexocr({"--url", server.url(), "a"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "one\n\nthree\n");
}

TEST_F(CliTest, UnreachableServiceIsAFailure) {
  const testing::ClosedPort closed;
  const ProgramRun run = Ulvexocr({"--url", closed.url(), "a"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("ulvexocr: a: connection failed: ")) << run.err;
}

// A full disk says so, and the files after it are not sent for nothing.
TEST_F(CliTest, FailedOutputIsAFailureSayingWhy) {
  TestServer server(Answer);
  const ProgramRun run = Ulvexocr({"--url", server.url(), "a", "b"}, "", {}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ulvexocr: standard output: No space left on device\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool SomethingListensOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// With no setting, the command starts its own service (nothing answers at the
// default address) and that service ends with it: when it finishes, on
// Ctrl+C and when it is killed. The command waits on a FIFO as its second
// file, so that it is alive, with its service, when the test acts.
TEST_F(CliTest, StartsItsOwnServiceThatEndsWithIt) {
  if (std::string_view(DefaultServiceUrl()) != kLocalServiceUrl) {
    GTEST_SKIP() << "built with another default service URL: " << DefaultServiceUrl();
  }
  if (SomethingListensOn(8086)) GTEST_SKIP() << "a service already answers at " << kLocalServiceUrl;
  const std::string page = ULVEXOCR_TESTDATA_DIR "/phototest.tif";
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const struct {
    const char* name;
    int signal;  // sent to the command alone; 0: it gets its second file and finishes
  } cases[] = {{"finishes", 0}, {"Ctrl+C", SIGINT}, {"killed", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int out = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    testing::StartOptions options;
    options.arguments = {page, "fifo"};
    options.environment = testing::ChildEnvironment();  // no ULVEXOCR_ setting
    options.stdout_fd = out;
    options.stderr_fd = err;
    options.working_directory = dir_.string();
    const auto command = testing::StartProgram(std::string(ULVEXOCR_BIN_DIR) + "/ulvexocr", options);
    close(out);
    close(err);
    ASSERT_TRUE(command) << command.error();
    for (int wait = 0; wait < 1200 && ReadFile(dir_ / "stdout").find("quick brown") == std::string::npos;
         ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::vector<long> services = testing::ServiceProcessesOf(*command);
    if (services.size() != 1U) kill(*command, SIGKILL);
    ASSERT_EQ(services.size(), 1U) << ReadFile(dir_ / "stderr");

    if (c.signal == 0) {
      std::ofstream(fifo, std::ios::binary) << ReadFile(page);
    } else {
      kill(*command, c.signal);
    }
    const std::optional<int> status = testing::WaitForProgram(*command, std::chrono::seconds(120));
    if (c.signal == 0) {
      EXPECT_EQ(status, 0) << ReadFile(dir_ / "stderr");
      EXPECT_EQ(ReadFile(dir_ / "stderr"), "");  // the service's log stays out of the user's terminal
      const std::string text = ReadFile(dir_ / "stdout");
      EXPECT_NE(text.find("==> fifo <==\nThis is a"), std::string::npos) << text;
      // The command waited for its service to end.
      EXPECT_TRUE(testing::ProcessEnded(services.front()));
    } else {
      EXPECT_EQ(status, 128 + c.signal);
      // Orphaned, the service notices its standard input end and stops.
      for (int wait = 0; wait < 100 && !testing::ProcessEnded(services.front()); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(testing::ProcessEnded(services.front()));
    }
  }
}

TEST_F(CliTest, HelpAndVersion) {
  const ProgramRun help = Ulvexocr({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part :
       {"Usage: ulvexocr", "FILE", "--url", "ULVEXOCR_SERVICE_URL", "ULVEXOCR_SIGNATURE"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part << " missing from\n" << help.out;
  }
  EXPECT_EQ(help.out.find(kDefaultSignature), std::string::npos);

  const ProgramRun version = Ulvexocr({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("ulvexocr ")) << version.out;
}

}  // namespace
}  // namespace ulvexocr
