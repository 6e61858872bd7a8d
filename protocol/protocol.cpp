#include "protocol/protocol.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include "encoding/base64.h"
#include "encoding/percent.h"

namespace ulvexocr {
namespace {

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
  if (text.size() > kMax) out += "...";
  return out;
}

// Base64 then percent encoding of one piece of the image into `encoded`,
// reusing both buffers from piece to piece.
void EncodePiece(ByteView piece, std::string& base64, std::string& encoded) {
  base64.resize(Base64EncodedSize(piece.size()));
  EncodeBase64To(piece, base64.data());
  encoded.resize(PercentEncodedSize(base64));
  PercentEncodeTo(base64, encoded.data());
}

std::size_t CopyOut(const std::string& from, std::size_t& position, char* out, std::size_t capacity) {
  const std::size_t length = std::min(capacity, from.size() - position);
  std::memcpy(out, from.data() + position, length);
  position += length;
  return length;
}

}  // namespace

std::string BuildBodyPrefix(std::string_view signature) {
  std::string prefix;
  prefix += kTextField;
  prefix += '=';
  prefix += PercentEncode(kTextFieldValue);
  prefix += '&';
  prefix += kSignatureField;
  prefix += '=';
  prefix += PercentEncode(signature);
  prefix += '&';
  prefix += kImageField;
  prefix += '=';
  prefix += PercentEncode(kImageDataUrlOpening);
  return prefix;
}

std::size_t RequestBodySize(std::string_view signature, ByteView image) {
  // Encoding the pieces once more is the only exact count that needs no
  // second copy of the Base64 rules; it costs far less than sending them.
  std::size_t size = BuildBodyPrefix(signature).size();
  std::string base64;
  for (std::size_t offset = 0; offset < image.size(); offset += kBodyPieceBytes) {
    const ByteView piece = image.subspan(offset, std::min(kBodyPieceBytes, image.size() - offset));
    base64.resize(Base64EncodedSize(piece.size()));
    EncodeBase64To(piece, base64.data());
    size += PercentEncodedSize(base64);
  }
  return size;
}

std::string BuildRequestBody(std::string_view signature, ByteView image) {
  return BuildBodyPrefix(signature) + PercentEncode(EncodeBase64(image));
}

RequestBodyWriter::RequestBodyWriter(std::string_view signature, ByteView image, std::size_t piece_bytes)
    : prefix_(BuildBodyPrefix(signature)),
      image_(image),
      piece_bytes_(std::max<std::size_t>(3, piece_bytes / 3 * 3)) {}

std::size_t RequestBodyWriter::Read(char* out, std::size_t capacity) {
  std::size_t written = 0;
  while (written < capacity) {
    if (prefix_sent_ < prefix_.size()) {
      written += CopyOut(prefix_, prefix_sent_, out + written, capacity - written);
    } else if (encoded_sent_ < encoded_.size()) {
      written += CopyOut(encoded_, encoded_sent_, out + written, capacity - written);
    } else if (image_encoded_ < image_.size()) {
      const std::size_t length = std::min(piece_bytes_, image_.size() - image_encoded_);
      EncodePiece(image_.subspan(image_encoded_, length), base64_, encoded_);
      image_encoded_ += length;
      encoded_sent_ = 0;
    } else {
      break;
    }
  }
  return written;
}

void RequestBodyWriter::Rewind() {
  prefix_sent_ = 0;
  image_encoded_ = 0;
  encoded_.clear();
  encoded_sent_ = 0;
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
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string_view piece = body.substr(start, end - start);
    const std::string where = "form field " + std::to_string(index);
    const std::size_t equals = piece.find('=');
    if (piece.empty()) {
      result.error = where + " is empty";
      return result;
    }
    if (equals == std::string_view::npos) {
      result.error = where + " has no \"=\"";
      return result;
    }
    std::optional<std::string> name = PercentDecode(piece.substr(0, equals));
    if (!name) {
      result.error = where + " has a bad percent escape in its name";
      return result;
    }
    if (name->empty()) {
      result.error = where + " has an empty name";
      return result;
    }
    std::optional<std::string> value = PercentDecode(piece.substr(equals + 1));
    if (!value) {
      result.error = "form field \"" + Printable(*name) + "\" has a bad percent escape";
      return result;
    }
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

RecognitionForm ParseRecognitionForm(std::string_view body) {
  RecognitionForm result;
  FormParse form = ParseFormBody(body);
  if (!form) {
    result.error = "malformed form body: " + form.error;
    return result;
  }
  for (const char* name : {kTextField, kSignatureField, kImageField}) {
    if (form.Find(name) == nullptr) {
      result.error = std::string("missing form field \"") + name + "\"";
      return result;
    }
  }
  for (FormField& field : form.fields) {
    if (field.name == kSignatureField) result.signature = std::move(field.value);
    if (field.name == kImageField) result.image = std::move(field.value);
  }
  return result;
}

std::optional<std::string_view> StripImageDataUrlOpening(std::string_view value) {
  constexpr std::string_view kStart = "data:image/";
  constexpr std::string_view kEnd = ";base64,";
  if (value.substr(0, kStart.size()) != kStart) return std::nullopt;
  std::size_t i = kStart.size();
  while (i < value.size() && IsSubtypeChar(value[i])) ++i;
  if (i == kStart.size() || value.substr(i, kEnd.size()) != kEnd) return std::nullopt;
  return value.substr(i + kEnd.size());
}

ImageField DecodeImageField(std::string_view value) {
  ImageField result;
  const std::string field = std::string("field \"") + kImageField + "\"";
  const std::optional<std::string_view> base64 = StripImageDataUrlOpening(value);
  if (!base64) {
    result.error = field + " does not start with \"data:image/<type>;base64,\"";
    return result;
  }
  std::optional<Bytes> bytes = DecodeBase64(*base64);
  if (!bytes) {
    result.error = field + " holds no valid Base64 after its data-URL opening";
    return result;
  }
  if (bytes->empty()) {
    result.error = field + " holds an empty image";
    return result;
  }
  result.bytes = std::move(*bytes);
  return result;
}

bool ConstantTimeEquals(std::string_view received, std::string_view expected) {
  unsigned difference = received.size() == expected.size() ? 0U : 1U;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char r = received.empty() ? 0 : static_cast<unsigned char>(received[i % received.size()]);
    difference |= r ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

}  // namespace ulvexocr
