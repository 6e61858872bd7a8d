#include "tests/support/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace ulvexocr::testing {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::abort();
}

// A socket bound to 127.0.0.1 at a port the kernel picks.
int BindLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("fault server: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Fail("fault server: bind");
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("fault server: getsockname");
  port = ntohs(address.sin_port);
  return fd;
}

// Value of Content-Length in a request head, 0 when absent.
std::size_t ContentLength(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find(kName);
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + kName.size(), nullptr, 10);
}

std::string Head(std::size_t content_length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(content_length) + "\r\n\r\n";
}

}  // namespace

FaultServer::FaultServer(Mode mode) : FaultServer(mode, Options{}) {}

FaultServer::FaultServer(Mode mode, Options options) : mode_(mode), options_(std::move(options)) {
  listener_ = BindLoopback(port_);
  if (mode_ == Mode::kRefuse) {
    // Bound but not listening: connections are refused, and no test running
    // beside this one can take the port meanwhile.
    return;
  }
  if (listen(listener_, 8) != 0) Fail("fault server: listen");
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) Fail("fault server: pipe2");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  thread_ = std::thread([this] { AcceptLoop(); });
}

FaultServer::~FaultServer() {
  if (thread_.joinable()) {
    // Never drained, so every later wait of the thread sees it too.
    const char byte = 0;
    while (write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : {listener_, wake_read_, wake_write_}) {
    if (fd >= 0) close(fd);
  }
}

std::string FaultServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool FaultServer::WaitFor(int fd, short events, int timeout_ms) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_read_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) Fail("fault server: poll");
    if (fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

bool FaultServer::Pause(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd wake{wake_read_, POLLIN, 0};
    const int ready = poll(&wake, 1, static_cast<int>(left.count()));
    if (ready > 0) return false;
    if (ready < 0 && errno != EINTR) Fail("fault server: poll");
  }
}

bool FaultServer::SendAll(int client, const char* data, std::size_t size) {
  while (size > 0) {
    if (!WaitFor(client, POLLOUT)) return false;
    const ssize_t sent = send(client, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;  // the client gave up, which is what most faults lead to
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool FaultServer::ReadRequest(int client) {
  std::string head;
  char buffer[16384];
  std::size_t body_left = 0;
  bool in_body = false;
  for (;;) {
    if (in_body && body_left == 0) {
      ++complete_requests_;
      return true;
    }
    if (!WaitFor(client, POLLIN)) return false;
    const ssize_t got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got <= 0) return false;
    const auto size = static_cast<std::size_t>(got);
    if (in_body) {
      body_left -= std::min(body_left, size);
      continue;
    }
    head.append(buffer, size);
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head.size() > (1u << 20)) return false;
      continue;
    }
    const std::size_t already = head.size() - (end + 4);
    body_left = ContentLength(std::string_view(head).substr(0, end));
    body_left -= std::min(body_left, already);
    in_body = true;
  }
}

void FaultServer::AcceptLoop() {
  for (;;) {
    if (!WaitFor(listener_, POLLIN)) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    Misbehave(client);
    close(client);
  }
}

void FaultServer::Misbehave(int client) {
  // Keeps the connection open, saying nothing, until the client leaves or the
  // server shuts down.
  const auto hold = [&] {
    char buffer[4096];
    while (WaitFor(client, POLLIN)) {
      const ssize_t got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  };
  if (!ReadRequest(client)) return;
  switch (mode_) {
    case Mode::kRefuse:
      return;
    case Mode::kNeverAnswer:
      hold();
      return;
    case Mode::kStallMidBody:
      if (SendAll(client, Head(64) + R"(["stal)")) hold();
      return;
    case Mode::kCloseMidHeaders:
      SendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: applic");
      return;
    case Mode::kCloseMidBody:
      SendAll(client, Head(64) + R"(["clo)");
      return;
    case Mode::kResetMidBody:
      if (SendAll(client, Head(64) + R"(["res)")) {
        // Give the client time to read what was sent, then abort with RST.
        Pause(std::chrono::milliseconds(100));
        const linger abort{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      return;
    case Mode::kOversizedReply: {
      const std::string head =
          options_.announce_length
              ? Head(options_.reply_bytes)
              : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
      if (!SendAll(client, head)) return;
      const std::string chunk(std::size_t{1} << 20, 'x');
      for (std::size_t left = options_.reply_bytes; left > 0;) {
        const std::size_t size = std::min(left, chunk.size());
        if (!SendAll(client, chunk.data(), size)) return;
        left -= size;
      }
      return;
    }
    case Mode::kMalformedStatus:
      SendAll(client, options_.status_line);
      return;
    case Mode::kSlowButSteady:
      if (!SendAll(client, Head(options_.slow_body.size()))) return;
      for (const char byte : options_.slow_body) {
        if (!Pause(options_.byte_interval) || !SendAll(client, &byte, 1)) return;
      }
      return;
  }
}

}  // namespace ulvexocr::testing
