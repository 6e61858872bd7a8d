// Feeds arbitrary bytes to the protocol's body parsing and checks what each
// step promises; then wraps the bytes in a request body as the client builds
// it and checks that parsing it back gives exactly the signature and the
// image that went in.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/base64.h"
#include "encoding/percent.h"
#include "protocol/protocol.h"

namespace {

using ulvexocr::ByteView;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The body as the client streams it, read in steps of `step` bytes.
std::string StreamedBody(std::string_view signature, ByteView image, std::size_t piece_bytes,
                         std::size_t step) {
  ulvexocr::RequestBodyWriter writer(signature, image, piece_bytes);
  std::string out;
  std::string buffer(step, '\0');
  while (const std::size_t got = writer.Read(buffer.data(), buffer.size())) out.append(buffer, 0, got);
  return out;
}

bool IsPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

void CheckComponent(std::string_view input) {
  const auto decoded = ulvexocr::PercentDecode(input);
  const auto escapes = static_cast<std::size_t>(std::count(input.begin(), input.end(), '%'));
  if (!decoded) {
    Check(escapes > 0);
    return;
  }
  // Each escape is three characters for one byte; "+" is one for one.
  Check(decoded->size() == input.size() - 2 * escapes);
  if (escapes == 0 && input.find('+') == std::string_view::npos) Check(*decoded == input);
  Check(ulvexocr::PercentDecode(ulvexocr::PercentEncode(*decoded)) == *decoded);
}

void CheckForm(std::string_view input) {
  const ulvexocr::FormParse form = ulvexocr::ParseFormBody(input);
  if (!form) {
    // The message goes back to the peer: short and printable whatever came in.
    Check(IsPrintableAscii(form.error) && form.error.size() <= 100);
    return;
  }
  const auto pieces =
      input.empty() ? 0 : static_cast<std::size_t>(std::count(input.begin(), input.end(), '&')) + 1;
  Check(form.fields.size() == pieces);
  std::string again;
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    const ulvexocr::FormField& field = form.fields[i];
    Check(!field.name.empty());
    Check(form.Find(field.name) == &field.value);  // names are unique: the first is the one
    if (i > 0) again += '&';
    again += ulvexocr::PercentEncode(field.name) + "=" + ulvexocr::PercentEncode(field.value);
  }
  // Encoding the fields afresh gives a body that parses to the same fields.
  const ulvexocr::FormParse reparsed = ulvexocr::ParseFormBody(again);
  Check(static_cast<bool>(reparsed) && reparsed.fields.size() == form.fields.size());
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    Check(reparsed.fields[i].name == form.fields[i].name && reparsed.fields[i].value == form.fields[i].value);
  }
}

void CheckImageField(std::string_view input) {
  const ulvexocr::ImageField image = ulvexocr::DecodeImageField(input);
  if (!image) {
    Check(!image.error.empty() && image.bytes.empty());
    return;
  }
  const auto base64 = ulvexocr::StripImageDataUrlOpening(input);
  Check(base64.has_value() && !image.bytes.empty());
  Check(ulvexocr::EncodeBase64(image.bytes) == *base64);
}

// The streaming decoder on the input as a body, fed in pieces whose sizes
// come from the input itself, gives what the whole-body parsing gives,
// unless the body goes beyond the decoder's limits.
void CheckStreamingDecoder(std::string_view body) {
  ulvexocr::DecodedRecognitionForm whole;
  if (const ulvexocr::RecognitionForm form = ulvexocr::ParseRecognitionForm(body); !form) {
    whole.error = form.error;
  } else if (ulvexocr::ImageField image = ulvexocr::DecodeImageField(form.image); !image) {
    whole.error = image.error;
  } else {
    whole.signature = form.signature.substr(0, ulvexocr::RecognitionFormDecoder::kMaxKeptSignatureBytes);
    whole.image = std::move(image.bytes);
  }
  ulvexocr::RecognitionFormDecoder decoder(ulvexocr::MaxImageBytes(body.size()));
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    const std::size_t step = 1 + static_cast<unsigned char>(body[i % body.size()]) % 13;
    decoder.Feed(body.substr(at, step));
    at += step;
  }
  const ulvexocr::DecodedRecognitionForm streamed = decoder.Finish();
  if (streamed.error.find("more than 256 form fields") != std::string::npos ||
      streamed.error.find("has a name longer than") != std::string::npos) {
    return;
  }
  Check(streamed.error == whole.error);
  Check(streamed.signature == whole.signature);
  Check(streamed.image == whole.image);
  // The image never outgrows what was reserved for it.
  Check(streamed.image.size() <= ulvexocr::MaxImageBytes(body.size()));
}

// The first byte picks the signature's length and a piece size; the signature
// and the image are the bytes that follow.
void CheckClientBody(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t signature_size = std::min<std::size_t>(data[0] % 80, size - 1);
  const std::string_view signature(reinterpret_cast<const char*>(data + 1), signature_size);
  const ByteView image(data + 1 + signature_size, size - 1 - signature_size);

  const std::string body = ulvexocr::BuildRequestBody(signature, image);
  Check(body.size() == ulvexocr::RequestBodySize(signature, image));
  // Any piece size and any read size give the same bytes.
  Check(StreamedBody(signature, image, ulvexocr::kBodyPieceBytes, 1 + data[0] * 16u) == body);
  Check(StreamedBody(signature, image, 3 * (1 + data[0] % 7), 4096) == body);

  // The fields and their order, from the prefix alone: the whole body is
  // parsed once, below, as the service does.
  const ulvexocr::FormParse form = ulvexocr::ParseFormBody(ulvexocr::BuildBodyPrefix(signature));
  Check(static_cast<bool>(form) && form.fields.size() == 3);
  Check(form.fields[0].name == ulvexocr::kTextField && form.fields[1].name == ulvexocr::kSignatureField &&
        form.fields[2].name == ulvexocr::kImageField);
  Check(form.fields[0].value == ulvexocr::kTextFieldValue);
  const ulvexocr::RecognitionForm request = ulvexocr::ParseRecognitionForm(body);
  Check(static_cast<bool>(request) && request.signature == signature);
  const ulvexocr::ImageField decoded = ulvexocr::DecodeImageField(request.image);
  if (image.empty()) {
    Check(!decoded);
  } else {
    Check(static_cast<bool>(decoded) &&
          std::equal(decoded.bytes.begin(), decoded.bytes.end(), image.begin(), image.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckComponent(input);
  CheckForm(input);
  CheckImageField(input);
  CheckStreamingDecoder(input);
  CheckClientBody(data, size);
  return 0;
}
