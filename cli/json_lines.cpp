/*
 * Re-emits the reply's pages array under the file name as one JSON line, or returns why the reply
 * could not be used.
 */
#include "cli/json_lines.h"

#include <nlohmann/json.hpp>

namespace ulvexocr {

std::expected<std::string, std::string> FormatJsonLine(std::string_view file, std::string_view reply) {
  // Ordered, so that a line's fields keep the service's order.
  auto parsed = nlohmann::ordered_json::parse(reply, nullptr, false);
  // With exceptions turned off, a parse failure yields a discarded value rather than a throw.
  if (parsed.is_discarded()) return std::unexpected("the service's reply is no JSON");
  if (!parsed.is_object() || !parsed.contains("pages") || !parsed["pages"].is_array()) {
    return std::unexpected("the service's reply holds no pages");
  }
  nlohmann::ordered_json line;
  line["file"] = std::string(file);
  line["pages"] = std::move(parsed["pages"]);
  // The indent of -1 gives compact output, and ensure_ascii false keeps non-ASCII text as raw
  // UTF-8 bytes.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace ulvexocr
