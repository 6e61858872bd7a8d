#pragma once

#include <string>

namespace ulvexocr {

// Watches whether the client of a request in progress has gone away, so that
// a long request stops between steps instead of working for nobody. The
// request's connection is found once among this process's sockets by its
// addresses (the HTTP library does not hand out its socket).
class PeerWatch {
 public:
  PeerWatch(int local_port, const std::string& remote_address, int remote_port);

  // True once the client has closed or reset the connection; never blocks.
  // False when the connection could not be found.
  bool Gone() const;

 private:
  int fd_ = -1;  // not owned: the HTTP library's, open while the request runs
};

}  // namespace ulvexocr
