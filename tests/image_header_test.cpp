// Our header readers against Leptonica as the oracle: what it writes, we
// must read to the same size; what is cut or damaged, we must refuse
// without reading outside the bytes.
#include "engine/image_header.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace ulvexocr {
namespace {

// Leptonica's encoding of a blank `width` x `height` image of `depth` bits.
Bytes Encode(int width, int height, int depth, l_int32 format) {
  // Leptonica writes the blank image to memory; if creation or writing fails, the result is empty,
  // which each caller asserts against.
  Pix* pix = pixCreate(width, height, depth);
  l_uint8* data = nullptr;
  size_t size = 0;
  const bool written = pix != nullptr && pixWriteMem(&data, &size, pix, format) == 0;
  pixDestroy(&pix);
  Bytes bytes;
  // Only a successful write is copied; otherwise `data` stays null, and std::free of a null
  // pointer does nothing, so the free below holds on both paths.
  if (written) bytes.assign(data, data + size);
  std::free(data);
  return bytes;
}

// Stores the low 16 bits of `value` little-endian at `at` and `at + 1`, the order GIF keeps its
// sizes in: 9000 (0x2328) becomes 0x28, 0x23. The bytes must already reach `at + 1`.
void Put16(Bytes& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Pairs a Leptonica write format and bit depth with the format ReadImageHeader must report for it.
struct Encoding {
  const char* name;
  l_int32 leptonica_format;
  int depth;
  ImageFormat format;
};
// TIFF and PNM each appear twice, at different depths, both expecting the same ImageFormat.
constexpr Encoding kEncodings[] = {
    {"PNG", IFF_PNG, 8, ImageFormat::kPng},          {"JPEG", IFF_JFIF_JPEG, 8, ImageFormat::kJpeg},
    {"GIF", IFF_GIF, 8, ImageFormat::kGif},          {"BMP", IFF_BMP, 8, ImageFormat::kBmp},
    {"TIFF", IFF_TIFF_ZIP, 8, ImageFormat::kTiff},   {"TIFF G4", IFF_TIFF_G4, 1, ImageFormat::kTiff},
    {"WebP", IFF_WEBP, 32, ImageFormat::kWebp},      {"PNM", IFF_PNM, 8, ImageFormat::kPnm},
    {"PNM 1-bit", IFF_PNM, 1, ImageFormat::kPnm},
};

// Sizes include 1 x 1 and strongly unequal sides, so a swapped width and height cannot pass.
TEST(ImageHeaderTest, ReadsTheSizeLeptonicaWrote) {
  const struct {
    int width, height;
  } sizes[] = {{1, 1}, {7, 300}, {300, 7}, {1000, 999}};
  for (const Encoding& encoding : kEncodings) {
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::string(encoding.name) + " " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
      const Bytes bytes = Encode(size.width, size.height, encoding.depth, encoding.leptonica_format);
      ASSERT_FALSE(bytes.empty());
      // The second argument is the page limit, as the TIFF page test below shows with limits of 2
      // and 1; a single page never reaches 100.
      const ImageHeaderReading reading = ReadImageHeader(bytes, 100);
      ASSERT_TRUE(reading) << reading.error;
      EXPECT_EQ(reading.header.format, encoding.format);
      ASSERT_EQ(reading.header.pages.size(), 1u);
      EXPECT_EQ(reading.header.pages[0].width, static_cast<std::uint32_t>(size.width));
      EXPECT_EQ(reading.header.pages[0].height, static_cast<std::uint32_t>(size.height));
    }
  }
}

// Leptonica's own per-page TIFF header reader is the oracle for each page's width, height and
// samples per pixel.
TEST(ImageHeaderTest, ReadsEveryPageOfARealTiff) {
  for (const char* name : {"eurotext.tif", "phototest.tif"}) {
    SCOPED_TRACE(name);
    size_t size = 0;
    l_uint8* data = l_binaryRead((std::string(ULVEXOCR_TESTDATA_DIR "/") + name).c_str(), &size);
    ASSERT_NE(data, nullptr);
    const Bytes bytes(data, data + size);
    std::free(data);
    const ImageHeaderReading reading = ReadImageHeader(bytes, 100);
    ASSERT_TRUE(reading) << reading.error;
    ASSERT_FALSE(reading.header.pages.empty());
    // For a TIFF, tiff_pages runs parallel to pages, one entry per page.
    ASSERT_EQ(reading.header.tiff_pages.size(), reading.header.pages.size());
    for (std::size_t page = 0; page < reading.header.pages.size(); ++page) {
      l_int32 width = 0, height = 0, bits = 0, samples = 0, resolution = 0, colormap = 0, format = 0;
      ASSERT_EQ(readHeaderMemTiff(bytes.data(), bytes.size(), static_cast<l_int32>(page), &width, &height, &bits,
                                  &samples, &resolution, &colormap, &format),
                0);
      EXPECT_EQ(reading.header.pages[page].width, static_cast<std::uint32_t>(width));
      EXPECT_EQ(reading.header.pages[page].height, static_cast<std::uint32_t>(height));
      EXPECT_EQ(reading.header.tiff_pages[page].samples_per_pixel, samples);
      EXPECT_EQ(reading.header.tiff_pages[page].orientation, 1);  // neither gives one
    }
  }
}

// The orientation tag of each page, as Leptonica writes it; values outside
// 1 to 8 count as none.
TEST(ImageHeaderTest, ReadsEachTiffPagesOrientation) {
  // 0 and 9 lie outside 1 to 8 and are expected back as 1, as the check below spells out.
  for (int orientation : {1, 2, 6, 8, 0, 9}) {
    SCOPED_TRACE(orientation);
    Pix* pix = pixCreate(3, 2, 32);
    Numa* tags = numaCreate(1);
    // 274 is TIFF's Orientation tag, written as a 16-bit value given to Leptonica as a decimal
    // string.
    numaAddNumber(tags, 274);
    Sarray* values = sarrayCreate(1);
    Sarray* types = sarrayCreate(1);
    sarrayAddString(values, std::to_string(orientation).c_str(), L_COPY);
    sarrayAddString(types, "l_uint16", L_COPY);
    l_uint8* data = nullptr;
    size_t size = 0;
    // Everything is destroyed before the assertion, since a failing ASSERT returns at once and
    // would otherwise leave the objects behind.
    const bool written = pixWriteMemTiffCustom(&data, &size, pix, IFF_TIFF_ZIP, tags, values, types, nullptr) == 0;
    pixDestroy(&pix);
    numaDestroy(&tags);
    sarrayDestroy(&values);
    sarrayDestroy(&types);
    ASSERT_TRUE(written);
    const Bytes bytes(data, data + size);
    std::free(data);
    const ImageHeaderReading reading = ReadImageHeader(bytes, 100);
    ASSERT_TRUE(reading) << reading.error;
    ASSERT_EQ(reading.header.tiff_pages.size(), 1u);
    EXPECT_EQ(reading.header.tiff_pages[0].orientation, orientation >= 1 && orientation <= 8 ? orientation : 1);
    // The 32-bit image is expected to come back as three samples per pixel.
    EXPECT_EQ(reading.header.tiff_pages[0].samples_per_pixel, 3);
  }
}

// Every prefix of every encoding: either refused with a reason, or read to
// the whole image's size (a prefix may hold the whole header).
TEST(ImageHeaderTest, EveryCutIsRefusedOrReadInFull) {
  for (const Encoding& encoding : kEncodings) {
    SCOPED_TRACE(encoding.name);
    // Lengths run from 0 up to one byte short of the whole encoding.
    const Bytes whole = Encode(40, 30, encoding.depth, encoding.leptonica_format);
    for (std::size_t length = 0; length < whole.size(); ++length) {
      // A copy of exactly `length` bytes, so that AddressSanitizer sees a read past it.
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      const ImageHeaderReading reading = ReadImageHeader(cut, 100);
      // A refusal must carry a non-empty reason; an acceptance must give the full 40 x 30 size,
      // never a partial one.
      if (!reading) {
        EXPECT_FALSE(reading.error.empty());
        continue;
      }
      ASSERT_EQ(reading.header.pages.size(), 1u) << length;
      EXPECT_EQ(reading.header.pages[0].pixels(), 40u * 30u) << length;
    }
  }
}

// A GIF of two frames: the second is a copy of the first, given a size
// of its own.
TEST(ImageHeaderTest, GifFramesAreWalkedAndTheFirstIsCutOut) {
  // first_frame_end is the index of the last byte before the trailer 0x3B, so one more than it is
  // the file's size.
  const Bytes single = Encode(50, 20, 8, IFF_GIF);
  const ImageHeaderReading one = ReadImageHeader(single, 100);
  ASSERT_TRUE(one) << one.error;
  ASSERT_EQ(one.header.gif_frames, 1u);
  ASSERT_EQ(one.header.first_frame_end + 1, single.size());
  ASSERT_EQ(single.back(), 0x3B);

  // From the first image descriptor: Leptonica writes no extensions after
  // the screen's colour table.
  const std::size_t frame_start = 13 + 3 * (std::size_t{2} << (single[10] & 7));
  // 0x2C is GIF's image descriptor separator.
  ASSERT_EQ(single[frame_start], 0x2C);
  // `two` is the file minus its trailer; `frame` is the first frame from its descriptor to the end
  // of its data.
  Bytes two(single.begin(), single.end() - 1);
  Bytes frame(single.begin() + static_cast<std::ptrdiff_t>(frame_start), single.end() - 1);
  // In the descriptor, after the separator and the 2-byte left and top, width sits at 5 and height
  // at 7; 9000 x 7000 makes the copied frame the largest.
  Put16(frame, 5, 9000);
  Put16(frame, 7, 7000);
  two.insert(two.end(), frame.begin(), frame.end());
  // The trailer closes the two-frame file again.
  two.push_back(0x3B);

  const ImageHeaderReading reading = ReadImageHeader(two, 100);
  ASSERT_TRUE(reading) << reading.error;
  EXPECT_EQ(reading.header.gif_frames, 2u);
  // The largest frame is tracked over every frame, while the page keeps the first frame's size.
  EXPECT_EQ(reading.header.largest_gif_frame.pixels(), 9000u * 7000u);
  ASSERT_EQ(reading.header.pages.size(), 1u);
  EXPECT_EQ(reading.header.pages[0].pixels(), 50u * 20u);
  // The appended frame leaves the first frame's end where it was.
  EXPECT_EQ(reading.header.first_frame_end, one.header.first_frame_end);

  // A screen larger than the frame is the page's size.
  Bytes wide_screen = single;
  // The logical screen's width sits at bytes 6 and 7; only the width grows, so the height stays
  // the frame's 20.
  Put16(wide_screen, 6, 30000);
  const ImageHeaderReading wide = ReadImageHeader(wide_screen, 100);
  ASSERT_TRUE(wide) << wide.error;
  EXPECT_EQ(wide.header.pages[0].width, 30000u);
  EXPECT_EQ(wide.header.pages[0].height, 20u);
}

// "II" marks little-endian and 42 goes at byte 2, with byte 3 left zero; `after_magic` starts at
// byte 4, so its first four bytes are the offset of the first directory, {8, 0, 0, 0} pointing
// just past it.
Bytes LittleTiff(std::initializer_list<std::uint8_t> after_magic) {
  Bytes tiff(after_magic.size() + 4);
  tiff[0] = tiff[1] = 'I';
  tiff[2] = 42;
  std::copy(after_magic.begin(), after_magic.end(), tiff.begin() + 4);
  return tiff;
}

TEST(ImageHeaderTest, DamagedHeadersAreRefusedWithTheReason) {
  const struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"nothing", {}, "no format that can be read"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "no format that can be read"},
      {"a PNG signature alone", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, "the PNG header is cut short"},
      {"a JPEG whose image data comes first", Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 2}, "no frame header before"},
      {"a JPEG segment longer than the file", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0}, "runs past the end"},
      {"a JPEG of height 0", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 0, 0, 10, 1, 1, 0x11, 0},
       "gives the image no size"},
      {"a GIF with no image", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, "holds no image"},
      {"a GIF frame of width 0",
       Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0x3B},
       "frame 1 of the GIF has no size"},
      {"a BMP of an unknown header kind", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0},
       "no known kind"},
      {"a TIFF directory outside the file", LittleTiff({0xFF, 0, 0, 0}), "lies outside the file"},
      {"a TIFF directory that is its own next",
       LittleTiff({8, 0, 0, 0, 2, 0, 0, 1, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0, 1, 1, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0, 8, 0, 0, 0}),
       "loops back"},
      {"a TIFF page without a height", LittleTiff({8, 0, 0, 0, 1, 0, 0, 1, 3, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}),
       "page 1 of the TIFF has no size"},
      {"a WebP of no known kind", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'A', 'B', 'C', 'D', 0, 0, 0, 0},
       "no VP8"},
      {"a PNM without a height", Bytes{'P', '5', ' ', '1', '2', ' '}, "gives the image no size"},
  };
  // Each case must be refused, and its reason must contain the listed words; the own-next TIFF has
  // one directory at 8 whose next offset is 8 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageHeaderReading reading = ReadImageHeader(c.bytes, 100);
    EXPECT_FALSE(reading);
    EXPECT_NE(reading.error.find(c.error), std::string::npos) << reading.error;
  }
}

// A directory at 8 takes 2 bytes of count, two 12-byte entries and a 4-byte next offset, 30 bytes,
// so it ends at 38, where the second (width 2, height 3) begins and ends the chain with offset 0.
TEST(ImageHeaderTest, ATiffOfMorePagesThanAllowedIsToldApart) {
  // Two directories of one pixel each, the first pointing at the second.
  const Bytes tiff = LittleTiff({8,   0, 0, 0, 2, 0, 0, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 3, 0,
                                 1,   0, 0, 0, 1, 0, 0, 0, 38, 0, 0, 0, 2, 0, 0, 1, 3, 0, 1, 0, 0, 0,
                                 2,   0, 0, 0, 1, 1, 3, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0});
  // With a limit of 2 both pages are read; with 1 the file is refused, and too_many_pages tells
  // this refusal apart from damage.
  const ImageHeaderReading two = ReadImageHeader(tiff, 2);
  ASSERT_TRUE(two) << two.error;
  ASSERT_EQ(two.header.pages.size(), 2u);
  EXPECT_EQ(two.header.pages[1].width, 2u);
  EXPECT_EQ(two.header.pages[1].height, 3u);
  const ImageHeaderReading over = ReadImageHeader(tiff, 1);
  EXPECT_FALSE(over);
  EXPECT_TRUE(over.too_many_pages);
  EXPECT_NE(over.error.find("more than the 1 pages allowed"), std::string::npos) << over.error;
}

}  // namespace
}  // namespace ulvexocr
