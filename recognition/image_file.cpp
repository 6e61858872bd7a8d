#include "recognition/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

namespace ulvexocr {
namespace {

// std::strerror may share its buffer between threads; this does not.
std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Closes the descriptor it was given on every return path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<Bytes, std::string> ReadWholeDescriptor(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(ErrnoText(errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(ErrnoText(EISDIR));

  Bytes bytes;
  try {
    // A regular file is read into a buffer of its exact size, so that a big
    // image costs its size once; pipes and the like grow as they come.
    std::size_t expected = S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0;
    bytes.resize(std::max<std::size_t>(expected, 64 * 1024));
    std::size_t filled = 0;
    for (;;) {
      if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
      const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ErrnoText(errno));
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
      // A file that has not grown ends here, without a doubling just to see
      // the end.
      if (filled == expected && expected != 0) {
        std::uint8_t probe;
        const ssize_t more = ::read(fd, &probe, 1);
        if (more == 0) break;
        if (more < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(ErrnoText(errno));
        }
        bytes.resize(bytes.size() * 2);
        bytes[filled++] = probe;
      }
    }
    bytes.resize(filled);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("not enough memory to read it"));
  }
  return bytes;
}

std::expected<Bytes, std::string> ReadWholeFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(ErrnoText(errno));
  return ReadWholeDescriptor(file.get());
}

}  // namespace ulvexocr
