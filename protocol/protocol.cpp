/*
 * Builds recognition request bodies for the client and parses them back for the service. A body is
 * either built whole or streamed by RequestBodyWriter, which sends the prefix and then encodes the
 * image a piece at a time. A body held whole is checked by ParseFormBody, then
 * ParseRecognitionForm, then DecodeImageField. RecognitionFormDecoder does the same checks in one
 * pass over pieces split anywhere: Feed splits text at "&" and "=" into FeedName and FeedValue,
 * and StartValue and EndField handle the field boundaries. Finish must come after the last Feed,
 * and it reports errors in the same order as the whole-body path.
 */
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

// How a text compares with a data-URL opening "data:image/<subtype>;base64,":
// it starts with a whole one (whose length goes to `length`), it could be
// the start of one, or neither.
enum class OpeningMatch { kComplete, kPartial, kMismatch };

// Example: "data:image/pn" scans a 2-character subtype to the end of the text and gives kPartial.
// "data:image/png;base64,X" stops at i = 11 + 3 = 14, matches all 8 characters of kEnd and sets
// length = 22.
OpeningMatch MatchImageDataUrlOpening(std::string_view text, std::size_t& length) {
  constexpr std::string_view kStart = "data:image/";
  constexpr std::string_view kEnd = ";base64,";
  constexpr std::size_t kMaxSubtype = 127;  // RFC 6838 section 4.2
  const std::size_t head = std::min(text.size(), kStart.size());
  if (text.substr(0, head) != kStart.substr(0, head)) return OpeningMatch::kMismatch;
  if (text.size() <= kStart.size()) return OpeningMatch::kPartial;
  std::size_t i = kStart.size();
  while (i < text.size() && IsSubtypeChar(text[i])) ++i;
  const std::size_t subtype = i - kStart.size();
  // The subtype's length is checked before the end-of-text test, so an endless run of subtype
  // characters is refused rather than kept partial.
  if (subtype > kMaxSubtype) return OpeningMatch::kMismatch;
  if (i == text.size()) return OpeningMatch::kPartial;
  // An empty subtype is refused only once a character that is not part of a subtype follows it.
  if (subtype == 0) return OpeningMatch::kMismatch;
  const std::string_view rest = text.substr(i);
  const std::size_t tail = std::min(rest.size(), kEnd.size());
  if (rest.substr(0, tail) != kEnd.substr(0, tail)) return OpeningMatch::kMismatch;
  if (rest.size() < kEnd.size()) return OpeningMatch::kPartial;
  length = i + kEnd.size();
  return OpeningMatch::kComplete;
}

std::string ImageFieldError(std::string_view what) {
  return std::string("field \"") + kImageField + "\" " + std::string(what);
}

constexpr std::string_view kNoOpening = "does not start with \"data:image/<type>;base64,\"";
constexpr std::string_view kBadBase64 = "holds no valid Base64 after its data-URL opening";
constexpr std::string_view kEmptyImage = "holds an empty image";

// Field names in messages are cut short and kept printable: they come from
// the peer and end up in the reply.
std::string Printable(std::string_view text) {
  // A 40-byte name prints as its first 32 characters followed by "...".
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

// `position` must not exceed `from.size()`; at most `capacity` bytes are copied, and `position`
// moves past them.
std::size_t CopyOut(const std::string& from, std::size_t& position, char* out, std::size_t capacity) {
  const std::size_t length = std::min(capacity, from.size() - position);
  std::memcpy(out, from.data() + position, length);
  position += length;
  return length;
}

}  // namespace

// The result is "text=<encoded decoy>&sig=<encoded signature>&body=<encoded opening>". The field
// names are constants and go out unencoded.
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

// Summing per piece gives the whole body's length: pieces are multiples of 3 bytes, so their
// Base64 texts join unchanged, and percent encoding works one character at a time. An empty image
// gives the prefix's length alone.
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
  // Gives the same bytes as RequestBodyWriter, because Base64 texts of pieces that are multiples
  // of 3 bytes join into the text of the whole.
  return BuildBodyPrefix(signature) + PercentEncode(EncodeBase64(image));
}

RequestBodyWriter::RequestBodyWriter(std::string_view signature, ByteView image, std::size_t piece_bytes)
    : prefix_(BuildBodyPrefix(signature)),
      image_(image),
      piece_bytes_(std::max<std::size_t>(3, piece_bytes / 3 * 3)) {}

// Sends the whole prefix, then drains the current encoded piece, and encodes the next piece only
// once that piece is sent. The result is less than `capacity` only at the end of the body. A
// capacity of 0 also returns 0.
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

// The prefix is kept, since the signature and image are the same. Clearing `encoded_` stops a
// half-sent piece from being resent.
void RequestBodyWriter::Rewind() {
  prefix_sent_ = 0;
  image_encoded_ = 0;
  encoded_.clear();
  encoded_sent_ = 0;
}

// Returns the first field that matches; ParseFormBody lets no name appear twice.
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
    // When no "&" is left, find gives npos and min turns it into the body's end, so the last piece
    // is taken as well.
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string_view piece = body.substr(start, end - start);
    const std::string where = "form field " + std::to_string(index);
    const std::size_t equals = piece.find('=');
    // The empty check comes first: "a=1&&b=2" gives "form field 2 is empty", and so does a
    // trailing "&".
    if (piece.empty()) {
      result.error = where + " is empty";
      return result;
    }
    if (equals == std::string_view::npos) {
      result.error = where + " has no \"=\"";
      return result;
    }
    // Errors in a name cite the field's number, since the name is not yet known; errors in a value
    // cite the decoded name.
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
    // Duplicates are found only after both sides decode, so a bad escape in a repeated field's
    // value is reported first. RecognitionFormDecoder keeps this order.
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
  // Checked in the order text, sig, body, so the first one missing is named. The text field's
  // value is never used.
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
  std::size_t length = 0;
  if (MatchImageDataUrlOpening(value, length) != OpeningMatch::kComplete) return std::nullopt;
  return value.substr(length);
}

ImageField DecodeImageField(std::string_view value) {
  ImageField result;
  const std::optional<std::string_view> base64 = StripImageDataUrlOpening(value);
  if (!base64) {
    result.error = ImageFieldError(kNoOpening);
    return result;
  }
  std::optional<Bytes> bytes = DecodeBase64(*base64);
  if (!bytes) {
    result.error = ImageFieldError(kBadBase64);
    return result;
  }
  if (bytes->empty()) {
    result.error = ImageFieldError(kEmptyImage);
    return result;
  }
  result.bytes = std::move(*bytes);
  return result;
}

RecognitionFormDecoder::RecognitionFormDecoder(std::size_t image_capacity) { image_.reserve(image_capacity); }

std::string RecognitionFormDecoder::Where() const { return "form field " + std::to_string(index_); }

// `error_` is sticky: once set, later calls do nothing and return false. The field limit counts
// only ended fields in `seen_`.
bool RecognitionFormDecoder::Feed(std::string_view piece) {
  while (error_.empty() && !piece.empty()) {
    if (seen_.size() == kMaxFields) {
      error_ = "more than " + std::to_string(kMaxFields) + " form fields";
      break;
    }
    // In a name, "&" and "=" are the form's own; in a value only "&" is.
    const std::size_t end = piece.find_first_of(in_value_ ? "&" : "&=");
    // With no delimiter, `raw` is the rest of the piece, and the name or value carries on in the
    // next piece.
    const std::string_view raw = piece.substr(0, end);
    if (!raw.empty()) piece_empty_ = false;
    if (in_value_) {
      FeedValue(raw);
    } else {
      FeedName(raw);
    }
    if (end == std::string_view::npos || !error_.empty()) break;
    // `piece_empty_` stays true only if the field has had no characters and no "=" so far. So "&&"
    // ends field 1 as " is empty", while "a&" ends it as " has no \"=\"".
    piece_empty_ = piece_empty_ && piece[end] == '&';
    if (piece[end] == '&') {
      EndField();
    } else {
      StartValue();
    }
    piece.remove_prefix(end + 1);
  }
  return error_.empty();
}

// The length check runs after each fragment, so the name grows past the limit by at most one
// fragment before it is refused.
void RecognitionFormDecoder::FeedName(std::string_view raw) {
  // A bad escape in a name is reported only once its "=" is seen: a piece
  // without one is refused for that first.
  name_decoder_.Feed(raw, name_);
  if (name_.size() > kMaxNameBytes) {
    error_ = Where() + " has a name longer than " + std::to_string(kMaxNameBytes) + " bytes";
  }
}

void RecognitionFormDecoder::StartValue() {
  if (!name_decoder_.Complete()) {
    error_ = Where() + " has a bad percent escape in its name";
    return;
  }
  if (name_.empty()) {
    error_ = Where() + " has an empty name";
    return;
  }
  in_value_ = true;
  // A linear search, bounded because `seen_` holds at most kMaxFields names.
  duplicate_ = std::find(seen_.begin(), seen_.end(), name_) != seen_.end();
  field_ = name_ == kTextField        ? Field::kText
           : name_ == kSignatureField ? Field::kSignature
           : name_ == kImageField     ? Field::kImage
                                      : Field::kOther;
}

void RecognitionFormDecoder::FeedValue(std::string_view raw) {
  // `scratch_` holds only this fragment's decoded text. Values of the text and unknown fields are
  // decoded to check their escapes, then dropped.
  scratch_.clear();
  if (!value_decoder_.Feed(raw, scratch_)) {
    error_ = "form field \"" + Printable(name_) + "\" has a bad percent escape";
    return;
  }
  // A duplicate is refused at its end, unless its value is bad before that.
  if (duplicate_) return;
  if (field_ == Field::kSignature) {
    // `signature_` never exceeds the cap, so the subtraction cannot wrap. With 1000 bytes kept and
    // a 100-byte fragment, 25 are appended.
    signature_.append(scratch_, 0, std::min(scratch_.size(), kMaxKeptSignatureBytes - signature_.size()));
  } else if (field_ == Field::kImage) {
    FeedImage(scratch_);
  }
}

void RecognitionFormDecoder::FeedImage(std::string_view text) {
  // `opening_` grows by at most 11 + 127 + 8 characters before it matches or fails. Text left
  // after a complete match falls through to Base64 in the same call.
  if (image_state_ == ImageState::kOpening) {
    // Character by character until the opening is whole: it is short.
    std::size_t length = 0;
    OpeningMatch match = OpeningMatch::kPartial;
    while (!text.empty() && match == OpeningMatch::kPartial) {
      opening_ += text.front();
      text.remove_prefix(1);
      match = MatchImageDataUrlOpening(opening_, length);
    }
    if (match == OpeningMatch::kMismatch) {
      image_state_ = ImageState::kRefused;
      image_error_ = ImageFieldError(kNoOpening);
    } else if (match == OpeningMatch::kComplete) {
      image_state_ = ImageState::kBase64;
    }
  }
  if (image_state_ == ImageState::kBase64 && !base64_.Feed(text, image_)) {
    image_state_ = ImageState::kRefused;
    image_error_ = ImageFieldError(kBadBase64);
    // Swapping with an empty buffer frees the image's memory, which clear would keep. A refused
    // image takes no further text.
    Bytes().swap(image_);
  }
}

// Runs at each "&" and once from Finish. Its checks follow ParseFormBody's order: missing "=", or
// an empty field, then a bad escape, then a duplicate.
void RecognitionFormDecoder::EndField() {
  if (!in_value_) {
    error_ = Where() + (piece_empty_ ? " is empty" : " has no \"=\"");
    return;
  }
  if (!value_decoder_.Complete()) {
    error_ = "form field \"" + Printable(name_) + "\" has a bad percent escape";
    return;
  }
  if (duplicate_) {
    error_ = "form field \"" + Printable(name_) + "\" is given twice";
    return;
  }
  // Image errors go to `image_error_`, not `error_`, so parsing continues. Finish reports them
  // only after form and missing-field errors, as DecodeImageField would come last.
  if (field_ == Field::kImage && image_state_ != ImageState::kRefused) {
    if (image_state_ == ImageState::kOpening) {
      // A value that ends while still a partial opening, such as "data:image/png", has no opening.
      image_error_ = ImageFieldError(kNoOpening);
    } else if (!base64_.Complete()) {
      image_error_ = ImageFieldError(kBadBase64);
    } else if (image_.empty()) {
      image_error_ = ImageFieldError(kEmptyImage);
    }
    if (!image_error_.empty()) {
      image_state_ = ImageState::kRefused;
      Bytes().swap(image_);
    }
  }
  // Reached only by a field that is not a duplicate, so a second signature field leaves
  // EndedSignature unchanged.
  if (field_ == Field::kSignature) signature_ended_ = true;
  seen_.push_back(std::move(name_));
  ++index_;
  in_value_ = false;
  piece_empty_ = true;
  name_.clear();
  name_decoder_ = {};
  value_decoder_ = {};
}

std::optional<std::string_view> RecognitionFormDecoder::EndedSignature() const {
  if (!signature_ended_) return std::nullopt;
  return signature_;
}

DecodedRecognitionForm RecognitionFormDecoder::Finish() {
  DecodedRecognitionForm result;
  // An empty body has no fields; anything else ends its last one here.
  if (error_.empty() && !(index_ == 1 && !in_value_ && piece_empty_)) EndField();
  if (!error_.empty()) {
    result.error = "malformed form body: " + error_;
    return result;
  }
  // Same order as ParseRecognitionForm, so an empty body reports "text" missing.
  for (const char* name : {kTextField, kSignatureField, kImageField}) {
    if (std::find(seen_.begin(), seen_.end(), name) == seen_.end()) {
      result.error = std::string("missing form field \"") + name + "\"";
      return result;
    }
  }
  if (!image_error_.empty()) {
    result.error = image_error_;
    return result;
  }
  result.signature = std::move(signature_);
  result.image = std::move(image_);
  return result;
}

bool ConstantTimeEquals(std::string_view received, std::string_view expected) {
  // A length mismatch alone sets `difference`, but the loop still runs once per byte of
  // `expected`.
  unsigned difference = received.size() == expected.size() ? 0U : 1U;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Indexing `received` cyclically keeps each index in range whatever its length. For "ab"
    // against "abc", i = 2 compares 'a' with 'c'. An empty `received` compares zeros.
    const unsigned char r = received.empty() ? 0 : static_cast<unsigned char>(received[i % received.size()]);
    difference |= r ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

}  // namespace ulvexocr
