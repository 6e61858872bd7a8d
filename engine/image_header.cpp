#include "engine/image_header.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ulvexocr {
namespace {

// Bounds-checked reads: every one says whether the bytes were there.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }
  bool Has(std::size_t offset, std::size_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  bool Matches(std::size_t offset, std::string_view text) const {
    return Has(offset, text.size()) && std::memcmp(bytes_.data() + offset, text.data(), text.size()) == 0;
  }
  std::uint8_t U8(std::size_t offset) const { return bytes_[offset]; }
  // Little- or big-endian unsigned integer of `length` bytes (at most 4);
  // the caller has checked Has(offset, length).
  std::uint32_t Uint(std::size_t offset, std::size_t length, bool little) const {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint32_t byte = bytes_[offset + (little ? length - 1 - i : i)];
      value = (value << 8) | byte;
    }
    return value;
  }

 private:
  ByteView bytes_;
};

ImageHeaderReading Failure(ImageFormat format, std::string error) {
  ImageHeaderReading reading;
  reading.header.format = format;
  reading.error = std::move(error);
  reading.known_format = true;
  return reading;
}

ImageHeaderReading OnePage(ImageFormat format, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) {
    return Failure(format, std::string("the ") + FormatName(format) + " header gives the image no size");
  }
  ImageHeaderReading reading;
  reading.header.format = format;
  reading.header.pages.push_back({width, height});
  return reading;
}

std::string CutShort(ImageFormat format) { return std::string("the ") + FormatName(format) + " header is cut short"; }

ImageHeaderReading ReadPng(const Reader& in) {
  // Signature, then IHDR's length and type, its 13 bytes and CRC, and the
  // length and type of the chunk after it: a PNG has at least that.
  if (!in.Has(0, 8 + 8 + 13 + 4 + 8)) return Failure(ImageFormat::kPng, CutShort(ImageFormat::kPng));
  if (in.Uint(8, 4, false) != 13 || !in.Matches(12, "IHDR")) {
    return Failure(ImageFormat::kPng, "the PNG does not start with its IHDR header");
  }
  return OnePage(ImageFormat::kPng, in.Uint(16, 4, false), in.Uint(20, 4, false));
}

bool IsJpegFrameMarker(std::uint8_t marker) {
  // SOF0-SOF15 but for DHT (C4), JPG (C8) and DAC (CC), which share the range.
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

ImageHeaderReading ReadJpeg(const Reader& in) {
  std::size_t at = 2;  // past SOI
  for (;;) {
    if (!in.Has(at, 2)) return Failure(ImageFormat::kJpeg, "the JPEG ends before its frame header");
    if (in.U8(at) != 0xFF) return Failure(ImageFormat::kJpeg, "the JPEG's markers are damaged");
    // Any number of 0xFF may pad a marker.
    while (in.Has(at + 1, 1) && in.U8(at + 1) == 0xFF) ++at;
    if (!in.Has(at + 1, 1)) return Failure(ImageFormat::kJpeg, "the JPEG ends before its frame header");
    const std::uint8_t marker = in.U8(at + 1);
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length follows
    if (marker == 0xD9 || marker == 0xDA) {
      return Failure(ImageFormat::kJpeg, "the JPEG has no frame header before its image data");
    }
    if (!in.Has(at, 2)) return Failure(ImageFormat::kJpeg, "the JPEG ends before its frame header");
    const std::uint32_t length = in.Uint(at, 2, false);
    if (length < 2 || !in.Has(at, length)) {
      return Failure(ImageFormat::kJpeg, "a JPEG segment runs past the end of the file");
    }
    if (IsJpegFrameMarker(marker)) {
      if (length < 8) return Failure(ImageFormat::kJpeg, "the JPEG's frame header is cut short");
      // Length, precision, then height before width.
      return OnePage(ImageFormat::kJpeg, in.Uint(at + 5, 2, false), in.Uint(at + 3, 2, false));
    }
    at += length;
  }
}

// Walks the sub-blocks that follow an extension's label or an image's code
// size: each a length byte and that many bytes, ending at a zero length.
// Gives the offset after the terminator, or 0 when the file ends first.
std::size_t SkipGifSubBlocks(const Reader& in, std::size_t at) {
  for (;;) {
    if (!in.Has(at, 1)) return 0;
    const std::size_t length = in.U8(at);
    ++at;
    if (length == 0) return at;
    if (!in.Has(at, length)) return 0;
    at += length;
  }
}

std::size_t GifColorTableBytes(std::uint8_t packed) {
  return (packed & 0x80) ? 3 * (std::size_t{2} << (packed & 0x07)) : 0;
}

ImageHeaderReading ReadGif(const Reader& in) {
  const ImageFormat gif = ImageFormat::kGif;
  if (!in.Has(0, 13)) return Failure(gif, CutShort(gif));
  const FrameSize screen{in.Uint(6, 2, true), in.Uint(8, 2, true)};
  std::size_t at = 13 + GifColorTableBytes(in.U8(10));
  ImageHeaderReading reading;
  ImageHeader& header = reading.header;
  header.format = gif;
  FrameSize first;
  for (;;) {
    if (!in.Has(at, 1)) break;  // no trailer: what came before is still the image
    const std::uint8_t introducer = in.U8(at);
    if (introducer == 0x3B) break;
    if (introducer == 0x21) {
      if (!in.Has(at, 2) || (at = SkipGifSubBlocks(in, at + 2)) == 0) {
        return Failure(gif, "a GIF extension runs past the end of the file");
      }
      continue;
    }
    if (introducer != 0x2C) {
      if (header.gif_frames > 0) break;  // garbage after a frame, as decoders tolerate
      return Failure(gif, "the GIF's blocks are damaged before its first image");
    }
    const std::string frame_name = "frame " + std::to_string(header.gif_frames + 1) + " of the GIF";
    // Left, top, width, height, flags, then the LZW code size.
    if (!in.Has(at, 10)) return Failure(gif, frame_name + " is cut short");
    const FrameSize frame{in.Uint(at + 5, 2, true), in.Uint(at + 7, 2, true)};
    if (frame.width == 0 || frame.height == 0) return Failure(gif, frame_name + " has no size");
    at += 10 + GifColorTableBytes(in.U8(at + 9));
    if (!in.Has(at, 1) || (at = SkipGifSubBlocks(in, at + 1)) == 0) {
      return Failure(gif, frame_name + " runs past the end of the file");
    }
    if (header.gif_frames == 0) {
      first = frame;
      header.first_frame_end = at;
    }
    ++header.gif_frames;
    if (frame.pixels() > header.largest_gif_frame.pixels()) header.largest_gif_frame = frame;
  }
  if (header.gif_frames == 0) return Failure(gif, "the GIF holds no image");
  if (screen.width == 0 || screen.height == 0) return Failure(gif, "the GIF header gives the image no size");
  // The decoder draws the first frame on the screen; either may be larger.
  header.pages.push_back({std::max(screen.width, first.width), std::max(screen.height, first.height)});
  return reading;
}

ImageHeaderReading ReadBmp(const Reader& in) {
  const ImageFormat bmp = ImageFormat::kBmp;
  if (!in.Has(14, 4)) return Failure(bmp, CutShort(bmp));
  const std::uint32_t info_size = in.Uint(14, 4, true);
  if (info_size == 12) {  // the old OS/2 header: 16-bit sizes
    if (!in.Has(18, 4)) return Failure(bmp, CutShort(bmp));
    return OnePage(bmp, in.Uint(18, 2, true), in.Uint(20, 2, true));
  }
  if (info_size < 40) return Failure(bmp, "the BMP's header is of no known kind");
  if (!in.Has(18, 8)) return Failure(bmp, CutShort(bmp));
  const auto width = static_cast<std::int32_t>(in.Uint(18, 4, true));
  const auto height = static_cast<std::int32_t>(in.Uint(22, 4, true));
  if (width <= 0 || height == 0 || height == INT32_MIN) return Failure(bmp, "the BMP header gives the image no size");
  // A negative height is a top-down image.
  return OnePage(bmp, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height < 0 ? -height : height));
}

ImageHeaderReading ReadTiff(const Reader& in, std::size_t max_pages) {
  const ImageFormat tiff = ImageFormat::kTiff;
  const bool little = in.U8(0) == 'I';
  if (!in.Has(4, 4)) return Failure(tiff, CutShort(tiff));
  std::uint32_t directory = in.Uint(4, 4, little);
  std::vector<std::uint32_t> visited;
  ImageHeaderReading reading;
  reading.header.format = tiff;
  while (directory != 0) {
    const std::string page_name = "page " + std::to_string(reading.header.pages.size() + 1) + " of the TIFF";
    if (std::find(visited.begin(), visited.end(), directory) != visited.end()) {
      return Failure(tiff, page_name + "'s directory loops back to an earlier page");
    }
    if (reading.header.pages.size() == max_pages) {
      reading.too_many_pages = true;
      reading.error = "the document has more than the " + std::to_string(max_pages) + " pages allowed";
      return reading;
    }
    visited.push_back(directory);
    if (!in.Has(directory, 2)) return Failure(tiff, page_name + "'s directory lies outside the file");
    const std::size_t entries = in.Uint(directory, 2, little);
    const std::size_t first_entry = std::size_t{directory} + 2;
    if (!in.Has(first_entry, entries * 12 + 4)) return Failure(tiff, page_name + "'s directory is cut short");
    FrameSize size;
    TiffPageTags tags;
    for (std::size_t i = 0; i < entries; ++i) {
      const std::size_t entry = first_entry + i * 12;
      const std::uint32_t tag = in.Uint(entry, 2, little);
      // Orientation and samples per pixel: one SHORT each.
      if ((tag == 274 || tag == 277) && in.Uint(entry + 2, 2, little) == 3 &&
          in.Uint(entry + 4, 4, little) == 1) {
        const int value = static_cast<int>(in.Uint(entry + 8, 2, little));
        if (tag == 274 && value >= 1 && value <= 8) tags.orientation = value;
        if (tag == 277) tags.samples_per_pixel = value;
        continue;
      }
      if (tag != 256 && tag != 257) continue;
      const std::uint32_t type = in.Uint(entry + 2, 2, little);
      // SHORT or LONG, one of them, held in the entry itself.
      std::uint32_t value = 0;
      if (type == 3) {
        value = in.Uint(entry + 8, 2, little);
      } else if (type == 4) {
        value = in.Uint(entry + 8, 4, little);
      } else {
        return Failure(tiff, page_name + " gives its size in a type that is not a whole number");
      }
      (tag == 256 ? size.width : size.height) = value;
    }
    if (size.width == 0 || size.height == 0) return Failure(tiff, page_name + " has no size");
    reading.header.pages.push_back(size);
    reading.header.tiff_pages.push_back(tags);
    directory = in.Uint(first_entry + entries * 12, 4, little);
  }
  if (reading.header.pages.empty()) return Failure(tiff, "the TIFF has no pages");
  return reading;
}

ImageHeaderReading ReadWebp(const Reader& in) {
  const ImageFormat webp = ImageFormat::kWebp;
  if (!in.Has(12, 8)) return Failure(webp, CutShort(webp));
  const std::size_t data = 20;
  if (in.Matches(12, "VP8 ")) {
    // A frame tag of 3 bytes, the start code, then 14-bit sizes.
    if (!in.Has(data, 10)) return Failure(webp, CutShort(webp));
    if (in.U8(data + 3) != 0x9D || in.U8(data + 4) != 0x01 || in.U8(data + 5) != 0x2A) {
      return Failure(webp, "the WebP's VP8 frame has no start code");
    }
    return OnePage(webp, in.Uint(data + 6, 2, true) & 0x3FFF, in.Uint(data + 8, 2, true) & 0x3FFF);
  }
  if (in.Matches(12, "VP8L")) {
    if (!in.Has(data, 5)) return Failure(webp, CutShort(webp));
    if (in.U8(data) != 0x2F) return Failure(webp, "the WebP's lossless stream has no signature");
    const std::uint32_t bits = in.Uint(data + 1, 4, true);
    return OnePage(webp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (in.Matches(12, "VP8X")) {
    if (!in.Has(data, 10)) return Failure(webp, CutShort(webp));
    return OnePage(webp, in.Uint(data + 4, 3, true) + 1, in.Uint(data + 7, 3, true) + 1);
  }
  return Failure(webp, "the WebP holds no VP8, VP8L or VP8X image");
}

// The whitespace-separated words of a PNM header, comments skipped.
class PnmWords {
 public:
  PnmWords(const Reader& in, ByteView bytes) : in_(in), bytes_(bytes) {}
  std::string_view Next() {
    for (;;) {
      while (in_.Has(at_, 1) && std::strchr(" \t\r\n\v\f", in_.U8(at_)) != nullptr && in_.U8(at_) != 0) ++at_;
      if (!in_.Has(at_, 1) || in_.U8(at_) != '#') break;
      while (in_.Has(at_, 1) && in_.U8(at_) != '\n') ++at_;
    }
    const std::size_t start = at_;
    while (in_.Has(at_, 1) && std::strchr(" \t\r\n\v\f#", in_.U8(at_)) == nullptr) ++at_;
    // A word that the file cuts off may be the start of a longer one.
    if (!in_.Has(at_, 1)) return {};
    return {reinterpret_cast<const char*>(bytes_.data()) + start, at_ - start};
  }

 private:
  const Reader& in_;
  ByteView bytes_;
  std::size_t at_ = 2;
};

// A decimal size of at most 9 digits; 0 when it is not one.
std::uint32_t PnmNumber(std::string_view word) {
  if (word.empty() || word.size() > 9) return 0;
  std::uint32_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

ImageHeaderReading ReadPnm(const Reader& in, ByteView bytes) {
  PnmWords words(in, bytes);
  if (in.U8(1) != '7') {
    const std::uint32_t width = PnmNumber(words.Next());
    return OnePage(ImageFormat::kPnm, width, PnmNumber(words.Next()));
  }
  std::uint32_t width = 0, height = 0;
  // A PAM header is a few short lines; this bounds the walk all the same.
  for (int i = 0; i < 64; ++i) {
    const std::string_view word = words.Next();
    if (word.empty() || word == "ENDHDR") break;
    if (word == "WIDTH") width = PnmNumber(words.Next());
    if (word == "HEIGHT") height = PnmNumber(words.Next());
  }
  return OnePage(ImageFormat::kPnm, width, height);
}

// ---------------------------------------------------------------------------
// EXIF: the one tag, read from the TIFF structure inside the APP1 segment.

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;

// Orientation from a TIFF structure ("II*\0" or "MM\0*", then the first
// directory's entries), or 1.
int OrientationFromTiff(ByteView tiff) {
  if (tiff.size() < 8) return 1;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  const auto u16 = [&](std::size_t at) {
    return little ? std::uint16_t(tiff[at] | tiff[at + 1] << 8) : std::uint16_t(tiff[at] << 8 | tiff[at + 1]);
  };
  const auto u32 = [&](std::size_t at) {
    return little ? std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16
                  : std::uint32_t(u16(at)) << 16 | std::uint32_t(u16(at + 2));
  };
  if (u16(2) != 42) return 1;
  const std::size_t directory = u32(4);
  if (directory > tiff.size() - 2) return 1;
  const std::size_t entries = u16(directory);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t entry = directory + 2 + 12 * i;
    if (entry + 12 > tiff.size()) return 1;
    if (u16(entry) != kOrientationTag) continue;
    // A SHORT of count 1 sits in the first two bytes of the value field.
    if (u16(entry + 2) != kShortType || u32(entry + 4) != 1) return 1;
    const int value = u16(entry + 8);
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

}  // namespace

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng:
      return "PNG";
    case ImageFormat::kJpeg:
      return "JPEG";
    case ImageFormat::kGif:
      return "GIF";
    case ImageFormat::kBmp:
      return "BMP";
    case ImageFormat::kTiff:
      return "TIFF";
    case ImageFormat::kWebp:
      return "WebP";
    case ImageFormat::kPnm:
      return "PNM";
  }
  return "image";
}

ImageHeaderReading ReadImageHeader(ByteView bytes, std::size_t max_pages) {
  const Reader in(bytes);
  if (in.Matches(0, "\x89PNG\r\n\x1a\n")) return ReadPng(in);
  if (in.Matches(0, "\xFF\xD8\xFF")) return ReadJpeg(in);
  if (in.Matches(0, "GIF87a") || in.Matches(0, "GIF89a")) return ReadGif(in);
  if (in.Matches(0, "BM")) return ReadBmp(in);
  if (in.Matches(0, std::string_view("II*\0", 4)) || in.Matches(0, std::string_view("MM\0*", 4))) {
    return ReadTiff(in, max_pages);
  }
  if (in.Matches(0, "RIFF") && in.Matches(8, "WEBP")) return ReadWebp(in);
  if (in.Has(0, 2) && in.U8(0) == 'P' && in.U8(1) >= '1' && in.U8(1) <= '7') return ReadPnm(in, bytes);
  ImageHeaderReading reading;
  reading.error = "the image is in no format that can be read (PNG, JPEG, GIF, BMP, TIFF, WebP, PNM)";
  return reading;
}

int ReadJpegOrientation(ByteView bytes) {
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return 1;
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xFF) return 1;
    const std::uint8_t marker = bytes[at + 1];
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      at += 2;
      continue;
    }
    // Metadata comes before the image data.
    if (marker == 0xDA || marker == 0xD9) return 1;
    const std::size_t length = std::size_t(bytes[at + 2]) << 8 | bytes[at + 3];
    if (length < 2 || length > bytes.size() - at - 2) return 1;
    const ByteView segment = bytes.subspan(at + 4, length - 2);
    static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
    if (marker == 0xE1 && segment.size() >= sizeof kExif &&
        std::memcmp(segment.data(), kExif, sizeof kExif) == 0) {
      return OrientationFromTiff(segment.subspan(sizeof kExif));
    }
    at += 2 + length;
  }
  return 1;
}

}  // namespace ulvexocr
