#include "tests/support/service_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

extern char** environ;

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
  std::vector<std::string> arguments = {options.program, "--listen", "127.0.0.1:0"};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) variables[name] = value;
  std::vector<std::string> environment;
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);

  std::vector<char*> argv, envp;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  Pipe out, err;
  if (!out.Open() || !err.Open()) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  std::unique_ptr<ServiceProcess> process(new ServiceProcess);
  const int spawned =
      posix_spawn(&process->pid_, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out.write);
  close(err.write);
  if (spawned != 0) {
    close(out.read);
    close(err.read);
    process->exited_ = true;
    return std::unexpected("cannot start " + options.program + ": " + std::strerror(spawned));
  }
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
  const Clock::time_point deadline = Clock::now() + limit;
  while (!exited_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      exited_ = true;
      if (done == pid_ && WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string ServiceProcess::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

}  // namespace ulvexocr::testing
