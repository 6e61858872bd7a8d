// The test peer (see test_peer.h): the loopback servers of the network tests,
// served on request to the Windows build's tests under Wine.

#include "tests/support/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fault_server.h"
#include "tests/support/test_server.h"

namespace ulvexocr::testing {
namespace {

// One control connection; owns the socket.
class Channel {
 public:
  // Takes ownership of an open socket. The destructor closes it, and copying is deleted so that it
  // is closed only once.
  explicit Channel(int fd) : fd_(fd) {}
  ~Channel() { ::close(fd_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The lambda loops on recv until it has exactly the bytes asked for. A closed connection or an
  // error returns false, which ReadField turns into nullopt.
  std::optional<std::string> Read() {
    return peer::ReadField([this](char* data, std::size_t size) {
      while (size > 0) {
        const ssize_t got = ::recv(fd_, data, size, 0);
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
      }
      return true;
    });
  }
  std::optional<long long> ReadNumber() {
    const auto field = Read();
    if (!field) return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(field->c_str(), &end, 10);
    // An empty field, or one with anything after the digits, gives nullopt. For example, "12"
    // gives 12, while "12a" and "" give nothing.
    if (field->empty() || *end != '\0') return std::nullopt;
    return value;
  }
  bool Write(std::string_view value) {
    const std::string field = peer::Field(value);
    std::size_t sent = 0;
    while (sent < field.size()) {
      // MSG_NOSIGNAL stops a send on a closed connection from raising SIGPIPE, which would end the
      // whole peer. The loop is there because send may write only part of the field.
      const ssize_t n = ::send(fd_, field.data() + sent, field.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// A TestServer whose handler is across the channel. Requests go out one at a
// time; the reading of replies and the noticing of the channel's end both
// happen on the channel's own thread, in Run().
class ForwardingServer {
 public:
  explicit ForwardingServer(Channel& channel)
      : channel_(channel), server_([this](const TestServer::Request& request) { return Forward(request); }) {}

  int port() const { return server_.port(); }

  // Reads replies until the channel ends, then wakes a handler that still waits.
  void Run() {
    for (;;) {
      // Any field other than "reply", including the end of the channel, leaves reply empty and is
      // treated as the end.
      auto kind = channel_.Read();
      std::optional<TestServer::Reply> reply;
      if (kind == "reply") reply = ReadReply();
      std::lock_guard lock(mutex_);
      if (!reply) {
        ended_ = true;
        arrived_.notify_all();
        return;
      }
      // Replaces any earlier reply that no handler has taken.
      reply_ = std::move(reply);
      arrived_.notify_all();
    }
  }

 private:
  std::optional<TestServer::Reply> ReadReply() {
    TestServer::Reply reply;
    const auto status = channel_.ReadNumber();
    auto content_type = channel_.Read();
    auto body = channel_.Read();
    const auto delay = channel_.ReadNumber();
    const auto headers = channel_.ReadNumber();
    // All five fields are read before any check, and a failure in any of them ends the channel.
    if (!status || !content_type || !body || !delay || !headers) return std::nullopt;
    reply.status = static_cast<int>(*status);
    reply.content_type = std::move(*content_type);
    reply.body = std::move(*body);
    reply.delay = std::chrono::milliseconds(*delay);
    for (long long i = 0; i < *headers; ++i) {
      auto name = channel_.Read();
      auto value = channel_.Read();
      if (!name || !value) return std::nullopt;
      reply.headers.emplace(std::move(*name), std::move(*value));
    }
    return reply;
  }

  TestServer::Reply Forward(const TestServer::Request& request) {
    // Only one request is written and answered at a time, so the reply that arrives pairs with the
    // one request outstanding.
    std::lock_guard one_at_a_time(forwarding_);
    std::unique_lock lock(mutex_);
    // Once the channel has ended or a write has failed, the handler gets a 503 with an empty body.
    const TestServer::Reply gone{503, ""};
    if (ended_) return gone;
    // mutex_ is held from before these writes until the wait releases it. Run needs mutex_ to
    // store a reply, so it cannot store this request's reply before this thread waits for it.
    bool sent = channel_.Write("request") && channel_.Write(request.method) && channel_.Write(request.path) &&
                channel_.Write(request.body) && channel_.Write(std::to_string(request.headers.size()));
    for (const auto& [name, value] : request.headers)
      sent = sent && channel_.Write(name) && channel_.Write(value);
    if (!sent) return gone;
    // The predicate absorbs spurious wakeups and covers a reply that arrived before the wait.
    arrived_.wait(lock, [this] { return reply_.has_value() || ended_; });
    if (!reply_) return gone;
    TestServer::Reply reply = std::move(*reply_);
    reply_.reset();
    return reply;
  }

  Channel& channel_;
  std::mutex forwarding_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<TestServer::Reply> reply_;  // guarded by mutex_
  bool ended_ = false;                      // guarded by mutex_
  TestServer server_;                       // last: its handler uses the rest
};

std::optional<FaultServer::Mode> ModeNamed(const std::string& name) {
  // A wire name's index is its enumerator value, for example "refuse" is 0. kModeNames must
  // therefore follow the order of FaultServer::Mode.
  for (std::size_t i = 0; i < std::size(peer::kModeNames); ++i) {
    if (name == peer::kModeNames[i]) return static_cast<FaultServer::Mode>(i);
  }
  return std::nullopt;
}

void ServeFault(Channel& channel) {
  const auto mode_name = channel.Read();
  const auto reply_bytes = channel.ReadNumber();
  const auto announce = channel.Read();
  auto status_line = channel.Read();
  auto slow_body = channel.Read();
  const auto interval = channel.ReadNumber();
  const auto mode = mode_name ? ModeNamed(*mode_name) : std::nullopt;
  // All six fields must arrive and the mode name must be known. Otherwise nothing is served, and
  // returning lets Serve's Channel close the connection.
  if (!mode || !reply_bytes || !announce || !status_line || !slow_body || !interval) {
    std::cerr << "test_peer: a malformed fault request\n";
    return;
  }
  FaultServer::Options options;
  options.reply_bytes = static_cast<std::size_t>(*reply_bytes);
  // Only exactly "1" announces the length; "0" or anything else does not.
  options.announce_length = *announce == "1";
  options.status_line = std::move(*status_line);
  options.slow_body = std::move(*slow_body);
  options.byte_interval = std::chrono::milliseconds(*interval);
  FaultServer server(*mode, options);
  if (!channel.Write("port") || !channel.Write(std::to_string(server.port()))) return;
  // The fault server lives as long as the client keeps sending "stats". Any other field, or the
  // end of the connection, destroys it.
  while (channel.Read() == "stats") {
    if (!channel.Write(std::to_string(server.connections())) ||
        !channel.Write(std::to_string(server.complete_requests()))) {
      return;
    }
  }
}

void Serve(int fd) {
  Channel channel(fd);
  const auto kind = channel.Read();
  if (kind == "serve") {
    ForwardingServer server(channel);
    // Run returns only when the channel ends, and the ForwardingServer then leaves scope.
    if (channel.Write("port") && channel.Write(std::to_string(server.port()))) server.Run();
  } else if (kind == "closed") {
    const ClosedPort port;
    if (channel.Write("port") && channel.Write(std::to_string(port.port()))) {
      // Drains fields until the connection ends, which keeps the ClosedPort alive that long.
      while (channel.Read()) {
      }
    }
  } else if (kind == "fault") {
    ServeFault(channel);
  } else {
    std::cerr << "test_peer: an unknown request\n";
  }
}

}  // namespace
}  // namespace ulvexocr::testing

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port is left zero, so the system picks a free port, which getsockname then reads back into
  // address.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("test_peer: cannot listen on loopback");
    return 1;
  }
  // endl flushes the line, so the process that started the peer sees the port at once.
  std::cout << "port " << ntohs(address.sin_port) << std::endl;
  // Whoever started it ends it by closing its standard input, whatever
  // servers are still open then.
  std::thread([] {
    while (std::cin.get() != EOF) {
    }
    // _Exit ends the process at once, without destructors, so the detached server threads and open
    // sockets need no orderly stop.
    std::_Exit(0);
  }).detach();
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Each control connection runs on its own detached thread, where Serve's Channel owns the
    // socket.
    if (client >= 0) std::thread(ulvexocr::testing::Serve, client).detach();
  }
}
