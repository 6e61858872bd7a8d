/*
 * Starts a local service program as a child process, reads its address from the first line it
 * prints, and waits until a health request to it succeeds. LocalService owns the child and two
 * reader threads, which share a mutex-guarded buffer of the child's first output line and a capped
 * log of its standard error. Start waits on a condition variable for that line, and Stop ends the
 * child and joins the readers. LocalServiceClient sends each request as configured; when it may
 * start a service and the connection was refused, it starts one under its mutex and repeats the
 * request there.
 */
#include "client/local_service.h"

#include <array>
#include <charconv>

#include "client/curl_easy.h"
#include "encoding/describe.h"

namespace ulvexocr {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long Perform and WaitForFirstLine sleep at most before they look at cancellation and the
// deadline again.
constexpr milliseconds kTick{100};
constexpr milliseconds kHealthPollInterval{20};
// How long to wait for the child after SIGKILL.
constexpr milliseconds kStopLimit{10'000};

// The port of "http://127.0.0.1:PORT", the only address the service is
// asked to listen on; nullopt for anything else.
std::optional<int> LoopbackPort(const std::string& url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  int port = 0;
  const char* begin = url.data() + kPrefix.size();
  const char* end = url.data() + url.size();
  const auto [stop, error] = std::from_chars(begin, end, port);
  if (error != std::errc() || stop != end || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

// Returning the full size tells libcurl the body was taken; otherwise libcurl would write it to
// standard output.
std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Whether GET `url`/healthz answers 200 within a second.
bool IsHealthy(const std::string& url) {
  auto curl = CurlEasy::Create();
  if (!curl) return false;
  const std::string health = url + "/healthz";
  CURLcode setup = CURLE_OK;
  // Stops at the first option libcurl refuses and keeps that code.
  const auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl->Set(option, value);
  };
  set(CURLOPT_URL, health.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NOPROXY, "*");  // our own child on loopback, whatever proxy the user has
  set(CURLOPT_TIMEOUT_MS, 1000L);
  set(CURLOPT_WRITEFUNCTION, &DiscardBody);
  if (setup != CURLE_OK) return false;
  // The interrupt never fires; the one-second timeout bounds the call.
  return curl->Perform(kTick, [] { return false; }) == CURLE_OK && curl->ResponseCode() == 200;
}

}  // namespace

// Takes the first line of the log without trailing '\r' and spaces, or `reason` when that line is
// empty: the log "port busy\r\nmore" gives "port busy".
std::string LocalServiceFailure::Summary() const {
  std::string_view first = log;
  first = first.substr(0, first.find('\n'));
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.remove_suffix(1);
  return first.empty() ? reason : std::string(first);
}

LocalService::LocalService(ChildProcess child, std::size_t log_limit)
    : child_(std::move(child)), log_limit_(log_limit) {}

std::expected<std::unique_ptr<LocalService>, LocalServiceFailure> LocalService::Start(
    const Options& options, std::stop_token cancel) {
  // The address the child listens on is read back from its first output line below, not chosen
  // here.
  std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--stop-on-stdin-eof"};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  auto child = ChildProcess::Start(options.program, arguments, options.environment);
  if (!child) return std::unexpected(LocalServiceFailure{child.error(), {}});

  // The readers hold `self`, a raw pointer to the heap object; Stop joins them, and the destructor
  // calls Stop, so they never outlive it.
  std::unique_ptr<LocalService> service(new LocalService(std::move(*child), options.log_limit));
  LocalService* self = service.get();
  self->output_reader_ = std::thread([self] {
    std::array<char, 256> buffer;
    // Ends when ReadOutput gives 0: the child's output closed or a read failed.
    while (const std::size_t n = self->child_.ReadOutput(buffer)) {
      std::lock_guard lock(self->mutex_);
      // Only the first line matters; the rest is read so that the service
      // never blocks on a full pipe.
      if (self->output_.find('\n') == std::string::npos) self->output_.append(buffer.data(), n);
      self->output_changed_.notify_all();
    }
    std::lock_guard lock(self->mutex_);
    // Lets WaitForFirstLine give up when output closed without a whole line.
    self->output_ended_ = true;
    self->output_changed_.notify_all();
  });
  self->error_reader_ = std::thread([self] {
    std::array<char, 4096> buffer;
    while (const std::size_t n = self->child_.ReadError(buffer)) {
      std::lock_guard lock(self->mutex_);
      // Takes at most what is left under log_limit_, so log_ never exceeds it. The rest is read
      // and dropped, so the child never blocks on a full pipe.
      self->log_.append(buffer.data(), std::min(n, self->log_limit_ - self->log_.size()));
    }
  });

  // Each failure stops the child first, so the log copied into the failure is complete.
  const auto fail = [&](std::string reason, bool cancelled = false) {
    service->Stop();  // also waits for the readers, so that the log is whole
    return std::unexpected(LocalServiceFailure{std::move(reason), service->log(), cancelled});
  };
  // One deadline covers both the first line and the health checks.
  const Clock::time_point deadline = Clock::now() + options.start_timeout;
  const std::optional<std::string> first_line = self->WaitForFirstLine(deadline, cancel);
  if (cancel.stop_requested()) return fail("cancelled", true);
  if (!first_line) {
    // Half a second lets a child that closed its output while exiting be reaped, so its exit is
    // reported instead of a timeout.
    if (const std::optional<ChildExit> exit = self->child_.Wait(milliseconds(500))) {
      // It ended before it printed its address: its log says why.
      return fail(options.program + " ended with " + exit->description);
    }
    return fail(options.program + " printed no address within " + DescribeDuration(options.start_timeout));
  }
  const std::optional<int> port = LoopbackPort(*first_line);
  if (!port) return fail(options.program + " printed no loopback address but \"" + *first_line + "\"");
  self->url_ = *first_line;
  self->port_ = *port;

  // Each check is bounded at one second and repeated every kHealthPollInterval until it succeeds,
  // the start is cancelled, the child ends or the deadline passes.
  while (!IsHealthy(self->url_)) {
    if (cancel.stop_requested()) return fail("cancelled", true);
    if (const std::optional<ChildExit> exit = self->child_.Wait(milliseconds(0))) {
      return fail(options.program + " ended with " + exit->description);
    }
    if (Clock::now() >= deadline) {
      return fail("GET " + self->url_ + "/healthz did not answer 200 within " +
                  DescribeDuration(options.start_timeout));
    }
    std::this_thread::sleep_for(kHealthPollInterval);
  }
  return service;
}

// Gives the first line without '\n' or a trailing '\r'. It gives nullopt when output ended, cancel
// was requested or the deadline passed first. It waits in slices of at most kTick, since nothing
// notifies the condition on cancel.
std::optional<std::string> LocalService::WaitForFirstLine(Clock::time_point deadline,
                                                          const std::stop_token& cancel) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (const std::size_t end = output_.find('\n'); end != std::string::npos) {
      std::string line = output_.substr(0, end);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    if (output_ended_ || cancel.stop_requested() || Clock::now() >= deadline) return std::nullopt;
    output_changed_.wait_for(lock, std::min<Clock::duration>(kTick, deadline - Clock::now()));
  }
}

LocalService::~LocalService() {
  if (!stopped_) Stop();
}

// Each call polls waitpid once; false once stopped or once the child has ended.
bool LocalService::running() { return !stopped_ && !child_.Wait(milliseconds(0)); }

// Closes the child's input and sends SIGTERM, waits up to `limit`, and otherwise kills it and
// waits up to kStopLimit more. It gives a status only for a child that exited by itself within
// `limit`, and nullopt after a kill or a signal. Later calls return the same value and do nothing
// else.
std::optional<int> LocalService::Stop(milliseconds limit) {
  if (stopped_) return stop_status_;
  child_.RequestStop();
  std::optional<ChildExit> exit = child_.Wait(limit);
  if (!exit) {
    child_.Kill();
    child_.Wait(kStopLimit);
  } else {
    stop_status_ = exit->status;
  }
  // The readers end only when the child's pipes close, so they are joined after the wait.
  JoinReaders();
  stopped_ = true;
  return stop_status_;
}

void LocalService::JoinReaders() {
  if (output_reader_.joinable()) output_reader_.join();
  if (error_reader_.joinable()) error_reader_.join();
}

std::string LocalService::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace ulvexocr

namespace ulvexocr {

namespace {

std::unexpected<RecognitionError> Failure(RecognitionError::Kind kind, std::string detail) {
  RecognitionError error{};
  error.kind = kind;
  error.detail = std::move(detail);
  return std::unexpected(std::move(error));
}

// The window and the command send one request at a time, so the log is
// needed only for the reason of a failed start.
constexpr std::size_t kClientLogLimit = 4096;
}  // namespace

// A program that cannot be found is kept as an error in program_ and reported only when a start is
// first needed.
LocalServiceClient::LocalServiceClient() : LocalServiceClient(ProgramBesideThisOne(kServiceProgramName)) {}

LocalServiceClient::LocalServiceClient(std::expected<std::string, std::string> program,
                                       milliseconds start_timeout)
    : program_(std::move(program)), start_timeout_(start_timeout) {}

LocalServiceClient::~LocalServiceClient() = default;

// Empty when no service was started or it has ended.
std::string LocalServiceClient::started_url() {
  std::lock_guard lock(mutex_);
  return service_ && service_->running() ? service_->url() : std::string();
}

std::expected<std::string, RecognitionError> LocalServiceClient::RecognizeImage(ByteView image,
                                                                                const Settings& settings,
                                                                                const RequestOptions& options) {
  return Send(&ulvexocr::RecognizeImage, image, settings, options);
}

std::expected<std::string, RecognitionError> LocalServiceClient::RecognizePages(ByteView image,
                                                                                const Settings& settings,
                                                                                const RequestOptions& options) {
  return Send(&ulvexocr::RecognizePages, image, settings, options);
}

std::expected<std::string, RecognitionError> LocalServiceClient::RecognizePdf(ByteView image,
                                                                              const Settings& settings,
                                                                              const RequestOptions& options) {
  return Send(&ulvexocr::RecognizePdf, image, settings, options);
}

// When starting is not allowed, the request goes out as configured. Otherwise a running service's
// URL replaces service_url. With none running, the configured URL is tried first; only a refused
// connection starts the service and repeats the request against it, and any other outcome is
// returned as is.
std::expected<std::string, RecognitionError> LocalServiceClient::Send(Request request, ByteView image,
                                                                      const Settings& settings,
                                                                      const RequestOptions& options) {
  if (!settings.may_start_local_service) return request(image, settings, options);
  Settings local = settings;
  local.service_url = started_url();
  if (local.service_url.empty()) {
    auto result = request(image, settings, options);
    if (result || !result.error().connection_refused) return result;
    auto url = EnsureStarted(settings, options.cancel);
    if (!url) return std::unexpected(url.error());
    local.service_url = std::move(*url);
  }
  return request(image, local, options);
}

std::expected<std::string, RecognitionError> LocalServiceClient::EnsureStarted(const Settings& settings,
                                                                               std::stop_token cancel) {
  // Held while the service starts: a second caller waits for it and uses it.
  std::lock_guard lock(mutex_);
  // Checked under the lock: a caller that waited here finds the service another caller just
  // started.
  if (service_ && service_->running()) return service_->url();
  service_.reset();  // one that ended: reaped before the next one starts
  if (!program_) return Failure(RecognitionError::Kind::kLocalServiceFailed, program_.error());
  LocalService::Options options;
  options.program = *program_;
  // The service must accept exactly the signature this client sends.
  options.environment = {{kSignatureSetting, settings.signature}};
  options.start_timeout = start_timeout_;
  options.log_limit = kClientLogLimit;
  auto started = LocalService::Start(options, std::move(cancel));
  if (!started) {
    if (started.error().cancelled) {
      return Failure(RecognitionError::Kind::kCancelled, "while the local service started");
    }
    // Summary gives the first line of the service's log, or the reason when the log has none.
    return Failure(RecognitionError::Kind::kLocalServiceFailed, started.error().Summary());
  }
  service_ = std::move(*started);
  return service_->url();
}

}  // namespace ulvexocr
