#pragma once

#include <string>

namespace ulvexocr {

// Why the service answers a request without its lines, or a connection
// without serving it. Each kind has one HTTP status (RefusalStatus); the
// message says what in this request it was.
enum class RefusalKind {
  kMalformed,           // 400: the request or its document cannot be read
  kBadSignature,        // 403
  kNotFound,            // 404
  kWrongMethod,         // 405
  kNoLength,            // 411
  kTooLarge,            // 413: the body or a page is over a limit
  kNeverFits,           // 413: needs more memory than the whole budget
  kUnsupportedType,     // 415
  kHeadersTooLarge,     // 431: the header block is over its limit
  kTooSlow,             // 408: the headers or the body came too slowly
  kBusy,                // 503 with Retry-After: the queue or the budget is full now
  kTooManyConnections,  // 503 with Retry-After: over a connection cap
  kTimedOut,            // 503: the page's time limit ended its recognition
  kStopping,            // 503
  kClientGone,          // 503: nobody is left to answer
  kOutOfMemory,         // 503: an allocation failed despite the budget
  kEngineFailed,        // 500
  kAnswerFailed,        // 500: the answer could not be made from pages read well
  kNotAvailable,        // 501: this service was not set up for it
};

struct Refusal {
  RefusalKind kind;
  std::string message;
};

// The HTTP status of a refusal, its reason phrase (the one httplib sends
// for that status, for answers written without it), and whether it invites
// the client to try again a second later (Retry-After: 1).
struct RefusalStatus {
  int status;
  const char* reason;
  bool retry_after;
};
RefusalStatus StatusOf(RefusalKind kind);

}  // namespace ulvexocr
