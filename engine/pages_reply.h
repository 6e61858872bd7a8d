#pragma once

#include <string>
#include <vector>

#include "engine/recognized_page.h"

namespace ulvexocr {

// The pages with their lines as the service's pages endpoint answers them,
// and as the engine in a client's process gives them: compact JSON in UTF-8
// (invalid UTF-8 becomes U+FFFD), {"pages":[{"width":W,"height":H,"lines":
// [{"text":"...","confidence":0.987,"box":[[x,y],[x,y],[x,y],[x,y]],
// "paragraph":0}]}]}, the corners rounded to whole pixels within the page,
// the confidence to three decimals.
std::string FormatPagesReply(const std::vector<RecognizedPage>& pages);

}  // namespace ulvexocr
