#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ulvexocr {

// Replaces the JSON string escapes of `text` (UTF-8) by the characters they
// name, reading left to right. "\u" takes up the next four UTF-16 code units
// (fewer at the end of the text, never a backslash) and reads the hex digits
// at their start as the value, 0 when there are none; the rest of those four
// is dropped. \" \\ \/ \b \f \n \r \t are decoded; a backslash before anything
// else stays. Code 0 is dropped, surrogate pairs join, a lone surrogate
// becomes U+FFFD. The result is always valid UTF-8.
std::string DecodeUnicodeEscapes(std::string_view text);

// What a service reply yields for display.
struct ExtractedText {
  // The recognised lines separated by CR LF; empty when the reply holds none.
  std::string text;
  // The reply carries no result: "head" stands outside the recognised lines.
  bool error_reply = false;
};

// Cuts the recognised lines out of a service reply without parsing it as
// JSON: the span from the first "[" to the last "]" minus one character on
// each side, items separated by "," (quotation mark, comma, quotation mark)
// become lines. A reply that is empty or holds "[]" outside that span yields
// no text; one that holds "head" outside it is an error reply. Never reads
// outside `reply`; the text is always valid UTF-8.
ExtractedText ExtractRecognizedText(std::string_view reply);

// Peer text made fit for a message: invalid UTF-8 becomes U+FFFD, control
// characters (U+0000-U+001F, U+007F-U+009F) are removed, blanks at both ends
// trimmed, and the rest cut at a character boundary to at most `max_bytes`
// bytes, "..." included where it was cut.
std::string CleanPeerText(std::string_view text, std::size_t max_bytes);

// Longest service reason that ExtractServiceReason gives, in bytes.
inline constexpr std::size_t kMaxServiceReasonBytes = 200;

// The service's reason from an error reply {"error":"..."} (blanks allowed
// around the JSON tokens; other members may follow), its escapes decoded and
// cleaned by CleanPeerText to kMaxServiceReasonBytes. Empty when the reply
// is no such object or the reason is empty.
std::string ExtractServiceReason(std::string_view reply);

}  // namespace ulvexocr
