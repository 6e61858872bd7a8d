#pragma once

// The wire format of a recognition request, which the client and the
// service must agree on to the byte: the path, the form fields and their
// order, the body's fixed opening, building a body and parsing it back.
// C++20, no curl, no HTTP server, so that the fuzz build compiles it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/base64.h"
#include "encoding/bytes.h"
#include "encoding/percent.h"

namespace ulvexocr {

// The endpoint that takes a recognition request, by POST.
inline constexpr char kRecognitionPath[] = "/inotes/api/hackathonocr";
// The endpoint that takes the same request and answers with each page's
// size and each line's box, confidence and paragraph (docs/api.md).
inline constexpr char kPagesPath[] = "/api/v1/recognize";
// The endpoint that takes the same request and answers a searchable PDF:
// the pages with the recognised text laid invisibly over them.
inline constexpr char kPdfPath[] = "/api/v1/pdf";
inline constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

// The form fields, in the order in which the client sends them.
inline constexpr char kTextField[] = "text";
inline constexpr char kSignatureField[] = "sig";
inline constexpr char kImageField[] = "body";

// The `text` field carries a fixed decoy, and the image field opens with the
// PNG data-URL opening whatever the image is: the peer expects exactly these
// bytes and reads the image by its content, not by the type named here.
inline constexpr char kTextFieldValue[] = "data:image/png;base64,iVBORw0KGg";
inline constexpr char kImageDataUrlOpening[] = "data:image/png;base64,";

// ---------------------------------------------------------------------------
// Building a request body (the client)

// Everything before the encoded image: the three fields, each value
// percent-encoded, ending in the percent-encoded image data-URL opening.
std::string BuildBodyPrefix(std::string_view signature);

// Length of the whole body for `image`, as sent in Content-Length. It
// depends on the bytes, not only on their number, because "+" and "/" in the
// Base64 text take three characters each once percent-encoded.
std::size_t RequestBodySize(std::string_view signature, ByteView image);

// The whole body in one string. The client streams it instead (see
// RequestBodyWriter); this is for tests, fuzzers and benchmarks.
std::string BuildRequestBody(std::string_view signature, ByteView image);

// Image bytes that RequestBodyWriter encodes per step: a multiple of 3, so
// that the Base64 texts of the pieces join into the Base64 text of the
// whole, and small enough that an encoded piece (at most 4 * 16 KiB) costs
// next to nothing beside the image.
inline constexpr std::size_t kBodyPieceBytes = 3 * 4096;

// Produces the body of `image` on demand, piece by piece, so that memory
// beyond the image stays small. `image` must outlive the writer, unchanged.
class RequestBodyWriter {
 public:
  // `piece_bytes` must be a positive multiple of 3.
  RequestBodyWriter(std::string_view signature, ByteView image, std::size_t piece_bytes = kBodyPieceBytes);

  // Fills up to `capacity` bytes of `out` with the next part of the body;
  // 0 once the body is complete. Throws std::bad_alloc when memory runs out.
  std::size_t Read(char* out, std::size_t capacity);

  // Starts over, for a sender that has to send the body again.
  void Rewind();

 private:
  std::string prefix_;
  std::size_t prefix_sent_ = 0;
  ByteView image_;
  std::size_t piece_bytes_;
  std::size_t image_encoded_ = 0;
  std::string base64_;
  std::string encoded_;
  std::size_t encoded_sent_ = 0;
};

// ---------------------------------------------------------------------------
// Parsing a request body (the service)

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
// with PercentDecode. Stricter than browsers, because the one client never
// sends such bodies: an empty piece, a piece without "=", an empty name, a
// bad percent escape and a name given twice are errors. An empty body has no
// fields. Messages are short and printable whatever the body holds.
FormParse ParseFormBody(std::string_view body);

// The two fields of a recognition request that the service uses, still
// undecoded beyond the form's own percent encoding.
struct RecognitionForm {
  std::string signature;
  std::string image;  // the image field's value, a data URL
  std::string error;  // empty on success: why the body is no recognition request

  explicit operator bool() const { return error.empty(); }
};

// ParseFormBody, then the three fields, each of which must be present.
RecognitionForm ParseRecognitionForm(std::string_view body);

// The Base64 text after a data-URL opening "data:image/<subtype>;base64,"
// (subtype: 1 to 127 letters, digits and "+-.", RFC 6838 section 4.2), or
// nullopt when `value` does not start so. The subtype is not checked further: the image is read
// by its content.
std::optional<std::string_view> StripImageDataUrlOpening(std::string_view value);

// The image bytes of an image field value, or why there are none.
struct ImageField {
  Bytes bytes;
  std::string error;  // empty on success

  explicit operator bool() const { return error.empty(); }
};

// StripImageDataUrlOpening, then strict Base64 (RFC 4648 section 4). An
// empty image is an error.
ImageField DecodeImageField(std::string_view value);

// The most image bytes that a body of `body_bytes` can carry: its Base64
// text is at most the body, and 4 characters carry 3 bytes.
constexpr std::size_t MaxImageBytes(std::size_t body_bytes) { return body_bytes / 4 * 3; }

// What RecognitionFormDecoder found in a body.
struct DecodedRecognitionForm {
  std::string signature;  // cut after kMaxKeptSignatureBytes
  Bytes image;            // the image bytes, decoded
  std::string error;      // empty on success: why the body is refused

  explicit operator bool() const { return error.empty(); }
};

// ParseRecognitionForm, then DecodeImageField on its image, in one pass over
// a body that arrives in pieces split anywhere: it keeps the decoded image
// and the signature, never the body, so that an upload costs about its
// image's bytes. The result, error messages included, is that of the two
// (a malformed form before a missing field before a bad image) for every
// body within the limits below; a body beyond them is refused as malformed,
// since checking its field names for duplicates would take memory without
// bound.
class RecognitionFormDecoder {
 public:
  static constexpr std::size_t kMaxFields = 256;
  static constexpr std::size_t kMaxNameBytes = 256;  // decoded
  // Longer signatures are cut here: one of 1025 bytes compares unequal to
  // any real one as surely as the whole would.
  static constexpr std::size_t kMaxKeptSignatureBytes = 1025;

  // `image_capacity` bytes are reserved for the image at once (such as
  // MaxImageBytes of the body's announced length), so that the image is
  // never copied while it grows; 0 lets it grow as it comes.
  explicit RecognitionFormDecoder(std::size_t image_capacity = 0);

  // Takes the next piece of the body. False once the body is certain to be
  // refused whatever follows (a malformed form): the rest need not be read.
  bool Feed(std::string_view piece);

  // After the last piece: the signature and the image, or the error.
  DecodedRecognitionForm Finish();

  // The signature field's value once that field has ended (cut after
  // kMaxKeptSignatureBytes), so that it can be checked before the fields
  // after it arrive; nullopt before then. A second signature field changes
  // nothing here (Finish refuses the form).
  std::optional<std::string_view> EndedSignature() const;

  // The image bytes decoded so far, and the room they have: Feed grows the
  // room by itself when a piece needs more, unless ReserveImage made it.
  std::size_t image_size() const { return image_.size(); }
  std::size_t image_capacity() const { return image_.capacity(); }
  // Makes room for `bytes` image bytes in all, so that their growth moves
  // the image only when the caller chooses.
  void ReserveImage(std::size_t bytes) { image_.reserve(bytes); }

 private:
  enum class Field { kText, kSignature, kImage, kOther };
  enum class ImageState { kOpening, kBase64, kRefused };

  void FeedName(std::string_view raw);
  void StartValue();
  void FeedValue(std::string_view raw);
  void FeedImage(std::string_view text);
  void EndField();
  std::string Where() const;

  std::string error_;  // the form's first error; final
  std::size_t index_ = 1;
  bool in_value_ = false;
  bool piece_empty_ = true;
  std::string name_;
  PercentDecoder name_decoder_;
  PercentDecoder value_decoder_;
  Field field_ = Field::kOther;
  bool duplicate_ = false;
  std::vector<std::string> seen_;
  std::string scratch_;  // one piece's decoded value

  std::string signature_;
  bool signature_ended_ = false;
  ImageState image_state_ = ImageState::kOpening;
  std::string opening_;
  Base64Decoder base64_;
  Bytes image_;
  std::string image_error_;
};

// Compares a received secret with the expected one in time that depends only
// on the length of `expected`, not on where the two differ.
bool ConstantTimeEquals(std::string_view received, std::string_view expected);

}  // namespace ulvexocr
