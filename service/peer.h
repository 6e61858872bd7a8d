#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace ulvexocr {

// The host of an IPv4 or IPv6 socket address as text ("192.0.2.7",
// "2001:db8::1"), an IPv4 client on an IPv6 socket ("::ffff:192.0.2.7") as
// its IPv4 address, so that one client has one name however it arrives; its
// port in `port` when given. "?" for any other family.
std::string AddressText(const sockaddr_storage& address, int* port = nullptr);

// `text` as AddressText writes it, when it is an IPv4 or IPv6 address
// ("::FFFF:10.0.0.1" -> "10.0.0.1"); nullopt for anything else.
std::optional<std::string> CanonicalAddress(std::string_view text);

// Watches whether the client of a request in progress has gone away, so that
// a long request stops between steps instead of working for nobody, from
// the request's own socket.
class PeerWatch {
 public:
  // `fd` is not owned and must stay open while the watch is used; -1 watches
  // nothing.
  explicit PeerWatch(int fd) : fd_(fd) {}

  // True once the client has closed or reset the connection; never blocks.
  bool Gone() const;

 private:
  int fd_ = -1;
};

}  // namespace ulvexocr
