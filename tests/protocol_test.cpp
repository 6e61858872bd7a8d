// The wire format: the body as the client builds and streams it, and the
// same body parsed back as the service does.
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/base64.h"
#include "encoding/percent.h"

namespace ulvexocr {
namespace {

constexpr char kSignature[] = "Kp5m/O0SxvI6+oLdkSPjrQdh2gD7CwyRW1cKSG5CHAjzx4IzNg/J87yvPAslcQLW";
// What the peer expects before the image, byte for byte.
constexpr char kPrefix[] =
    "text=data%3Aimage%2Fpng%3Bbase64%2CiVBORw0KGg&sig="
    "Kp5m%2FO0SxvI6%2BoLdkSPjrQdh2gD7CwyRW1cKSG5CHAjzx4IzNg%2FJ87yvPAslcQLW"
    "&body=data%3Aimage%2Fpng%3Bbase64%2C";

Bytes PseudoRandomBytes(std::size_t size) {
  std::mt19937 generator(static_cast<unsigned>(size));
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// Everything a writer gives, read `step` bytes at a time.
std::string Drain(RequestBodyWriter& writer, std::size_t step) {
  std::string out;
  std::string buffer(step, '#');
  while (const std::size_t got = writer.Read(buffer.data(), buffer.size())) {
    EXPECT_LE(got, step);
    out.append(buffer, 0, got);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Building

TEST(RequestBodyTest, PrefixIsFixed) {
  EXPECT_EQ(BuildBodyPrefix(kSignature), kPrefix);
  EXPECT_EQ(BuildBodyPrefix(kSignature).size(), 156u);
}

TEST(RequestBodyTest, BuildsExactBodies) {
  const struct {
    const char* name;
    Bytes image;
    std::string encoded_image;  // what must follow the prefix
  } cases[] = {
      {"empty image gives the prefix alone", {}, ""},
      {"FB FF", {0xFB, 0xFF}, "%2B%2F8%3D"},
      {"00", {0x00}, "AA%3D%3D"},
      {"JPEG keeps the PNG data-URL opening",
       {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
        0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xD9},
       "%2F9j%2F4AAQSkZJRgABAQAAAQABAAD%2F2Q%3D%3D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = kPrefix + c.encoded_image;
    EXPECT_EQ(BuildRequestBody(kSignature, c.image), expected);
    EXPECT_EQ(RequestBodySize(kSignature, c.image), expected.size());
    RequestBodyWriter writer(kSignature, c.image);
    EXPECT_EQ(Drain(writer, 7), expected);
  }
}

// Sizes around the pieces, pieces of other sizes, and reads of any size:
// the stream is always the whole body, and so is a second pass after Rewind.
TEST(RequestBodyTest, StreamedBodyEqualsWholeBody) {
  for (std::size_t size : {std::size_t{1}, kBodyPieceBytes - 1, kBodyPieceBytes, kBodyPieceBytes + 1,
                           5 * kBodyPieceBytes + 2, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const Bytes image = PseudoRandomBytes(size);
    const std::string expected = BuildRequestBody(kSignature, image);
    EXPECT_EQ(expected, kPrefix + PercentEncode(EncodeBase64(image)));
    EXPECT_EQ(RequestBodySize(kSignature, image), expected.size());
    for (const std::size_t piece : {std::size_t{3}, std::size_t{300}, kBodyPieceBytes}) {
      for (const std::size_t step : {std::size_t{1}, std::size_t{155}, std::size_t{16384}}) {
        if (step == 1 && size > 100000) continue;  // a byte at a time adds nothing there but minutes
        RequestBodyWriter writer(kSignature, image, piece);
        const std::string first = Drain(writer, step);
        ASSERT_TRUE(first == expected) << "piece " << piece << ", step " << step;
        writer.Rewind();
        ASSERT_TRUE(Drain(writer, step) == expected) << "after rewinding";
      }
    }
  }
}

// What the client builds, the service's parsing gives back exactly.
TEST(RequestBodyTest, ParsingGivesBackWhatWasBuilt) {
  const std::string every_byte = [] {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    return all;
  }();
  const struct {
    const char* name;
    std::string signature;
    Bytes image;
  } cases[] = {
      {"the demonstration signature", kSignature, PseudoRandomBytes(1000)},
      {"a signature of every byte but zero", every_byte, {0xFB, 0xFF}},
      {"an image of one byte", "a+b/c=d e&f", {0x00}},
      {"an image across pieces", "s", PseudoRandomBytes(3 * kBodyPieceBytes + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = BuildRequestBody(c.signature, c.image);
    const FormParse form = ParseFormBody(body);
    ASSERT_TRUE(form) << form.error;
    ASSERT_EQ(form.fields.size(), 3u);
    EXPECT_EQ(form.fields[0].name, kTextField);
    EXPECT_EQ(form.fields[0].value, kTextFieldValue);
    EXPECT_EQ(form.fields[1].name, kSignatureField);
    EXPECT_EQ(form.fields[2].name, kImageField);

    const RecognitionForm request = ParseRecognitionForm(body);
    ASSERT_TRUE(request) << request.error;
    EXPECT_EQ(request.signature, c.signature);
    EXPECT_TRUE(request.image.starts_with(kImageDataUrlOpening));
    const ImageField image = DecodeImageField(request.image);
    ASSERT_TRUE(image) << image.error;
    EXPECT_TRUE(image.bytes == c.image);
  }
}

// ---------------------------------------------------------------------------
// Parsing

TEST(RecognitionFormTest, NamesWhatIsMissing) {
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "missing form field \"text\""},
      {"text=a&sig=b", "missing form field \"body\""},
      {"text=a&body=b", "missing form field \"sig\""},
      {"sig=a&body=b", "missing form field \"text\""},
      {"text=a&sig=b&body=c&sig=d", "malformed form body: form field \"sig\" is given twice"},
      {"text=a&&sig=b", "malformed form body: form field 2 is empty"},
  };
  for (const auto& c : cases) {
    const RecognitionForm form = ParseRecognitionForm(c.body);
    EXPECT_FALSE(form) << c.body;
    EXPECT_EQ(form.error, c.error) << c.body;
  }
  // Fields in another order, and fields besides them, are taken.
  const RecognitionForm form = ParseRecognitionForm("body=i&extra=1&sig=s%2B&text=t");
  ASSERT_TRUE(form) << form.error;
  EXPECT_EQ(form.signature, "s+");
  EXPECT_EQ(form.image, "i");
}

TEST(FormTest, ParsesBodies) {
  const struct {
    std::string_view body;
    std::vector<std::pair<std::string, std::string>> fields;
  } good[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=", {{"a", ""}}},
      {"x=1&y=a%2Bb&z=c%3Ad", {{"x", "1"}, {"y", "a+b"}, {"z", "c:d"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
  };
  for (const auto& c : good) {
    const FormParse form = ParseFormBody(c.body);
    ASSERT_TRUE(form) << c.body << ": " << form.error;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const FormField& field : form.fields) fields.emplace_back(field.name, field.value);
    EXPECT_EQ(fields, c.fields) << c.body;
  }
  const struct {
    std::string_view body, error;
  } bad[] = {
      {"&", "form field 1 is empty"},
      {"a=1&", "form field 2 is empty"},
      {"a=1&&b=2", "form field 2 is empty"},
      {"a", "form field 1 has no \"=\""},
      {"=1", "form field 1 has an empty name"},
      {"a%zz=1", "form field 1 has a bad percent escape in its name"},
      {"y=%2", "form field \"y\" has a bad percent escape"},
      {"a=1&a=2", "form field \"a\" is given twice"},
      {"a=1&%61=2", "form field \"a\" is given twice"},
  };
  for (const auto& c : bad) {
    const FormParse form = ParseFormBody(c.body);
    EXPECT_FALSE(form) << c.body;
    EXPECT_EQ(form.error, c.error) << c.body;
  }
}

// Duplicate names are looked up, not searched for: a body of many fields
// once took minutes. Correctness at that size is what this checks.
TEST(FormTest, ParsesABodyOfManyFieldsAndFindsADuplicateAtItsEnd) {
  constexpr int kFields = 200'000;
  std::string body;
  for (int i = 0; i < kFields; ++i) {
    if (i > 0) body += '&';
    body += "f" + std::to_string(i) + "=v" + std::to_string(i);
  }
  const FormParse form = ParseFormBody(body);
  ASSERT_TRUE(form) << form.error;
  ASSERT_EQ(form.fields.size(), static_cast<std::size_t>(kFields));
  EXPECT_EQ(form.fields.back().name, "f199999");
  EXPECT_EQ(form.fields.back().value, "v199999");
  const std::string* last = form.Find("f199999");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*last, "v199999");

  for (std::string_view duplicate : {"f0", "f199999"}) {
    const FormParse twice = ParseFormBody(body + "&" + std::string(duplicate) + "=again");
    EXPECT_FALSE(twice) << duplicate;
    EXPECT_EQ(twice.error, "form field \"" + std::string(duplicate) + "\" is given twice");
  }
}

TEST(FormTest, FindsTheImageAfterTheDataUrlOpening) {
  const struct {
    std::string value;
    std::optional<std::string_view> rest;
  } cases[] = {
      {"data:image/png;base64,iVBO", "iVBO"},
      {"data:image/jpeg;base64,", ""},
      {"data:image/svg+xml;base64,AA==", "AA=="},
      {"data:image/x-icon;base64,A", "A"},
      {"data:image/;base64,AA==", std::nullopt},
      {"data:image/" + std::string(127, 'x') + ";base64,AA==", "AA=="},
      {"data:image/" + std::string(128, 'x') + ";base64,AA==", std::nullopt},  // RFC 6838: 127 at most
      {"data:image/png;base64", std::nullopt},
      {"data:image/png,AA==", std::nullopt},
      {"data:text/plain;base64,AA==", std::nullopt},
      {"DATA:image/png;base64,AA==", std::nullopt},
      {"data:image/png;charset=x;base64,AA==", std::nullopt},
      {"iVBORw0KGgo=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripImageDataUrlOpening(c.value), c.rest) << c.value;
  }

  const ImageField image = DecodeImageField("data:image/png;base64,+/8=");
  ASSERT_TRUE(image) << image.error;
  EXPECT_EQ(image.bytes, (Bytes{0xFB, 0xFF}));
  for (std::string_view bad :
       {"data:image/png;base64,", "data:image/png;base64,+/8",
        "data:image/png;base64,+/9=", "data:image/png;base64,+/8=\n", "png;base64,+/8="}) {
    EXPECT_FALSE(DecodeImageField(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------
// Decoding a body as it arrives

// What the whole-body parsing makes of `body`, in the decoder's terms.
DecodedRecognitionForm ParseWhole(std::string_view body) {
  DecodedRecognitionForm result;
  const RecognitionForm form = ParseRecognitionForm(body);
  if (!form) {
    result.error = form.error;
    return result;
  }
  ImageField image = DecodeImageField(form.image);
  if (!image) {
    result.error = image.error;
    return result;
  }
  result.signature = form.signature;
  result.image = std::move(image.bytes);
  return result;
}

// The body fed in `step`-byte pieces.
DecodedRecognitionForm DecodeInSteps(std::string_view body, std::size_t step, std::size_t capacity = 0) {
  RecognitionFormDecoder decoder(capacity);
  for (std::size_t at = 0; at < body.size(); at += step) decoder.Feed(body.substr(at, step));
  return decoder.Finish();
}

void ExpectSame(const DecodedRecognitionForm& got, const DecodedRecognitionForm& expected) {
  EXPECT_EQ(got.error, expected.error);
  EXPECT_EQ(got.signature, expected.signature);
  EXPECT_TRUE(got.image == expected.image)
      << got.image.size() << " bytes instead of " << expected.image.size();
}

TEST(RecognitionFormDecoderTest, GivesBackWhatWasBuiltInPiecesOfAnySize) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000},
                                 kBodyPieceBytes + 1, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const Bytes image = PseudoRandomBytes(size);
    const std::string body = BuildRequestBody(kSignature, image);
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
      if (step < 4 && size > 100000) continue;
      // Reserved from the announced length, the image is never moved while it grows.
      const DecodedRecognitionForm form = DecodeInSteps(body, step, MaxImageBytes(body.size()));
      ASSERT_TRUE(form) << form.error;
      EXPECT_EQ(form.signature, kSignature);
      EXPECT_TRUE(form.image == image);
      EXPECT_EQ(form.image.capacity(), MaxImageBytes(body.size()));
      EXPECT_LE(form.image.capacity(), image.size() * 4 / 3 * 1.0625 * 3 / 4 + 200);  // about 1.06x the image
    }
  }
}

// Good and bad bodies cut in three at every pair of places: within every
// escape, every Base64 quantum, the data-URL opening and the separators.
// The decoder's answer is the whole-body parsing's, error messages included.
TEST(RecognitionFormDecoderTest, AgreesWithTheWholeBodyParsingWhereverTheBodyIsCut) {
  const std::string opening = PercentEncode(kImageDataUrlOpening);
  const std::string_view bodies[] = {
      "",
      "&",
      "a",
      "=1",
      "a%zz=1",
      "a%zz",
      "y=%2",
      "a=1&a=2",
      "a=1&%61=2",
      "text=a&&sig=b",
      "text=a&sig=b",
      "text=a&body=b",
      "text=a&sig=b&body=c&sig=d",
      "text=t&sig=s%2B%2f&body=data%3Aimage%2Fpng%3Bbase64%2C%2B%2F8%3D",
      "body=data:image/x-icon;base64,AAAA&extra=1&sig=s+t&text=",
      "text=t&sig=s&body=data:image/x-icon;base64,+/8=",        // "+" is a space: bad Base64
      "text=t&sig=s&body=data%3Aimage%2F%3Bbase64%2CAA%3D%3D",  // no subtype
      "text=t&sig=s&body=data:image/png;base64",                // opening cut short
      "text=t&sig=s&body=data:text/png;base64,AAAA",            // not an image
      "text=t&sig=s&body=data:image/png;base64,",               // empty image
      "text=t&sig=s&body=data:image/png;base64,%2B%2F8",        // quantum left open
      "text=t&sig=s&body=data:image/png;base64,AA==AAAA",       // data after the padding
      "text=t&sig=s&body=data:image/png;base64,Zh==",           // bits under the padding
      "text=t&body=data:image/png;base64,AA=A&sig=s&&",         // a form error wins
      "text=t&body=data:image/png;base64,AA=A",                 // a missing field wins
      "body=data:image/png;base64,AAAA&text=t&sig=s&body=x",    // the image twice
      "body=data:image/png;base64,AAAA&text=t&sig=s&body=%zz",  // a bad escape before that
  };
  for (const std::string_view body : bodies) {
    const DecodedRecognitionForm whole = ParseWhole(body);
    for (std::size_t i = 0; i <= body.size(); ++i) {
      for (std::size_t j = i; j <= body.size(); ++j) {
        SCOPED_TRACE(::testing::Message() << '"' << body << "\" cut at " << i << " and " << j);
        RecognitionFormDecoder decoder;
        for (const std::string_view piece : {body.substr(0, i), body.substr(i, j - i), body.substr(j)}) {
          decoder.Feed(piece);
        }
        ExpectSame(decoder.Finish(), whole);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(RecognitionFormDecoderTest, StopsReadingOnlyWhenTheFormIsMalformed) {
  // A form error is final: nothing that follows can mend it.
  RecognitionFormDecoder malformed;
  EXPECT_TRUE(malformed.Feed("text=a&"));
  EXPECT_FALSE(malformed.Feed("&sig=b"));
  EXPECT_FALSE(malformed.Feed("&body=c"));
  EXPECT_EQ(malformed.Finish().error, "malformed form body: form field 2 is empty");

  // A bad image is not: a malformed form later in the body would be the answer.
  RecognitionFormDecoder bad_image;
  EXPECT_TRUE(bad_image.Feed("body=data:image/png;base64,!!!!"));
  EXPECT_TRUE(bad_image.Feed("&text=a&sig=b"));
  EXPECT_EQ(bad_image.Finish().error, "field \"body\" holds no valid Base64 after its data-URL opening");
}

// The signature is known the moment its field ends, wherever the pieces
// are cut, and not before: the service checks it ahead of the image.
TEST(RecognitionFormDecoderTest, GivesTheSignatureWhenItsFieldEnds) {
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> after_each;  // once the whole body is fed
    std::size_t known_from;                 // bytes fed before it is known
  } cases[] = {
      {"the client's order", "text=&sig=a%2Bb&body=data", "a+b", 16},
      {"the signature last, not yet ended", "text=&body=data&sig=abc", std::nullopt, 0},
      {"the signature given twice: the first counts", "sig=a&sig=b&body=", "a", 6},
      {"an empty signature", "sig=&text=", "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecognitionFormDecoder decoder;
    for (std::size_t fed = 0; fed < c.body.size(); ++fed) {
      const auto signature = decoder.EndedSignature();
      EXPECT_EQ(signature.has_value(), c.after_each && fed >= c.known_from) << fed;
      decoder.Feed(std::string_view(c.body).substr(fed, 1));
    }
    const auto signature = decoder.EndedSignature();
    ASSERT_EQ(signature.has_value(), c.after_each.has_value());
    if (signature) {
      EXPECT_EQ(*signature, *c.after_each);
    }
  }
}

TEST(RecognitionFormDecoderTest, RefusesBodiesBeyondItsLimits) {
  const std::string good = "text=t&sig=s&body=data:image/png;base64,AAAA";
  const auto with_fields = [&](std::size_t extra) {
    std::string body = good;
    for (std::size_t i = 0; i < extra; ++i) body += "&f" + std::to_string(i) + "=v";
    return body;
  };
  const std::size_t room = RecognitionFormDecoder::kMaxFields - 3;
  EXPECT_TRUE(DecodeInSteps(with_fields(room), 5));
  EXPECT_EQ(DecodeInSteps(with_fields(room + 1), 5).error, "malformed form body: more than 256 form fields");
  // The whole-body parsing takes any number (its fields are kept anyway).
  EXPECT_TRUE(ParseWhole(with_fields(room + 1)));

  const std::string long_name(RecognitionFormDecoder::kMaxNameBytes, 'n');
  EXPECT_TRUE(DecodeInSteps(good + "&" + long_name + "=v", 7));
  EXPECT_EQ(DecodeInSteps(good + "&" + long_name + "n=v", 7).error,
            "malformed form body: form field 4 has a name longer than 256 bytes");

  // A signature is kept up to a length no real one reaches, and still compares unequal.
  const std::string long_signature(5000, 's');
  const DecodedRecognitionForm form =
      DecodeInSteps("text=t&sig=" + long_signature + "&body=data:image/png;base64,AAAA", 4096);
  ASSERT_TRUE(form) << form.error;
  EXPECT_EQ(form.signature.size(), RecognitionFormDecoder::kMaxKeptSignatureBytes);
  EXPECT_FALSE(ConstantTimeEquals(form.signature, long_signature.substr(0, 64)));
}

TEST(FormTest, ComparesSecrets) {
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  for (std::string_view other : {"", "secreT", "Secret", "secre", "secrets", "secretsecret"}) {
    EXPECT_FALSE(ConstantTimeEquals(other, "secret")) << other;
  }
  EXPECT_FALSE(ConstantTimeEquals("x", ""));
}

}  // namespace
}  // namespace ulvexocr
