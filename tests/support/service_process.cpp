#include "tests/support/service_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "tests/support/program.h"

namespace ulvexocr::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read = -1, write = -1;
  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// Reads one line from `fd` until `deadline`; nullopt at end of file or time-out.
std::optional<std::string> ReadLine(int fd, Clock::time_point deadline) {
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::expected<std::unique_ptr<ServiceProcess>, std::string> ServiceProcess::Start(const Options& options) {
  StartOptions start;
  start.arguments = {"--listen", "127.0.0.1:0"};
  start.arguments.insert(start.arguments.end(), options.arguments.begin(), options.arguments.end());
  start.environment = ChildEnvironment(
      std::map<std::string, std::string>(options.environment.begin(), options.environment.end()), true);

  Pipe out, err;
  if (!out.Open() || !err.Open()) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  start.stdout_fd = out.write;
  start.stderr_fd = err.write;
  std::unique_ptr<ServiceProcess> process(new ServiceProcess);
  const auto pid = StartProgram(options.program, start);
  close(out.write);
  close(err.write);
  if (!pid) {
    close(out.read);
    close(err.read);
    process->exited_ = true;
    return std::unexpected(pid.error());
  }
  process->pid_ = *pid;
  process->stdout_fd_ = out.read;
  process->log_reader_ = std::thread([p = process.get(), fd = err.read] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(p->log_mutex_);
      p->log_.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
  });

  const auto fail = [&](const std::string& why) {
    const std::optional<int> status = process->Stop(std::chrono::seconds(10));
    return std::unexpected(why + " (exit status " + (status ? std::to_string(*status) : "none") +
                           "); its standard error:\n" + process->log());
  };
  const Clock::time_point deadline = Clock::now() + options.start_timeout;
  const std::optional<std::string> first_line = ReadLine(out.read, deadline);
  if (!first_line) return fail("the service printed no address");
  process->url_ = *first_line;
  const std::size_t colon = first_line->rfind(':');
  if (first_line->rfind("http://127.0.0.1:", 0) != 0 || colon == std::string::npos) {
    return fail("the first line is no address: " + *first_line);
  }
  process->port_ = std::stoi(first_line->substr(colon + 1));

  httplib::Client client("127.0.0.1", process->port_);
  client.set_connection_timeout(std::chrono::seconds(1));
  while (Clock::now() < deadline) {
    if (auto reply = client.Get("/healthz"); reply && reply->status == 200) return process;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("GET /healthz did not answer 200");
}

ServiceProcess::~ServiceProcess() {
  if (!exited_) Stop();
  if (log_reader_.joinable()) log_reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::optional<int> ServiceProcess::Stop(std::chrono::milliseconds limit) {
  if (!exited_) kill(pid_, SIGTERM);
  std::optional<int> status = WaitForExit(limit);
  if (!exited_) {
    kill(pid_, SIGKILL);
    WaitForExit(std::chrono::seconds(10));
    status.reset();
  }
  if (log_reader_.joinable()) log_reader_.join();
  return status;
}

std::optional<int> ServiceProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (exited_) return std::nullopt;
  const std::optional<int> status = WaitForProgram(pid_, limit);
  if (!status) return std::nullopt;
  exited_ = true;
  // A signal's end (128 + its number) is no exit status.
  if (*status < 0 || *status >= 128) return std::nullopt;
  return status;
}

std::string ServiceProcess::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

}  // namespace ulvexocr::testing
