#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/child_process.h"
#include "client/request.h"
#include "settings/settings.h"

namespace ulvexocr {

// Why a local service did not come up.
struct LocalServiceFailure {
  // "exit status 1", "no address within 60 s", "cannot run ...: No such file
  // or directory", "cancelled".
  std::string reason;
  // What the service wrote to standard error before it failed (up to the
  // Options' limit).
  std::string log;
  bool cancelled = false;

  // The first line of `log` when there is one, else `reason`: the service
  // says why it failed in its first line.
  std::string Summary() const;
};

// A ulvexocr-service process on a free loopback port, started with
// "--listen 127.0.0.1:0 --stop-on-stdin-eof", so that it ends with this
// process however this one ends. Stopped and reaped when destroyed.
class LocalService {
 public:
  struct Options {
    // Path of the ulvexocr-service program.
    std::string program;
    // Added after the options above, such as {"--engines", "1"}.
    std::vector<std::string> arguments;
    // Set in the service's environment on top of this process's.
    std::vector<std::pair<std::string, std::string>> environment;
    // For the first line of output (the address, printed once the engines
    // are loaded) and for /healthz to answer 200.
    std::chrono::milliseconds start_timeout{std::chrono::seconds(120)};
    // Standard error kept for log(); the rest is read and dropped, so that
    // the service never blocks on it and a long-lived client does not grow.
    std::size_t log_limit = std::numeric_limits<std::size_t>::max();
  };

  // Starts the service, reads its address from its first line of output and
  // waits until GET /healthz answers 200. A stop requested on `cancel` ends
  // the wait (checked every 100 ms) and the service. On failure the service
  // is stopped and the failure holds its standard error.
  static std::expected<std::unique_ptr<LocalService>, LocalServiceFailure> Start(const Options& options,
                                                                                 std::stop_token cancel = {});

  ~LocalService();  // Stop() unless stopped already
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  long pid() const { return child_.id(); }

  // Whether the process is still running (it may have crashed meanwhile).
  bool running();

  // Sends SIGTERM, closes its standard input and waits up to `limit` for the
  // process to end, then kills it. Gives its exit status, or nullopt when it
  // was ended by a signal or had to be killed.
  std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // What the service wrote to standard error so far, up to the limit.
  std::string log() const;

 private:
  LocalService(ChildProcess child, std::size_t log_limit);
  // Waits until the first line of output is in, the output ends or `deadline`
  // or a stop on `cancel` comes; nullopt unless a line came.
  std::optional<std::string> WaitForFirstLine(std::chrono::steady_clock::time_point deadline,
                                              const std::stop_token& cancel);
  // Ends the readers; the child must have ended.
  void JoinReaders();

  ChildProcess child_;
  std::optional<int> stop_status_;
  bool stopped_ = false;
  std::string url_;
  int port_ = 0;
  const std::size_t log_limit_;
  std::thread output_reader_;
  std::thread error_reader_;
  mutable std::mutex mutex_;
  std::condition_variable output_changed_;
  std::string output_;         // guarded by mutex_: the standard output up to its first line
  bool output_ended_ = false;  // guarded by mutex_
  std::string log_;            // guarded by mutex_
};

// The name of the service program, installed beside the clients.
inline constexpr char kServiceProgramName[] = "ulvexocr-service";

// Recognitions for a client (the window, the command) that may start the
// local service itself: when the settings allow it (the service URL is the
// untouched built-in default) and nothing answers there (connection refused),
// it starts `program` once, then sends this and every later recognition to
// that service, and stops it when destroyed. A service that answers at the
// default address is used as it is. Never runs two services at a time; one
// that has ended is started anew by the next recognition. Thread-safe.
class LocalServiceClient {
 public:
  // Starts the ulvexocr-service program beside this program when it needs one.
  LocalServiceClient();
  // Starts `program`, or fails with its error as the reason when it needs to.
  explicit LocalServiceClient(std::expected<std::string, std::string> program,
                              std::chrono::milliseconds start_timeout = std::chrono::seconds(120));
  ~LocalServiceClient();
  LocalServiceClient(const LocalServiceClient&) = delete;
  LocalServiceClient& operator=(const LocalServiceClient&) = delete;

  // RecognizeImage, or the same sent to the local service it started. A
  // service that fails to start is Kind::kLocalServiceFailed with the first
  // line of the service's standard error (or the reason) as the detail; a stop
  // requested on options.cancel while it starts is Kind::kCancelled and stops
  // it again.
  std::expected<std::string, RecognitionError> RecognizeImage(ByteView image, const Settings& settings,
                                                              const RequestOptions& options = {});
  // RecognizePages and RecognizePdf in the same way.
  std::expected<std::string, RecognitionError> RecognizePages(ByteView image, const Settings& settings,
                                                              const RequestOptions& options = {});
  std::expected<std::string, RecognitionError> RecognizePdf(ByteView image, const Settings& settings,
                                                            const RequestOptions& options = {});

  // The URL of the service it started and still runs, else empty.
  std::string started_url();

 private:
  using Request = std::expected<std::string, RecognitionError> (*)(ByteView, const Settings&,
                                                                   const RequestOptions&);
  // `request`, sent to the local service where it must be.
  std::expected<std::string, RecognitionError> Send(Request request, ByteView image, const Settings& settings,
                                                    const RequestOptions& options);
  // The running service's URL, starting it when there is none.
  std::expected<std::string, RecognitionError> EnsureStarted(const Settings& settings,
                                                             std::stop_token cancel);

  const std::expected<std::string, std::string> program_;
  const std::chrono::milliseconds start_timeout_;
  std::mutex mutex_;
  std::unique_ptr<LocalService> service_;  // guarded by mutex_
};

}  // namespace ulvexocr
