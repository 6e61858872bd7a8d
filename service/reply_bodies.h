#pragma once

#include <string>
#include <vector>

#include "engine/pages_reply.h"  // the pages endpoint's reply, shared with the engine in a client

namespace ulvexocr {

// The reply bodies: compact JSON, ASCII only (every other character as
// \uXXXX, a surrogate pair beyond U+FFFF), so that the client can cut the
// lines out by their brackets and separators. Invalid UTF-8 becomes U+FFFD.
std::string FormatLinesReply(const std::vector<std::string>& lines);  // {"lines":[...]}
std::string FormatErrorReply(const std::string& message);             // {"error":"..."}

}  // namespace ulvexocr
