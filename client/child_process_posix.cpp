/*
 * Runs a program as a child process with its standard input, output and error on pipes. The caller
 * can then read the child's output and error, ask it to stop, kill it, and wait for it with a time
 * limit. Start merges this process's environment with the caller's variables and spawns the child
 * with a clean signal state in a process group of its own. Handles holds the pid, the parent's
 * pipe ends and the exit once Wait has reaped the child; it is the state every later call shares.
 */
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "client/child_process.h"

extern char** environ;

namespace ulvexocr {
namespace {

using Clock = std::chrono::steady_clock;

std::string SystemMessage(int error) { return std::strerror(error); }

// Both ends of a pipe, closed unless released; close-on-exec, so that no
// other child this process starts keeps one open.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read_ >= 0) close(read_);
    if (write_ >= 0) close(write_);
  }
  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_ = fds[0];
    write_ = fds[1];
    return true;
  }
  int read() const { return read_; }
  int write() const { return write_; }
  int ReleaseRead() { return std::exchange(read_, -1); }
  int ReleaseWrite() { return std::exchange(write_, -1); }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Sets the descriptor to -1 as it closes it, so a later call or the Handles destructor never
// closes it twice.
void CloseFd(int& fd) {
  if (fd >= 0) close(std::exchange(fd, -1));
}

// Retries a read that a signal interrupted. It gives 0 at end of input, on any other error, for a
// closed (-1) descriptor or for an empty buffer, so a reader loop that stops on 0 stops on every
// one of these.
std::size_t ReadSome(int fd, std::span<char> buffer) {
  if (fd < 0 || buffer.empty()) return 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

// For example, a child that returned 3 gives {3, "exit status 3"}, and one ended by signal 9 gives
// no status and "ended by signal 9 (...)" with strsignal's text. A status that shows neither case
// reports signal 0.
ChildExit DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), "exit status " + std::to_string(WEXITSTATUS(status))};
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return {std::nullopt, "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")"};
}

}  // namespace

struct ChildProcess::Handles {
  // The destructor tests pid > 0, so -1 keeps it from signalling anything when no child was
  // started.
  pid_t pid = -1;
  // Set once the child is reaped; after that no call signals or waits on pid, since the system may
  // reuse the number.
  std::optional<ChildExit> exit;
  int input = -1;  // our ends of the child's standard streams
  int output = -1;
  int error = -1;

  // A child not yet reaped is killed and waited for here, so dropping the object leaves neither a
  // running child nor a zombie; the wait repeats only on EINTR.
  ~Handles() {
    if (pid > 0 && !exit) {
      kill(pid, SIGKILL);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    CloseFd(input);
    CloseFd(output);
    CloseFd(error);
  }
};

std::expected<ChildProcess, std::string> ChildProcess::Start(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::string> argument_storage = {program};
  argument_storage.insert(argument_storage.end(), arguments.begin(), arguments.end());
  // A map, so a caller's variable replaces an inherited one of the same name instead of appearing
  // twice: inherited PATH=/bin with {"PATH", "/opt"} gives one PATH=/opt. Entries without '=' are
  // dropped, and the rest go out sorted by name.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
      variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
  }
  for (const auto& [name, value] : environment) variables[name] = value;
  std::vector<std::string> environment_storage;
  for (const auto& [name, value] : variables) environment_storage.push_back(name + "=" + value);
  // These point into the storage strings, which must stay alive and unchanged until posix_spawn
  // returns.
  std::vector<char*> argv, envp;
  for (std::string& argument : argument_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (std::string& variable : environment_storage) envp.push_back(variable.data());
  envp.push_back(nullptr);

  Pipe input, output, error;
  if (!input.Open() || !output.Open() || !error.Open()) {
    return std::unexpected("cannot make a pipe for " + program + ": " + SystemMessage(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the pipe ends become descriptors 0, 1 and 2; the originals are close-on-exec, so
  // only these copies survive exec.
  posix_spawn_file_actions_adddup2(&actions, input.read(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error.write(), STDERR_FILENO);
  // The child starts with default signal handling and nothing blocked,
  // whatever this process (or libcurl, for a moment) has set for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A process group of its own: Ctrl-C in a terminal signals the
  // terminal's group, and must not stop a helper (the local service) under
  // the requests that the client is still finishing; the helper ends with
  // the standard input pipe this process holds instead.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  auto handles = std::make_unique<Handles>();
  // posix_spawn returns its error number instead of setting errno, hence SystemMessage(spawned).
  const int spawned =
      posix_spawn(&handles->pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    handles->pid = -1;
    return std::unexpected("cannot run " + program + ": " + SystemMessage(spawned));
  }
  // Only the parent's ends move into Handles: the write end of input and the read ends of output
  // and error.
  handles->input = input.ReleaseWrite();
  handles->output = output.ReleaseRead();
  handles->error = error.ReleaseRead();
  // The child's ends close with `input`, `output` and `error` here, so that
  // the reads see the end once the child has ended.
  return ChildProcess(std::move(handles));
}

ChildProcess::ChildProcess(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::size_t ChildProcess::ReadOutput(std::span<char> buffer) {
  return handles_ ? ReadSome(handles_->output, buffer) : 0;
}

std::size_t ChildProcess::ReadError(std::span<char> buffer) {
  return handles_ ? ReadSome(handles_->error, buffer) : 0;
}

// Sends SIGTERM only while the child is unreaped. Closing its input also ends a child that stops
// at end of input.
void ChildProcess::RequestStop() {
  if (!handles_) return;
  if (!handles_->exit) kill(handles_->pid, SIGTERM);
  CloseFd(handles_->input);
}

void ChildProcess::Kill() {
  if (handles_ && !handles_->exit) kill(handles_->pid, SIGKILL);
}

// Polls waitpid without blocking every 10 ms until the child is reaped or `limit` passes; a limit
// of 0 checks once. The exit, once found, is kept and returned by every later call. A waitpid
// failure other than EINTR is kept as a final "lost: ..." exit.
std::optional<ChildExit> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (!handles_) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + limit;
  while (!handles_->exit) {
    int status = 0;
    const pid_t done = waitpid(handles_->pid, &status, WNOHANG);
    if (done == handles_->pid) {
      handles_->exit = DescribeWaitStatus(status);
    } else if (done < 0 && errno != EINTR) {
      handles_->exit = ChildExit{std::nullopt, "lost: " + SystemMessage(errno)};
    } else if (Clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return handles_->exit;
}

long ChildProcess::id() const { return handles_ ? handles_->pid : -1; }

// Reads the running program's path from /proc/self/exe and replaces everything after the last
// slash with `name`: /opt/app/client with "svc" gives /opt/app/svc. readlink adds no terminator,
// so the length it returns bounds the string.
std::expected<std::string, std::string> ProgramBesideThisOne(const std::string& name) {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::unexpected("cannot find this program's folder: " + SystemMessage(errno));
  std::string program(path, static_cast<std::size_t>(length));
  const std::size_t slash = program.rfind('/');
  if (slash == std::string::npos) return std::unexpected("cannot find this program's folder in " + program);
  return program.substr(0, slash + 1) + name;
}

}  // namespace ulvexocr
