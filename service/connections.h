#pragma once

// The service's own handling of connections around cpp-httplib's request
// processing. httplib gives every accepted connection a thread of its pool
// until it closes, and its only time limit is one per read: a client that
// trickles its headers or its body, or just keeps an idle connection open,
// holds a thread for as long as it likes, and enough of them stop the
// service. httplib has no hook to refuse a connection before a thread takes
// it either. So a thin layer takes over from the accept: connections wait in
// one event loop (no thread) while idle or sending their headers, get a
// thread only once their header block is complete, and read their body
// through a stream that enforces a minimum rate; httplib still parses,
// routes and answers each request (Server::process_request).

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "service/connection_limits.h"

namespace ulvexocr {

// Why a request's body stopped arriving, for the handler that reads it.
enum class BodyReadFailure { kNone, kTooSlow, kStopping, kClosed };

// An httplib::Server whose connections are handled as described above.
// Configure routes and handlers on it as usual, but set the logger with
// SetLogger; listen_after_bind() returns once the requests in progress after
// stop() are answered.
class ConnectionServer : public httplib::Server {
 public:
  explicit ConnectionServer(ConnectionLimits limits);
  ~ConnectionServer() override;
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Called after each request that httplib answered.
  void SetLogger(httplib::Logger logger);
  // Called for each connection answered or dropped here, without a request
  // reaching httplib: 503 over a connection limit, 408 for headers too slow.
  using RefusalLogger = std::function<void(int status, const std::string& address, const std::string& why)>;
  void SetRefusalLogger(RefusalLogger logger);

  // For a handler, on its request's thread: why its body could not be read.
  static BodyReadFailure LastBodyReadFailure();
  // For a handler, on its request's thread: its connection's socket, open
  // until the handler returns.
  static int CurrentSocket();

  const ConnectionLimits& limits() const { return limits_; }

  struct ConnectionLoop;

 private:
  // Called by httplib's accept loop (through a task queue that runs it at
  // once) for each new connection.
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  httplib::Logger logger_;
  std::unique_ptr<ConnectionLoop> loop_;
};

}  // namespace ulvexocr
