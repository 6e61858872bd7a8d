#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "encoding/bytes.h"

namespace ulvexocr {

// The whole content of the file at `path`, of any type and size (an empty
// file gives an empty buffer). On failure, the reason in words without the
// path, such as "No such file or directory", for the caller to put after it.
std::expected<Bytes, std::string> ReadWholeFile(const std::string& path);

// The same for an open descriptor, read to its end, such as standard input
// (0). The descriptor stays open.
std::expected<Bytes, std::string> ReadWholeDescriptor(int fd);

// The content of the regular file at `path`, read in steps so that `stop`
// cuts short even a huge file on a slow disk (the result then holds what was
// read so far). Anything but a regular file is refused with the reason
// "not a regular file": a FIFO without a writer blocks and /dev/zero never
// ends, where no stop could reach the read.
std::expected<Bytes, std::string> ReadRegularFile(const std::string& path, const std::stop_token& stop);

}  // namespace ulvexocr
