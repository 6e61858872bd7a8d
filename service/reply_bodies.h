#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"

namespace ulvexocr {

// The reply bodies: compact JSON, ASCII only (every other character as
// \uXXXX, a surrogate pair beyond U+FFFF), so that the client can cut the
// lines out by their brackets and separators. Invalid UTF-8 becomes U+FFFD.
std::string FormatLinesReply(const std::vector<std::string>& lines);  // {"lines":[...]}
std::string FormatErrorReply(const std::string& message);             // {"error":"..."}

// The reply of the pages endpoint, compact JSON in UTF-8 (invalid UTF-8
// becomes U+FFFD): {"pages":[{"width":W,"height":H,"lines":[{"text":"...",
// "confidence":0.987,"box":[[x,y],[x,y],[x,y],[x,y]],"paragraph":0}]}]}, the
// corners rounded to whole pixels within the page, the confidence to three
// decimals.
std::string FormatPagesReply(const std::vector<RecognizedPage>& pages);

}  // namespace ulvexocr
