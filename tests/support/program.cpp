/*
 * Starts test child processes with posix_spawn and collects their results. ChildEnvironment builds
 * the child's variables, StartProgram wires its standard descriptors and spawns it, and
 * WaitForProgram polls until it can reap it. RunProgram chains all three: standard input from a
 * rewound anonymous file, output and error through close-on-exec pipes whose write ends the parent
 * drops once the child is spawned, both drained with poll until end of file or the deadline, then
 * the child is reaped, or killed and reaped when time runs out.
 */
#include "tests/support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace ulvexocr::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the descriptor on every path out.
class Fd {
 public:
  // Owns at most one descriptor; -1 means none. Copying is deleted so that two owners never close
  // the same number.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  // Closes the held descriptor, if any, before taking the new one, so one Fd can be reused without
  // leaking.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Names from environ are dropped when `set` holds them, so each name appears once and `set` wins:
// with A=0 in this process and {A: 1} in `set`, only A=1 is passed on.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& set, bool keep_settings) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    // An entry without '=' makes find give npos, so the whole entry counts as its name.
    const std::string name = variable.substr(0, variable.find('='));
    if (IsProxyVariable(name) || (!keep_settings && name.starts_with("ULVEXOCR_")) || set.contains(name)) {
      continue;
    }
    environment.push_back(variable);
  }
  for (const auto& [name, value] : set) environment.push_back(name + "=" + value);
  return environment;
}

std::expected<pid_t, std::string> StartProgram(const std::string& program, const StartOptions& options) {
  std::vector<std::string> arguments = {program};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  // argv and envp hold char pointers into these local copies, which must live until posix_spawnp
  // returns.
  std::vector<std::string> environment = options.environment;
  std::vector<char*> argv, envp;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  // The file actions run in the child only, so the caller's descriptors stay as they are; a
  // missing one becomes /dev/null, read-only for input (target 0) and write-only for output and
  // error.
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.own_process_group) {
    // Group id 0 with POSIX_SPAWN_SETPGROUP makes the child's group id equal its own process id.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  // posix_spawnp looks the name up in PATH when it holds no slash, and returns an error number
  // instead of setting errno, hence strerror(spawned).
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected("cannot start " + program + ": " + std::strerror(spawned));
  return pid;
}

std::optional<int> WaitForProgram(pid_t pid, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 at once while the child still runs; the loop then sleeps 5 ms and checks
    // again until the deadline.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // A child ended by a signal is reported like a shell does: SIGKILL, signal 9, gives 137.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -1;  // not our child, or already reaped
    // The deadline is checked only after one waitpid, so a zero limit still reaps a child that has
    // already ended.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ProgramRun RunProgram(const std::string& program, const RunOptions& options) {
  ProgramRun run;
  // Standard input from an anonymous file: no writer thread, no pipe to fill.
  Fd input(memfd_create("stdin", MFD_CLOEXEC));
  // The whole input must go in one write; the offset is then set back to 0 so the child reads from
  // the start.
  if (input.get() < 0 ||
      ::write(input.get(), options.input.data(), options.input.size()) !=
          static_cast<ssize_t>(options.input.size()) ||
      ::lseek(input.get(), 0, SEEK_SET) != 0) {
    run.err = std::string("cannot prepare standard input: ") + std::strerror(errno);
    return run;
  }
  int out_pipe[2], err_pipe[2];
  // The pipes are close-on-exec so that the child keeps only the ends dup2 gives it as descriptors
  // 1 and 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd output_file;
  if (!options.output_path.empty()) {
    output_file.Reset(::open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (output_file.get() < 0) {
      run.err = "cannot open " + options.output_path + ": " + std::strerror(errno);
      return run;
    }
  }

  StartOptions start;
  start.arguments = options.arguments;
  start.environment = ChildEnvironment(options.environment, options.keep_settings);
  start.stdin_fd = input.get();
  start.stdout_fd = output_file.get() >= 0 ? output_file.get() : out_write.get();
  start.stderr_fd = err_write.get();
  start.working_directory = options.working_directory;
  const auto pid = StartProgram(program, start);
  // The parent's write ends must be closed here: while any copy stays open, the read ends never
  // see end of file and the drain loop runs until the deadline. With output_path set, the output
  // pipe is never used and ends at once, leaving `out` empty.
  out_write.Reset();
  err_write.Reset();
  if (!pid) {
    run.err = pid.error();
    return run;
  }

  // Both pipes are drained together, so that neither fills up and stalls
  // the program while the other is read.
  const Clock::time_point deadline = Clock::now() + options.limit;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  bool timed_out = false;
  // Poll skips entries whose fd is negative, so a stream at end of file drops out and the loop
  // ends when both have.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // The remaining milliseconds bound each poll, so the deadline holds even when the child writes
    // nothing.
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
  }
  if (timed_out) {
    // The status stays -1 here; the kill is followed by a reap so that no zombie is left behind.
    kill(*pid, SIGKILL);
    WaitForProgram(*pid, std::chrono::seconds(10));
    run.err += "\n(killed: still running after " + std::to_string(options.limit.count()) + " ms)";
    return run;
  }
  // A child that closed both streams but has not ended within 60 s also reports -1.
  run.status = WaitForProgram(*pid, std::chrono::seconds(60)).value_or(-1);
  return run;
}

}  // namespace ulvexocr::testing
