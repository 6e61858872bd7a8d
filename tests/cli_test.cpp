// The ulvexocr command as a user runs it: the built program against a
// loopback server, its output, its messages and its exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_server.h"

extern char** environ;

namespace ulvexocr {
namespace {

namespace fs = std::filesystem;
using testing::TestServer;

constexpr char kDefaultSignature[] = "Kp5m/O0SxvI6+oLdkSPjrQdh2gD7CwyRW1cKSG5CHAjzx4IzNg/J87yvPAslcQLW";
constexpr char kBodyField[] = "&body=data%3Aimage%2Fpng%3Bbase64%2C";

// The service's answer depends on the image: the encoded image itself and a
// second line, except for the images "none" (no text) and "fail" (status 500).
TestServer::Reply Answer(const TestServer::Request& request) {
  const std::size_t field = request.body.find(kBodyField);
  const std::string image =
      field == std::string::npos ? "" : request.body.substr(field + sizeof kBodyField - 1);
  if (image == "bm9uZQ%3D%3D") return {200, "[]"};
  if (image == "ZmFpbA%3D%3D") return {500, ""};
  return {200, "[\"" + image + "\",\"second line\"]"};
}

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch folder with the image files "a" ("A"), "b" ("B"), "none" and
// "fail"; the program runs inside it.
class CliTest : public ::testing::Test {
 protected:
  CliTest() : dir_(fs::temp_directory_path() / ("ulvexocr_cli_test_" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    const std::map<std::string, std::string> images = {
        {"a", "A"}, {"b", "B"}, {"none", "none"}, {"fail", "fail"}};
    for (const auto& [name, content] : images) std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  ~CliTest() override { fs::remove_all(dir_); }

  // Runs ulvexocr with `args`, `input` as standard input, and an environment
  // without any ULVEXOCR_ or proxy variable but `env`; standard output goes
  // to `output` when one is named.
  ProgramRun Ulvexocr(const std::vector<std::string>& args, const std::string& input = "",
                      const std::map<std::string, std::string>& env = {},
                      const std::optional<fs::path>& output = std::nullopt) const {
    std::ofstream(dir_ / "stdin", std::ios::binary) << input;
    const std::string program = std::string(ULVEXOCR_BIN_DIR) + "/ulvexocr";

    std::vector<std::string> argv_storage = {program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      const std::string name = variable.substr(0, variable.find('='));
      if (name.starts_with("ULVEXOCR_") || name.ends_with("_proxy") || name.ends_with("_PROXY")) continue;
      env_storage.push_back(variable);
    }
    for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : env_storage) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, (dir_ / "stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.value_or(dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(spawned);
      return run;
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    run.out = ReadFile(dir_ / "stdout");
    run.err = ReadFile(dir_ / "stderr");
    return run;
  }

  fs::path dir_;
};

constexpr char kUrl[] = "@url";  // stands for the test server's URL in the table

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::map<std::string, std::string> env;
  int status;
  std::string out;
  std::string err;  // a part of standard error; empty: standard error must be empty
  std::size_t requests;
};

TEST_F(CliTest, RecognisesFiles) {
  const std::string a = "QQ%3D%3D\nsecond line\n";
  const std::string b = "Qg%3D%3D\nsecond line\n";
  const std::vector<CliCase> cases = {
      {"one file", {"--url", kUrl, "a"}, "", {}, 0, a, "", 1},
      {"several files get headers",
       {"--url", kUrl, "a", "b"},
       "",
       {},
       0,
       "==> a <==\n" + a + "\n==> b <==\n" + b,
       "",
       2},
      {"no text prints nothing", {"--url", kUrl, "none"}, "", {}, 0, "", "", 1},
      {"no text among several",
       {"--url", kUrl, "a", "none", "b"},
       "",
       {},
       0,
       "==> a <==\n" + a + "\n==> none <==\n\n==> b <==\n" + b,
       "",
       3},
      {"missing file sends nothing",
       {"--url", kUrl, "missing"},
       "",
       {},
       1,
       "",
       "ulvexocr: missing: No such file or directory\n",
       0},
      {"the others run after a missing file",
       {"--url", kUrl, "a", "missing", "b"},
       "",
       {},
       1,
       "==> a <==\n" + a + "\n==> b <==\n" + b,
       "ulvexocr: missing: No such file or directory\n",
       2},
      {"a folder is no image", {"--url", kUrl, "."}, "", {}, 1, "", "ulvexocr: .: Is a directory\n", 0},
      {"error status",
       {"--url", kUrl, "fail"},
       "",
       {},
       1,
       "",
       "ulvexocr: fail: the service answered with HTTP status 500\n",
       1},
      {"standard input", {"--url", kUrl, "-"}, "A", {}, 0, a, "", 1},
      {"standard input among files",
       {"--url", kUrl, "-", "b"},
       "A",
       {},
       0,
       "==> standard input <==\n" + a + "\n==> b <==\n" + b,
       "",
       2},
      {"URL from the environment", {"a"}, "", {{"ULVEXOCR_SERVICE_URL", kUrl}}, 0, a, "", 1},
      {"--url wins over the environment",
       {"--url", kUrl, "a"},
       "",
       {{"ULVEXOCR_SERVICE_URL", "nonsense"}},
       0,
       a,
       "",
       1},
      {"malformed URL in the environment",
       {"a"},
       "",
       {{"ULVEXOCR_SERVICE_URL", "http://x/y"}},
       1,
       "",
       "ulvexocr: ULVEXOCR_SERVICE_URL (environment): \"http://x/y\" must have no path",
       0},
      {"malformed signature",
       {"--url", kUrl, "a"},
       "",
       {{"ULVEXOCR_SIGNATURE", "c2VjcmV0"}},
       1,
       "",
       "ulvexocr: ULVEXOCR_SIGNATURE (environment): must be 64 Base64 characters, not 8\n",
       0},
      {"malformed --url is a usage error",
       {"--url", "ftp://x", "a"},
       "",
       {},
       2,
       "",
       "ulvexocr: --url: \"ftp://x\" must start with http:// or https://\n",
       0},
      {"no file is a usage error", {"--url", kUrl}, "", {}, 2, "", "FILE is required", 0},
      {"unknown option is a usage error", {"--url", kUrl, "--fast", "a"}, "", {}, 2, "", "--fast", 0},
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
  EXPECT_NE(requests[0].body.find("&sig=abc%2B%2F" + std::string(59, 'Z') + "&body="), std::string::npos)
      << requests[0].body;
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
