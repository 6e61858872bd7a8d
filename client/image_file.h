#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>

#include "encoding/bytes.h"

namespace ulvexocr {

// The largest image the client sends. A bigger file is refused before it is
// read: the service would refuse it anyway, after a long upload.
inline constexpr std::uint64_t kMaxImageBytes = std::uint64_t{256} << 20;

// Why a file could not be read.
struct FileError {
  enum class Kind {
    kSystem,          // the system refused: `error_number` says why (ENOENT, EISDIR, ENOMEM...)
    kNotRegularFile,  // a FIFO, a device or a socket, where only a regular file is taken
    kTooLarge,        // more than the limit: `size` is the file's size, or what a pipe gave before it was cut
    kCancelled,       // the reader was stopped; what was read is gone
  };
  Kind kind;
  int error_number = 0;
  std::uint64_t size = 0;
};

// A short English reason without the path, such as "No such file or
// directory" or "the file is 300 MiB (314572800 bytes); the limit is 256 MiB
// (268435456 bytes)", for the caller to put after the path. The limit named
// is kMaxImageBytes: the readers' `max_bytes` is there for tests.
std::string DescribeFileError(const FileError& error);

// The whole content of the file at `path`, of any type (an empty file gives
// an empty buffer). A file over `max_bytes` is refused from its size before
// any of it is read; input without a size (a pipe, a device) is refused as
// soon as more than `max_bytes` has come.
std::expected<Bytes, FileError> ReadWholeFile(const std::string& path,
                                              std::uint64_t max_bytes = kMaxImageBytes);

// The same for an open descriptor, read to its end, such as standard input
// (0). The descriptor stays open.
std::expected<Bytes, FileError> ReadWholeDescriptor(int fd, std::uint64_t max_bytes = kMaxImageBytes);

// The content of the regular file at `path`, read in steps so that `stop`
// cuts short even a huge file on a slow disk, which then gives kCancelled,
// never part of the file. Anything but a regular file is refused
// (kNotRegularFile): a FIFO without a writer blocks and /dev/zero never ends,
// where no stop could reach the read. Over `max_bytes`: kTooLarge, unread.
std::expected<Bytes, FileError> ReadRegularFile(const std::string& path, const std::stop_token& stop,
                                                std::uint64_t max_bytes = kMaxImageBytes);

}  // namespace ulvexocr
