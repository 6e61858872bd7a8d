#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ulvexocr::testing {

// A running ulvexocr-service process on a free loopback port, for end-to-end
// tests. Its standard error (the request log) is collected for the test.
class ServiceProcess {
 public:
  struct Options {
    // Path of the ulvexocr-service program, e.g. ULVEXOCR_BIN_DIR "/ulvexocr-service".
    std::string program;
    // Added after "--listen 127.0.0.1:0".
    std::vector<std::string> arguments;
    // Set in the service's environment on top of the test's own (which
    // keeps its ULVEXOCR_ settings and loses its proxy variables).
    std::vector<std::pair<std::string, std::string>> environment;
    // For the first line of output and for /healthz to answer 200.
    std::chrono::milliseconds start_timeout{std::chrono::seconds(120)};
  };

  // Starts the service, reads the address from its first line of output and
  // waits until GET /healthz answers 200. Fails with the reason, the exit
  // status and the service's standard error when it does not come up.
  static std::expected<std::unique_ptr<ServiceProcess>, std::string> Start(const Options& options);

  ~ServiceProcess();  // Stop() unless already stopped
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends SIGTERM and waits up to `limit` for the process to end. Gives its
  // exit status, or nullopt when it was killed by a signal or had to be killed
  // because it did not end in time.
  std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Everything the service wrote to standard error so far.
  std::string log() const;

 private:
  ServiceProcess() = default;
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  bool exited_ = false;
  std::string url_;
  int port_ = 0;
  int stdout_fd_ = -1;
  std::thread log_reader_;
  mutable std::mutex log_mutex_;
  std::string log_;  // guarded by log_mutex_
};

}  // namespace ulvexocr::testing
