/*
 * Builds the window's Chinese warnings and notices from error records and details. Each public
 * Describe function returns one UTF-8 string. The anonymous helpers add the optional
 * full-width-colon detail suffix, concatenate without repeated reallocation, append the service's
 * own reason on a new line, and explain the HTTP statuses the user can act on. The cancellation
 * kinds give an empty string.
 */
#include "ui/messages.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "encoding/describe.h"
#include "settings/settings.h"

namespace ulvexocr::ui {
namespace {

// "：<detail>" when there is a detail, else nothing.
std::string DetailSuffix(std::string_view detail) {
  // For example, the detail "timeout" gives "：timeout", with the full-width colon that matches the
  // Chinese text.
  return detail.empty() ? std::string() : "：" + std::string(detail);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string text;
  // Reserving the total size up front means the three appends never reallocate.
  text.reserve(a.size() + b.size() + c.size());
  text.append(a).append(b).append(c);
  return text;
}

// The service's own reason, on a line of its own after ours; nothing
// when it gave none.
std::string ServiceWords(std::string_view reason) {
  return reason.empty() ? std::string() : Join("\n识别服务的说明：", reason);
}

// What an error status means for the user and what to do about it.
std::string DescribeErrorStatus(long status) {
  // For example, status 413 puts "（状态 413）" right after the reason. The default case instead names
  // the number plainly after the sentence.
  const std::string code = "（状态 " + std::to_string(status) + "）";
  switch (status) {
    case 400:
      return "识别失败：识别服务读不了这个文件" + code +
             "：它不是服务能识别的图片，或者已经损坏。请换一个图片文件（PNG、JPEG、TIFF、BMP 等）再试。";
    case 403:
      // The setting's name only: its value is a secret.
      return "识别失败：识别服务拒绝了请求的签名" + code +
             Join("。请检查设置 ", kSignatureSetting, " 是否与识别服务使用的签名一致。");
    case 413:
      return "识别失败：图片太大，识别服务不肯处理" + code + "。请缩小或裁剪图片后再试。";
    case 503:
      return "识别失败：识别服务正忙，或者识别超时" + code + "。请稍后再试。";
    default:
      return "识别失败：识别服务返回错误状态 " + std::to_string(status);
  }
}

}  // namespace

std::string DescribeRecognitionFailure(const RecognitionError& error, std::string_view service_url) {
  // Computed once and reused by most cases. kBadSetting passes the raw detail to
  // DescribeBadSetting instead, and kCancelled drops it.
  const std::string detail = DetailSuffix(error.detail);
  switch (error.kind) {
    case RecognitionError::Kind::kClientUnavailable:
      return "识别失败：无法创建 HTTP 客户端" + detail;
    case RecognitionError::Kind::kBadSetting:
      return DescribeBadSetting(error.detail);
    case RecognitionError::Kind::kConnectionFailed:
      return Join("识别失败：无法连接识别服务 ", service_url, detail);
    case RecognitionError::Kind::kTimedOut:
      return Join("识别失败：识别服务 ", service_url, " 长时间没有响应") + detail;
    case RecognitionError::Kind::kTransferFailed:
      return Join("识别失败：与识别服务 ", service_url, " 的通信中断") + detail;
    case RecognitionError::Kind::kReplyTooLarge:
      return "识别失败：识别服务的回复过大" + detail;
    case RecognitionError::Kind::kHttpStatus:
      // The order is our explanation of the status, then the transport detail, then the service's
      // reason on its own line.
      return DescribeErrorStatus(error.http_status) + detail + ServiceWords(error.service_reason);
    case RecognitionError::Kind::kRedirected:
      // An empty location becomes "未知地址" so that the sentence still reads. The status is kept in
      // parentheses, as DescribeErrorStatus does.
      return Join("识别失败：识别服务把请求转向了 ", error.location.empty() ? "未知地址" : error.location,
                  "（状态 ") +
             std::to_string(error.http_status) +
             Join("）。程序不跟随转向，以免把签名发到别处；请把 ", kServiceUrlSetting,
                  " 设为识别服务的正确地址。") +
             ServiceWords(error.service_reason);
    case RecognitionError::Kind::kErrorReply: {
      std::string text = "识别失败：识别服务返回了错误回复";
      // Most services send their error replies with status 200, not worth saying.
      if (error.http_status != 0 && error.http_status != 200)
        text += "（状态 " + std::to_string(error.http_status) + "）";
      return text + detail + ServiceWords(error.service_reason);
    }
    case RecognitionError::Kind::kCancelled:
      return {};
    case RecognitionError::Kind::kLocalServiceFailed:
      return "识别失败：无法启动本地识别服务" + detail;
    case RecognitionError::Kind::kLocalEngineFailed:
      return "识别失败" + detail;
  }
  // Reached only for a kind value outside the enumerators, such as one cast from an integer. It
  // gives the generic failure with the detail.
  return "识别失败" + detail;
}

std::string DescribeUnreadableFile(std::string_view shown_path, const FileError& error) {
  std::string reason;
  switch (error.kind) {
    case FileError::Kind::kSystem:
      // Common errno values get Chinese reasons. EACCES and EPERM share one reason.
      switch (error.error_number) {
        case ENOENT:
          reason = "文件不存在";
          break;
        case EISDIR:
          reason = "这是一个文件夹，不是文件";
          break;
        case ENOTDIR:
          reason = "路径中间有一部分不是文件夹";
          break;
        case EACCES:
        case EPERM:
          reason = "没有读取这个文件的权限";
          break;
        case ENOMEM:
          reason = "内存不足";
          break;
        default:  // rare enough for the system's own words
          reason = std::error_code(error.error_number, std::generic_category()).message();
      }
      break;
    case FileError::Kind::kNotRegularFile:
      reason = "不是普通文件（而是管道或设备之类）";
      break;
    case FileError::Kind::kTooLarge:
      reason =
          "文件太大（" + DescribeSize(error.size, "字节") + "），超过了 " + DescribeSize(kMaxImageBytes, "字节") + " 的上限";
      break;
    case FileError::Kind::kCancelled:
      // Returns before the path is added, so a stopped read yields the empty string rather than a
      // sentence without a reason.
      return {};
  }
  // For example, a missing a.png gives 无法读取图片文件“a.png”：文件不存在.
  return Join("无法读取图片文件“", shown_path, "”：") + reason;
}

std::string DescribeMissingPath() {
  return "没有图片路径：请点击“打开图片”选择一个文件，或在路径框中输入文件的路径。";
}

std::string DescribeBadSetting(std::string_view message) {
  return Join("设置有误，没有发送识别请求：", message);
}

std::string DescribeNonLocalFile(std::string_view url) {
  return Join("只能识别本机文件：", url, " 不是本机上的文件。请先把它保存到本机，再打开保存的文件。");
}

std::string DescribeUnsavedImage(std::string_view reason) {
  return Join("无法把图片保存为临时文件，没有识别", DetailSuffix(reason));
}

std::string DescribeUnreadableImageData() { return "无法读取粘贴或拖入的图片数据，没有识别"; }

std::string DescribeCaptureFailure(CaptureFailure failure, std::string_view detail) {
  std::string text = "无法截图：";
  switch (failure) {
    case CaptureFailure::kNoScreen:
      text += "没有可截取的屏幕";
      break;
    case CaptureFailure::kGrabFailed:
      text += "无法读取屏幕内容";
      break;
    case CaptureFailure::kPortalUnavailable:
      text +=
          "Wayland "
          "桌面不允许程序直接读取屏幕，而会话中没有可用的截图门户（org.freedesktop.portal.Screenshot）";
      break;
    case CaptureFailure::kPortalFailed:
      text += "桌面的截图门户没有给出截图";
      break;
    case CaptureFailure::kUnsupported:
      // For kUnsupported, `detail` is placed inside the sentence as the platform's name instead of
      // being appended after a colon.
      return Join(text, "当前的显示平台 ", detail) + " 不支持截图";
  }
  return text + DetailSuffix(detail);
}

std::string DescribeUncopiedLines(std::string_view reason) {
  return "未能复制到剪贴板" + DetailSuffix(reason);
}

std::string DescribeHotkeyTaken(std::string_view keys) { return Join("快捷键 ", keys, " 已被其他程序占用"); }

std::string DescribeBadArguments(std::string_view parser_words) {
  // Only the first line is kept, because the text below supplies its own Chinese usage in place of
  // the parser's. A message with no newline is kept whole, since find returns npos and substr then
  // takes everything.
  const std::string_view first_line = parser_words.substr(0, parser_words.find('\n'));
  return "命令行参数有误" + DetailSuffix(first_line) +
         "\n\n用法：ulvexocr-demo [--capture]\n  --capture  启动后立即截图识别：框选屏幕上的文字";
}

std::string DescribeOutOfMemory() { return "识别失败：内存不足"; }

std::string DescribeUnexpectedFailure(std::string_view what) {
  // An exception without a message reads 未知错误 instead of ending at the colon.
  return Join("识别失败：", what.empty() ? "未知错误" : what);
}

std::string DescribeNoWorker(std::string_view what) { return Join("识别失败：无法启动识别线程：", what); }

}  // namespace ulvexocr::ui
