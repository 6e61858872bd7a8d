/*
 * Wraps a started LocalService in a ServiceProcess, and reads /proc to find service processes by
 * parent and to tell whether a process has ended. Start turns LocalService's failure into one
 * message that carries the reason and the service's standard error. StateAndParent parses a
 * process's stat line and is shared by ServiceProcessesOf and ProcessEnded.
 */
#include "tests/support/service_process.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace ulvexocr::testing {

std::expected<std::unique_ptr<ServiceProcess>, std::string> ServiceProcess::Start(const Options& options) {
  auto started = LocalService::Start(options);
  if (!started) {
    return std::unexpected("the service did not start: " + started.error().reason +
                           "; its standard error:\n" + started.error().log);
  }
  // new is used because the constructor is private, out of make_unique's reach.
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(std::move(*started)));
}

namespace {

// The state letter and the parent of process `pid` from /proc/PID/stat
// ("PID (COMM) STATE PPID ..."); nullopt when there is no such process.
std::optional<std::pair<char, long>> StateAndParent(const std::filesystem::path& process) {
  std::ifstream stat(process / "stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold spaces or parentheses, so the fields are read after the last ')':
  // "12 (a) b) S 1" gives ('S', 1).
  const std::size_t close = line.rfind(')');
  char state = 0;
  long parent = 0;
  if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) {
    return std::nullopt;
  }
  return std::pair{state, parent};
}

}  // namespace

std::vector<long> ServiceProcessesOf(long parent) {
  std::vector<long> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    // Only the numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string program;
    // cmdline holds NUL-separated arguments; the first is the program path. A process gone
    // meanwhile reads as empty and is skipped.
    std::getline(cmdline, program, '\0');
    if (!program.ends_with("/ulvexocr-service")) continue;
    const auto state = StateAndParent(entry.path());
    if (state && state->second == parent) found.push_back(std::stol(name));
  }
  return found;
}

bool ProcessEnded(long pid) {
  const auto state = StateAndParent("/proc/" + std::to_string(pid));
  // Z is a zombie and X a dead process; a missing or unreadable stat counts as ended too.
  return !state || state->first == 'Z' || state->first == 'X';
}

}  // namespace ulvexocr::testing
