/*
 * Wraps lines or a message as a one-key JSON object and serialises both the same way.
 */
#include "service/reply_bodies.h"

#include <nlohmann/json.hpp>

namespace ulvexocr {
namespace {

std::string DumpAscii(const nlohmann::json& json) {
  // The replace handler substitutes bad UTF-8 instead of letting dump throw.
  return json.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string FormatLinesReply(const std::vector<std::string>& lines) { return DumpAscii({{"lines", lines}}); }

std::string FormatErrorReply(const std::string& message) { return DumpAscii({{"error", message}}); }

}  // namespace ulvexocr
