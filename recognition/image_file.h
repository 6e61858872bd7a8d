#pragma once

#include <expected>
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

}  // namespace ulvexocr
