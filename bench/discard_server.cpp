// A loopback HTTP server that reads every request body and throws it away,
// answering with the number of bytes it received as one recognised line. It
// prints its port on the first line of standard output, then serves until it
// is killed. For bench/request_memory.sh.

#include <httplib.h>

#include <cstdio>
#include <string>

int main() {
  httplib::Server server;
  // Through a content reader, so that nothing holds the body and httplib's
  // 8 KiB limit on form-encoded bodies does not apply.
  const auto discard = [](const httplib::Request&, httplib::Response& response,
                          const httplib::ContentReader& read) {
    std::size_t received = 0;
    read([&received](const char*, std::size_t length) {
      received += length;
      return true;
    });
    response.set_content("[\"received " + std::to_string(received) + " bytes\"]", "application/json");
  };
  server.Post(".*", discard).Put(".*", discard);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "discard_server: cannot listen on a loopback port\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
