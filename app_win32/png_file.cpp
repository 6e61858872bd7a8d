/*
 * Converts a packed DIB to a PNG file through the Windows Imaging Component. MakeBmpFile puts a
 * BMP file header in front of the DIB so that WIC's BMP decoder can read it from memory. The
 * decoded frame then goes through a format converter to 32-bit BGRA, and a PNG encoder pulls the
 * converted pixels into a file stream. DescribeFailure turns each failing HRESULT into the step's
 * name, the system's message and the hex code. Decoding failures are kUnreadableImage and happen
 * before any file exists; failures to create the factory or to write are kUnwritable, and a partly
 * written file is removed.
 */
#include "app_win32/png_file.h"

#include <wincodec.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "encoding/utf16.h"

namespace ulvexocr::win32 {
namespace {

using Microsoft::WRL::ComPtr;

// "<step>: <the system's words> (0x80070005)".
std::string DescribeFailure(const char* step, HRESULT result) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, FormatMessageW allocates the text itself and stores its
  // address through the pointer it is given, which is why &words is cast to wchar_t*. When no
  // message is known, words stays null and length is 0; LocalFree accepts null.
  wchar_t* words = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
  std::wstring text = length != 0 ? std::wstring(words, length) : std::wstring();
  LocalFree(words);
  // System messages end in a line break, and some in a blank. Trimming them keeps the hex code on
  // the same line: a message ending in "denied.\r\n" ends in "denied." before the code is
  // appended.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  char code[16];
  // %08lX zero-pads to eight upper-case hex digits. With "0x" that makes ten characters, which fit
  // in code with room for the terminator.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  std::string description = std::string(step) + ": ";
  // When the system has no text for the code, the result is only the step and the code, as "step:
  // (0x...)".
  if (!text.empty()) description += Utf8FromWide(text) + " ";
  return description + "(" + code + ")";
}

// The DIB behind a BMP file header, which is all that WIC's BMP decoder
// lacks to read it; nullopt when the header does not fit in `dib`.
std::optional<std::vector<std::uint8_t>> MakeBmpFile(std::span<const std::uint8_t> dib) {
  BITMAPINFOHEADER header;
  if (dib.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, dib.data(), sizeof header);
  // biSize is the header's own size. A size below 40 bytes, such as the 12-byte core header, is
  // rejected, and so is one that runs past the data. Larger sizes are the V4 and V5 headers, whose
  // extra fields are copied along.
  if (header.biSize < sizeof header || header.biSize > dib.size()) return std::nullopt;
  // The colour table, and the three masks that follow a plain header.
  std::uint64_t table = header.biClrUsed != 0    ? header.biClrUsed
                        : header.biBitCount <= 8 ? std::uint64_t{1} << header.biBitCount
                                                 : 0;
  // Entries are biClrUsed when it is set, else 2^bits for 8 bits or fewer, else none. They are
  // counted in 64 bits so that a huge biClrUsed cannot overflow when multiplied by 4. For example,
  // 8 bits with biClrUsed 0 gives 256 entries, or 1024 bytes.
  table *= sizeof(RGBQUAD);
  // Only the plain 40-byte header is followed by masks. The V4 and V5 headers hold their masks
  // inside the header, so nothing is added for them.
  if (header.biSize == sizeof header && header.biCompression == BI_BITFIELDS) table += 3 * sizeof(DWORD);
  // The pixel offset counted from the start of the file. A 40-byte header with 8 bits gives 14 +
  // 40 + 1024 = 1078; with 24 bits it gives 14 + 40 + 0 = 54.
  const std::uint64_t pixels = sizeof(BITMAPFILEHEADER) + header.biSize + table;
  // Rejects a header and table that together claim more bytes than dib holds.
  if (pixels > sizeof(BITMAPFILEHEADER) + dib.size()) return std::nullopt;

  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  // The whole file's size. It fits a DWORD because SaveDibAsPng has already limited dib.size().
  file.bfSize = static_cast<DWORD>(sizeof file + dib.size());
  file.bfOffBits = static_cast<DWORD>(pixels);
  // The DIB is copied unchanged right after the 14-byte file header.
  std::vector<std::uint8_t> bmp(sizeof file + dib.size());
  std::memcpy(bmp.data(), &file, sizeof file);
  std::memcpy(bmp.data() + sizeof file, dib.data(), dib.size());
  return bmp;
}

}  // namespace

std::expected<void, PngError> SaveDibAsPng(std::span<const std::uint8_t> dib,
                                           const std::filesystem::path& file) {
  const auto unreadable = [](std::string reason) {
    return std::unexpected(PngError{PngError::Kind::kUnreadableImage, std::move(reason)});
  };
  const auto unwritable = [](const char* step, HRESULT result) {
    return std::unexpected(PngError{PngError::Kind::kUnwritable, DescribeFailure(step, result)});
  };
  // The size limit of IWICStream::InitializeFromMemory.
  if (dib.size() > 0xFFFFFFFFu - sizeof(BITMAPFILEHEADER)) return unreadable("the image is over 4 GiB");
  // The memory stream reads bmp in place. bmp is declared before every COM pointer below, so it
  // outlives the stream, the decoder and the converter.
  std::optional<std::vector<std::uint8_t>> bmp = MakeBmpFile(dib);
  if (!bmp) return unreadable("the bitmap header is cut short");

  ComPtr<IWICImagingFactory> factory;
  // Fails here when COM is not initialised on this thread (the header's precondition). Such a
  // failure is reported as kUnwritable, not as a bad image.
  HRESULT result =
      CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
  if (FAILED(result)) return unwritable("Windows Imaging Component", result);

  ComPtr<IWICStream> input;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> converter;
  UINT width = 0;
  UINT height = 0;
  // Each step runs only if all the earlier ones succeeded, so result holds the first failure,
  // which is reported once below.
  result = factory->CreateStream(&input);
  if (SUCCEEDED(result)) result = input->InitializeFromMemory(bmp->data(), static_cast<DWORD>(bmp->size()));
  if (SUCCEEDED(result)) {
    // With no preferred vendor, WIC picks the decoder from the content; the "BM" signature selects
    // the BMP decoder.
    result = factory->CreateDecoderFromStream(input.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder);
  }
  if (SUCCEEDED(result)) result = decoder->GetFrame(0, &frame);
  // The size is kept for the PNG frame, which must be given the same size as its source.
  if (SUCCEEDED(result)) result = frame->GetSize(&width, &height);
  // One pixel format for every DIB that comes in: palettes, 16-bit masks and
  // 24-bit rows all become 8-bit BGRA, which PNG stores as it is.
  if (SUCCEEDED(result)) result = factory->CreateFormatConverter(&converter);
  if (SUCCEEDED(result)) {
    // The converter works lazily: pixels are converted only when WriteSource pulls them. The
    // dither, palette and alpha-threshold arguments matter only for indexed targets.
    result = converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                   nullptr, 0.0, WICBitmapPaletteTypeCustom);
  }
  // Nothing has touched the destination yet, so an image that cannot be decoded leaves no file
  // behind.
  if (FAILED(result)) return unreadable(DescribeFailure("decoding the bitmap", result));

  ComPtr<IWICStream> output;
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> page;
  ComPtr<IPropertyBag2> options;
  result = factory->CreateStream(&output);
  // The destination is opened for writing only here, after decoding has succeeded.
  if (SUCCEEDED(result)) result = output->InitializeFromFilename(file.c_str(), GENERIC_WRITE);
  if (FAILED(result)) return unwritable("creating the file", result);
  result = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
  // NoCache makes the encoder write straight to the stream.
  if (SUCCEEDED(result)) result = encoder->Initialize(output.Get(), WICBitmapEncoderNoCache);
  if (SUCCEEDED(result)) result = encoder->CreateNewFrame(&page, &options);
  // The property bag from CreateNewFrame is passed back unchanged, so the PNG encoder's default
  // options apply.
  if (SUCCEEDED(result)) result = page->Initialize(options.Get());
  if (SUCCEEDED(result)) result = page->SetSize(width, height);
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  // SetPixelFormat takes a pointer because the encoder may write back the format it will actually
  // use; 32-bit BGRA is what the converter delivers.
  if (SUCCEEDED(result)) result = page->SetPixelFormat(&format);
  // WriteSource pulls every row through the converter, the frame and the memory stream; the null
  // rectangle means the whole image.
  if (SUCCEEDED(result)) result = page->WriteSource(converter.Get(), nullptr);
  // The frame must be committed before the encoder; the file is complete only after both.
  if (SUCCEEDED(result)) result = page->Commit();
  if (SUCCEEDED(result)) result = encoder->Commit();
  if (FAILED(result)) {
    // The frame and the encoder also hold the stream, so all three must be released before remove
    // can delete the file.
    page.Reset();
    encoder.Reset();
    output.Reset();           // the file is closed with the last reference to its stream
    std::error_code ignored;  // a half-written file is of no use to anyone
    std::filesystem::remove(file, ignored);
    return unwritable("writing the PNG file", result);
  }
  return {};
}

}  // namespace ulvexocr::win32
