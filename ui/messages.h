#pragma once

#include <string>
#include <string_view>

#include "client/image_file.h"
#include "client/request.h"

namespace ulvexocr::ui {

// The window's fixed texts, UTF-8.
inline constexpr char kWindowTitle[] = "UlvexOCR模块 Demo";
inline constexpr char kOpenCaption[] = "打开图片";
inline constexpr char kStartCaption[] = "开始识别";
inline constexpr char kHintText[] = "识别时间的长短视文字数量等限制！";

// The Chinese warning for a recognition that ended in `error`, naming the
// service at `service_url` where the failure is about reaching it, and the
// detail or status that came with the error. Empty for kCancelled, which the
// user asked for and is not told about.
std::string DescribeRecognitionFailure(const RecognitionError& error, std::string_view service_url);

// The Chinese warning for an image file that could not be read: names
// `shown_path` (UTF-8) and says why. Empty for kCancelled.
std::string DescribeUnreadableFile(std::string_view shown_path, const FileError& error);

// The Chinese warning for an empty path box.
std::string DescribeMissingPath();

// The Chinese warning for a malformed setting; `message` names the setting.
std::string DescribeBadSetting(std::string_view message);

// The Chinese warning for a pasted URL that is no local file.
std::string DescribeNonLocalFile(std::string_view url);

// The Chinese warning for a pasted, dropped or captured image that could not
// be saved as a file to recognise; `reason` says why.
std::string DescribeUnsavedImage(std::string_view reason);

// The Chinese warning for pasted or dropped image data that the toolkit
// could not turn into an image.
std::string DescribeUnreadableImageData();

// Why a screen capture could not be made.
enum class CaptureFailure {
  kNoScreen,           // the display has no screen to grab
  kGrabFailed,         // the screen could not be read
  kPortalUnavailable,  // Wayland without a screenshot portal on the session bus
  kPortalFailed,       // the portal answered with an error
  kUnsupported,        // a platform where neither way exists
};

// The Chinese warning for a capture that could not be made. `detail` is the
// platform's own words, or the platform's name for kUnsupported.
std::string DescribeCaptureFailure(CaptureFailure failure, std::string_view detail);

// The hint's text once a capture's lines are on the clipboard.
inline constexpr char kCopiedToClipboard[] = "已复制到剪贴板";
// The hint's text when a capture's selection held no text: the clipboard
// keeps what the user had copied.
inline constexpr char kNothingToCopy[] = "选区中没有识别出文字";

// The hint's text when a capture's lines could not be put on the clipboard;
// `reason` says why.
std::string DescribeUncopiedLines(std::string_view reason);

// The window's short notice that the capture's global hotkey `keys` is held
// by another program, so that pressing it does not capture.
std::string DescribeHotkeyTaken(std::string_view keys);

// The Chinese message for a command line that ParseArguments refused, with
// the usage; `parser_words` is ParseArguments' message, whose first line
// names the argument.
std::string DescribeBadArguments(std::string_view parser_words);

// The Chinese warning for an exception that reached the recognition's worker.
std::string DescribeOutOfMemory();
// `what` is the exception's message; empty for one that has none.
std::string DescribeUnexpectedFailure(std::string_view what);
// The Chinese warning when no worker thread could be started.
std::string DescribeNoWorker(std::string_view what);

// Why a PDF is not read where the engine runs in the program itself (Windows).
inline constexpr char kNoPdfHere[] =
    "Windows 版不能识别 PDF 文件：这里没有 PDF 渲染器。请把页面导出为图片后再识别，或设置 ULVEXOCR_SERVICE_URL 使用识别服务。";

}  // namespace ulvexocr::ui
