// The ulvexocr command as a user runs it: the built program against a
// loopback server, its output, its messages and its exit status.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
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
using namespace std::chrono_literals;
using testing::TestServer;

// The table cases check that this string never appears in standard error, and the help test checks
// that it never appears in the help text.
constexpr char kDefaultSignature[] = "Kp5m/O0SxvI6+oLdkSPjrQdh2gD7CwyRW1cKSG5CHAjzx4IzNg/J87yvPAslcQLW";
// The redirect reply sends this as its Location, and the redirect case expects it quoted in the
// error message.
constexpr char kElsewhere[] = "http://elsewhere.example/";

// The service's answer depends on the image: the encoded image itself and a
// second line, except for the images "none" (no text), "fail" (status 500),
// "refuse" (400 with a reason) and "move" (a redirect). The pages endpoint
// answers a page with the encoded image as its line ("none": no pages).
TestServer::Reply Answer(const TestServer::Request& request) {
  // The body is form-encoded: the image field, the percent-encoded data-URL opening, then the
  // image data. So everything after this prefix is the encoded image.
  const std::string field = std::string(kImageField) + "=" + PercentEncode(kImageDataUrlOpening);
  const std::size_t at = request.body.find(field);
  // The substring runs to the end of the body, so any field sent after the image would become part
  // of `image`. A body without the field gives an empty image, which falls through to the ordinary
  // replies.
  const std::string image = at == std::string::npos ? "" : request.body.substr(at + field.size());
  // These special images are checked before the path, so the text and pages endpoints give the
  // same failures. "none" answers an empty line list, which the pages case reports as a reply
  // holding no pages.
  if (image == "bm9uZQ%3D%3D") return {200, "[]"};
  if (image == "ZmFpbA%3D%3D") return {500, ""};
  if (image == "cmVmdXNl") return {400, R"({"error":"not an image"})"};
  // The reply's last member carries headers; the 302 sets Location so the program can name where
  // it was sent.
  if (image == "bW92ZQ%3D%3D") return {302, "", "text/plain", {}, {{"Location", kElsewhere}}};
  // The pages endpoint is the one `--format json` uses. The width 2 and height 1 reappear
  // unchanged in the JSON case's expected output.
  if (request.path == kPagesPath) {
    return {200, R"({"pages":[{"width":2,"height":1,"lines":[{"text":")" + image + R"("}]}]})"};
  }
  // The text endpoint answers a JSON array of lines, which the program prints one per line. For
  // file "a" that is the `a` string in RecognisesFiles: the encoded image, then "second line".
  return {200, "[\"" + image + "\",\"second line\"]"};
}

// A scratch folder with the image files "a" ("A"), "b" ("B"), "none",
// "fail", "refuse", "move" and "huge" (one byte over the size limit, sparse);
// the program runs inside it.
class CliTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps concurrent test processes apart. Tests in one process
  // reuse the name, which works because the destructor removes the folder after each test.
  CliTest() : dir_(fs::temp_directory_path() / ("ulvexocr_cli_test_" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    const std::map<std::string, std::string> images = {
        {"a", "A"}, {"b", "B"}, {"none", "none"}, {"fail", "fail"}, {"refuse", "refuse"}, {"move", "move"}};
    // Binary mode writes the contents byte for byte, with no newline added, so what is encoded and
    // sent is exactly these strings.
    for (const auto& [name, content] : images) std::ofstream(dir_ / name, std::ios::binary) << content;
    std::ofstream(dir_ / "huge").close();
    // 256 << 20 is 268435456, so the file is 268435457 bytes, matching the numbers in the
    // over-the-limit case. Resizing an empty file extends it with zeros without writing them.
    fs::resize_file(dir_ / "huge", (std::uintmax_t{256} << 20) + 1);
  }
  // This also removes the output folders, FIFOs and stdout/stderr files that the tests create
  // inside the scratch folder.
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

  // Starts ulvexocr in the scratch folder without waiting, leading a
  // process group as a shell's job does (Interrupt signals the group), its standard
  // output and error going to the files "stdout" and "stderr" there, or its
  // standard error to `error_fd` (a terminal, say) when one is given.
  pid_t Start(const std::vector<std::string>& args, int error_fd = -1) const {
    // The files are truncated so each start reads only its own run. O_CLOEXEC keeps these
    // descriptors out of any other program this process later executes.
    const int out = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = error_fd >= 0
                        ? error_fd
                        : open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto pid = testing::StartProgram(std::string(ULVEXOCR_BIN_DIR) + "/ulvexocr",
                                     {.arguments = args,
                                      .environment = testing::ChildEnvironment(),
                                      .stdout_fd = out,
                                      .stderr_fd = err,
                                      .working_directory = dir_.string(),
                                      .own_process_group = true});
    // The parent's copies are closed once the child is started. A caller's `error_fd` is left open
    // for the caller to close, as the terminal test does.
    close(out);
    if (error_fd < 0) close(err);
    // EXPECT rather than ASSERT because ASSERT cannot return a value. On failure, -1 makes Finish
    // return an empty run.
    EXPECT_TRUE(pid) << pid.error();
    return pid ? *pid : -1;
  }

  // Ctrl-C in a terminal: SIGINT to the whole process group of the job.
  static void Interrupt(pid_t pid) { ASSERT_EQ(kill(-pid, SIGINT), 0) << std::strerror(errno); }

  // Waits for a program that Start() started and collects what it wrote.
  ProgramRun Finish(pid_t pid) const {
    ProgramRun run;
    // A failed Start yields a default ProgramRun, so the expectations that follow fail instead of
    // waiting on pid -1.
    if (pid < 0) return run;
    const std::optional<int> status = testing::WaitForProgram(pid, 60s);
    // After the 60 s limit the program is killed and reaped so it does not outlive the test. The
    // status stays -1, which fails any status expectation.
    if (!status) {
      kill(pid, SIGKILL);
      testing::WaitForProgram(pid, 10s);
    }
    run.status = status.value_or(-1);
    run.out = Read(dir_ / "stdout");
    run.err = Read(dir_ / "stderr");
    return run;
  }

  // Reads the whole file as bytes. A file that cannot be opened reads as an empty string.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

constexpr char kUrl[] = "@url";  // stands for the test server's URL in the table

// One row of the RecognisesFiles table. Defaulted members mean success with no input, no extra
// environment, no output and no requests.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string input = "";
  std::map<std::string, std::string> env = {};
  int status = 0;
  std::string out = "";
  // The check is a substring match, so cases whose message ends in a timing ("... failed in ") can
  // still be matched exactly up to that point.
  std::string err = "";  // a part of standard error; empty: standard error must be empty
  // The number of requests the server must have received. It stays 0 for cases that fail before
  // anything is sent, such as a missing file or a usage error.
  std::size_t requests = 0;
};

TEST_F(CliTest, RecognisesFiles) {
  // With more than one file, each block gets a "==> name <==" header and blocks are separated by
  // an empty line. A single file gets neither.
  const std::string a = "QQ%3D%3D\nsecond line\n";
  const std::string b = "Qg%3D%3D\nsecond line\n";
  const std::vector<CliCase> cases = {
      {.name = "one file", .args = {"--url", kUrl, "a"}, .out = a, .requests = 1},
      {.name = "several files get headers",
       .args = {"--url", kUrl, "a", "b"},
       .out = "==> a <==\n" + a + "\n==> b <==\n" + b,
       .err = "ulvexocr: 2 recognised, 0 failed in ",
       .requests = 2},
      {.name = "no text prints nothing", .args = {"--url", kUrl, "none"}, .requests = 1},
      {.name = "no text among several",
       .args = {"--url", kUrl, "a", "none", "b"},
       .out = "==> a <==\n" + a + "\n==> none <==\n\n==> b <==\n" + b,
       .err = "ulvexocr: 3 recognised, 0 failed in ",
       .requests = 3},
      {.name = "missing file sends nothing",
       .args = {"--url", kUrl, "missing"},
       .status = 1,
       .err = "ulvexocr: missing: No such file or directory\n"},
      {.name = "the others run after a missing file",
       .args = {"--url", kUrl, "a", "missing", "b"},
       .status = 1,
       .out = "==> a <==\n" + a + "\n==> b <==\n" + b,
       .err = "ulvexocr: missing: No such file or directory\nulvexocr: 2 recognised, 1 failed in ",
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
       .err = "ulvexocr: 2 recognised, 0 failed in ",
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
      {.name = "two files for one text file",
       .args = {"--url", kUrl, "-o", "out", "a", "./a"},
       .status = 2,
       .err = "ulvexocr: --output-dir: a and ./a would both write out/a.txt\n"},
      {.name = "standard input twice is a usage error",
       .args = {"--url", kUrl, "-j", "2", "-", "-"},
       .input = "A",
       .status = 2,
       .err = "ulvexocr: standard input (-) can be given only once\n"},
      {.name = "standard input has no text file name",
       .args = {"--url", kUrl, "-o", "out", "-"},
       .input = "A",
       .status = 2,
       .err = "standard input has no file name"},
      {.name = "--skip-existing needs --output-dir",
       .args = {"--url", kUrl, "--skip-existing", "a"},
       .status = 2,
       .err = "--skip-existing"},
      {.name = "no jobs", .args = {"--url", kUrl, "-j", "0", "a"}, .status = 2, .err = "--jobs"},
      {.name = "--format json: a line per file, no headers",
       .args = {"--url", kUrl, "--format", "json", "a", "-"},
       .input = "B",
       .out = R"({"file":"a","pages":[{"width":2,"height":1,"lines":[{"text":"QQ%3D%3D"}]}]})"
              "\n"
              R"({"file":"-","pages":[{"width":2,"height":1,"lines":[{"text":"Qg%3D%3D"}]}]})"
              "\n",
       .err = "ulvexocr: 2 recognised, 0 failed in ",
       .requests = 2},
      {.name = "--format json: a reply without pages is a failure",
       .args = {"--url", kUrl, "--format", "json", "none"},
       .status = 1,
       .err = "ulvexocr: none: the service's reply holds no pages\n",
       .requests = 1},
      {.name = "--format json: the service's reason",
       .args = {"--url", kUrl, "--format", "json", "refuse"},
       .status = 1,
       .err = "ulvexocr: refuse: the service refused the image (400): not an image\n",
       .requests = 1},
      {.name = "--format text is the default",
       .args = {"--url", kUrl, "--format", "text", "a"},
       .out = a,
       .requests = 1},
      {.name = "unknown format is a usage error",
       .args = {"--url", kUrl, "--format", "xml", "a"},
       .status = 2,
       .err = "--format: xml not in {text,json,pdf}"},
      {.name = "two files for one JSON file",
       .args = {"--url", kUrl, "--format", "json", "-o", "out", "a", "./a"},
       .status = 2,
       .err = "ulvexocr: --output-dir: a and ./a would both write out/a.json\n"},
      {.name = "an output folder that is a file",
       .args = {"--url", kUrl, "-o", "b", "a"},
       .status = 1,
       .err = "ulvexocr: a: cannot write its text: b: ",
       .requests = 1},
  };
  // Each case gets its own server, so its request count starts at zero and one case's requests
  // cannot leak into another's.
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
    // Standard error is printed with a wrong status because it usually says why.
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    // Holds for every case, including failures such as the malformed signature, whose message must
    // not echo a signature.
    EXPECT_EQ(run.err.find(kDefaultSignature), std::string::npos);
  }
}

TEST_F(CliTest, SendsTheSignatureOfTheEnvironment) {
  TestServer server(Answer);
  // "abc+/" plus 59 letters makes 64 characters, the length the malformed-signature case demands.
  const std::string signature = "abc+/" + std::string(59, 'Z');
  const ProgramRun run =
      Ulvexocr({"a"}, "", {{"ULVEXOCR_SERVICE_URL", server.url()}, {"ULVEXOCR_SIGNATURE", signature}});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // In the form encoding '+' becomes %2B and '/' becomes %2F. The trailing '&' expects another
  // field to follow the signature in the body.
  const std::string field = std::string(kSignatureField) + "=abc%2B%2F" + std::string(59, 'Z') + "&";
  EXPECT_NE(requests[0].body.find(field), std::string::npos) << requests[0].body;
}

TEST_F(CliTest, LinesEndInLineFeedsOnly) {
  TestServer server([](const TestServer::Request&) {
    // The empty middle line checks that empty lines are kept, each printed as a lone line feed.
    return TestServer::Reply{200, R"(["one","","three"])"};
  });
  const ProgramRun run = Ulvexocr({"--url", server.url(), "a"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "one\n\nthree\n");
}

TEST_F(CliTest, UnreachableServiceIsAFailure) {
  // The program is expected to fail connecting to this URL.
  const testing::ClosedPort closed;
  const ProgramRun run = Ulvexocr({"--url", closed.url(), "a"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Only the prefix is checked, because the system's reason for the failed connection follows it.
  EXPECT_TRUE(run.err.starts_with("ulvexocr: a: connection failed: ")) << run.err;
}

// A full disk says so, and the files after it are not sent for nothing.
TEST_F(CliTest, FailedOutputIsAFailureSayingWhy) {
  TestServer server(Answer);
  // Every write to /dev/full fails with ENOSPC. So a's text cannot be written, that file counts as
  // failed, and b is never sent: one request, "1 not done".
  const ProgramRun run = Ulvexocr({"--url", server.url(), "a", "b"}, "", {}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      run.err.starts_with("ulvexocr: standard output: No space left on device\n"
                          "ulvexocr: 0 recognised, 1 failed, 1 not done in "))
      << run.err;
  EXPECT_EQ(server.requests().size(), 1u);
}

// The same as CliTest::Read, callable from code outside the fixture.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool SomethingListensOn(int port) {
  // If socket fails, fd is -1, connect fails and the function answers false.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On loopback, a port with no listener is refused at once, so this check does not hang.
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// With no setting, the command starts its own service (nothing answers at the
// default address) and that service ends with it: when it finishes, on
// Ctrl+C and when it is killed. The command waits on a FIFO as its second
// file, so that it is alive, with its service, when the test acts.
TEST_F(CliTest, StartsItsOwnServiceThatEndsWithIt) {
  // The test relies on the built default being the local service URL. A different build skips
  // instead of failing.
  if (std::string_view(DefaultServiceUrl()) != kLocalServiceUrl) {
    GTEST_SKIP() << "built with another default service URL: " << DefaultServiceUrl();
  }
  // Something already listening on 8086 would answer in place of the command's own service, so the
  // test skips.
  if (SomethingListensOn(8086)) GTEST_SKIP() << "a service already answers at " << kLocalServiceUrl;
  const std::string page = ULVEXOCR_TESTDATA_DIR "/phototest.tif";
  // Opening the FIFO for reading blocks until a writer appears. This keeps the command and its
  // service alive after the first file is done.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // The signal goes to the command's pid alone, not to its group, so the service is never
  // signalled directly by the test.
  const struct {
    const char* name;
    int signal;  // sent to the command alone; 0: it gets its second file and finishes
  } cases[] = {{"finishes", 0}, {"Ctrl+C", SIGINT}, {"killed", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncated for each case, so each case reads only its own command's output.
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
    // Polls for up to 1200 × 100 ms = 120 s until the first file's text shows. By then the service
    // is running and the command is blocked on the FIFO.
    for (int wait = 0; wait < 1200 && ReadFile(dir_ / "stdout").find("quick brown") == std::string::npos;
         ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::vector<long> services = testing::ServiceProcessesOf(*command);
    // The command is killed before the ASSERT ends the test, so a failed check does not leave it
    // blocked on the FIFO.
    if (services.size() != 1U) kill(*command, SIGKILL);
    ASSERT_EQ(services.size(), 1U) << ReadFile(dir_ / "stderr");

    if (c.signal == 0) {
      // Opening for writing unblocks the command's read. Destroying the temporary stream closes
      // the FIFO, giving the command end of file after the page.
      std::ofstream(fifo, std::ios::binary) << ReadFile(page);
    } else {
      kill(*command, c.signal);
    }
    // A null result means the 120 s ran out, and that fails the status checks below.
    const std::optional<int> status = testing::WaitForProgram(*command, std::chrono::seconds(120));
    if (c.signal == 0) {
      EXPECT_EQ(status, 0) << ReadFile(dir_ / "stderr");
      // The service's log stays out of the user's terminal: only the summary.
      const std::string err = ReadFile(dir_ / "stderr");
      EXPECT_TRUE(err.starts_with("ulvexocr: 2 recognised, 0 failed in ")) << err;
      // Exactly one newline means standard error holds the summary line and nothing from the
      // service.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      const std::string text = ReadFile(dir_ / "stdout");
      EXPECT_NE(text.find("==> fifo <==\nThis is a"), std::string::npos) << text;
      // The command waited for its service to end.
      EXPECT_TRUE(testing::ProcessEnded(services.front()));
    } else {
      // For example 130 for SIGINT and 137 for SIGKILL, the shell convention for a process ended
      // by a signal.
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
  // The help text may name the signature variable but must not show its value.
  EXPECT_EQ(help.out.find(kDefaultSignature), std::string::npos);

  const ProgramRun version = Ulvexocr({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("ulvexocr ")) << version.out;
}

// ---------------------------------------------------------------------------
// Batches

std::vector<fs::path> FilesUnder(const fs::path& folder) {
  // Paths are made relative to `folder` and sorted, so the comparison ignores directory iteration
  // order. Folders themselves are left out.
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), folder));
  }
  std::sort(files.begin(), files.end());
  return files;
}

void WaitForRequests(const TestServer& server, std::size_t count) {
  // Polls every 5 ms for up to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.requests().size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // An ASSERT in a helper returns only from the helper, so the calling test goes on after this
  // failure.
  ASSERT_GE(server.requests().size(), count);
}

// The image "slow" is answered only once three requests are in (or after 5 s
// without them), so the files after it finish first; its second line says
// which happened.
TEST_F(CliTest, JobsRunFilesAtOnceAndKeepTheirOrder) {
  std::ofstream(dir_ / "slow") << "slow";
  // The handler needs the server it belongs to, so the pointer is set after construction. Requests
  // arrive only once the program runs, after `self` is assigned.
  const TestServer* self = nullptr;
  TestServer server([&self](const TestServer::Request& request) {
    // This body tail is the request for the file "slow". Any other body gets the shared Answer.
    if (request.body.ends_with("c2xvdw%3D%3D")) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // With -j 3, slow, a and fail can be in flight together, so three requests arrive while slow
      // is held. The "together" line proves they ran at once.
      while (self->requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      return TestServer::Reply{
          200, self->requests().size() >= 3 ? R"(["slow","together"])" : R"(["slow","alone"])"};
    }
    return Answer(request);
  });
  self = &server;
  // "missing" sends nothing, so slow, a, fail and b make the 4 requests.
  const ProgramRun run = Ulvexocr({"--url", server.url(), "-j", "3", "slow", "a", "fail", "missing", "b"});
  EXPECT_EQ(run.status, 1);
  // Output follows argument order even though slow's reply comes last. Failed files print no
  // block.
  EXPECT_EQ(run.out,
            "==> slow <==\nslow\ntogether\n\n==> a <==\nQQ%3D%3D\nsecond line\n\n==> b <==\n"
            "Qg%3D%3D\nsecond line\n");
  // Error messages also follow argument order. The summary counts slow, a and b as recognised, and
  // fail and missing as failed.
  EXPECT_TRUE(
      run.err.starts_with("ulvexocr: fail: the service answered with HTTP status 500\n"
                          "ulvexocr: missing: No such file or directory\n"
                          "ulvexocr: 3 recognised, 2 failed in "))
      << run.err;
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(CliTest, OutputFolderGetsOneTextFilePerImage) {
  fs::create_directories(dir_ / "sub");
  // Text files mirror each image's relative path, so sub/a writes out/sub/a.txt and does not
  // collide with out/a.txt.
  std::ofstream(dir_ / "sub" / "a") << "B";  // same name as "a", another folder
  TestServer server(Answer);
  const ProgramRun run =
      Ulvexocr({"--url", server.url(), "-j", "2", "-o", "out", "a", "sub/a", "none", "missing"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(
      run.err.starts_with("ulvexocr: missing: No such file or directory\n"
                          "ulvexocr: 3 recognised, 1 failed in "))
      << run.err;
  // No temporary file is left behind.
  EXPECT_EQ(FilesUnder(dir_ / "out"), (std::vector<fs::path>{"a.txt", "none.txt", "sub/a.txt"}));
  EXPECT_EQ(Read(dir_ / "out" / "a.txt"), "QQ%3D%3D\nsecond line\n");
  EXPECT_EQ(Read(dir_ / "out" / "sub" / "a.txt"), "Qg%3D%3D\nsecond line\n");
  // An image without text still gets its text file, empty.
  EXPECT_EQ(Read(dir_ / "out" / "none.txt"), "");

  // A second run skips what is there and redoes what is not.
  std::ofstream(dir_ / "out" / "a.txt") << "kept\n";
  fs::remove(dir_ / "out" / "sub" / "a.txt");
  const ProgramRun again = Ulvexocr({"--url", server.url(), "-o", "out", "--skip-existing", "a", "sub/a"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.err.starts_with("ulvexocr: 1 recognised, 0 failed, 1 skipped in ")) << again.err;
  EXPECT_EQ(Read(dir_ / "out" / "a.txt"), "kept\n");
  EXPECT_EQ(Read(dir_ / "out" / "sub" / "a.txt"), "Qg%3D%3D\nsecond line\n");
  // The first run sent 3 requests (a, sub/a, none); the second sends only sub/a's, making 4.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(CliTest, FirstInterruptFinishesTheFilesInFlightAndSendsNoMore) {
  TestServer server([](const TestServer::Request& request) {
    TestServer::Reply reply = Answer(request);
    // The 500 ms delay keeps both requests in flight when the interrupt arrives.
    reply.delay = 500ms;
    return reply;
  });
  // With -j 2, a and b are sent first. The interrupt then stops none and fail from being sent,
  // hence "2 not done".
  const pid_t pid = Start({"--url", server.url(), "-j", "2", "-o", "out", "a", "b", "none", "fail"});
  WaitForRequests(server, 2);
  Interrupt(pid);
  const ProgramRun run = Finish(pid);
  // 130 is 128 + SIGINT, the status of a job ended by Ctrl-C.
  EXPECT_EQ(run.status, 130);
  EXPECT_NE(
      run.err.find("ulvexocr: interrupted: finishing the 2 files in flight (Ctrl-C again to abandon)\n"),
      std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("ulvexocr: 2 recognised, 0 failed, 2 not done in "), std::string::npos) << run.err;
  EXPECT_EQ(server.requests().size(), 2u);
  // Only the two files in flight get their text files. No file appears for the two not done.
  EXPECT_EQ(FilesUnder(dir_ / "out"), (std::vector<fs::path>{"a.txt", "b.txt"}));
  EXPECT_EQ(Read(dir_ / "out" / "b.txt"), "Qg%3D%3D\nsecond line\n");
}

TEST_F(CliTest, SecondInterruptAbandonsTheFilesInFlight) {
  TestServer server([](const TestServer::Request& request) {
    TestServer::Reply reply = Answer(request);
    // The replies take 30 s, so finishing under 15 s shows the second interrupt did not wait for
    // them.
    reply.delay = 30s;
    return reply;
  });
  const auto before = std::chrono::steady_clock::now();
  const pid_t pid = Start({"--url", server.url(), "-j", "2", "a", "b", "none"});
  WaitForRequests(server, 2);
  Interrupt(pid);
  // The pause lets the first interrupt be handled on its own, so the second one counts as a second
  // Ctrl-C.
  std::this_thread::sleep_for(200ms);
  Interrupt(pid);
  const ProgramRun run = Finish(pid);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  EXPECT_EQ(run.status, 130);
  EXPECT_EQ(run.out, "");
  // a and b were abandoned in flight and none never started, so all three are "not done".
  EXPECT_NE(run.err.find("ulvexocr: 0 recognised, 0 failed, 3 not done in "), std::string::npos) << run.err;
  EXPECT_EQ(server.requests().size(), 2u);
}

// A file still being read (a FIFO without a writer here) was not sent: the
// first Ctrl-C gives it up instead of waiting for a read that may never end.
TEST_F(CliTest, FirstInterruptGivesUpAFileStillBeingRead) {
  // Opening a FIFO that has no writer blocks the program's read of that file.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0) << std::strerror(errno);
  TestServer server(Answer);
  const auto before = std::chrono::steady_clock::now();
  const pid_t pid = Start({"--url", server.url(), "a", "fifo", "b"});
  WaitForRequests(server, 1);
  // The 200 ms lets a's text be written and the program move on to the FIFO before the interrupt.
  std::this_thread::sleep_for(200ms);  // a's text is out, the FIFO's read has begun
  Interrupt(pid);
  const ProgramRun run = Finish(pid);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  EXPECT_EQ(run.status, 130);
  EXPECT_EQ(run.out, "==> a <==\nQQ%3D%3D\nsecond line\n");
  // The FIFO and b are not done, and b is never sent, so there is one request.
  EXPECT_NE(run.err.find("ulvexocr: 1 recognised, 0 failed, 2 not done in "), std::string::npos) << run.err;
  EXPECT_EQ(server.requests().size(), 1u);
}

// The progress line goes to a terminal only, and is gone once the batch ends.
TEST_F(CliTest, ProgressLineOnlyOnATerminal) {
  TestServer server(Answer);
  int terminal = -1, far_end = -1;
  // The child's standard error is the terminal end `far_end`. The test reads what the terminal
  // shows from `terminal`.
  ASSERT_EQ(openpty(&terminal, &far_end, nullptr, nullptr, nullptr), 0);
  const ProgramRun run = Finish(Start({"--url", server.url(), "a", "b"}, far_end));
  EXPECT_EQ(run.status, 0);
  // Once the child has exited and this copy is closed, no terminal end stays open. read then stops
  // returning data and the loop ends.
  close(far_end);
  std::string shown;
  char buffer[4096];
  ssize_t n;
  while ((n = read(terminal, buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<std::size_t>(n));
  close(terminal);
  // Each progress line begins with a carriage return so it overwrites the previous one.
  EXPECT_NE(shown.find("\rulvexocr: 1/2 done, 0 failed, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("\rulvexocr: 2/2 done, 0 failed, "), std::string::npos) << shown;
  // The last carriage return plus the erase-line escape clears the progress line. Its four bytes
  // are skipped to reach the summary.
  const std::size_t erased = shown.rfind("\r\x1b[K");
  ASSERT_NE(erased, std::string::npos) << shown;
  const std::string after = shown.substr(erased + 4);
  EXPECT_TRUE(after.starts_with("ulvexocr: 2 recognised, 0 failed in ")) << after;
  EXPECT_TRUE(after.ends_with(" s\r\n")) << after;  // the terminal turns \n into \r\n

  // Here standard error is a pipe, so there is no progress line: no carriage returns and no "done"
  // counts.
  const ProgramRun piped = Ulvexocr({"--url", server.url(), "a", "b"});
  EXPECT_TRUE(piped.err.starts_with("ulvexocr: 2 recognised, 0 failed in ")) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
  EXPECT_EQ(piped.err.find("done"), std::string::npos);
}

}  // namespace
}  // namespace ulvexocr
