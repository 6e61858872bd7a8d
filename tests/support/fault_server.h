#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace ulvexocr::testing {

// A loopback HTTP server that misbehaves on purpose, written on raw sockets so
// that it can break the protocol where a real server library would not. It
// serves one connection at a time from its own thread; where a mode answers,
// it first reads and discards the whole request (headers and a body of the
// announced Content-Length). In the Windows tests (under Wine) the test peer
// on the build machine serves it (tests/support/test_peer.h).
class FaultServer {
 public:
  enum class Mode {
    kRefuse,           // the port is held but nothing listens on it
    kNeverAnswer,      // accepts, reads the request, never writes a byte
    kStallMidBody,     // sends headers and part of the body, then goes silent
    kCloseMidHeaders,  // sends part of the status line and headers, then closes
    kCloseMidBody,     // sends headers and part of the body, then closes
    kResetMidBody,     // as kCloseMidBody, but aborts the connection (RST)
    kOversizedReply,   // sends a body of `reply_bytes` bytes
    kMalformedStatus,  // sends `status_line` (a head, valid or not) as the whole reply, then closes
    kSlowButSteady,    // sends the body of `slow_body` one byte per `byte_interval`
  };

  struct Options {
    // kOversizedReply: size of the body.
    std::size_t reply_bytes = 0;
    // kOversizedReply: announce the size in Content-Length; without it the
    // body runs until the server closes the connection.
    bool announce_length = true;
    // kMalformedStatus: the whole head of the reply, CR LF included.
    std::string status_line = "HTTP/1.1 abc Broken\r\n\r\n";
    // kSlowButSteady: the body, and the pause before each of its bytes.
    std::string slow_body = R"(["slow","line"])";
    std::chrono::milliseconds byte_interval{200};
  };

  // Starts listening on 127.0.0.1 at a free port (for kRefuse: binds a free
  // port and never listens). Aborts the test program if a socket call fails.
  explicit FaultServer(Mode mode);
  FaultServer(Mode mode, Options options);
  // Wakes the serving thread wherever it waits and joins it.
  ~FaultServer();

  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the form the client's service URL takes.
  std::string url() const;

  // Connections accepted, and requests whose body was read to the end.
#ifdef _WIN32
  int connections() const;
  int complete_requests() const;

 private:
  std::uintptr_t peer_;  // the socket to the test peer
  int port_ = 0;
#else
  int connections() const { return connections_.load(); }
  int complete_requests() const { return complete_requests_.load(); }

 private:
  void AcceptLoop();
  void Misbehave(int client);
  bool ReadRequest(int client);
  // Each waits for the socket or the wake pipe; false when woken for shutdown
  // or when the peer is gone.
  bool WaitFor(int fd, short events, int timeout_ms = -1);
  bool SendAll(int client, const char* data, std::size_t size);
  bool SendAll(int client, const std::string& data) { return SendAll(client, data.data(), data.size()); }
  // Sleeps for `duration` unless woken for shutdown; false when woken.
  bool Pause(std::chrono::milliseconds duration);

  Mode mode_;
  Options options_;
  int listener_ = -1;
  int port_ = 0;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<int> connections_{0};
  std::atomic<int> complete_requests_{0};
  std::thread thread_;
#endif
};

}  // namespace ulvexocr::testing
