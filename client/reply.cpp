#include "client/reply.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "encoding/hex.h"
#include "encoding/utf8.h"

namespace ulvexocr {
namespace {

constexpr std::string_view kItemSeparator = "\",\"";
// The JSON escapes other than \u: the letter after the backslash and the
// character it stands for.
constexpr std::string_view kShortEscapeLetters = "\"\\/bfnrt";
constexpr std::string_view kShortEscapeValues = "\"\\/\b\f\n\r\t";

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Builds the UTF-8 result from characters and the UTF-16 code units that
// \u escapes yield, joining surrogate pairs on the way.
class Utf8Builder {
 public:
  explicit Utf8Builder(std::size_t expected_size) { out_.reserve(expected_size); }

  // Code 0 is dropped without breaking a pending pair: the result is the
  // code units in order with every 0 taken out.
  void AddCodeUnit(char32_t unit) {
    if (unit == 0) return;
    if (IsHighSurrogate(unit)) {
      FlushLoneSurrogate();
      pending_high_ = unit;
    } else if (IsLowSurrogate(unit)) {
      if (pending_high_ != 0) {
        AppendUtf8(out_, 0x10000 + ((pending_high_ - 0xD800) << 10) + (unit - 0xDC00));
        pending_high_ = 0;
      } else {
        AppendUtf8(out_, kReplacementCharacter);
      }
    } else {
      AddCharacter(unit);
    }
  }

  // A character that is not a surrogate and not 0.
  void AddCharacter(char32_t code) {
    FlushLoneSurrogate();
    AppendUtf8(out_, code);
  }

  // Bytes already known to be valid UTF-8 without a zero byte.
  void AddValidUtf8(std::string_view bytes) {
    FlushLoneSurrogate();
    out_.append(bytes);
  }

  std::string Finish() {
    FlushLoneSurrogate();
    return std::move(out_);
  }

 private:
  void FlushLoneSurrogate() {
    if (pending_high_ != 0) {
      AppendUtf8(out_, kReplacementCharacter);
      pending_high_ = 0;
    }
  }

  std::string out_;
  char32_t pending_high_ = 0;
};

// What becomes of the item separators between the lines.
enum class Separators { kKeep, kToLineBreaks };

// The one left-to-right pass behind both routines. With kToLineBreaks, each
// item separator that is not inside an escape becomes CR LF; a \u window ends
// before a separator as it does before a backslash, so that it never eats the
// boundary between two lines.
std::string DecodeEscapes(std::string_view text, Separators separators) {
  const bool split_items = separators == Separators::kToLineBreaks;
  Utf8Builder out(text.size());
  const std::size_t n = text.size();
  const auto at_separator = [&](std::size_t pos) {
    return split_items && n - pos >= kItemSeparator.size() && text[pos] == kItemSeparator[0] &&
           text[pos + 1] == kItemSeparator[1] && text[pos + 2] == kItemSeparator[2];
  };
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);

    if (c == '\\') {
      const char escaped = i + 1 < n ? text[i + 1] : '\0';
      const std::size_t short_escape = kShortEscapeLetters.find(escaped);
      if (short_escape != std::string_view::npos) {
        out.AddCharacter(static_cast<unsigned char>(kShortEscapeValues[short_escape]));
        i += 2;
        continue;
      }
      if (escaped != 'u') {
        out.AddCharacter('\\');  // not an escape: the backslash stays
        ++i;
        continue;
      }

      // The window of a \u escape holds up to four UTF-16 code units; its
      // leading hex digits are the value and the rest of it is lost. A
      // character outside the BMP counts as two units. When only one unit is
      // left for it, the window takes its high half and the low half stays
      // behind alone, so it becomes U+FFFD, as splitting the UTF-16 text
      // would leave it; it never pairs with an escape before it.
      i += 2;
      char32_t value = 0;
      bool in_digits = true;
      bool split_character = false;
      int units = 0;
      while (units < 4 && i < n && text[i] != '\\' && !at_separator(i)) {
        const auto w = static_cast<unsigned char>(text[i]);
        if (in_digits) {
          const int digit = HexDigitValue(static_cast<char>(w));
          if (digit >= 0) {
            value = value * 16 + static_cast<char32_t>(digit);
            ++i;
            ++units;
            continue;
          }
          in_digits = false;
        }
        const Utf8Char ch = ReadUtf8(text, i);
        const int width = ch.valid && ch.code >= 0x10000 ? 2 : 1;
        i += ch.size;
        if (units + width > 4) {
          split_character = true;
          break;
        }
        units += width;
      }
      out.AddCodeUnit(value);
      if (split_character) out.AddCharacter(kReplacementCharacter);
      continue;
    }

    if (c == '"' && at_separator(i)) {
      out.AddValidUtf8("\r\n");
      i += kItemSeparator.size();
      continue;
    }

    if (c == 0) {  // a zero byte would end the text for its readers
      ++i;
      continue;
    }

    // Copy a run of well-formed characters in one go; the quotation mark
    // that may start it is known not to begin a separator.
    std::size_t end = c == '"' ? i + 1 : i;
    while (end < n) {
      const auto next = static_cast<unsigned char>(text[end]);
      if (next < 0x80) {
        if (next == '\\' || next == 0 || (split_items && next == '"')) break;
        ++end;
        continue;
      }
      const Utf8Char ch = ReadUtf8(text, end);
      if (!ch.valid) break;
      end += ch.size;
    }
    if (end > i) {
      out.AddValidUtf8(text.substr(i, end - i));
      i = end;
      continue;
    }

    out.AddCharacter(kReplacementCharacter);
    i += ReadUtf8(text, i).size;
  }
  return out.Finish();
}

}  // namespace

std::string DecodeUnicodeEscapes(std::string_view text) { return DecodeEscapes(text, Separators::kKeep); }

ExtractedText ExtractRecognizedText(std::string_view reply) {
  // The piece drops one character after the first "[" and one before the
  // last "]" without looking at them; where nothing is left between them the
  // piece is empty and the refusal tests see the whole reply.
  std::string_view piece;
  std::string_view before = reply;
  std::string_view after;
  const std::size_t first = reply.find('[');
  const std::size_t last = reply.rfind(']');
  if (first != std::string_view::npos && last != std::string_view::npos && last > first + 3) {
    piece = reply.substr(first + 2, last - first - 3);
    before = reply.substr(0, first + 2);
    after = reply.substr(last - 1);
  }

  // Searched apart, so that a line reading "ahead" or "a[]b" is shown and
  // the two sides never join into a match.
  const auto outside_holds = [&](std::string_view needle) {
    return before.find(needle) != std::string_view::npos || after.find(needle) != std::string_view::npos;
  };
  ExtractedText result;
  if (reply.empty() || outside_holds("[]")) return result;
  if (outside_holds("head")) {
    result.error_reply = true;
    return result;
  }
  result.text = DecodeEscapes(piece, Separators::kToLineBreaks);
  return result;
}

std::string CleanPeerText(std::string_view text, std::size_t max_bytes) {
  constexpr std::string_view kCut = "...";
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // The end of the last character that fits with room for the cut mark.
  std::size_t fits_with_mark = 0;
  bool cut = false;
  for (; i < text.size();) {
    const Utf8Char ch = ReadUtf8(text, i);
    i += ch.size;
    if (ch.code < 0x20 || (ch.code >= 0x7F && ch.code <= 0x9F)) continue;
    const std::size_t before = out.size();
    if (ch.valid) {
      out.append(text.substr(i - ch.size, ch.size));
    } else {
      AppendUtf8(out, kReplacementCharacter);
    }
    if (out.size() + kCut.size() <= max_bytes) fits_with_mark = out.size();
    if (out.size() > max_bytes) {
      out.resize(before);
      cut = true;
      break;
    }
  }
  if (cut) {
    out.resize(max_bytes >= kCut.size() ? fits_with_mark : 0);
    out.append(kCut.substr(0, std::min(kCut.size(), max_bytes)));
  } else {
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  }
  return out;
}

std::string ExtractServiceReason(std::string_view reply) {
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < reply.size() && (reply[i] == ' ' || reply[i] == '\t' || reply[i] == '\r' || reply[i] == '\n'))
      ++i;
  };
  const auto take = [&](std::string_view token) {
    skip_blanks();
    if (reply.substr(i, token.size()) != token) return false;
    i += token.size();
    return true;
  };
  if (!take("{") || !take("\"error\"") || !take(":") || !take("\"")) return {};
  const std::size_t start = i;
  while (i < reply.size() && reply[i] != '"') i += reply[i] == '\\' ? 2 : 1;
  if (i >= reply.size()) return {};  // the string never ends: no JSON, no reason
  return CleanPeerText(DecodeUnicodeEscapes(reply.substr(start, i - start)), kMaxServiceReasonBytes);
}

}  // namespace ulvexocr
