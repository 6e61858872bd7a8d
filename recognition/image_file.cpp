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

std::string DescribeSize(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (bytes >= kMiB) {
    const std::uint64_t tenths = bytes * 10 / kMiB;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0 && bytes % kMiB != 0) text += "." + std::to_string(tenths % 10);
    return text + " MiB (" + std::to_string(bytes) + " bytes)";
  }
  return std::to_string(bytes) + " bytes";
}

std::unexpected<FileError> SystemError(int error_number) {
  return std::unexpected(FileError{FileError::Kind::kSystem, error_number, 0});
}

std::unexpected<FileError> TooLarge(std::uint64_t size) {
  return std::unexpected(FileError{FileError::Kind::kTooLarge, 0, size});
}

}  // namespace

std::string DescribeFileError(const FileError& error) {
  switch (error.kind) {
    case FileError::Kind::kSystem:
      return ErrnoText(error.error_number);
    case FileError::Kind::kNotRegularFile:
      return "not a regular file";
    case FileError::Kind::kTooLarge:
      return "the file is " + DescribeSize(error.size) + "; the limit is " + DescribeSize(kMaxImageBytes);
    case FileError::Kind::kCancelled:
      return "cancelled";
  }
  return "unknown failure";
}

std::expected<Bytes, FileError> ReadWholeDescriptor(int fd, std::uint64_t max_bytes) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return SystemError(errno);
  if (S_ISDIR(status.st_mode)) return SystemError(EISDIR);
  if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    return TooLarge(static_cast<std::uint64_t>(status.st_size));
  }

  try {
    // A regular file goes straight into a buffer of its size, so that a big
    // image costs its size once.
    Bytes bytes;
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
      bytes.resize(static_cast<std::size_t>(status.st_size));
      const auto filled = ReadUpTo(fd, bytes.data(), bytes.size());
      if (!filled) return SystemError(filled.error());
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
      if (!got) return SystemError(got.error());
      if (*got == 0) break;
      block.resize(*got);
      more += *got;
      // Checked as it comes: a pipe may never end.
      if (bytes.size() + more > max_bytes) return TooLarge(bytes.size() + more);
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
    return SystemError(ENOMEM);
  }
}

std::expected<Bytes, FileError> ReadWholeFile(const std::string& path, std::uint64_t max_bytes) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return SystemError(errno);
  return ReadWholeDescriptor(file.get(), max_bytes);
}

std::expected<Bytes, FileError> ReadRegularFile(const std::string& path, const std::stop_token& stop,
                                                std::uint64_t max_bytes) {
  // O_NONBLOCK, or opening a FIFO without a writer would block right here;
  // it changes nothing for a regular file.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return SystemError(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return SystemError(errno);
  if (S_ISDIR(status.st_mode)) return SystemError(EISDIR);
  if (!S_ISREG(status.st_mode)) return std::unexpected(FileError{FileError::Kind::kNotRegularFile, 0, 0});
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    return TooLarge(static_cast<std::uint64_t>(status.st_size));
  }
  try {
    // What the file grows by after the stat is not taken.
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    const auto filled = ReadUpTo(file.get(), bytes.data(), bytes.size(), stop);
    if (!filled) return SystemError(filled.error());
    // A stop between the last step and here still counts: the caller asked
    // for nothing more, and a partial image must never pass as the file.
    if (stop.stop_requested()) return std::unexpected(FileError{FileError::Kind::kCancelled, 0, 0});
    bytes.resize(*filled);
    return bytes;
  } catch (const std::bad_alloc&) {
    return SystemError(ENOMEM);
  }
}

}  // namespace ulvexocr
