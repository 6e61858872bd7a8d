/*
 * Builds the pages reply with nlohmann's ordered_json, so keys keep their insertion order, one
 * page object after another with its lines in the given order.
 */
#include "engine/pages_reply.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace ulvexocr {

std::string FormatPagesReply(const std::vector<RecognizedPage>& pages) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RecognizedPage& page : pages) {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const RecognizedLine& line : page.lines) {
      nlohmann::ordered_json box = nlohmann::ordered_json::array();
      for (const PagePoint& p : line.box) {
        // Rounds before clamping, so a corner at x = -0.4 gives 0 and one at 1023.6 on a page 1024
        // wide gives 1024.
        box.push_back({std::clamp(static_cast<int>(std::lround(p.x)), 0, page.width),
                       std::clamp(static_cast<int>(std::lround(p.y)), 0, page.height)});
      }
      // For example 0.98765 becomes 987.65, rounds to 988 and is sent as 0.988.
      lines.push_back({{"text", line.text},
                       {"confidence", std::round(std::clamp(line.confidence, 0.0f, 1.0f) * 1000.0) / 1000.0},
                       {"box", std::move(box)},
                       {"paragraph", line.paragraph}});
    }
    out.push_back({{"width", page.width}, {"height", page.height}, {"lines", std::move(lines)}});
  }
  // An indent of -1 gives compact output, and ensure_ascii false keeps UTF-8 text as it is.
  return nlohmann::ordered_json{{"pages", std::move(out)}}.dump(-1, ' ', false,
                                                        nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ulvexocr
