// OpenRgbDocument on Windows: a hand-made BMP decoded to its pixels, from
// worker threads at once and from a window's kind of thread, each left in
// COM as it was found; the refusals that need no decoder.

#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/rgb_document.h"

namespace ulvexocr {
namespace {

void Put(Bytes& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A 24-bit BMP of `image` (rows stored bottom up, as B G R, each padded to
// 4 bytes); `claimed_height` is the height its header states.
Bytes Bmp(const RgbImage& image, std::int32_t claimed_height = 0) {
  const std::uint32_t row = (static_cast<std::uint32_t>(image.width) * 3 + 3) / 4 * 4;
  const std::uint32_t data = row * static_cast<std::uint32_t>(image.height);
  Bytes out{'B', 'M'};
  Put(out, 54 + data, 4);
  Put(out, 0, 4);
  Put(out, 54, 4);
  Put(out, 40, 4);
  Put(out, static_cast<std::uint32_t>(image.width), 4);
  Put(out, static_cast<std::uint32_t>(claimed_height ? claimed_height : image.height), 4);
  Put(out, 1, 2);
  Put(out, 24, 2);
  for (int i = 0; i < 6; ++i) Put(out, 0, 4);  // no compression, sizes and colours left to the reader
  for (int y = image.height - 1; y >= 0; --y) {
    const std::uint8_t* from = image.row(y);
    for (int x = 0; x < image.width; ++x, from += 3) out.insert(out.end(), {from[2], from[1], from[0]});
    out.resize(out.size() + (row - static_cast<std::uint32_t>(image.width) * 3));
  }
  return out;
}

RgbImage Pattern() {
  RgbImage image(5, 3);
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>(i * 17 + 3);
  return image;
}

TEST(RgbDocumentWicTest, DecodesFromAnyThreadAndLeavesItsApartmentAsItWas) {
  const RgbImage pattern = Pattern();
  const Bytes bmp = Bmp(pattern);
  auto document = OpenRgbDocument(bmp, {});
  ASSERT_TRUE(document) << document.error().message;
  ASSERT_EQ((*document)->page_count(), 1u);
  const auto decodes = [&] {
    auto page = (*document)->Page(0);
    return page && page->width == pattern.width && page->height == pattern.height &&
           page->pixels == pattern.pixels;
  };
  EXPECT_TRUE(decodes());

  // Worker threads that never joined COM, at once: each is left out of it
  // again (joining a single-threaded apartment afterwards succeeds anew).
  std::vector<int> results(4, 0);
  {
    std::vector<std::jthread> workers;
    for (int& result : results) {
      workers.emplace_back([&] {
        bool ok = true;
        for (int i = 0; i < 20; ++i) ok = ok && decodes();
        const HRESULT after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(after)) CoUninitialize();
        result = ok && after == S_OK ? 1 : -1;
      });
    }
  }
  for (int result : results) EXPECT_EQ(result, 1);

  // A window's thread: already in a single-threaded apartment, and still in
  // it afterwards.
  bool decoded = false;
  HRESULT still = E_FAIL;
  std::jthread window_thread([&] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return;
    decoded = decodes();
    still = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // S_FALSE: already in it
    if (SUCCEEDED(still)) CoUninitialize();
    CoUninitialize();
  });
  window_thread.join();
  EXPECT_TRUE(decoded);
  EXPECT_EQ(still, S_FALSE);
}

TEST(RgbDocumentWicTest, RefusalsNameWhatWasWrong) {
  const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n";
  const Bytes pdf_bytes(pdf.begin(), pdf.end());
  const Bytes huge = Bmp(Pattern(), 20'000'000);
  const Bytes garbage{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  const struct {
    const char* name;
    const Bytes& bytes;
    ImageError::Kind kind;
    const char* message;
  } cases[] = {
      {"a PDF", pdf_bytes, ImageError::Kind::kPdfNotSupported, "PDF"},
      {"a BMP claiming 5 x 20000000", huge, ImageError::Kind::kTooLarge, "5 x 20000000"},
      {"garbage", garbage, ImageError::Kind::kNotAnImage, "no format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = OpenRgbDocument(c.bytes, {});
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().kind, c.kind);
    EXPECT_NE(document.error().message.find(c.message), std::string::npos) << document.error().message;
  }

  // A format our readers know and WIC does not decode.
  const std::string pnm = "P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06";
  const Bytes pnm_bytes(pnm.begin(), pnm.end());
  auto document = OpenRgbDocument(pnm_bytes, {});
  ASSERT_TRUE(document) << document.error().message;
  auto page = (*document)->Page(0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, ImageError::Kind::kUndecodable);
  EXPECT_NE(page.error().message.find("PNM"), std::string::npos) << page.error().message;
  auto past = (*document)->Page(1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, ImageError::Kind::kUndecodable);
}

}  // namespace
}  // namespace ulvexocr
