#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The platform's part of running a helper program: starting it with pipes on
// its standard streams, reading them, stopping and reaping it. Everything
// above this (what to run, what to read, when to give up) is portable.
namespace ulvexocr {

// How a child process ended.
struct ChildExit {
  // The exit status, or nullopt when the child was ended by a signal.
  std::optional<int> status;
  // "exit status 1", "ended by signal 9 (Killed)".
  std::string description;
};

// A running child process whose standard output and standard error are pipes
// to this process, and whose standard input is a pipe that this process
// holds open until the child is stopped or this process ends, however it
// ends: a child that watches its standard input for its end never outlives
// this process. On POSIX the child runs in a process group of its own, so
// that the signals a terminal sends to this process's group (Ctrl-C) do not
// reach it. Move-only; the destructor kills and reaps a child that is
// still running. The reads may run on other threads than the rest.
class ChildProcess {
 public:
  // Starts `program` (a path, not looked up in PATH) with `arguments` (not
  // counting the program itself) and this process's environment, with
  // `environment` set on top of it. Fails with the reason.
  static std::expected<ChildProcess, std::string> Start(
      const std::string& program, const std::vector<std::string>& arguments,
      const std::vector<std::pair<std::string, std::string>>& environment);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Blocks until some of the child's standard output (standard error) is
  // there and copies it into `buffer`; 0 once the child has closed it.
  std::size_t ReadOutput(std::span<char> buffer);
  std::size_t ReadError(std::span<char> buffer);

  // Asks the child to stop (SIGTERM) and closes its standard input.
  void RequestStop();
  // Ends the child at once (SIGKILL).
  void Kill();
  // Waits up to `limit` for the child to end and reaps it; nullopt while it
  // is still running. Once it has ended, every call gives the same answer.
  std::optional<ChildExit> Wait(std::chrono::milliseconds limit);

  // The system's process id.
  long id() const;

 private:
  struct Handles;  // the platform's process and pipe handles
  explicit ChildProcess(std::unique_ptr<Handles> handles);

  std::unique_ptr<Handles> handles_;
};

// The path of the program `name` in the folder of the running program, such
// as "/usr/bin/ulvexocr-service" for "ulvexocr-service" when this is
// /usr/bin/ulvexocr; fails with the reason when that folder can't be found.
std::expected<std::string, std::string> ProgramBesideThisOne(const std::string& name);

}  // namespace ulvexocr
