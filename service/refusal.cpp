/*
 * Maps each refusal kind to its HTTP status, reason phrase and Retry-After flag through a constant
 * table that StatusOf scans in order.
 */
#include "service/refusal.h"

#include <array>
#include <utility>

namespace ulvexocr {
namespace {

// Only kBusy and kTooManyConnections set retry_after; kTooLarge and kNeverFits share 413.
constexpr std::array<std::pair<RefusalKind, RefusalStatus>, 19> kStatuses{{
    {RefusalKind::kMalformed, {400, "Bad Request", false}},
    {RefusalKind::kBadSignature, {403, "Forbidden", false}},
    {RefusalKind::kNotFound, {404, "Not Found", false}},
    {RefusalKind::kWrongMethod, {405, "Method Not Allowed", false}},
    {RefusalKind::kNoLength, {411, "Length Required", false}},
    {RefusalKind::kTooLarge, {413, "Payload Too Large", false}},
    {RefusalKind::kNeverFits, {413, "Payload Too Large", false}},
    {RefusalKind::kUnsupportedType, {415, "Unsupported Media Type", false}},
    {RefusalKind::kHeadersTooLarge, {431, "Request Header Fields Too Large", false}},
    {RefusalKind::kTooSlow, {408, "Request Timeout", false}},
    {RefusalKind::kBusy, {503, "Service Unavailable", true}},
    {RefusalKind::kTooManyConnections, {503, "Service Unavailable", true}},
    {RefusalKind::kTimedOut, {503, "Service Unavailable", false}},
    {RefusalKind::kStopping, {503, "Service Unavailable", false}},
    {RefusalKind::kClientGone, {503, "Service Unavailable", false}},
    {RefusalKind::kOutOfMemory, {503, "Service Unavailable", false}},
    {RefusalKind::kEngineFailed, {500, "Internal Server Error", false}},
    {RefusalKind::kAnswerFailed, {500, "Internal Server Error", false}},
    {RefusalKind::kNotAvailable, {501, "Not Implemented", false}},
}};

}  // namespace

RefusalStatus StatusOf(RefusalKind kind) {
  for (const auto& [known, status] : kStatuses) {
    if (known == kind) return status;
  }
  // A kind missing from the table is answered as 500 without Retry-After.
  return {500, "Internal Server Error", false};
}

}  // namespace ulvexocr
