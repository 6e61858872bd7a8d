#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace ulvexocr::testing {

std::optional<std::string> TestServer::Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

struct TestServer::State {
  Handler handler;
  httplib::Server server;
  int port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  std::vector<Request> requests;

  void Serve(const httplib::Request& in, std::string body, httplib::Response& out) {
    Request request{in.method, in.path, std::move(body), {}};
    for (const auto& [key, value] : in.headers) {
      // httplib files the peer's addresses among the headers; they never were on the wire.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") {
        continue;
      }
      request.headers.emplace(key, value);
    }
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    Reply reply = handler(request);
    if (reply.delay > std::chrono::milliseconds::zero()) {
      std::unique_lock lock(mutex);
      stopping_changed.wait_for(lock, reply.delay, [this] { return stopping; });
      if (stopping) {
        // httplib answers whatever the handler does; an empty 200 would pass
        // for a reply without lines, so a client still waiting gets an error.
        out.status = 503;
        return;
      }
    }
    out.status = reply.status;
    for (const auto& [key, value] : reply.headers) out.set_header(key, value);
    out.set_content(std::move(reply.body), reply.content_type.c_str());
  }
};

TestServer::TestServer(Handler handler) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.handler = std::move(handler);
  const auto plain = [&state](const httplib::Request& in, httplib::Response& out) {
    state.Serve(in, in.body, out);
  };
  // Bodies are taken through a content reader: httplib's own reading refuses
  // form-encoded bodies above 8 KiB with 413, and requests here are images.
  const auto with_body = [&state](const httplib::Request& in, httplib::Response& out,
                                  const httplib::ContentReader& read) {
    std::string body;
    read([&body](const char* data, std::size_t length) {
      body.append(data, length);
      return true;
    });
    state.Serve(in, std::move(body), out);
  };
  state.server.Get(".*", plain)
      .Options(".*", plain)
      .Post(".*", with_body)
      .Put(".*", with_body)
      .Patch(".*", with_body)
      .Delete(".*", with_body);
  state.port = state.server.bind_to_any_port("127.0.0.1");
  if (state.port <= 0) {
    throw std::runtime_error("TestServer: cannot listen on a loopback port");
  }
  state.thread = std::thread([&state] { state.server.listen_after_bind(); });
  // httplib's stop() does nothing until the loop runs, so the destructor
  // could not end a loop that starts after it; clients need no such wait,
  // the socket already listens.
  while (!state.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopping_changed.notify_all();
  state_->server.stop();
  state_->thread.join();
}

std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

int TestServer::port() const { return state_->port; }

std::vector<TestServer::Request> TestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("ClosedPort: cannot bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace ulvexocr::testing
