#pragma once

// Image sizes read from the headers alone, by our own bounds-checked
// readers, so that a file's pixels are known (and refused, or reserved)
// before any decoder allocates them. Pure C++20 with no library beneath it:
// the fuzz build compiles it on its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encoding/bytes.h"

namespace ulvexocr {

enum class ImageFormat { kPng, kJpeg, kGif, kBmp, kTiff, kWebp, kPnm };

// Width and height in pixels, both at least 1.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixels() const { return std::uint64_t{width} * height; }
};

// Tags of a TIFF page that say how to show it, as the page's directory
// gives them (a SHORT each); the defaults where it gives none or other values.
struct TiffPageTags {
  int orientation = 1;  // 1 to 8, as ReadJpegOrientation's
  int samples_per_pixel = 1;
};

struct ImageHeader {
  ImageFormat format = ImageFormat::kPng;
  // The pages a document of this file has, each as its header states it:
  // a TIFF's page directories in order; the one image of any other format
  // (for a GIF, its first frame on its logical screen, which is all that
  // is read of it).
  std::vector<FrameSize> pages;
  // For a TIFF, each page's tags, in the same order.
  std::vector<TiffPageTags> tiff_pages;
  // For a GIF: how many image descriptors it holds, the largest of them,
  // and the length of a file that holds the first frame alone once a
  // trailer byte (0x3B) follows it, so that a decoder that reads every
  // frame (Leptonica's) can be given just the first.
  std::size_t gif_frames = 0;
  FrameSize largest_gif_frame;
  std::size_t first_frame_end = 0;
};

struct ImageHeaderReading {
  ImageHeader header;
  // Empty when the header was read; otherwise what was wrong, for a person.
  std::string error;
  // The file starts like an image of `header.format` (its signature
  // matched) even though its header could not be read.
  bool known_format = false;
  // A TIFF with more than the `max_pages` given.
  bool too_many_pages = false;
  explicit operator bool() const { return error.empty(); }
};

// Reads the header of `bytes` by their content: PNG (IHDR), JPEG (the first
// start-of-frame), GIF (the logical screen and every image descriptor,
// walking over the image data without decoding it), BMP, TIFF (every page
// directory, following the chain until it ends or loops), WebP (VP8, VP8L,
// VP8X) and PNM (P1-P7). Never reads outside `bytes`; holds at most
// `max_pages` + 1 sizes. Fails with the reason for an unknown format, a
// header cut short, a zero size, a TIFF whose directories loop or that has
// more than `max_pages` pages (too_many_pages).
ImageHeaderReading ReadImageHeader(ByteView bytes, std::size_t max_pages);

// ---------------------------------------------------------------------------
// Orientation

// The EXIF orientation of a JPEG (TIFF tag 274 in its APP1 "Exif" segment):
// 1 upright as stored, 2 mirrored, 3 upside down, 4 upside down mirrored,
// 5 transposed, 6 turned a quarter anticlockwise (shown turned clockwise),
// 7 transverse, 8 turned a quarter clockwise. 1 for anything that is not a
// JPEG, has no such tag, or a value outside 1 to 8; reading never goes past
// the segment that holds the tag. A TIFF's pages give theirs in
// ImageHeader::tiff_pages (Leptonica applies them itself when it decodes).
int ReadJpegOrientation(ByteView bytes);

// "PNG", "JPEG", ... for messages.
const char* FormatName(ImageFormat format);

}  // namespace ulvexocr
