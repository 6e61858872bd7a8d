// Decodes image files with this system's OpenRgbDocument and writes each
// page as a PPM, so that the Linux and the Windows decoders can be compared
// on the same files (scripts/windows_test.sh). On Linux it also writes those
// files and compares two folders of pages.
//
//   rgb_document_probe decode OUT_DIR FILE...   pages as OUT_DIR/NAME.PAGE.ppm,
//                                               a refusal as OUT_DIR/NAME.error
//   rgb_document_probe fixtures DIR             (Linux) files of known pixels
//   rgb_document_probe compare LINUX_DIR WINDOWS_DIR   (Linux) exit 1 on a difference
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/rgb_document.h"

#ifndef _WIN32
#include "tests/support/rgb_fixtures.h"
#include "tests/support/test_documents.h"
#endif

namespace fs = std::filesystem;
using namespace ulvexocr;

namespace {

std::string KindName(ImageError::Kind kind) {
  switch (kind) {
    case ImageError::Kind::kNotAnImage:
      return "not-an-image";
    case ImageError::Kind::kTooLarge:
      return "too-large";
    case ImageError::Kind::kUndecodable:
      return "undecodable";
    case ImageError::Kind::kPdfNotSupported:
      return "pdf-not-supported";
    case ImageError::Kind::kTimedOut:
      return "timed-out";
    case ImageError::Kind::kStopped:
      return "stopped";
  }
  return "unknown";
}

bool ReadFile(const fs::path& path, Bytes& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

int Decode(const fs::path& out_dir, const std::vector<std::string>& files) {
  fs::create_directories(out_dir);
  for (const std::string& file : files) {
    const std::string name = fs::path(file).filename().string();
    Bytes bytes;
    if (!ReadFile(file, bytes)) {
      std::cerr << "rgb_document_probe: cannot read " << file << "\n";
      return 2;
    }
    auto document = OpenRgbDocument(bytes, {});
    std::expected<RgbImage, ImageError> failure = std::unexpected(ImageError{});
    std::size_t pages = 0;
    if (document) {
      for (; pages < (*document)->page_count(); ++pages) {
        auto page = (*document)->Page(pages);
        if (!page) {
          failure = std::move(page);
          break;
        }
        const std::string header =
            "P6\n" + std::to_string(page->width) + " " + std::to_string(page->height) + "\n255\n";
        if (!WriteFile(out_dir / (name + "." + std::to_string(pages + 1) + ".ppm"),
                       header + std::string(page->pixels.begin(), page->pixels.end()))) {
          std::cerr << "rgb_document_probe: cannot write into " << out_dir.string() << "\n";
          return 2;
        }
      }
    } else {
      failure = std::unexpected(document.error());
    }
    if (document && pages == (*document)->page_count()) {
      std::cout << name << ": " << pages << " page(s)\n";
      continue;
    }
    const ImageError& error = failure.error();
    std::cout << name << ": " << KindName(error.kind) << ": " << error.message << "\n";
    WriteFile(out_dir / (name + ".error"), KindName(error.kind) + ": " + error.message + "\n");
  }
  return 0;
}

#ifndef _WIN32
int WriteFixtures(const fs::path& dir) {
  using namespace ulvexocr::testing;
  fs::create_directories(dir);
  const auto write = [&](const std::string& name, const Bytes& bytes) {
    return WriteFile(dir / name, std::string(bytes.begin(), bytes.end()));
  };
  const RgbImage blocks = Blocks(AsymmetricGrid(), 16);
  // A smooth gradient under the blocks, for JPEG's losses to show.
  RgbImage photo(96, 64);
  for (int y = 0; y < photo.height; ++y) {
    for (int x = 0; x < photo.width; ++x) {
      std::uint8_t* p = photo.row(y) + x * 3;
      p[0] = static_cast<std::uint8_t>(x * 255 / 95), p[1] = static_cast<std::uint8_t>(y * 255 / 63);
      p[2] = static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) * 200 + 20);
    }
  }
  bool ok = write("blocks.png", Encode(blocks, FileFormat::kPng)) &&
            write("blocks.bmp", Encode(blocks, FileFormat::kBmp)) &&
            write("two-frames.gif", WithSecondFrame(Encode(blocks, FileFormat::kGif))) &&
            write("three-pages.tif", MultiPageTiff({blocks, Blocks({{kRed, kBlue}}, 5), photo})) &&
            write("photo.jpg", Encode(photo, FileFormat::kJpeg));
  // A logical screen larger than the one frame on it.
  Bytes framed = Encode(blocks, FileFormat::kGif);
  framed[6] = 40, framed[7] = 0, framed[8] = 60, framed[9] = 0;
  ok = ok && write("framed.gif", framed);
  std::vector<std::uint8_t> alpha(static_cast<std::size_t>(blocks.width) * blocks.height);
  for (std::size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<std::uint8_t>(i * 7);
  ok = ok && write("alpha.png", RgbaPng(blocks, alpha));
  // White text on transparent pixels stored white, edged half-transparent:
  // readable only on the black background both systems should lay under it.
  const RgbImage white = Blocks({{{255, 255, 255}}}, 24);
  std::vector<std::uint8_t> text(static_cast<std::size_t>(white.width) * white.height, 0);
  for (int y = 6; y < 18; ++y) {
    for (int x = 4; x < 20; ++x) text[static_cast<std::size_t>(y) * white.width + x] = x % 4 == 0 ? 128 : 255;
  }
  ok = ok && write("white-on-transparent.png", RgbaPng(white, text));
  const Bytes jpeg = Encode(blocks, FileFormat::kJpeg);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string n = std::to_string(orientation);
    ok = ok && write("exif" + n + ".jpg", WithExifOrientation(jpeg, orientation, orientation % 2 == 0)) &&
         write("oriented" + n + ".tif", OrientedTiff(blocks, orientation));
  }
  Bytes huge = Encode(blocks, FileFormat::kPng);
  for (int i = 0; i < 4; ++i)
    huge[16 + i] = huge[20 + i] = static_cast<std::uint8_t>(100000u >> (24 - 8 * i));
  ok = ok && write("huge.png", huge) && write("garbage.png", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i'}) &&
       write("blank.pdf", BlankPdf("0 0 72 36"));
  if (!ok) std::cerr << "rgb_document_probe: cannot write into " << dir.string() << "\n";
  return ok ? 0 : 2;
}

struct Ppm {
  int width = 0, height = 0;
  Bytes pixels;
};
bool ReadPpm(const fs::path& path, Ppm& ppm) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> ppm.width >> ppm.height >> max;
  in.get();
  ppm.pixels.assign(std::istreambuf_iterator<char>(in), {});
  return magic == "P6" && max == 255 && ppm.pixels.size() == std::size_t(ppm.width) * ppm.height * 3;
}

// JPEG leaves the upsampling of colour to the decoder: libjpeg-turbo's
// smooth upsampling (Linux) and Wine's differ by up to half a colour step
// at a sharp colour edge (126 levels at one pixel between two blocks), so
// colour is not compared pixel by pixel. Brightness (luma, which colour
// upsampling leaves alone) is: the same up to the inverse DCT's rounding and
// clipping at saturated colours (measured: mean 0.37, largest 6 levels). A
// cast or a swap of channels still shows in each channel's mean over the page
// (measured: within 1 level).
constexpr double kJpegMeanLuma = 0.5;
constexpr double kJpegMaxLuma = 8;
constexpr double kJpegChannelMean = 2;

double Luma(const Bytes& p, std::size_t i) { return 0.299 * p[i] + 0.587 * p[i + 1] + 0.114 * p[i + 2]; }

int Compare(const fs::path& linux_dir, const fs::path& windows_dir) {
  int differences = 0;
  std::map<std::string, bool> names;
  for (const auto& dir : {linux_dir, windows_dir}) {
    for (const auto& entry : fs::directory_iterator(dir)) names[entry.path().filename().string()] = true;
  }
  for (const auto& [name, unused] : names) {
    const fs::path a = linux_dir / name, b = windows_dir / name;
    if (!fs::exists(a) || !fs::exists(b)) {
      std::cout << name << ": only " << (fs::exists(a) ? "Linux" : "Windows") << " has it\n";
      ++differences;
      continue;
    }
    if (name.ends_with(".error")) {
      Bytes ea, eb;
      ReadFile(a, ea), ReadFile(b, eb);
      const auto kind = [](const Bytes& e) {
        return std::string(e.begin(), std::find(e.begin(), e.end(), ':'));
      };
      const bool same = kind(ea) == kind(eb);
      std::cout << name << ": refused by both, "
                << (same ? "as " + kind(ea) : kind(ea) + " against " + kind(eb)) << "\n";
      differences += !same;
      continue;
    }
    Ppm pa, pb;
    if (!ReadPpm(a, pa) || !ReadPpm(b, pb)) {
      std::cout << name << ": not a PPM of ours\n";
      ++differences;
      continue;
    }
    if (pa.width != pb.width || pa.height != pb.height) {
      std::cout << name << ": " << pa.width << " x " << pa.height << " against " << pb.width << " x "
                << pb.height << "\n";
      ++differences;
      continue;
    }
    const bool jpeg = name.find(".jpg.") != std::string::npos;
    bool same = true;
    if (jpeg) {
      double luma_sum = 0, luma_most = 0, channel_sum[3] = {};
      for (std::size_t i = 0; i < pa.pixels.size(); i += 3) {
        const double d = std::abs(Luma(pa.pixels, i) - Luma(pb.pixels, i));
        luma_sum += d, luma_most = std::max(luma_most, d);
        for (int c = 0; c < 3; ++c) channel_sum[c] += pa.pixels[i + c] - pb.pixels[i + c];
      }
      const double pixels = static_cast<double>(pa.pixels.size() / 3);
      double channel_most = 0;
      for (double sum : channel_sum) channel_most = std::max(channel_most, std::abs(sum) / pixels);
      same =
          luma_sum / pixels <= kJpegMeanLuma && luma_most <= kJpegMaxLuma && channel_most <= kJpegChannelMean;
      std::printf(
          "%s: %d x %d, luma difference mean %.3f, largest %.2f; channel means apart by %.3f at most%s\n",
          name.c_str(), pa.width, pa.height, luma_sum / pixels, luma_most, channel_most,
          same ? "" : "  TOO DIFFERENT");
    } else {
      int most = 0;
      for (std::size_t i = 0; i < pa.pixels.size(); ++i)
        most = std::max(most, std::abs(pa.pixels[i] - pb.pixels[i]));
      same = most == 0;
      std::printf("%s: %d x %d, %s\n", name.c_str(), pa.width, pa.height,
                  same ? "identical" : ("DIFFERENT, by up to " + std::to_string(most)).c_str());
    }
    differences += !same;
  }
  std::cout << (differences ? std::to_string(differences) + " difference(s)"
                            : "the same pages on both systems")
            << "\n";
  return differences ? 1 : 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "decode" && argc >= 3) return Decode(argv[2], std::vector<std::string>(argv + 3, argv + argc));
#ifndef _WIN32
  if (mode == "fixtures" && argc == 3) return WriteFixtures(argv[2]);
  if (mode == "compare" && argc == 4) return Compare(argv[2], argv[3]);
#endif
  std::cerr
      << "usage: rgb_document_probe decode OUT_DIR FILE... | fixtures DIR | compare LINUX_DIR WINDOWS_DIR\n";
  return 2;
}
