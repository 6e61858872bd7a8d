// The window's toolkit-free behaviour: what a paste or a drop leads to, when
// 开始识别 refuses, the command line, the capture's crop rectangle, the
// folder for pasted images and the Chinese messages.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include "ui/capture.h"
#include "ui/commands.h"
#include "ui/messages.h"
#include "ui/scratch_folder.h"

namespace ulvexocr::ui {
namespace {

namespace fs = std::filesystem;
using Action = OfferDecision::Action;

// ---- Paste and drop ----

const Offer::Url kLocal{"file:///home/li/%E5%9B%BE%E7%89%87/a.png", "/home/li/图片/a.png"};
// A second local file with no percent-encoding, so that rows listing two addresses can tell by
// `path` which entry DecideOffer chose.
const Offer::Url kOtherLocal{"file:///home/li/b.png", "/home/li/b.png"};
// A web address has an empty local path; the table expects it never to be recognized as a file,
// and the refusal to quote its text.
const Offer::Url kWeb{"https://example.com/a.png", ""};

// One row of the DecideOffer table: `path` is always compared, so an empty one demands an empty
// decision path; in each Offer the case names pair the first flag with image data and the second
// with text.
struct OfferCase {
  const char* name;
  Offer offer;
  OfferSource source;
  // Every busy row expects kIgnore with no path and no warning, whatever the offer or its source.
  bool busy;
  Action action;
  std::string path;          // for kRecognizeFile
  std::string warning_part;  // for kRefuse
};

// The rows fix the precedence: a local file anywhere in the list beats image data and earlier web
// addresses, image data beats a lone web address, a lone web address is refused on paste but
// ignored on drop, and text alone is left to the editor.
TEST(DecideOfferTest, Table) {
  const OfferCase cases[] = {
      {"pasted file",
       {{kLocal}, false, true},
       OfferSource::kPaste,
       false,
       Action::kRecognizeFile,
       kLocal.local_path,
       ""},
      {"several files: the first",
       {{kLocal, kOtherLocal}, false, true},
       OfferSource::kDrop,
       false,
       Action::kRecognizeFile,
       kLocal.local_path,
       ""},
      {"web address before a file: the file",
       {{kWeb, kOtherLocal}, false, true},
       OfferSource::kPaste,
       false,
       Action::kRecognizeFile,
       kOtherLocal.local_path,
       ""},
      {"file beats image data",
       {{kLocal}, true, false},
       OfferSource::kPaste,
       false,
       Action::kRecognizeFile,
       kLocal.local_path,
       ""},
      {"pasted image", {{}, true, false}, OfferSource::kPaste, false, Action::kRecognizeImage, "", ""},
      {"browser copy: image and its web address",
       {{kWeb}, true, true},
       OfferSource::kPaste,
       false,
       Action::kRecognizeImage,
       "",
       ""},
      {"dropped image", {{}, true, false}, OfferSource::kDrop, false, Action::kRecognizeImage, "", ""},
      {"pasted web address",
       {{kWeb}, false, true},
       OfferSource::kPaste,
       false,
       Action::kRefuse,
       "",
       "只能识别本机文件"},
      {"dropped web address is not taken",
       {{kWeb}, false, true},
       OfferSource::kDrop,
       false,
       Action::kIgnore,
       "",
       ""},
      {"plain text pasted", {{}, false, true}, OfferSource::kPaste, false, Action::kLeaveToEditor, "", ""},
      {"plain text dropped", {{}, false, true}, OfferSource::kDrop, false, Action::kLeaveToEditor, "", ""},
      {"empty clipboard", {}, OfferSource::kPaste, false, Action::kIgnore, "", ""},
      {"busy: pasted file", {{kLocal}, false, true}, OfferSource::kPaste, true, Action::kIgnore, "", ""},
      {"busy: pasted image", {{}, true, false}, OfferSource::kPaste, true, Action::kIgnore, "", ""},
      {"busy: pasted text", {{}, false, true}, OfferSource::kPaste, true, Action::kIgnore, "", ""},
      {"busy: pasted web address", {{kWeb}, false, true}, OfferSource::kPaste, true, Action::kIgnore, "", ""},
      {"busy: dropped file", {{kLocal}, false, true}, OfferSource::kDrop, true, Action::kIgnore, "", ""},
  };
  for (const OfferCase& c : cases) {
    // Names the failing row in gtest's output, since all rows share one loop.
    SCOPED_TRACE(c.name);
    const OfferDecision decision = DecideOffer(c.offer, c.source, c.busy);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.path, c.path);
    // An empty `warning_part` demands an exactly empty warning; otherwise the warning must hold
    // both that part and the refused address itself, which only the web-address row needs.
    if (c.warning_part.empty()) {
      EXPECT_EQ(decision.warning, "");
    } else {
      EXPECT_NE(decision.warning.find(c.warning_part), std::string::npos) << decision.warning;
      EXPECT_NE(decision.warning.find(kWeb.text), std::string::npos) << decision.warning;
    }
  }
}

// ---- 开始识别 ----

TEST(DecideStartTest, RefusesEmptyPathAndBadSettingAndIgnoresWhileBusy) {
  // Counts loader calls, so the test can show DecideStart loads settings only once a path is
  // present and the window is not busy.
  int loads = 0;
  const auto good = [&]() -> std::expected<Settings, std::string> {
    ++loads;
    return Settings{"http://127.0.0.1:1", std::string(64, 'A')};
  };
  const auto bad = [&]() -> std::expected<Settings, std::string> {
    ++loads;
    return std::unexpected(std::string("ULVEXOCR_SERVICE_URL: unsupported scheme"));
  };

  // Busy wins over everything else: nothing is refused and, as checked below, nothing is loaded.
  StartDecision decision = DecideStart("/home/li/a.png", true, good);
  EXPECT_EQ(decision.action, StartDecision::Action::kIgnore);

  decision = DecideStart("", false, good);
  EXPECT_EQ(decision.action, StartDecision::Action::kRefuse);
  EXPECT_NE(decision.warning.find("没有图片路径"), std::string::npos);
  // Still zero: neither the busy call nor the empty path reached the loader.
  EXPECT_EQ(loads, 0);

  // The loader's own error text is carried into the warning after the Chinese prefix.
  decision = DecideStart("/home/li/a.png", false, bad);
  EXPECT_EQ(decision.action, StartDecision::Action::kRefuse);
  EXPECT_NE(decision.warning.find("设置有误"), std::string::npos);
  EXPECT_NE(decision.warning.find("ULVEXOCR_SERVICE_URL"), std::string::npos);

  // Surrounding blanks do not make the path count as empty; the returned settings are those the
  // loader gave.
  decision = DecideStart(" a.png ", false, good);
  EXPECT_EQ(decision.action, StartDecision::Action::kStart);
  EXPECT_EQ(decision.settings.service_url, "http://127.0.0.1:1");
  // Two loads: one for the bad loader, one here.
  EXPECT_EQ(loads, 2);
}

// ---- Command line ----

TEST(ParseArgumentsTest, CaptureOrNothing) {
  // No arguments gives a value without capture; only the exact flag "--capture" sets it.
  EXPECT_FALSE(ParseArguments({}).value().capture);
  EXPECT_TRUE(ParseArguments({"--capture"}).value().capture);
  // A misspelled flag, a positional name, an extra argument after the flag and an empty string are
  // each refused; for {"--capture", "-x"} the message must name "-x", the argument that broke the
  // parse, not the first one.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--captur"}, {"image.png"}, {"--capture", "-x"}, {""}}) {
    const auto parsed = ParseArguments(bad);
    ASSERT_FALSE(parsed.has_value()) << bad.back();
    EXPECT_NE(parsed.error().find("'" + bad.back() + "'"), std::string::npos) << parsed.error();
    EXPECT_NE(parsed.error().find("usage:"), std::string::npos);
  }
}

// ---- The capture's crop rectangle ----
// Directions and the two common ratios are also driven through the overlay
// with the mouse (window_test); these are the edges.

struct CropCase {
  // Press and release are in logical units and `ratio` scales them to pixels; `width` and `height`
  // are the image's pixel size, to which the result is clamped.
  const char* name;
  LogicalPoint press, release;
  double ratio;
  int width, height;
  std::optional<PixelRect> crop;
};

TEST(SelectionToCropTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const CropCase cases[] = {
      {"ratio 1", {10, 20}, {110, 70}, 1, 800, 600, PixelRect{10, 20, 100, 50}},
      {"ratio 2 doubles everything", {10, 20}, {110, 70}, 2, 1600, 1200, PixelRect{20, 40, 200, 100}},
      {"dragged up and left", {110, 70}, {10, 20}, 2, 1600, 1200, PixelRect{20, 40, 200, 100}},
      {"ratio 1.5 rounds to the nearest pixel",
       {10.2, 3.3},
       {21.1, 7.7},
       1.5,
       1200,
       900,
       PixelRect{15, 5, 17, 7}},
      {"fractional positions at ratio 1", {0.4, 0.6}, {9.5, 9.4}, 1, 100, 100, PixelRect{0, 1, 10, 8}},
      {"pointer off the screen to the left and top",
       {-50, -50},
       {20, 10},
       2,
       100,
       100,
       PixelRect{0, 0, 40, 20}},
      {"pointer off the screen to the right and bottom",
       {40, 30},
       {5000, 9000},
       2,
       200,
       100,
       PixelRect{80, 60, 120, 40}},
      {"pointer far beyond int", {0, 0}, {1e300, 1e300}, 1, 50, 40, PixelRect{0, 0, 50, 40}},
      {"whole screen", {0, 0}, {400, 300}, 2, 800, 600, PixelRect{0, 0, 800, 600}},
      {"wholly outside the screen", {900, 10}, {950, 50}, 1, 800, 600, std::nullopt},
      {"a click", {30, 30}, {30, 30}, 1, 800, 600, std::nullopt},
      {"a click that wobbled", {30, 30}, {32, 31}, 2, 1600, 1200, std::nullopt},
      {"a line, not a rectangle", {30, 30}, {300, 31}, 1, 800, 600, std::nullopt},
      {"smallest drag", {30, 30}, {33, 33}, 1, 800, 600, PixelRect{30, 30, 3, 3}},
      {"NaN position", {nan, 0}, {30, 30}, 1, 800, 600, std::nullopt},
      {"no ratio", {0, 0}, {30, 30}, 0, 800, 600, std::nullopt},
      {"empty image", {0, 0}, {30, 30}, 1, 0, 0, std::nullopt},
  };
  // Presence is asserted first, so `*c.crop` below is never read on an empty optional.
  for (const CropCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PixelRect> crop = SelectionToCrop(c.press, c.release, c.ratio, c.width, c.height);
    ASSERT_EQ(crop.has_value(), c.crop.has_value());
    if (crop) {
      EXPECT_EQ(*crop, *c.crop) << crop->x << "," << crop->y << " " << crop->width << "x" << crop->height;
    }
  }
  // The size is shown as width, a multiplication sign and height.
  EXPECT_EQ(DescribeSelectionSize({0, 0, 640, 480}), "640 × 480");
}

// Only spaces, tabs and CR LF count as no text; any other character, CJK included, makes the lines
// worth copying.
TEST(HasTextToCopyTest, BlanksAndLineBreaksAreNoText) {
  const struct {
    const char* lines;
    bool copy;
  } cases[] = {
      {"", false},          {"\r\n", false}, {" \t\r\n \r\n", false},    {"a", true},
      {"\r\n中\r\n", true}, {"  x  ", true}, {"第一行\r\n第二行", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasTextToCopy(c.lines), c.copy) << '"' << c.lines << '"';
}

// ---- The folder for pasted images ----

TEST(ScratchFolderTest, PrivateMadeOnFirstUseAndRemovedWithItsFiles) {
  // Declared outside the block so the path survives the ScratchFolder and can be checked after its
  // destructor ran.
  fs::path folder;
  {
    ScratchFolder scratch;
    // Empty before the first NextFile: the folder is made on first use, not on construction.
    EXPECT_TRUE(scratch.path().empty());
    const auto first = scratch.NextFile("pasted", "png");
    ASSERT_TRUE(first.has_value()) << first.error();
    folder = scratch.path();
    EXPECT_EQ(first->parent_path(), folder);
    EXPECT_EQ(first->filename(), "pasted-1.png");
#ifdef _WIN32
    // The user's own temporary folder is private already.
    EXPECT_TRUE(fs::is_directory(folder));
#else
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // Permission bits must be exactly 0700, owner only.
    EXPECT_EQ(status.st_mode & 0777, 0700u);  // screenshots may show anything
#endif

    const auto second = scratch.NextFile("capture", "png");
    ASSERT_TRUE(second.has_value());
    // The counter runs across prefixes: "capture-2", not "capture-1", follows "pasted-1".
    EXPECT_EQ(second->filename(), "capture-2.png");
    // A written file and a nested folder with a file of its own, so removal must take a non-empty
    // tree.
    std::ofstream(*first) << "image";
    fs::create_directory(folder / "nested");
    std::ofstream(folder / "nested" / "file") << "more";
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(ScratchFolderTest, TwoFoldersNeverShare) {
  // Two objects alive in one process must get distinct folders.
  ScratchFolder a, b;
  ASSERT_TRUE(a.NextFile("x", "png").has_value());
  ASSERT_TRUE(b.NextFile("x", "png").has_value());
  EXPECT_NE(a.path(), b.path());
}

// ---- Messages ----

TEST(DescribeUnreadableFileTest, SaysWhyForEachKindOfFailure) {
  using Kind = FileError::Kind;
  // Each FileError is {kind, error number, size in bytes}; the error number matters only for
  // kSystem and the size only for kTooLarge.
  const struct {
    FileError error;
    std::string reason;
  } cases[] = {
      {{Kind::kSystem, ENOENT, 0}, "文件不存在"},
      {{Kind::kSystem, EISDIR, 0}, "这是一个文件夹，不是文件"},
      {{Kind::kSystem, ENOTDIR, 0}, "路径中间有一部分不是文件夹"},
      {{Kind::kSystem, EACCES, 0}, "没有读取这个文件的权限"},
      {{Kind::kSystem, ENOMEM, 0}, "内存不足"},
      {{Kind::kSystem, EIO, 0}, std::make_error_code(std::errc::io_error).message()},
      {{Kind::kNotRegularFile, 0, 0}, "不是普通文件（而是管道或设备之类）"},
      {{Kind::kTooLarge, 0, std::uint64_t{300} << 20}, "文件太大（300 MiB），超过了 256 MiB 的上限"},
      {{Kind::kTooLarge, 0, (std::uint64_t{512} << 20) + (std::uint64_t{1} << 19)},
       "文件太大（512.5 MiB），超过了 256 MiB 的上限"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeUnreadableFile("/home/li/图片/a.png", c.error),
              "无法读取图片文件“/home/li/图片/a.png”：" + c.reason);
  }
  // A cancelled read yields no message at all.
  EXPECT_EQ(DescribeUnreadableFile("/home/li/a.png", {Kind::kCancelled, 0, 0}), "");
}

TEST(DescribeRecognitionFailureTest, SaysWhatToDoForEachStatus) {
  using Kind = RecognitionError::Kind;
  // The helper puts `detail` last although RecognitionError takes it second, so most rows need
  // only kind and status.
  const auto error = [](Kind kind, long status, std::string location = "", std::string reason = "",
                        std::string detail = "") {
    return RecognitionError{kind, std::move(detail), status, std::move(location), std::move(reason)};
  };
  struct Case {
    RecognitionError error;
    // Each part must occur somewhere in the text; their order is not checked.
    std::vector<std::string> parts;
  } cases[] = {
      {error(Kind::kHttpStatus, 400), {"读不了这个文件", "（状态 400）", "损坏", "换一个图片文件"}},
      {error(Kind::kHttpStatus, 403), {"签名", "（状态 403）", "ULVEXOCR_SIGNATURE"}},
      {error(Kind::kHttpStatus, 413), {"图片太大", "（状态 413）", "缩小或裁剪"}},
      {error(Kind::kHttpStatus, 503), {"正忙", "超时", "（状态 503）", "稍后再试"}},
      {error(Kind::kHttpStatus, 500), {"识别服务返回错误状态 500"}},
      {error(Kind::kHttpStatus, 400, "", "not an image"),
       {"读不了这个文件", "\n识别服务的说明：not an image"}},
      {error(Kind::kHttpStatus, 503, "", "queue full"), {"正忙", "\n识别服务的说明：queue full"}},
      {error(Kind::kHttpStatus, 507, "", "disk full"),
       {"识别服务返回错误状态 507", "\n识别服务的说明：disk full"}},
      {error(Kind::kRedirected, 302, "https://elsewhere.example/ocr"),
       {"转向了 https://elsewhere.example/ocr（状态 302）", "不跟随转向", "ULVEXOCR_SERVICE_URL"}},
      {error(Kind::kRedirected, 301), {"转向了 未知地址（状态 301）"}},
      {error(Kind::kHttpStatus, 418), {"识别服务返回错误状态 418"}},
      {error(Kind::kErrorReply, 403), {"识别服务返回了错误回复", "（状态 403）"}},
      {error(Kind::kConnectionFailed, 0, "", "", "Could not connect to server"),
       {"无法连接识别服务 http://127.0.0.1:8086", "：Could not connect to server"}},
      {error(Kind::kTimedOut, 0, "", "", "Operation timed out"), {"长时间没有响应", "http://127.0.0.1:8086"}},
      {error(Kind::kLocalServiceFailed, 0, "", "", "the language chi_sim is not installed"),
       {"无法启动本地识别服务", "：the language chi_sim is not installed"}},
      {error(Kind::kLocalEngineFailed, 0, "", "", "找不到模型文件：ch_PP-OCRv4_det_infer.onnx"),
       {"识别失败：找不到模型文件：ch_PP-OCRv4_det_infer.onnx"}},
      {error(Kind::kBadSetting, 0, "", "", "ULVEXOCR_SIGNATURE: not Base64"),
       {"设置有误", "ULVEXOCR_SIGNATURE: not Base64"}},
  };
  for (const Case& c : cases) {
    // The URL passed here is the one connection and timeout messages quote.
    const std::string text = DescribeRecognitionFailure(c.error, "http://127.0.0.1:8086");
    for (const std::string& part : c.parts)
      EXPECT_NE(text.find(part), std::string::npos) << text << " lacks " << part;
  }
  // A cancelled recognition, like a cancelled read, yields an empty message.
  EXPECT_EQ(DescribeRecognitionFailure(error(Kind::kCancelled, 0), "http://127.0.0.1:8086"), "");
}

TEST(DescribeCaptureFailureTest, NamesTheReason) {
  // The second argument is the platform name, placed inside the sentence.
  EXPECT_EQ(DescribeCaptureFailure(CaptureFailure::kUnsupported, "eglfs"),
            "无法截图：当前的显示平台 eglfs 不支持截图");
  const std::string portal =
      DescribeCaptureFailure(CaptureFailure::kPortalUnavailable, "The name is not activatable");
  EXPECT_NE(portal.find("Wayland"), std::string::npos);
  EXPECT_NE(portal.find("org.freedesktop.portal.Screenshot"), std::string::npos);
  // The portal's own reason comes last, after a full-width colon.
  EXPECT_TRUE(portal.ends_with("：The name is not activatable"));
  EXPECT_EQ(DescribeCaptureFailure(CaptureFailure::kNoScreen, ""), "无法截图：没有可截取的屏幕");
}

TEST(CaptureNoticesTest, NameWhatHappened) {
  EXPECT_EQ(DescribeHotkeyTaken(kCaptureHotkey), "快捷键 Ctrl+Alt+A 已被其他程序占用");
  EXPECT_EQ(DescribeUncopiedLines("OpenClipboard: Access is denied."),
            "未能复制到剪贴板：OpenClipboard: Access is denied.");
  // With no detail the colon is dropped along with it.
  EXPECT_EQ(DescribeUncopiedLines(""), "未能复制到剪贴板");
}

// The window shows ParseArguments' refusal in Chinese, naming the argument.
TEST(DescribeBadArgumentsTest, NamesTheArgumentAndGivesTheUsage) {
  // Includes a non-ASCII name, so the quoted argument must survive both ParseArguments and the
  // Chinese rewording intact.
  for (const std::string bad : {"--captur", "图片.png", ""}) {
    const std::string text = DescribeBadArguments(ParseArguments({bad}).error());
    EXPECT_TRUE(text.starts_with("命令行参数有误：")) << text;
    EXPECT_NE(text.find("'" + bad + "'"), std::string::npos) << text;
    EXPECT_NE(text.find("用法：ulvexocr-demo [--capture]"), std::string::npos) << text;
    // The parser's English usage line is replaced by ours, not repeated.
    EXPECT_EQ(text.find("usage:"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace ulvexocr::ui
