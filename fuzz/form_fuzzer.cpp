// Feeds arbitrary bytes to the service's form-body parsing and checks what
// each step promises; then wraps the bytes in the client's own request body
// and checks that the service's decoding gives back exactly the signature and
// the image that went in.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/base64.h"
#include "encoding/percent.h"
#include "service/form.h"

namespace {

using ulvexocr::ByteView;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// What the client writes before the encoded image, built from the same
// encoders as BuildBodyPrefix in recognition/request.cpp (which links libcurl,
// out of reach of this build).
std::string ClientBodyPrefix(std::string_view signature) {
  return "text=data%3Aimage%2Fpng%3Bbase64%2CiVBORw0KGg&sig=" + ulvexocr::PercentEncode(signature) +
         "&body=data%3Aimage%2Fpng%3Bbase64%2C";
}

// The encoded image as the client sends it: Base64 then percent encoding,
// piece by piece. Any piece size that is a multiple of 3 must give the same text.
std::string ClientBodyImage(ByteView image, std::size_t piece_bytes) {
  std::string out;
  for (std::size_t offset = 0; offset < image.size(); offset += piece_bytes) {
    const ByteView piece = image.subspan(offset, std::min(piece_bytes, image.size() - offset));
    out += ulvexocr::PercentEncode(ulvexocr::EncodeBase64(piece));
  }
  return out;
}

bool IsPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

void CheckComponent(std::string_view input) {
  const auto decoded = ulvexocr::DecodeFormComponent(input);
  const auto escapes = static_cast<std::size_t>(std::count(input.begin(), input.end(), '%'));
  if (!decoded) {
    Check(escapes > 0);
    return;
  }
  // Each escape is three characters for one byte; "+" is one for one.
  Check(decoded->size() == input.size() - 2 * escapes);
  if (escapes == 0 && input.find('+') == std::string_view::npos) Check(*decoded == input);
  Check(ulvexocr::DecodeFormComponent(ulvexocr::PercentEncode(*decoded)) == *decoded);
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

// The first byte picks the signature's length and a piece size; the signature
// and the image are the bytes that follow.
void CheckClientBody(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t signature_size = std::min<std::size_t>(data[0] % 80, size - 1);
  const std::string_view signature(reinterpret_cast<const char*>(data + 1), signature_size);
  const ByteView image(data + 1 + signature_size, size - 1 - signature_size);

  const std::string encoded = ClientBodyImage(image, 3 * 4096);  // the client's piece size
  Check(encoded == ClientBodyImage(image, 3 * (1 + data[0] % 7)));
  const ulvexocr::FormParse form = ulvexocr::ParseFormBody(ClientBodyPrefix(signature) + encoded);
  Check(static_cast<bool>(form) && form.fields.size() == 3);
  Check(form.fields[0].name == "text" && form.fields[1].name == "sig" && form.fields[2].name == "body");
  Check(form.fields[0].value == "data:image/png;base64,iVBORw0KGg");
  Check(*form.Find("sig") == signature);
  const ulvexocr::ImageField decoded = ulvexocr::DecodeImageField(*form.Find("body"));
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
  CheckClientBody(data, size);
  return 0;
}
