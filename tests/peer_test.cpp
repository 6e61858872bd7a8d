// One name per client address however it arrives, and the client-gone check
// on the request's own socket, for IPv4 clients of an IPv6 listener too.
#include "service/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace ulvexocr {
namespace {

TEST(AddressTextTest, OneNamePerAddress) {
  const struct {
    const char* text;
    const char* canonical;  // nullptr: not an address
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"::FFFF:10.0.0.7", "10.0.0.7"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"", nullptr},
      {"localhost", nullptr},
      {"10.0.0.7:80", nullptr},
      {"[::1]", nullptr},
      {"10.0.0.256", nullptr},
      {"10.0.0.7 ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto canonical = CanonicalAddress(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(canonical) << *canonical;
    } else {
      ASSERT_TRUE(canonical);
      EXPECT_EQ(*canonical, c.canonical);
    }
  }
  sockaddr_storage mapped{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(mapped);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(8086);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.7", &v6.sin6_addr), 1);
  int port = 0;
  EXPECT_EQ(AddressText(mapped, &port), "192.0.2.7");
  EXPECT_EQ(port, 8086);
}

// A descriptor closed with its owner.
struct Socket {
  explicit Socket(int fd_in) : fd(fd_in) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

// The service's default listener is "[::]": an IPv4 client arrives on it
// with a v4-mapped address.
TEST(PeerWatchTest, SeesAnIpv4ClientOfAnIpv6ListenerGo) {
  Socket listener(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.fd, 0);
  const int no = 0;
  ASSERT_EQ(setsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener.fd, 1), 0);
  socklen_t length = sizeof any;
  ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&any), &length), 0);

  Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = any.sin6_port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  sockaddr_storage peer{};
  length = sizeof peer;
  Socket accepted(accept(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length));
  ASSERT_GE(accepted.fd, 0);
  EXPECT_EQ(AddressText(peer), "127.0.0.1");

  const PeerWatch watch(accepted.fd);
  EXPECT_FALSE(watch.Gone());
  // Unread data (a pipelined request) is not a departure.
  ASSERT_EQ(send(client.fd, "GET", 3, 0), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(watch.Gone());
  shutdown(client.fd, SHUT_WR);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(watch.Gone());
  EXPECT_FALSE(PeerWatch(-1).Gone());
}

}  // namespace
}  // namespace ulvexocr
