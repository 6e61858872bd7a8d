#include "recognition/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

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

// Reads until `size` bytes are in, the input ends or `stop` is requested
// between two steps; the number read, or errno.
std::expected<std::size_t, int> ReadUpTo(int fd, std::uint8_t* data, std::size_t size,
                                         const std::stop_token& stop = {}) {
  constexpr std::size_t kStepBytes = std::size_t{1} << 20;
  std::size_t filled = 0;
  while (filled < size && !stop.stop_requested()) {
    const ssize_t got = ::read(fd, data + filled, std::min(kStepBytes, size - filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace

std::expected<Bytes, std::string> ReadWholeDescriptor(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(ErrnoText(errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(ErrnoText(EISDIR));

  try {
    // A regular file goes straight into a buffer of its size, so that a big
    // image costs its size once.
    Bytes bytes;
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
      bytes.resize(static_cast<std::size_t>(status.st_size));
      const auto filled = ReadUpTo(fd, bytes.data(), bytes.size());
      if (!filled) return std::unexpected(ErrnoText(filled.error()));
      if (*filled < bytes.size()) {
        bytes.resize(*filled);  // the file shrank meanwhile
        return bytes;
      }
    }
    // Whatever else comes (all of a pipe, or what a file grew by) is read in
    // blocks and joined at the end, each block freed once copied: a doubling
    // buffer would hold up to three times the input at its peak.
    constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
    std::vector<Bytes> blocks;
    std::size_t more = 0;
    for (;;) {
      Bytes block(kBlockBytes);
      const auto got = ReadUpTo(fd, block.data(), block.size());
      if (!got) return std::unexpected(ErrnoText(got.error()));
      if (*got == 0) break;
      block.resize(*got);
      more += *got;
      blocks.push_back(std::move(block));
      if (*got < kBlockBytes) break;
    }
    if (more > 0) {
      bytes.reserve(bytes.size() + more);
      for (Bytes& block : blocks) {
        bytes.insert(bytes.end(), block.begin(), block.end());
        Bytes().swap(block);
      }
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("not enough memory to read it"));
  }
}

std::expected<Bytes, std::string> ReadWholeFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(ErrnoText(errno));
  return ReadWholeDescriptor(file.get());
}

std::expected<Bytes, std::string> ReadRegularFile(const std::string& path, const std::stop_token& stop) {
  // O_NONBLOCK, or opening a FIFO without a writer would block right here;
  // it changes nothing for a regular file.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::unexpected(ErrnoText(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(ErrnoText(errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(ErrnoText(EISDIR));
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
  try {
    // What the file grows by after the stat is not taken.
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    const auto filled = ReadUpTo(file.get(), bytes.data(), bytes.size(), stop);
    if (!filled) return std::unexpected(ErrnoText(filled.error()));
    bytes.resize(*filled);
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("not enough memory to read it"));
  }
}

}  // namespace ulvexocr
