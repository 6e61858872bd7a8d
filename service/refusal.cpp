#include "service/refusal.h"

#include <array>
#include <utility>

namespace ulvexocr {
namespace {

constexpr std::array<std::pair<RefusalKind, RefusalStatus>, 16> kStatuses{{
    {RefusalKind::kMalformed, {400, false}},
    {RefusalKind::kBadSignature, {403, false}},
    {RefusalKind::kNotFound, {404, false}},
    {RefusalKind::kWrongMethod, {405, false}},
    {RefusalKind::kNoLength, {411, false}},
    {RefusalKind::kTooLarge, {413, false}},
    {RefusalKind::kNeverFits, {413, false}},
    {RefusalKind::kUnsupportedType, {415, false}},
    {RefusalKind::kTooSlow, {408, false}},
    {RefusalKind::kBusy, {503, true}},
    {RefusalKind::kTimedOut, {503, false}},
    {RefusalKind::kStopping, {503, false}},
    {RefusalKind::kClientGone, {503, false}},
    {RefusalKind::kOutOfMemory, {503, false}},
    {RefusalKind::kEngineFailed, {500, false}},
    {RefusalKind::kNotAvailable, {501, false}},
}};

}  // namespace

RefusalStatus StatusOf(RefusalKind kind) {
  for (const auto& [known, status] : kStatuses) {
    if (known == kind) return status;
  }
  return {500, false};
}

}  // namespace ulvexocr
