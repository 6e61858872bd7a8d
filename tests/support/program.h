#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/proxy_variables.h"

// Starting programs from tests, and keeping clients off any proxy.
namespace ulvexocr::testing {

#ifndef _WIN32  // the Windows tests start no programs

// This process's environment for a child, as "NAME=value" entries: without
// the proxy variables, without the ULVEXOCR_ settings unless
// `keep_settings`, then `set` on top.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& set = {},
                                          bool keep_settings = false);

struct StartOptions {
  std::vector<std::string> arguments;    // after the program's own name
  std::vector<std::string> environment;  // complete, e.g. from ChildEnvironment
  // Descriptors for the child's standard input, output and error; -1 gives
  // /dev/null. They stay open in the caller.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::string working_directory = {};  // empty: the test's own
  // Leads a process group of its own (its id is the child's), as a shell
  // starts a command, so that kill(-pid, ...) signals it and every helper it
  // left in its group, as Ctrl-C in a terminal does.
  bool own_process_group = false;
};

// Starts `program` (a path, or a name looked up in PATH); its process id, or why
// it could not start.
std::expected<pid_t, std::string> StartProgram(const std::string& program, const StartOptions& options);

// Waits up to `limit` for the child `pid` to end and reaps it: its exit
// status, 128 + the signal's number when a signal ended it, nullopt when it
// still runs.
std::optional<int> WaitForProgram(pid_t pid, std::chrono::milliseconds limit);

struct RunOptions {
  std::vector<std::string> arguments = {};
  std::string input = {};  // standard input
  // Set on top of ChildEnvironment(), which drops proxies and settings.
  std::map<std::string, std::string> environment = {};
  bool keep_settings = false;
  std::string working_directory = {};
  // Standard output goes to this file (such as /dev/full) instead of `out`.
  std::string output_path = {};
  // A program still running then is killed, and its status is -1.
  std::chrono::milliseconds limit{std::chrono::seconds(120)};
};

struct ProgramRun {
  // Exit status, 128 + signal number, or -1 when it could not start or was
  // killed for running too long (`err` then says which).
  int status = -1;
  std::string out, err;
};

// Runs `program` to its end with `options` and collects what it writes.
ProgramRun RunProgram(const std::string& program, const RunOptions& options = {});

#endif

}  // namespace ulvexocr::testing
