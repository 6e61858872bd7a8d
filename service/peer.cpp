#include "service/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstring>

namespace ulvexocr {

// Leaves "?" in the buffer for a family it does not handle; INET6_ADDRSTRLEN fits either kind of
// text.
std::string AddressText(const sockaddr_storage& address, int* port) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    if (port != nullptr) *port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      // Bytes 12 to 15 of an IPv4-mapped IPv6 address hold the IPv4 address.
      inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    if (port != nullptr) *port = ntohs(v6.sin6_port);
  }
  return text;
}

std::optional<std::string> CanonicalAddress(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a NUL-terminated copy; the length check above refuses anything too long to be
  // an address.
  const std::string terminated(text);
  sockaddr_storage address{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (inet_pton(AF_INET, terminated.c_str(), &v4.sin_addr) == 1) {
    address.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, terminated.c_str(), &v6.sin6_addr) == 1) {
    address.ss_family = AF_INET6;
  } else {
    return std::nullopt;
  }
  // Printing through AddressText is what turns "::ffff:a.b.c.d" into plain IPv4.
  return AddressText(address);
}

bool PeerWatch::Gone() const {
  if (fd_ < 0) return false;
  // The timeout of 0 keeps poll from blocking; POLLRDHUP reports the peer shutting down its side.
  pollfd poll_fd{fd_, POLLIN | POLLRDHUP, 0};
  if (poll(&poll_fd, 1, 0) <= 0) return false;
  if ((poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  // Readable: either more data (a pipelined request) or the end of the stream.
  char byte = 0;
  // MSG_PEEK leaves pipelined bytes for the server. Only 0, an orderly end of stream, means gone;
  // data or an error does not.
  return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace ulvexocr
