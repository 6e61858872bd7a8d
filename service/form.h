#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/bytes.h"

// Pure parsing of the recognition request body. C++20 and free of the HTTP
// server and Tesseract, so that the fuzz build can compile it.
namespace ulvexocr {

// Decodes one name or value of an application/x-www-form-urlencoded body
// (WHATWG URL, "application/x-www-form-urlencoded parsing"): "+" becomes a
// space and "%" followed by two hex digits (either case) the byte they name.
// Strict: a "%" without two hex digits after it gives nullopt.
std::optional<std::string> DecodeFormComponent(std::string_view text);

struct FormField {
  std::string name;
  std::string value;
};

// The decoded fields of a form body in their order, or why the body is no
// well-formed form.
struct FormParse {
  std::vector<FormField> fields;
  std::string error;  // empty on success

  explicit operator bool() const { return error.empty(); }
  // The value of the field `name`, or nullptr when there is none.
  const std::string* Find(std::string_view name) const;
};

// Splits `body` at "&" and each piece at its first "="; decodes both sides
// with DecodeFormComponent. Stricter than browsers, because the one client
// never sends such bodies: an empty piece, a piece without "=", an empty name,
// a bad percent escape and a name given twice are errors. An empty body has
// no fields.
FormParse ParseFormBody(std::string_view body);

// The Base64 text after a data-URL opening "data:image/<subtype>;base64,"
// (subtype: letters, digits and "+-."), or nullopt when `value` does not start
// so. The subtype is not checked further: the image is read by its content.
std::optional<std::string_view> StripImageDataUrlOpening(std::string_view value);

// The image bytes of a `body` field value, or why there are none.
struct ImageField {
  Bytes bytes;
  std::string error;  // empty on success

  explicit operator bool() const { return error.empty(); }
};

// StripImageDataUrlOpening, then strict Base64 (RFC 4648 section 4). An empty
// image is an error.
ImageField DecodeImageField(std::string_view value);

// Compares a received secret with the expected one in time that depends only
// on the length of `expected`, not on where the two differ.
bool ConstantTimeEquals(std::string_view received, std::string_view expected);

}  // namespace ulvexocr
