// Clipboard images (packed DIBs as CF_DIB and CF_DIBV5 hold them) saved as
// PNG: every layout of the bits that screenshot tools put there comes out
// as the same pixels; a cut-short header and an unwritable file are errors.

#include "app_win32/png_file.h"

#include <gtest/gtest.h>
#include <wincodec.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

namespace ulvexocr::win32 {
namespace {

using Microsoft::WRL::ComPtr;
namespace fs = std::filesystem;

// A 3 × 2 picture, row by row from the top, as B, G, R, A.
struct Pixel {
  // The fields run B, G, R, A so that a row of 32bppBGRA bytes from WIC lines up with a Pixel,
  // letting ReadPng copy straight into a vector of them.
  std::uint8_t b, g, r, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};
constexpr int kWidth = 3;
constexpr int kHeight = 2;
// Six different colours, all fully opaque and every channel 0 or 255, so each pixel can own one
// palette entry and survive the 5- and 6-bit fields of the 5-6-5 layout.
const Pixel kPicture[kHeight][kWidth] = {{{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}},
                                         {{255, 255, 255, 255}, {0, 0, 0, 255}, {0, 255, 255, 255}}};

// Grows the vector first, then copies the raw bytes of any struct or buffer onto its end.
void Append(std::vector<std::uint8_t>& bytes, const void* data, std::size_t size) {
  const std::size_t at = bytes.size();
  bytes.resize(at + size);
  std::memcpy(bytes.data() + at, data, size);
}

BITMAPINFOHEADER Header(int bits, DWORD compression, bool top_down, DWORD colours = 0) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = kWidth;
  // A negative height marks the rows as stored from the top; a positive one, from the bottom.
  header.biHeight = top_down ? -kHeight : kHeight;
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(bits);
  header.biCompression = compression;
  header.biClrUsed = colours;
  return header;
}

// Rows in the order the header says, each padded to 4 bytes.
void AppendRows(std::vector<std::uint8_t>& dib, bool top_down, int bytes_per_pixel,
                void (*write)(const Pixel&, std::uint8_t*)) {
  // Rounds each row up to a multiple of 4 bytes: 3 pixels of 3 bytes is 9, giving 12; of 2 bytes
  // is 6, giving 8; of 4 bytes stays 12.
  const int stride = (kWidth * bytes_per_pixel + 3) & ~3;
  for (int i = 0; i < kHeight; ++i) {
    // Bottom-up stores the last picture row first: i 0 writes y 1, then i 1 writes y 0.
    const int y = top_down ? i : kHeight - 1 - i;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(stride), 0);
    // Each pixel starts at x times its byte count; the padding at the row's end stays zero.
    for (int x = 0; x < kWidth; ++x) write(kPicture[y][x], row.data() + x * bytes_per_pixel);
    Append(dib, row.data(), row.size());
  }
}

std::vector<std::uint8_t> Dib24BottomUp() {
  std::vector<std::uint8_t> dib;
  const BITMAPINFOHEADER header = Header(24, BI_RGB, false);
  Append(dib, &header, sizeof header);
  AppendRows(dib, false, 3,
             [](const Pixel& p, std::uint8_t* out) { out[0] = p.b, out[1] = p.g, out[2] = p.r; });
  return dib;
}

std::vector<std::uint8_t> Dib32TopDown() {
  std::vector<std::uint8_t> dib;
  const BITMAPINFOHEADER header = Header(32, BI_RGB, true);
  Append(dib, &header, sizeof header);
  AppendRows(dib, true, 4, [](const Pixel& p, std::uint8_t* out) {
    out[0] = p.b, out[1] = p.g, out[2] = p.r, out[3] = 0;  // BI_RGB: the fourth byte means nothing
  });
  return dib;
}

// 8 bits with a colour table, one entry per pixel: 6 entries as biClrUsed
// says, or all 256 when it is 0.
std::vector<std::uint8_t> Dib8Palette(DWORD colours_used) {
  std::vector<std::uint8_t> dib;
  const BITMAPINFOHEADER header = Header(8, BI_RGB, false, colours_used);
  Append(dib, &header, sizeof header);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // The table follows kPicture top row first, so the entry of the pixel at (x, y) is y *
      // kWidth + x.
      const RGBQUAD entry{kPicture[y][x].b, kPicture[y][x].g, kPicture[y][x].r, 0};
      Append(dib, &entry, sizeof entry);
    }
  }
  // With biClrUsed 0 the table holds 256 entries, so 250 filler entries (1000 bytes) follow; the
  // pixels index none of them, but a reader that took the table as 6 entries would read filler as
  // pixel bytes.
  if (colours_used == 0) dib.resize(dib.size() + (256 - kWidth * kHeight) * sizeof(RGBQUAD), 0x7F);
  // Three one-byte indices rounded up to 4.
  const int stride = 4;
  // Rows go bottom-up as the positive height says: first row written is y 1, with indices 3, 4, 5.
  for (int y = kHeight - 1; y >= 0; --y) {
    std::uint8_t row[stride] = {};
    for (int x = 0; x < kWidth; ++x) row[x] = static_cast<std::uint8_t>(y * kWidth + x);
    Append(dib, row, stride);
  }
  return dib;
}

// 16 bits, 5-6-5, with the three masks after a plain header.
std::vector<std::uint8_t> Dib16Bitfields() {
  std::vector<std::uint8_t> dib;
  const BITMAPINFOHEADER header = Header(16, BI_BITFIELDS, false);
  Append(dib, &header, sizeof header);
  const DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
  Append(dib, masks, sizeof masks);
  AppendRows(dib, false, 2, [](const Pixel& p, std::uint8_t* out) {
    // Keeps the top 5, 6 and 5 bits: red 255 gives 31 << 11 = 0xF800, green 255 gives 63 << 5 =
    // 0x07E0.
    const auto value = static_cast<std::uint16_t>(((p.r >> 3) << 11) | ((p.g >> 2) << 5) | (p.b >> 3));
    // Copies the 16-bit value in the machine's little-endian order, the byte order of DIB data.
    std::memcpy(out, &value, 2);
  });
  return dib;
}

// What CF_DIBV5 holds for a screenshot: a V5 header with its masks inside.
std::vector<std::uint8_t> DibV5() {
  std::vector<std::uint8_t> dib;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = kWidth;
  // Positive, so the rows that AppendRows writes go bottom-up here too.
  header.bV5Height = kHeight;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  // With an alpha mask the fourth byte carries real alpha, 255 everywhere in this picture.
  header.bV5AlphaMask = 0xFF000000;
  header.bV5CSType = 0x73524742;  // LCS_sRGB, "sRGB"
  header.bV5Intent = LCS_GM_IMAGES;
  Append(dib, &header, sizeof header);
  AppendRows(dib, false, 4, [](const Pixel& p, std::uint8_t* out) {
    out[0] = p.b, out[1] = p.g, out[2] = p.r, out[3] = p.a;
  });
  return dib;
}

class PngFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ReadPng's CoCreateInstance needs COM on this thread; TearDown balances it with
    // CoUninitialize.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // The process id keeps test processes that run at once out of each other's folder.
    folder_ = fs::temp_directory_path() / ("png_file_test-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload lets a failed removal pass without throwing from TearDown.
    fs::remove_all(folder_, ignored);
    CoUninitialize();
  }

  // The pixels of the PNG file `file`, top row first, or a failure.
  static std::vector<Pixel> ReadPng(const fs::path& file, GUID* container) {
    ComPtr<IWICImagingFactory> factory;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
    UINT width = 0, height = 0;
    // Each step runs only while the previous ones succeeded, so result keeps the first failure's
    // code.
    HRESULT result =
        CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
    if (SUCCEEDED(result)) {
      result = factory->CreateDecoderFromFilename(file.c_str(), nullptr, GENERIC_READ,
                                                  WICDecodeMetadataCacheOnDemand, &decoder);
    }
    if (SUCCEEDED(result)) result = decoder->GetContainerFormat(container);
    if (SUCCEEDED(result)) result = decoder->GetFrame(0, &frame);
    if (SUCCEEDED(result)) result = frame->GetSize(&width, &height);
    if (SUCCEEDED(result)) result = factory->CreateFormatConverter(&converter);
    if (SUCCEEDED(result)) {
      // Converting every decoded PNG to 32bppBGRA lets each case be read and compared the same
      // way.
      result = converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                     nullptr, 0.0, WICBitmapPaletteTypeCustom);
    }
    // When decoding fails before GetSize, width and height stay 0 and the vector is empty, so the
    // comparison with the expected picture fails.
    std::vector<Pixel> pixels(width * height);
    if (SUCCEEDED(result)) {
      result = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size() * 4),
                                     reinterpret_cast<BYTE*>(pixels.data()));
    }
    // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions returning
    // void.
    EXPECT_TRUE(SUCCEEDED(result)) << std::hex << result;
    EXPECT_EQ(width, UINT{kWidth});
    EXPECT_EQ(height, UINT{kHeight});
    return pixels;
  }

  fs::path folder_;
};

TEST_F(PngFileTest, EveryLayoutGivesThePicture) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> dib;
  } cases[] = {{"24 bits, bottom-up", Dib24BottomUp()},
               {"32 bits, top-down", Dib32TopDown()},
               {"8 bits, 6 colours", Dib8Palette(kWidth * kHeight)},
               {"8 bits, 256 colours", Dib8Palette(0)},
               {"16 bits, 5-6-5 masks", Dib16Bitfields()},
               {"V5 header with alpha", DibV5()}};
  std::vector<Pixel> expected;
  // Flattens kPicture top row first, the order ReadPng returns.
  for (const auto& row : kPicture) expected.insert(expected.end(), std::begin(row), std::end(row));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder_ / "picture.png";
    const std::expected<void, PngError> saved = SaveDibAsPng(c.dib, file);
    ASSERT_TRUE(saved) << saved.error().reason;
    GUID container{};
    EXPECT_EQ(ReadPng(file, &container), expected);
    // The file must be a PNG container, not only decodable pixels.
    EXPECT_TRUE(IsEqualGUID(container, GUID_ContainerFormatPng));
  }
}

TEST_F(PngFileTest, RefusesWhatIsNoImage) {
  // 72 bytes: a 40-byte header, a 24-byte table of 6 entries, then two 4-byte rows.
  const std::vector<std::uint8_t> whole = Dib8Palette(kWidth * kHeight);
  const struct {
    const char* name;
    std::vector<std::uint8_t> dib;
  } cases[] = {
      {"empty", {}},
      {"half a header", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 20)},
      {"colour table cut short", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 50)},
      {"header size beyond the data",
       [] {
         std::vector<std::uint8_t> dib = Dib24BottomUp();
         const DWORD size = 4096;
         // biSize is the first DWORD; 4096 exceeds the 64 bytes the 24-bit DIB holds.
         std::memcpy(dib.data(), &size, sizeof size);
         return dib;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder_ / "refused.png";
    const std::expected<void, PngError> saved = SaveDibAsPng(c.dib, file);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, PngError::Kind::kUnreadableImage);
    EXPECT_FALSE(saved.error().reason.empty());
    // A refused image must leave no file behind.
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(PngFileTest, ReportsAFileThatCannotBeMade) {
  // The folder "missing" is never created, so the file cannot be.
  const std::expected<void, PngError> saved = SaveDibAsPng(Dib24BottomUp(), folder_ / "missing" / "a.png");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, PngError::Kind::kUnwritable);
  EXPECT_NE(saved.error().reason.find("creating the file"), std::string::npos) << saved.error().reason;
}

}  // namespace
}  // namespace ulvexocr::win32
