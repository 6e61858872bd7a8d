// Images built to hurt the recognition service, sent as well-formed, signed
// requests: each must get its own clear refusal, the service must keep
// serving, and a decompression bomb must not be decompressed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"
#include "client/request.h"
#include "tests/support/shared_service.h"
#include "tests/support/test_documents.h"
#include "tests/support/test_images.h"

namespace ulvexocr {
namespace {

using testing::EncodeImage;
using testing::RenderLines;
using testing::SharedServiceTest;
using namespace std::chrono_literals;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

Bytes RenderPng(const char* text) {
  return EncodeImage(RenderLines({text}, {.pixel_size = 40, .margin = 30, .line_step_percent = 150}));
}

void Append32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void AppendChunk(Bytes& png, std::string_view type, ByteView data) {
  Append32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), data.begin(), data.end());
  const auto* typed = png.data() + start;
  Append32(png, static_cast<std::uint32_t>(crc32(0, typed, static_cast<uInt>(png.size() - start))));
}

// A well-formed 8-bit greyscale PNG of `width` x `height` black pixels. The
// image data (a filter byte and `width` zeros per row) is compressed as it
// is produced, so the whole raw image never exists here: 30000 x 30000 is
// 900 MB raw and under a megabyte compressed.
Bytes BlackPng(std::uint32_t width, std::uint32_t height) {
  Bytes png(kPngSignature.begin(), kPngSignature.end());
  Bytes header;
  Append32(header, width);
  Append32(header, height);
  header.insert(header.end(), {8, 0, 0, 0, 0});  // depth 8, greyscale, deflate, filter 0, no interlace
  AppendChunk(png, "IHDR", header);

  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
  const std::vector<Bytef> zeros(std::size_t{1} << 20, 0);
  std::uint64_t left = std::uint64_t{height} * (width + 1);
  Bytes compressed;
  std::vector<Bytef> out(std::size_t{1} << 16);
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    const std::uint64_t chunk = std::min<std::uint64_t>(left, zeros.size());
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(chunk);
    left -= chunk;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      status = deflate(&stream, flush);
      compressed.insert(compressed.end(), out.data(), stream.next_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  AppendChunk(png, "IDAT", compressed);
  AppendChunk(png, "IEND", {});
  return png;
}

// `png` with the size in its IHDR chunk replaced (and the chunk's CRC mended,
// so that only the size is a lie).
Bytes WithClaimedSize(Bytes png, std::uint32_t width, std::uint32_t height) {
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png.data()) + 12, 4), "IHDR");
  Bytes size;
  Append32(size, width);
  Append32(size, height);
  std::copy(size.begin(), size.end(), png.begin() + 16);
  Bytes crc;
  Append32(crc, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  std::copy(crc.begin(), crc.end(), png.begin() + 29);
  return png;
}

// Codes of varying width, least significant bit first, in sub-blocks of
// up to 255 bytes, as a GIF's image data holds them.
class GifCodeWriter {
 public:
  void Put(std::uint32_t code, int width) {
    bits_ |= std::uint64_t{code} << count_;
    count_ += width;
    while (count_ >= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(bits_));
      bits_ >>= 8;
      count_ -= 8;
    }
  }
  void AppendTo(Bytes& gif) {
    if (count_ > 0) bytes_.push_back(static_cast<std::uint8_t>(bits_));
    for (std::size_t at = 0; at < bytes_.size(); at += 255) {
      const std::size_t length = std::min<std::size_t>(255, bytes_.size() - at);
      gif.push_back(static_cast<std::uint8_t>(length));
      gif.insert(gif.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    gif.push_back(0);
  }

 private:
  Bytes bytes_;
  std::uint64_t bits_ = 0;
  int count_ = 0;
};

void Append16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// A well-formed GIF of `width` x `height` pixels of colour 0, then
// `extra_frames` more frames of 1 x 1. LZW over one colour gives ever
// longer runs, so 30000 x 30000 takes well under a megabyte: encoded as
// giflib's own encoder would (a clear code when the table is full).
Bytes GifBomb(std::uint16_t width, std::uint16_t height, int extra_frames = 0) {
  Bytes gif{'G', 'I', 'F', '8', '9', 'a'};
  Append16(gif, width);
  Append16(gif, height);
  gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // two colours
  const auto frame = [&gif](std::uint16_t w, std::uint16_t h) {
    gif.push_back(0x2C);
    Append16(gif, 0);
    Append16(gif, 0);
    Append16(gif, w);
    Append16(gif, h);
    gif.push_back(0);
    constexpr std::uint32_t kCodeSize = 2, kClear = 4, kEnd = 5, kFirst = 6, kLast = 4095;
    gif.push_back(kCodeSize);
    GifCodeWriter codes;
    std::uint32_t next = kFirst, max_code = 8;
    int code_width = kCodeSize + 1;
    codes.Put(kClear, code_width);
    std::uint64_t left = std::uint64_t{w} * h;
    std::uint64_t run = 1;  // the longest run of colour 0 in the table
    while (left > 0) {
      const std::uint64_t length = std::min(run, left);
      codes.Put(length == 1 ? 0 : static_cast<std::uint32_t>(kFirst + length - 2), code_width);
      left -= length;
      if (next >= max_code && code_width < 12) {
        ++code_width;
        max_code <<= 1;
      }
      if (next >= kLast) {
        codes.Put(kClear, code_width);
        next = kFirst;
        code_width = kCodeSize + 1;
        max_code = 8;
        run = 1;
      } else {
        ++next;
        run = length + 1;
      }
    }
    codes.Put(kEnd, code_width);
    codes.AppendTo(gif);
  };
  frame(width, height);
  for (int i = 0; i < extra_frames; ++i) frame(1, 1);
  gif.push_back(0x3B);
  return gif;
}

Bytes RandomAfterSignature(std::size_t size) {
  Bytes bytes(kPngSignature.begin(), kPngSignature.end());
  std::mt19937 random(20261213);
  while (bytes.size() < size) bytes.push_back(static_cast<std::uint8_t>(random()));
  return bytes;
}

// Peak resident memory of a process in KiB, from /proc.
long PeakResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::string Signature() { return testing::kTestSignature; }

struct Reply {
  int status = 0;
  std::string body;
};

// Sends `image` exactly as the client does.
Reply PostImage(int port, const Bytes& image) {
  const std::string body = BuildRequestBody(Signature(), image);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60s);
  const auto reply = client.Post(kRecognitionPath, body, kFormContentType);
  if (!reply) return {};
  return {reply->status, reply->body};
}

class HostileImageTest : public SharedServiceTest<HostileImageTest> {
 public:
  // One engine: an image that kept it would block every later request.
  static std::vector<std::string> ServiceArguments() { return {"--languages", "eng", "--engines", "1"}; }
};

TEST_F(HostileImageTest, EachGetsAClearRefusalAndTheServiceKeepsServing) {
  const Bytes good = RenderPng("Still serving");
  Bytes cut_after_header(good.begin(), good.begin() + 33);  // signature and IHDR only
  Bytes cut_in_data(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  const Bytes bomb = BlackPng(30000, 30000);
  // Bytes per pixel of the bomb on the wire: the point of a bomb.
  ASSERT_LT(bomb.size(), 2'000'000u);
  const Bytes gif_bomb = GifBomb(30000, 30000);
  ASSERT_LT(gif_bomb.size(), 2'000'000u);
  // Within the pixel limit one frame at a time, 108 MB in all.
  Bytes frames_bomb = GifBomb(3000, 3000);
  frames_bomb.pop_back();
  const Bytes frame_bytes(frames_bomb.begin() + 19, frames_bomb.end());
  for (int i = 0; i < 11; ++i) frames_bomb.insert(frames_bomb.end(), frame_bytes.begin(), frame_bytes.end());
  frames_bomb.push_back(0x3B);
  Bytes huge_second_frame = GifBomb(1, 1);
  huge_second_frame.pop_back();
  {
    const Bytes big = GifBomb(30000, 30000);
    huge_second_frame.insert(huge_second_frame.end(), big.begin() + 19, big.end());
  }

  const struct {
    const char* name;
    Bytes image;
    int status;
    std::string error;
  } cases[] = {
      {"a header that claims 100000 x 100000 pixels", WithClaimedSize(good, 100000, 100000), 413,
       "the image has 100000 x 100000 pixels, more than the 50000000 allowed"},
      {"a decompression bomb of 30000 x 30000 black pixels", bomb, 413,
       "the image has 30000 x 30000 pixels, more than the 50000000 allowed"},
      {"a GIF of 30000 x 30000 pixels of one colour", gif_bomb, 413,
       "the image has 30000 x 30000 pixels, more than the 50000000 allowed"},
      {"a GIF whose second frame is 30000 x 30000", huge_second_frame, 413,
       "a frame of the GIF has 30000 x 30000 pixels, more than the 50000000 allowed"},
      // Read as its first frame only: a blank page.
      {"a GIF of twelve frames of 3000 x 3000", frames_bomb, 200, R"({"lines":[]})"},
      // Too short for even the size to be read.
      {"a PNG cut after its header", cut_after_header, 400, "the image is in no format that can be read"},
      {"a PNG cut in its image data", cut_in_data, 400, "the image could not be decoded"},
      {"a zero-byte file", {}, 400, R"(field \"body\" holds an empty image)"},
      {"random bytes behind a PNG signature", RandomAfterSignature(4096), 400,
       "the image is in no format that can be read"},
      {"a PNG signature alone", Bytes(kPngSignature.begin(), kPngSignature.end()), 400,
       "the image is in no format that can be read"},
      // A few hundred bytes whose page would take 174 GB rendered at 300 dpi.
      {"a PDF bomb: a tiny file whose one page is 1.4 km wide", testing::BlankPdf("0 0 100000 100000"), 413,
       "page 1 has 416667 x 416667 pixels at 300 dpi, more than the 50000000 allowed"},
  };

  ASSERT_EQ(PostImage(service_->port(), good).body, R"({"lines":["Still serving"]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long peak_before = PeakResidentKib(service_->pid());
    ASSERT_GT(peak_before, 0);
    const Reply reply = PostImage(service_->port(), c.image);
    const long peak_after = PeakResidentKib(service_->pid());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.body.rfind(R"({"error":")", 0), 0u) << reply.body;
    }
    EXPECT_NE(reply.body.find(c.error), std::string::npos) << reply.body;
    // Decoding the bomb would take 858 MiB.
    std::cout << c.name << " (" << c.image.size() << " bytes): service peak RSS " << peak_before / 1024
              << " MiB before, " << peak_after / 1024 << " MiB after" << std::endl;
    EXPECT_LT(peak_after - peak_before, 64 * 1024);

    const Reply after = PostImage(service_->port(), good);
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(after.body, R"({"lines":["Still serving"]})");
  }
}

}  // namespace
}  // namespace ulvexocr
