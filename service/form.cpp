/*
 * Parses the form-encoded recognition request without the server: ParseFormBody splits the body
 * into fields and decodes each side with DecodeFormComponent, and DecodeImageField turns a
 * data-URL field value into bytes through StripImageDataUrlOpening and Base64. Each failure comes
 * back as a message in the result rather than being thrown, and messages quote names from the peer
 * only through Printable. ConstantTimeEquals compares the signature.
 */
#include "service/form.h"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

#include "encoding/base64.h"

namespace ulvexocr {
namespace {

// Gives -1 for any other character, which DecodeFormComponent turns into a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSubtypeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Field names in messages are cut short and kept printable: they come from
// the peer and end up in the reply.
std::string Printable(std::string_view text) {
  constexpr std::size_t kMax = 32;
  std::string out;
  for (char c : text.substr(0, kMax)) {
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  // A 40-character name keeps its first 32 characters, each byte outside printable ASCII becoming
  // '?', and gains "...".
  if (text.size() > kMax) out += "...";
  return out;
}

}  // namespace

std::optional<std::string> DecodeFormComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // A "%" needs two characters after it: for "a%4" at i = 1, 3 - 1 = 2 is short, so it fails
      // instead of reading past the end.
      if (text.size() - i < 3) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // For "%4A", 4 * 16 + 10 = 74; i += 2 with the loop's ++i steps past both digits.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

const std::string* FormParse::Find(std::string_view name) const {
  for (const FormField& field : fields) {
    if (field.name == name) return &field.value;
  }
  return nullptr;
}

FormParse ParseFormBody(std::string_view body) {
  FormParse result;
  if (body.empty()) return result;
  // A set, not Find: a hostile body may hold a million fields, and searching
  // the fields so far for each new one would take hours before the
  // signature is even looked at.
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  for (std::size_t index = 1;; ++index) {
    // With no "&" left, find gives npos and min ends the piece at the body's end; a trailing "&"
    // therefore leaves an empty last piece.
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string_view piece = body.substr(start, end - start);
    const std::string where = "form field " + std::to_string(index);
    // Only the first "=" splits, so "a=b=c" has name "a" and value "b=c".
    const std::size_t equals = piece.find('=');
    if (piece.empty()) {
      result.error = where + " is empty";
      return result;
    }
    if (equals == std::string_view::npos) {
      result.error = where + " has no \"=\"";
      return result;
    }
    std::optional<std::string> name = DecodeFormComponent(piece.substr(0, equals));
    if (!name) {
      result.error = where + " has a bad percent escape in its name";
      return result;
    }
    if (name->empty()) {
      result.error = where + " has an empty name";
      return result;
    }
    std::optional<std::string> value = DecodeFormComponent(piece.substr(equals + 1));
    if (!value) {
      result.error = "form field \"" + Printable(*name) + "\" has a bad percent escape";
      return result;
    }
    // Names are compared after decoding, so "a+b" and "a%20b" are the same field given twice.
    if (!seen.insert(*name).second) {
      result.error = "form field \"" + Printable(*name) + "\" is given twice";
      return result;
    }
    result.fields.push_back({std::move(*name), std::move(*value)});
    if (end == body.size()) break;
    start = end + 1;
  }
  return result;
}

std::optional<std::string_view> StripImageDataUrlOpening(std::string_view value) {
  constexpr std::string_view kStart = "data:image/";
  constexpr std::string_view kEnd = ";base64,";
  if (value.substr(0, kStart.size()) != kStart) return std::nullopt;
  std::size_t i = kStart.size();
  while (i < value.size() && IsSubtypeChar(value[i])) ++i;
  // An empty subtype, as in "data:image/;base64,", is refused.
  if (i == kStart.size() || value.substr(i, kEnd.size()) != kEnd) return std::nullopt;
  return value.substr(i + kEnd.size());
}

ImageField DecodeImageField(std::string_view value) {
  ImageField result;
  const std::optional<std::string_view> base64 = StripImageDataUrlOpening(value);
  if (!base64) {
    result.error = "field \"body\" does not start with \"data:image/<type>;base64,\"";
    return result;
  }
  std::optional<Bytes> bytes = DecodeBase64(*base64);
  if (!bytes) {
    result.error = "field \"body\" holds no valid Base64 after its data-URL opening";
    return result;
  }
  if (bytes->empty()) {
    result.error = "field \"body\" holds an empty image";
    return result;
  }
  result.bytes = std::move(*bytes);
  return result;
}

bool ConstantTimeEquals(std::string_view received, std::string_view expected) {
  // A length mismatch sets the difference first; the loop still covers all of `expected`, reading
  // `received` modulo its size, with an empty one counting as zeros.
  unsigned difference = received.size() == expected.size() ? 0U : 1U;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char r = received.empty() ? 0 : static_cast<unsigned char>(received[i % received.size()]);
    difference |= r ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

}  // namespace ulvexocr
