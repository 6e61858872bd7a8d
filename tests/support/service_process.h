#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/local_service.h"

namespace ulvexocr::testing {

// A running ulvexocr-service process on a free loopback port, for end-to-end
// tests: the clients' LocalService, with its whole standard error (the
// request log) kept for the test.
class ServiceProcess {
 public:
  // `program` is the path of ulvexocr-service, e.g. ULVEXOCR_BIN_DIR "/ulvexocr-service".
  using Options = LocalService::Options;

  // Starts the service and waits until GET /healthz answers 200. Fails with
  // the reason, the exit status and the service's standard error when it
  // does not come up.
  static std::expected<std::unique_ptr<ServiceProcess>, std::string> Start(const Options& options);

  const std::string& url() const { return service_->url(); }  // "http://127.0.0.1:PORT"
  int port() const { return service_->port(); }
  pid_t pid() const { return static_cast<pid_t>(service_->pid()); }

  // Sends SIGTERM and waits up to `limit` for the process to end. Gives its
  // exit status, or nullopt when it was killed by a signal or had to be killed
  // because it did not end in time.
  std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return service_->Stop(limit);
  }

  // Everything the service wrote to standard error so far.
  std::string log() const { return service_->log(); }

 private:
  explicit ServiceProcess(std::unique_ptr<LocalService> service) : service_(std::move(service)) {}

  std::unique_ptr<LocalService> service_;
};

// Process ids of the ulvexocr-service processes whose parent is `parent`,
// found by their program path (the service starts itself again through
// /proc/self/exe, which renames it "exe"); also those not yet reaped.
std::vector<long> ServiceProcessesOf(long parent);

// Whether process `pid` has ended: gone, or a zombie waiting to be reaped.
bool ProcessEnded(long pid);

}  // namespace ulvexocr::testing
