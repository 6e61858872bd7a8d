// The Windows tests' side of the loopback servers: TestServer, ClosedPort and
// FaultServer as the test peer on the build machine serves them (see
// test_peer.h), and the proxy variables of this process.

// winsock2.h before windows.h, which would bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fault_server.h"
#include "tests/support/program.h"
#include "tests/support/test_peer.h"
#include "tests/support/test_server.h"

namespace ulvexocr::testing {
namespace {

// Flushes stderr before aborting, so the message survives the abrupt end of the process.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "test peer: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A control connection to the test peer named by ULVEXOCR_TEST_PEER.
SOCKET ConnectToPeer() {
  // Winsock is started once per process, by the first server that connects, and every later call
  // reuses the result.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) Fail("WSAStartup failed");
  const char* peer = std::getenv("ULVEXOCR_TEST_PEER");
  if (peer == nullptr || *peer == '\0') {
    Fail(
        "ULVEXOCR_TEST_PEER is not set: run the test through tests/with_test_peer.sh, which starts the peer");
  }
  const std::string address(peer);
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) Fail("ULVEXOCR_TEST_PEER is not HOST:PORT: " + address);
  addrinfo hints{};
  // Only IPv4 results are asked for, and only the first one is used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0) {
    Fail("cannot resolve " + address);
  }
  const SOCKET socket = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  const bool connected =
      socket != INVALID_SOCKET && ::connect(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
  // The address list is freed before Fail might abort.
  freeaddrinfo(found);
  if (!connected) Fail("cannot connect to " + address + " (error " + std::to_string(WSAGetLastError()) + ")");
  return socket;
}

// The peer_ members store the socket as an integer, and this turns it back into a SOCKET.
SOCKET AsSocket(std::uintptr_t value) { return static_cast<SOCKET>(value); }

bool Write(SOCKET socket, std::string_view value) {
  const std::string field = peer::Field(value);
  std::size_t sent = 0;
  while (sent < field.size()) {
    // send may write only part of the field, so it loops until all bytes have gone or a send
    // fails.
    const int n = ::send(socket, field.data() + sent, static_cast<int>(field.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> Read(SOCKET socket) {
  return peer::ReadField([socket](char* data, std::size_t size) {
    while (size > 0) {
      const int got = ::recv(socket, data, static_cast<int>(size), 0);
      if (got <= 0) return false;
      data += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  });
}

// Unlike the peer, a closed connection here aborts the test program.
long long ReadNumber(SOCKET socket) {
  const auto field = Read(socket);
  if (!field) Fail("the peer closed the connection");
  return std::stoll(*field);
}

// Sends `fields`, then reads the peer's "port", N.
int AskForServer(SOCKET socket, const std::vector<std::string>& fields) {
  for (const std::string& field : fields) {
    if (!Write(socket, field)) Fail("cannot write to the peer");
  }
  // Anything other than "port", including a closed connection (which reads as nullopt), aborts the
  // process.
  if (Read(socket) != "port") Fail("the peer did not start the server");
  return static_cast<int>(ReadNumber(socket));
}

std::string LoopbackUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

std::optional<std::string> TestServer::Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names must have equal lengths and match ignoring ASCII case, so "content-type" finds
    // "Content-Type". The first match in the map's order wins.
    if (key.size() == name.size() && _strnicmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

struct TestServer::State {
  Handler handler;
  SOCKET socket = INVALID_SOCKET;
  int port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<Request> requests;  // guarded by mutex

  // Answers each request the peer hands over until the connection ends.
  void Serve() {
    // The loop ends when the connection ends or a field other than "request" arrives. A malformed
    // request returns without a reply, and the peer then answers that request with 503 when it
    // sees the connection end.
    while (Read(socket) == "request") {
      Request request;
      auto method = Read(socket);
      auto path = Read(socket);
      auto body = Read(socket);
      const auto count = Read(socket);
      if (!method || !path || !body || !count) return;
      request.method = std::move(*method);
      request.path = std::move(*path);
      request.body = std::move(*body);
      for (long long i = std::stoll(*count); i > 0; --i) {
        auto name = Read(socket);
        auto value = Read(socket);
        if (!name || !value) return;
        request.headers.emplace(std::move(*name), std::move(*value));
      }
      {
        std::lock_guard lock(mutex);
        // The request is recorded before the handler runs, so requests() already shows it while a
        // slow handler is still working.
        requests.push_back(request);
      }
      // The handler runs on this thread, outside the lock, so it may call requests() without
      // deadlock.
      const Reply reply = handler(request);
      // Fields go in the order in which the peer's ReadReply reads them, with the delay in
      // milliseconds.
      bool sent = Write(socket, "reply") && Write(socket, std::to_string(reply.status)) &&
                  Write(socket, reply.content_type) && Write(socket, reply.body) &&
                  Write(socket, std::to_string(reply.delay.count())) &&
                  Write(socket, std::to_string(reply.headers.size()));
      for (const auto& [name, value] : reply.headers)
        sent = sent && Write(socket, name) && Write(socket, value);
      if (!sent) return;
    }
  }
};

TestServer::TestServer(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->socket = ConnectToPeer();
  state_->port = AskForServer(state_->socket, {"serve"});
  // The thread gets a raw pointer to State. state_ owns State and outlives the thread, because the
  // destructor joins the thread first.
  state_->thread = std::thread([state = state_.get()] { state->Serve(); });
}

TestServer::~TestServer() {
  // The peer stops the server when the connection ends, which also ends Serve().
  shutdown(state_->socket, SD_BOTH);
  state_->thread.join();
  closesocket(state_->socket);
}

std::string TestServer::url() const { return LoopbackUrl(state_->port); }

int TestServer::port() const { return state_->port; }

std::vector<TestServer::Request> TestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// The peer keeps this closed port only while the control connection stays open.
ClosedPort::ClosedPort() : peer_(ConnectToPeer()) { port_ = AskForServer(AsSocket(peer_), {"closed"}); }

ClosedPort::~ClosedPort() { closesocket(AsSocket(peer_)); }

std::string ClosedPort::url() const { return LoopbackUrl(port_); }

FaultServer::FaultServer(Mode mode) : FaultServer(mode, Options{}) {}

FaultServer::FaultServer(Mode mode, Options options) : peer_(ConnectToPeer()) {
  const auto index = static_cast<std::size_t>(mode);
  if (index >= std::size(peer::kModeNames)) Fail("unknown fault mode");
  // Fields go in the order in which the peer's ServeFault reads them, with the length flag sent as
  // "1" or "0".
  port_ =
      AskForServer(AsSocket(peer_), {"fault", peer::kModeNames[index], std::to_string(options.reply_bytes),
                                     options.announce_length ? "1" : "0", options.status_line,
                                     options.slow_body, std::to_string(options.byte_interval.count())});
}

FaultServer::~FaultServer() { closesocket(AsSocket(peer_)); }

std::string FaultServer::url() const { return LoopbackUrl(port_); }

// Each "stats" answer carries both counts. The unused count must still be read, or the next
// question would take it as its answer.
int FaultServer::connections() const {
  if (!Write(AsSocket(peer_), "stats")) Fail("cannot write to the peer");
  const int connections = static_cast<int>(ReadNumber(AsSocket(peer_)));
  ReadNumber(AsSocket(peer_));
  return connections;
}

int FaultServer::complete_requests() const {
  if (!Write(AsSocket(peer_), "stats")) Fail("cannot write to the peer");
  ReadNumber(AsSocket(peer_));
  return static_cast<int>(ReadNumber(AsSocket(peer_)));
}

// WinHTTP reads no proxy variables on Windows itself; Wine's reads
// http_proxy, so the tests clear them as elsewhere.
void ClearProxyVariables() {
  // _putenv_s with an empty value removes the variable from this process's environment, both the
  // lower-case and upper-case spellings.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY", "NO_PROXY"}) {
    _putenv_s(name, "");
  }
}

}  // namespace ulvexocr::testing
