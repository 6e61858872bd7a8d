#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvexocr::testing {

// An HTTP server on a free 127.0.0.1 port, serving from its own thread, for
// tests that need a real peer on loopback. Every request is recorded before the
// handler runs, so a test can see a request whose reply is still delayed.
// In the Windows tests (under Wine) the server is the test peer's, on the
// build machine (tests/support/test_peer.h): it hands each request to the
// handler here and sends the reply it gets back, so the tests stay the same.
class TestServer {
 public:
  struct Request {
    std::string method, path, body;
    // As sent on the wire; look names up with Header(), which ignores case.
    std::multimap<std::string, std::string> headers;

    // The first value of the header `name` (any case), or nullopt.
    std::optional<std::string> Header(std::string_view name) const;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Waited before answering; cut short when the server stops, which then
    // answers 503 with no body instead.
    std::chrono::milliseconds delay{0};
    // Sent besides Content-Type and Content-Length, such as Set-Cookie or Location.
    std::multimap<std::string, std::string> headers = {};
  };
  using Handler = std::function<Reply(const Request&)>;

  // Starts serving at once; every method and path goes to `handler`, which may
  // run on several threads at a time.
  explicit TestServer(Handler handler);
  ~TestServer();  // stops and joins
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const;
  std::vector<Request> requests() const;  // every request received so far (thread-safe copy)

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A loopback port that refuses connections: bound, so that nobody else takes
// it while the object lives, but not listening (by the test peer, in the
// Windows tests).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
#ifdef _WIN32
  std::uintptr_t peer_;  // the socket to the test peer, which holds the port
#else
  int fd_ = -1;
#endif
  int port_ = 0;
};

}  // namespace ulvexocr::testing
