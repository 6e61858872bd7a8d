#pragma once

// The test peer: a program of the Linux build (test_peer) that serves the
// loopback servers of the network tests for the Windows build, whose tests
// run under Wine on the same machine. It prints "port N" and takes control
// connections on 127.0.0.1:N until its standard input ends; the Windows tests
// find it through ULVEXOCR_TEST_PEER=127.0.0.1:N (tests/with_test_peer.sh).
//
// A control connection asks for one server and keeps it while it stays open.
// Everything on it is a field: the length in decimal digits, "\n", then the
// bytes. The first field names the server:
//   "serve"  a TestServer. The peer answers "port", N; then for each request
//            it sends "request", method, path, body, header count and the
//            name and value of each header, and waits for "reply", status,
//            content type, body, delay in ms, header count, names and values.
//   "closed" a ClosedPort. The peer answers "port", N.
//   "fault"  a FaultServer: mode name, reply bytes, "1" to announce the
//            length, status line, slow body, byte interval in ms. The peer
//            answers "port", N; to each "stats" it answers the connections
//            and the complete requests so far.

#include <optional>
#include <string>
#include <string_view>

namespace ulvexocr::testing::peer {

// The names of FaultServer's modes on the wire.
inline constexpr const char* kModeNames[] = {
    "refuse",         "never-answer",    "stall-mid-body",   "close-mid-headers", "close-mid-body",
    "reset-mid-body", "oversized-reply", "malformed-status", "slow-but-steady",
};

// The framing of one field.
inline std::string Field(std::string_view value) {
  return std::to_string(value.size()) + "\n" + std::string(value);
}

// Reads one field through `read(data, size)`, which fills exactly `size`
// bytes or fails; nullopt when the connection ended or broke the framing.
template <typename Read>
std::optional<std::string> ReadField(Read&& read) {
  std::size_t size = 0;
  for (int digits = 0;; ++digits) {
    char c = 0;
    if (digits > 12 || !read(&c, 1)) return std::nullopt;
    if (c == '\n' && digits > 0) break;
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<std::size_t>(c - '0');
  }
  std::string value(size, '\0');
  if (size > 0 && !read(value.data(), size)) return std::nullopt;
  return value;
}

}  // namespace ulvexocr::testing::peer
