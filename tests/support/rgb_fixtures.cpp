/*
 * Builds small image files of known pixels for tests. PixOf copies an RgbImage into a 32-bit
 * Leptonica Pix, Leptonica's memory writers encode it, and Adopt copies their buffer into Bytes
 * and frees it, throwing when a writer produced nothing. WithExifOrientation and WithSecondFrame
 * then edit finished JPEG and GIF bytes directly to add what the writers cannot.
 */
#include "tests/support/rgb_fixtures.h"

#include <leptonica/allheaders.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/image.h"

namespace ulvexocr::testing {
namespace {

// Reads three bytes a pixel from each row of `image`; the returned PixPtr owns the new Pix.
PixPtr PixOf(const RgbImage& image) {
  PixPtr pix(pixCreate(image.width, image.height, 32));
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* from = image.row(y);
    for (int x = 0; x < image.width; ++x, from += 3) {
      pixSetRGBPixel(pix.get(), x, y, from[0], from[1], from[2]);
    }
  }
  return pix;
}

// Takes the buffer that Leptonica's memory writers allocate.
Bytes Adopt(l_uint8* data, std::size_t size, const char* what) {
  // A null buffer means the writer failed, including a GIF whose colour map could not be built.
  if (!data) throw std::runtime_error(std::string("Leptonica could not write ") + what);
  Bytes bytes(data, data + size);
  lept_free(data);
  return bytes;
}

// Little-endian puts the low byte first: 42 becomes 2A 00, big-endian 00 2A.
void Put16(Bytes& out, std::uint16_t value, bool little) {
  if (little) {
    out.insert(out.end(), {std::uint8_t(value), std::uint8_t(value >> 8)});
  } else {
    out.insert(out.end(), {std::uint8_t(value >> 8), std::uint8_t(value)});
  }
}
// The halves go in the same byte order as the bytes within them: 8 becomes 08 00 00 00
// little-endian and 00 00 00 08 big-endian.
void Put32(Bytes& out, std::uint32_t value, bool little) {
  Put16(out, std::uint16_t(little ? value : value >> 16), little);
  Put16(out, std::uint16_t(little ? value >> 16 : value), little);
}

}  // namespace

RgbImage Blocks(const std::vector<std::vector<Rgb>>& rows, int block) {
  // The width comes from the first row and pixel (x, y) takes the colour of block (y / block, x /
  // block): with blocks of 10, pixel (25, 7) is rows[0][2].
  RgbImage image(static_cast<int>(rows[0].size()) * block, static_cast<int>(rows.size()) * block);
  for (int y = 0; y < image.height; ++y) {
    std::uint8_t* to = image.row(y);
    for (int x = 0; x < image.width; ++x) {
      const Rgb c = rows[y / block][x / block];
      *to++ = c.r, *to++ = c.g, *to++ = c.b;
    }
  }
  return image;
}

const std::vector<std::vector<Rgb>>& AsymmetricGrid() {
  static const std::vector<std::vector<Rgb>> grid = {{kRed, kGreen}, {kBlue, kYellow}, {kCyan, kMagenta}};
  return grid;
}

Bytes Encode(const RgbImage& image, FileFormat format) {
  PixPtr pix = PixOf(image);
  l_uint8* data = nullptr;
  size_t size = 0;
  switch (format) {
    case FileFormat::kPng:
      pixWriteMemPng(&data, &size, pix.get(), 0);
      break;
    case FileFormat::kBmp:
      pixWriteMemBmp(&data, &size, pix.get());
      break;
    case FileFormat::kTiff:
      pixWriteMemTiff(&data, &size, pix.get(), IFF_TIFF_ZIP);
      break;
    case FileFormat::kJpeg:
      pixWriteMemJpeg(&data, &size, pix.get(), 95, 0);
      break;
    case FileFormat::kGif: {
      // Exact for few colours: Leptonica's own quantiser for GIF would not be.
      PixPtr mapped(pixConvertRGBToColormap(pix.get(), 0));
      // When the colour map cannot be built, data stays null and Adopt throws.
      if (mapped) pixWriteMemGif(&data, &size, mapped.get());
      break;
    }
  }
  return Adopt(data, size, "an image");
}

Bytes RgbaPng(const RgbImage& image, const std::vector<std::uint8_t>& alpha) {
  PixPtr pix = PixOf(image);
  // Four samples a pixel make the PNG writer keep the alpha byte that composeRGBAPixel packs in.
  pixSetSpp(pix.get(), 4);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      l_uint32 value = 0;
      const std::uint8_t* c = image.row(y) + static_cast<std::size_t>(x) * 3;
      // `alpha` is read row by row, one byte a pixel, so it needs width × height entries.
      composeRGBAPixel(c[0], c[1], c[2], alpha[static_cast<std::size_t>(y) * image.width + x], &value);
      pixSetPixel(pix.get(), x, y, value);
    }
  }
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemPng(&data, &size, pix.get(), 0);
  return Adopt(data, size, "an RGBA PNG");
}

Bytes MultiPageTiff(const std::vector<RgbImage>& pages) {
  Pixa* pixa = pixaCreate(static_cast<l_int32>(pages.size()));
  // L_INSERT hands each Pix to the Pixa, hence release(); pixaDestroy frees them all after
  // writing.
  for (const RgbImage& page : pages) pixaAddPix(pixa, PixOf(page).release(), L_INSERT);
  l_uint8* data = nullptr;
  size_t size = 0;
  pixaWriteMemMultipageTiff(&data, &size, pixa);
  pixaDestroy(&pixa);
  return Adopt(data, size, "a multi-page TIFF");
}

Bytes OrientedTiff(const RgbImage& image, int orientation) {
  PixPtr pix = PixOf(image);
  Numa* tags = numaCreate(1);
  numaAddNumber(tags, 274);
  Sarray* values = sarrayCreate(1);
  Sarray* types = sarrayCreate(1);
  const std::string value = std::to_string(orientation);
  // L_COPY stores a copy of the string, so the local `value` may go once the call returns.
  sarrayAddString(values, value.c_str(), L_COPY);
  sarrayAddString(types, "l_uint16", L_COPY);
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMemTiffCustom(&data, &size, pix.get(), IFF_TIFF_ZIP, tags, values, types, nullptr);
  numaDestroy(&tags);
  sarrayDestroy(&values);
  sarrayDestroy(&types);
  return Adopt(data, size, "an oriented TIFF");
}

Bytes WithExifOrientation(const Bytes& jpeg, int orientation, bool little) {
  // "Exif\0\0", then a TIFF header and one directory of the one tag.
  Bytes payload{'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), little ? std::initializer_list<std::uint8_t>{'I', 'I'}
                                       : std::initializer_list<std::uint8_t>{'M', 'M'});
  Put16(payload, 42, little);
  // Offset 8 puts the one directory right after the 8-byte TIFF header.
  Put32(payload, 8, little);
  Put16(payload, 1, little);
  Put16(payload, 0x0112, little);
  // Type 3 with count 1 fits the value in the entry's 4-byte field, so the 2-byte orientation is
  // padded with two zero bytes.
  Put16(payload, 3, little);  // SHORT
  Put32(payload, 1, little);
  Put16(payload, static_cast<std::uint16_t>(orientation), little);
  Put16(payload, 0, little);
  Put32(payload, 0, little);  // no next directory
  Bytes segment{0xFF, 0xE1};
  // The JPEG segment length is big-endian whatever the Exif byte order and counts its own two
  // bytes: a 32-byte payload gives 34.
  Put16(segment, static_cast<std::uint16_t>(payload.size() + 2), false);
  segment.insert(segment.end(), payload.begin(), payload.end());
  // The first two bytes are the start-of-image marker; the segment goes right after them.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes WithSecondFrame(const Bytes& gif) {
  // Leptonica writes the screen, its colour table, then the one image
  // descriptor with no extensions between.
  const std::size_t table = 3 * (std::size_t{2} << (gif[10] & 7));
  const std::size_t frame_start = 13 + table;
  // Requires a global colour table, a whole 10-byte image descriptor, and its 0x2C introducer
  // right after the table.
  if (!(gif[10] & 0x80) || gif.size() <= frame_start + 10 || gif[frame_start] != 0x2C) {
    throw std::runtime_error("not a GIF as Leptonica writes it");
  }
  Bytes out(gif.begin(), gif.end() - 1);  // without the trailer
  Bytes descriptor(gif.begin() + static_cast<std::ptrdiff_t>(frame_start),
                   gif.begin() + static_cast<std::ptrdiff_t>(frame_start + 10));
  // The copied descriptor keeps the frame's position and size, but its packed byte now announces a
  // local table of the global table's size.
  descriptor[9] = static_cast<std::uint8_t>(0x80 | (gif[10] & 7));  // a local colour table
  out.insert(out.end(), descriptor.begin(), descriptor.end());
  // i counts down in steps of 3 and stops once it reaches 0, so entry k of the new table is entry
  // count − 1 − k of the old one; the frame's unchanged pixel indices then show the reversed
  // colours.
  for (std::size_t i = table; i >= 3; i -= 3) {  // the screen's colours in reverse order
    out.insert(out.end(), gif.begin() + static_cast<std::ptrdiff_t>(13 + i - 3),
               gif.begin() + static_cast<std::ptrdiff_t>(13 + i));
  }
  // The frame's image data is copied after the new table, and the trailer 0x3B ends the file once
  // more.
  out.insert(out.end(), gif.begin() + static_cast<std::ptrdiff_t>(frame_start + 10), gif.end() - 1);
  out.push_back(0x3B);
  return out;
}

}  // namespace ulvexocr::testing
