/*
 * Process start-up and shutdown helpers. One re-executes the program with OMP_THREAD_LIMIT=1.
 * Others block SIGINT and SIGTERM and later wait for them with sigtimedwait, using the same signal
 * set each time. A detached thread turns the end of standard input into SIGTERM. The last one
 * splits a listen address.
 */
#include "service/process.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

namespace ulvexocr {

std::expected<void, std::string> EnsureSingleThreadedOpenMp(char** argv) {
  const char* limit = std::getenv("OMP_THREAD_LIMIT");
  if (limit != nullptr && std::strcmp(limit, "1") == 0) return {};
  if (setenv("OMP_THREAD_LIMIT", "1", 1) != 0) {
    return std::unexpected(std::string("cannot set OMP_THREAD_LIMIT: ") + std::strerror(errno));
  }
  // Through the real path, so that the process keeps its name for ps,
  // pgrep and killall; /proc/self/exe would rename it "exe".
  char path[4096];
  // One byte is kept back for the terminating NUL.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    // execv returns only on failure, so control reaching the next execv means this attempt failed.
    execv(path, argv);
  }
  execv("/proc/self/exe", argv);
  return std::unexpected(std::string("cannot start again with OMP_THREAD_LIMIT=1: ") + std::strerror(errno));
}

std::expected<std::filesystem::path, std::string> ProgramFile() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("cannot find the program's own file: /proc/self/exe: " + error.message());
  return program;
}

namespace {
// Shared by BlockStopSignals and WaitForStopSignal, so the signals blocked are exactly those
// waited for.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}
}  // namespace

void BlockStopSignals() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void StopAtEndOfStandardInput() {
  std::thread([] {
    char buffer[256];
    ssize_t n;
    // Reads until end of file (0) or an error other than EINTR, then signals its own process. A
    // blocked SIGTERM stays pending for sigtimedwait.
    while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    }
    kill(getpid(), SIGTERM);
  }).detach();
}

bool WaitForStopSignal(const std::atomic<bool>& give_up) {
  const sigset_t signals = StopSignals();
  const timespec poll{0, 100'000'000};
  while (!give_up) {
    // sigtimedwait returns the signal number on receipt and -1 on timeout. The 100 ms timeout
    // makes give_up checked about ten times a second.
    if (sigtimedwait(&signals, nullptr, &poll) > 0) return true;
  }
  return false;
}

std::expected<std::pair<std::string, int>, std::string> ParseListenAddress(const std::string& address) {
  // The last colon separates the port, so the colons of an IPv6 host stay in the host:
  // "[::1]:8086" gives host "::1" and port 8086.
  const std::size_t colon = address.rfind(':');
  const auto bad = [&](const std::string& why) {
    return std::unexpected("--listen \"" + address + "\": " + why +
                           " (expected HOST:PORT such as 127.0.0.1:8086)");
  };
  if (colon == std::string::npos) return bad("no port");
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return bad("no host");
  int port = -1;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars must consume the whole text: "80x" and "" are refused, as is 70000.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return bad("the port must be a number from 0 to 65535");
  }
  return std::pair{host, port};
}

}  // namespace ulvexocr
