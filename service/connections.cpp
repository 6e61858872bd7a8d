#include "service/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "encoding/describe.h"
#include "service/peer.h"
#include "service/refusal.h"
#include "service/reply_bodies.h"

namespace ulvexocr {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// httplib's own limits are 8 KiB for the request line and for each header
// line; a block beyond this is no request of ours.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// After the service answers and closes, what the client still sends is read
// and dropped for this long, so that its close does not turn into a reset
// that would destroy the answer before the client reads it.
constexpr milliseconds kLinger{2000};
// Answers are small and fit in the socket's buffer; a client that reads
// nothing for this long loses its answer.
constexpr milliseconds kWriteTimeout{5000};
constexpr milliseconds kSweepInterval{100};
// Requests on one kept-alive connection, as httplib announces in Keep-Alive.
constexpr std::size_t kMaxRequestsPerConnection = 100;

thread_local BodyReadFailure body_read_failure = BodyReadFailure::kNone;
thread_local bool response_closes = false;
thread_local int serving_socket = -1;

struct Connection {
  enum class State {
    kHeader,     // waiting in the lobby for the rest of its header block
    kIdle,       // kept alive between requests, in the lobby
    kBusy,       // a request thread has it
    kLingering,  // answered and half-closed, in the lobby
  };
  int fd = -1;
  std::string address;
  int port = 0;
  // The address the per-address cap counts: the peer's, or for a trusted
  // proxy's connection the client it forwards for.
  std::string client;
  bool via_proxy = false;  // from a trusted proxy: counted per request
  bool counted = false;    // in the per-address count
  bool refused = false;    // over max_connections, lingering
  bool watched = false;  // in the lobby's epoll set
  State state = State::kHeader;
  Clock::time_point deadline;
  std::string buffer;  // read from the socket, not yet given to httplib
  std::size_t consumed = 0;
  std::size_t requests = 0;

  bool HasHeaderBlock() const { return buffer.find("\r\n\r\n", consumed) != std::string::npos; }
};

std::string PeerAddress(int fd, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  return AddressText(address, &port);
}

// A whole answer for a connection that no request thread serves.
std::string CannedAnswer(const Refusal& refusal) {
  const RefusalStatus status = StatusOf(refusal.kind);
  const std::string body = FormatErrorReply(refusal.message);
  std::string answer =
      "HTTP/1.1 " + std::to_string(status.status) + " " + status.reason +
      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n";
  if (status.retry_after) answer += "Retry-After: 1\r\n";
  return answer + "\r\n" + body;
}

// Best effort, never waiting: it goes into the socket's empty buffer.
void SendNow(int fd, const std::string& data) {
  [[maybe_unused]] const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

// What httplib reads a request from and writes its answer to: first the
// bytes the lobby has read, then the socket, the body at a minimum rate.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, const ConnectionLimits& limits, int stop_fd)
      : connection_(connection), limits_(limits), stop_fd_(stop_fd) {}

  // The body's clock starts with each request.
  void StartRequest() {
    body_start_ = Clock::now();
    body_bytes_ = 0;
  }
  bool broken() const { return broken_; }

  bool is_readable() const override { return connection_.consumed < connection_.buffer.size(); }

  bool is_writable() const override {
    pollfd entry{connection_.fd, POLLOUT, 0};
    return poll(&entry, 1, static_cast<int>(kWriteTimeout.count())) > 0 && (entry.revents & POLLOUT) != 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (connection_.consumed == connection_.buffer.size() && !Fill()) {
      return body_read_failure == BodyReadFailure::kClosed ? 0 : -1;
    }
    const std::size_t length = std::min(size, connection_.buffer.size() - connection_.consumed);
    std::memcpy(ptr, connection_.buffer.data() + connection_.consumed, length);
    connection_.consumed += length;
    return static_cast<ssize_t>(length);
  }

  ssize_t write(const char* ptr, size_t size) override {
    const Clock::time_point deadline = Clock::now() + kWriteTimeout;
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = send(connection_.fd, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < deadline) {
        pollfd entry{connection_.fd, POLLOUT, 0};
        poll(&entry, 1, MillisecondsUntil(deadline));
        continue;
      }
      broken_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.address;
    port = connection_.port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    port = 0;
    ip = getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0
             ? AddressText(address, &port)
             : "";
  }

  socket_t socket() const override { return connection_.fd; }

 private:
  // Refills the empty buffer from the socket by the body's deadline.
  bool Fill() {
    connection_.buffer.clear();
    connection_.consumed = 0;
    const Clock::time_point deadline =
        body_start_ + limits_.body_grace +
        milliseconds(
            static_cast<long long>(body_bytes_ * 1000 / std::max<std::size_t>(1, limits_.min_body_rate)));
    while (true) {
      connection_.buffer.resize(kReadChunk);
      const ssize_t n = recv(connection_.fd, connection_.buffer.data(), kReadChunk, MSG_DONTWAIT);
      connection_.buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n > 0) {
        body_bytes_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Fail(BodyReadFailure::kClosed);
      if (Clock::now() >= deadline) return Fail(BodyReadFailure::kTooSlow);
      pollfd entries[2] = {{connection_.fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      poll(entries, 2, MillisecondsUntil(deadline));
      if ((entries[1].revents & POLLIN) != 0) return Fail(BodyReadFailure::kStopping);
    }
  }

  bool Fail(BodyReadFailure why) {
    body_read_failure = why;
    broken_ = true;
    return false;
  }

  Connection& connection_;
  const ConnectionLimits& limits_;
  int stop_fd_;
  Clock::time_point body_start_ = Clock::now();
  std::size_t body_bytes_ = 0;
  bool broken_ = false;
};

}  // namespace

// The connections that wait without a thread (new, idle, sending their
// headers, lingering), watched by one epoll loop, and the request threads
// that serve the others, started on demand. Called the lobby in comments:
// where connections wait until they are let in.
struct ConnectionServer::ConnectionLoop {
  ConnectionLoop(ConnectionServer& server_in) : server(server_in), limits(server_in.limits_) {}
  ~ConnectionLoop() {
    for (auto& [fd, connection] : connections) close(fd);
    if (epoll_fd >= 0) close(epoll_fd);
    if (stop_fd >= 0) close(stop_fd);
  }

  void Start();
  void Shutdown();
  void Admit(int fd);

  void WatchConnections();  // the epoll loop
  void OnReadable(Connection& connection, Clock::time_point now);
  void Sweep(Clock::time_point now);
  void Watch(Connection& connection);
  void Close(Connection& connection);
  void Linger(Connection& connection, Clock::time_point now);
  void Dispatch(Connection& connection);
  void ServeReadyConnections();  // a request thread's life
  enum class AfterServing { kWaitForNextRequest, kLinger, kClose };
  AfterServing ServeRequests(Connection& connection);
  // Refusals are noted under the mutex and logged after it is released
  // (LogRefusals), so that a slow log never holds up the lobby.
  void Refused(RefusalKind kind, const std::string& address, const std::string& why) {
    refusals.push_back({StatusOf(kind).status, address, why});
  }
  void LogRefusals() {
    std::vector<NotedRefusal> noted;
    {
      std::lock_guard lock(mutex);
      noted.swap(refusals);
    }
    if (!refusal_logger) return;
    for (const NotedRefusal& refusal : noted) refusal_logger(refusal.status, refusal.address, refusal.why);
  }
  // Takes a connection from a trusted proxy into the per-address count by
  // the client its request is forwarded for; false when that client is over
  // its cap (answered and lingering).
  bool CountForwardedClient(Connection& connection, Clock::time_point now);
  // Counts `connection` under its client's address; false when that is over
  // the cap (answered and lingering).
  bool Count(Connection& connection, Clock::time_point now);
  bool IsTrustedProxy(const std::string& address) const {
    return std::find(limits.trusted_proxies.begin(), limits.trusted_proxies.end(), address) !=
           limits.trusted_proxies.end();
  }

  struct NotedRefusal {
    int status;
    std::string address, why;
  };
  std::vector<NotedRefusal> refusals;  // guarded by mutex

  ConnectionServer& server;
  const ConnectionLimits& limits;
  RefusalLogger refusal_logger;
  int epoll_fd = -1;
  int stop_fd = -1;  // an eventfd, readable once stopping: wakes every wait
  std::thread loop;
  std::atomic<bool> stopping{false};
  bool started = false;

  std::mutex mutex;
  std::unordered_map<int, std::unique_ptr<Connection>> connections;  // by descriptor; guarded by mutex
  std::unordered_map<std::string, std::size_t> per_address;          // guarded by mutex
  std::deque<Connection*> ready;                                     // guarded by mutex
  std::condition_variable ready_changed;
  std::vector<std::thread> workers;  // guarded by mutex
  std::size_t idle_workers = 0;      // guarded by mutex
  // Connections refused over max_connections, lingering until they close.
  std::size_t lingering_refused = 0;  // guarded by mutex
};

namespace {

// httplib's accept loop hands each new connection to this queue, which
// passes it to the lobby at once instead of to a thread; its shutdown, once
// the loop has ended, is the lobby's.
class ConnectionLoopQueue final : public httplib::TaskQueue {
 public:
  explicit ConnectionLoopQueue(ConnectionServer::ConnectionLoop& loop) : loop_(loop) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { loop_.Shutdown(); }

 private:
  ConnectionServer::ConnectionLoop& loop_;
};

}  // namespace

void ConnectionServer::ConnectionLoop::Start() {
  std::lock_guard lock(mutex);
  if (started) return;
  started = true;
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = stop_fd;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_fd, &event);
  loop = std::thread([this] { WatchConnections(); });
}

void ConnectionServer::ConnectionLoop::Shutdown() {
  {
    std::lock_guard lock(mutex);
    if (!started || stopping) return;
    stopping = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_fd, &one, sizeof one);
  loop.join();
  std::vector<std::thread> serving;
  {
    std::lock_guard lock(mutex);
    std::vector<Connection*> waiting;
    for (auto& [fd, connection] : connections) {
      if (connection->state != Connection::State::kBusy) waiting.push_back(connection.get());
    }
    for (Connection* connection : waiting) Close(*connection);
    serving = std::move(workers);
  }
  // The request threads answer what they have (and what is ready), then end.
  ready_changed.notify_all();
  for (std::thread& worker : serving) worker.join();
}

void ConnectionServer::ConnectionLoop::Admit(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int port = 0;
  std::string address = PeerAddress(fd, port);
  const Clock::time_point now = Clock::now();
  std::unique_lock lock(mutex);
  if (stopping) {
    lock.unlock();
    close(fd);
    return;
  }
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  connection->address = address;
  connection->client = address;
  connection->port = port;
  Connection& added = *connection;
  if (connections.size() - lingering_refused >= limits.max_connections) {
    // Answered, then closed gracefully like any refusal: closing at once
    // with the client's request unread would reset the connection, and the
    // client might never read the answer. Lingering takes no thread; past
    // twice the cap there is no room even for that.
    const std::string why = "the service has too many connections open";
    if (connections.size() >= 2 * limits.max_connections) {
      lock.unlock();
      SendNow(fd, CannedAnswer({RefusalKind::kTooManyConnections, why + "; try again later"}));
      close(fd);
      return;
    }
    connections.emplace(fd, std::move(connection));
    SendNow(fd, CannedAnswer({RefusalKind::kTooManyConnections, why + "; try again later"}));
    Refused(RefusalKind::kTooManyConnections, address, why);
    Linger(added, now);
    added.refused = true;
    ++lingering_refused;
    lock.unlock();
    LogRefusals();
    return;
  }
  connections.emplace(fd, std::move(connection));
  // A trusted proxy's connections are counted by the client each request
  // names, once its headers are in.
  added.via_proxy = IsTrustedProxy(address);
  if (added.via_proxy || Count(added, now)) {
    added.deadline = now + limits.header_timeout;
    Watch(added);
  }
  lock.unlock();
  LogRefusals();
}

bool ConnectionServer::ConnectionLoop::Count(Connection& connection, Clock::time_point now) {
  std::size_t& count = per_address[connection.client];
  if (count >= limits.max_per_address) {
    // Loopback too: a local process can exhaust the service as well as a remote one.
    const std::string why = "too many connections from " + connection.client + " (at most " +
                            std::to_string(limits.max_per_address) + " at once)";
    SendNow(connection.fd, CannedAnswer({RefusalKind::kTooManyConnections, why + "; try again later"}));
    Refused(RefusalKind::kTooManyConnections, connection.address, why);
    Linger(connection, now);
    return false;
  }
  ++count;
  connection.counted = true;
  return true;
}

// The client a trusted proxy forwards for: the last address of the
// X-Forwarded-For headers that is not itself a trusted proxy (the ones
// before it were written by the client and prove nothing).
bool ConnectionServer::ConnectionLoop::CountForwardedClient(Connection& connection, Clock::time_point now) {
  const std::string_view block = std::string_view(connection.buffer).substr(connection.consumed);
  const std::string_view headers = block.substr(0, block.find("\r\n\r\n"));
  std::vector<std::string_view> hops;
  for (std::size_t at = headers.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t start = at + 2;
    const std::size_t end = std::min(headers.size(), headers.find("\r\n", start));
    const std::string_view line = headers.substr(start, end - start);
    at = end < headers.size() ? end : std::string_view::npos;
    constexpr std::string_view kName = "x-forwarded-for:";
    if (line.size() < kName.size() ||
        !std::equal(kName.begin(), kName.end(), line.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      continue;
    }
    std::string_view value = line.substr(kName.size());
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view hop = value.substr(0, comma);
      while (!hop.empty() && (hop.front() == ' ' || hop.front() == '\t')) hop.remove_prefix(1);
      while (!hop.empty() && (hop.back() == ' ' || hop.back() == '\t')) hop.remove_suffix(1);
      hops.push_back(hop);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  std::string client = connection.address;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const std::optional<std::string> address = CanonicalAddress(*hop);
    // What a trusted proxy wrote but cannot be read leaves the proxy counted.
    if (!address) break;
    client = *address;
    if (!IsTrustedProxy(client)) break;
  }
  if (connection.counted && connection.client == client) return true;
  if (connection.counted) {
    const auto count = per_address.find(connection.client);
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
    connection.counted = false;
  }
  connection.client = client;
  return Count(connection, now);
}

void ConnectionServer::ConnectionLoop::WatchConnections() {
  epoll_event events[64];
  Clock::time_point last_sweep = Clock::now();
  while (!stopping) {
    const int n = epoll_wait(epoll_fd, events, 64, static_cast<int>(kSweepInterval.count()));
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard lock(mutex);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == stop_fd) continue;
        const auto found = connections.find(events[i].data.fd);
        if (found != connections.end() && found->second->watched) OnReadable(*found->second, now);
      }
      if (now - last_sweep >= kSweepInterval) {
        Sweep(now);
        last_sweep = now;
      }
    }
    LogRefusals();
  }
}

void ConnectionServer::ConnectionLoop::OnReadable(Connection& connection, Clock::time_point now) {
  char chunk[16 * 1024];
  if (connection.state == Connection::State::kLingering) {
    const ssize_t n = recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) Close(connection);
    return;
  }
  const std::size_t room = kMaxHeaderBytes - connection.buffer.size();
  const ssize_t n = recv(connection.fd, chunk, std::min(sizeof chunk, room), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    Close(connection);
    return;
  }
  if (connection.state == Connection::State::kIdle) {
    connection.state = Connection::State::kHeader;
    connection.deadline = now + limits.header_timeout;
  }
  // The block's end may straddle two reads.
  const std::size_t from = connection.buffer.size() < 3 ? 0 : connection.buffer.size() - 3;
  connection.buffer.append(chunk, static_cast<std::size_t>(n));
  if (connection.buffer.find("\r\n\r\n", from) != std::string::npos) {
    if (!connection.via_proxy || CountForwardedClient(connection, now)) Dispatch(connection);
  } else if (connection.buffer.size() >= kMaxHeaderBytes) {
    SendNow(connection.fd,
            CannedAnswer({RefusalKind::kHeadersTooLarge, "the request headers are larger than " +
                                                             std::to_string(kMaxHeaderBytes) + " bytes"}));
    Refused(RefusalKind::kHeadersTooLarge, connection.address, "headers too large");
    Linger(connection, now);
  }
}

void ConnectionServer::ConnectionLoop::Sweep(Clock::time_point now) {
  std::vector<Connection*> expired;
  for (auto& [fd, connection] : connections) {
    if (connection->state != Connection::State::kBusy && connection->deadline <= now) {
      expired.push_back(connection.get());
    }
  }
  for (Connection* connection : expired) {
    // Silence for a connection that never began a request: there is nobody to tell.
    if (connection->state != Connection::State::kHeader || connection->buffer.empty()) {
      Close(*connection);
      continue;
    }
    const std::string why =
        "the request headers did not arrive within " + DescribeDuration(limits.header_timeout);
    SendNow(connection->fd, CannedAnswer({RefusalKind::kTooSlow, why}));
    Refused(RefusalKind::kTooSlow, connection->address, why);
    Linger(*connection, now);
  }
}

void ConnectionServer::ConnectionLoop::Watch(Connection& connection) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = connection.fd;
  connection.watched = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, connection.fd, &event) == 0;
}

void ConnectionServer::ConnectionLoop::Close(Connection& connection) {
  if (connection.counted) {
    const auto count = per_address.find(connection.client);
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
  }
  if (connection.refused) --lingering_refused;
  // Closing also takes the descriptor out of the epoll set.
  const int fd = connection.fd;
  close(fd);
  connections.erase(fd);
}

void ConnectionServer::ConnectionLoop::Linger(Connection& connection, Clock::time_point now) {
  shutdown(connection.fd, SHUT_WR);
  if (connection.counted) {
    const auto count = per_address.find(connection.client);
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
    connection.counted = false;
  }
  connection.state = Connection::State::kLingering;
  connection.deadline = now + kLinger;
  std::string().swap(connection.buffer);
  connection.consumed = 0;
  if (!connection.watched) Watch(connection);
}

void ConnectionServer::ConnectionLoop::Dispatch(Connection& connection) {
  epoll_ctl(epoll_fd, EPOLL_CTL_DEL, connection.fd, nullptr);
  connection.watched = false;
  connection.state = Connection::State::kBusy;
  ready.push_back(&connection);
  // Threads are started as requests need them and kept: the connection cap
  // bounds them.
  if (ready.size() > idle_workers && workers.size() < limits.max_connections) {
    workers.emplace_back([this] { ServeReadyConnections(); });
  }
  ready_changed.notify_one();
}

void ConnectionServer::ConnectionLoop::ServeReadyConnections() {
  std::unique_lock lock(mutex);
  while (true) {
    ++idle_workers;
    ready_changed.wait(lock, [this] { return !ready.empty() || stopping; });
    --idle_workers;
    if (ready.empty()) return;
    Connection& connection = *ready.front();
    ready.pop_front();
    lock.unlock();
    const AfterServing after = ServeRequests(connection);
    lock.lock();
    const Clock::time_point now = Clock::now();
    if (after == AfterServing::kClose || stopping) {
      Close(connection);
    } else if (after == AfterServing::kLinger) {
      Linger(connection, now);
    } else {
      // Idle connections keep no buffer.
      const bool idle = connection.buffer.empty();
      if (idle) std::string().swap(connection.buffer);
      connection.state = idle ? Connection::State::kIdle : Connection::State::kHeader;
      connection.deadline = now + (idle ? limits.keep_alive_timeout : limits.header_timeout);
      Watch(connection);
    }
  }
}

ConnectionServer::ConnectionLoop::AfterServing ConnectionServer::ConnectionLoop::ServeRequests(Connection& connection) {
  ConnectionStream stream(connection, limits, stop_fd);
  serving_socket = connection.fd;
  while (true) {
    stream.StartRequest();
    body_read_failure = BodyReadFailure::kNone;
    response_closes = false;
    const bool last = stopping || ++connection.requests >= kMaxRequestsPerConnection;
    bool closed = false;
    const bool answered = server.process_request(stream, last, closed, nullptr);
    if (!answered || stream.broken()) return AfterServing::kClose;
    if (closed || last || response_closes) return AfterServing::kLinger;
    connection.buffer.erase(0, connection.consumed);
    connection.consumed = 0;
    // A pipelined request is served on the same thread.
    if (!connection.HasHeaderBlock()) return AfterServing::kWaitForNextRequest;
  }
}

ConnectionServer::ConnectionServer(ConnectionLimits limits)
    : limits_(limits), loop_(std::make_unique<ConnectionLoop>(*this)) {
  new_task_queue = [this] {
    // httplib listens with a backlog of 5: a burst of connections would
    // wait for the client's SYN retries, seconds, before the lobby saw them.
    ::listen(svr_sock_, SOMAXCONN);
    loop_->Start();
    return new ConnectionLoopQueue(*loop_);
  };
  const auto keep_alive_seconds = std::chrono::ceil<std::chrono::seconds>(limits_.keep_alive_timeout).count();
  set_keep_alive_timeout(std::max<time_t>(1, keep_alive_seconds));
  set_keep_alive_max_count(kMaxRequestsPerConnection);
  httplib::Server::set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    response_closes = res.get_header_value("Connection") == "close";
    if (logger_) logger_(req, res);
  });
}

ConnectionServer::~ConnectionServer() { loop_->Shutdown(); }

void ConnectionServer::SetLogger(httplib::Logger logger) { logger_ = std::move(logger); }

void ConnectionServer::SetRefusalLogger(RefusalLogger logger) { loop_->refusal_logger = std::move(logger); }

BodyReadFailure ConnectionServer::LastBodyReadFailure() { return body_read_failure; }

int ConnectionServer::CurrentSocket() { return serving_socket; }

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  loop_->Admit(sock);
  return true;
}

}  // namespace ulvexocr
