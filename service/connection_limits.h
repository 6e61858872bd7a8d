#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ulvexocr {

// What the service asks of a connection before it gives up on it; the
// reasons for the defaults are in docs/deploy.md.
struct ConnectionLimits {
  // A connection's whole header block must arrive within this time of its
  // first byte (of connecting, for a new connection).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(5)};
  // After the headers, a body gets this long, then must have come at
  // min_body_rate bytes per second on average: by t seconds into the body,
  // min_body_rate * (t - body_grace) bytes.
  std::chrono::milliseconds body_grace{std::chrono::seconds(10)};
  std::size_t min_body_rate = 16 * 1024;
  // An idle kept-alive connection is closed after this.
  std::chrono::milliseconds keep_alive_timeout{std::chrono::seconds(5)};
  // Open connections from one client address; beyond, 503 at once.
  std::size_t max_per_address = 32;
  // Open connections in all; beyond, 503 and closed at once. httplib refuses
  // descriptors from FD_SETSIZE (1024) on, so this stays well below.
  std::size_t max_connections = 512;
  // Peers (addresses as CanonicalAddress writes them) whose connections
  // carry other clients' requests: the per-address cap counts the client
  // their X-Forwarded-For names instead.
  std::vector<std::string> trusted_proxies;
};

}  // namespace ulvexocr
