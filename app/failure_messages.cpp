/*
 * Turns recognition errors and file, path and setting problems into the Chinese warnings shown to
 * the user. DescribeRecognitionFailure switches on the error kind, naming the service URL where
 * reaching or talking to the service failed, and appends the error's detail and the service's
 * reason through DetailSuffix. A bad setting's detail is passed whole to DescribeBadSetting as its
 * message. DescribeUnreadableFile inspects the path on disk and falls back to the reader's own
 * message only when nothing there explains the failure.
 */
#include "app/failure_messages.h"

#include <QFileInfo>

namespace ulvexocr {
namespace {

QString FromUtf8(const std::string& text) {
  // Passing the size converts the whole string, including any embedded NUL bytes.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "：<detail>" when there is a detail, else nothing.
QString DetailSuffix(const std::string& detail) {
  // An empty detail gives a null QString, so appending it adds nothing to the message.
  return detail.empty() ? QString() : QStringLiteral("：") + FromUtf8(detail);
}

}  // namespace

QString DescribeRecognitionFailure(const RecognitionError& error, const QString& service_url) {
  const QString detail = DetailSuffix(error.detail);
  switch (error.kind) {
    case RecognitionError::Kind::kClientUnavailable:
      return QStringLiteral("识别失败：无法创建 HTTP 客户端") + detail;
    case RecognitionError::Kind::kBadSetting:
      // The detail is the entire setting message here, not a suffix after a colon.
      return DescribeBadSetting(FromUtf8(error.detail));
    case RecognitionError::Kind::kConnectionFailed:
      return QStringLiteral("识别失败：无法连接识别服务 %1").arg(service_url) + detail;
    case RecognitionError::Kind::kTimedOut:
      return QStringLiteral("识别失败：识别服务 %1 长时间没有响应").arg(service_url) + detail;
    case RecognitionError::Kind::kTransferFailed:
      return QStringLiteral("识别失败：与识别服务 %1 的通信中断").arg(service_url) + detail;
    case RecognitionError::Kind::kReplyTooLarge:
      return QStringLiteral("识别失败：识别服务的回复过大") + detail;
    case RecognitionError::Kind::kHttpStatus:
      // Detail and service reason each get their own colon; with status 503, detail "x" and an
      // empty reason, the text ends in "503：x".
      return QStringLiteral("识别失败：识别服务返回错误状态 %1").arg(error.http_status) + detail +
             DetailSuffix(error.service_reason);
    case RecognitionError::Kind::kRedirected:
      // Redirects carry no detail suffix; an empty location is replaced by a placeholder rather
      // than left blank.
      return QStringLiteral("识别失败：识别服务把请求转向了 %1（状态 %2），转向不会被跟随")
          .arg(error.location.empty() ? QStringLiteral("未知地址") : FromUtf8(error.location))
          .arg(error.http_status);
    case RecognitionError::Kind::kErrorReply: {
      QString text = QStringLiteral("识别失败：识别服务返回了错误回复");
      // Most services send their error replies with status 200, not worth saying.
      if (error.http_status != 0 && error.http_status != 200)
        text += QStringLiteral("（状态 %1）").arg(error.http_status);
      return text + detail + DetailSuffix(error.service_reason);
    }
    case RecognitionError::Kind::kCancelled:
      // The caller receives an empty string for a cancel.
      return {};
    case RecognitionError::Kind::kLocalServiceFailed:
      return QStringLiteral("识别失败：无法启动本地识别服务") + detail;
  }
  // Reached when error.kind matches none of the cases above.
  return QStringLiteral("识别失败") + detail;
}

QString DescribeUnreadableFile(const QString& path, const QString& detail) {
  const QFileInfo info(path);
  QString reason;
  // The checks run in order and the first match decides; a directory exists, so existence is
  // tested before isDir.
  if (!info.exists()) {
    reason = QStringLiteral("文件不存在");
  } else if (info.isDir()) {
    reason = QStringLiteral("这是一个文件夹，不是文件");
  } else if (!info.isFile()) {
    reason = QStringLiteral("不是普通文件");  // a FIFO or a device
  } else if (!info.isReadable()) {
    reason = QStringLiteral("没有读取这个文件的权限");
  } else {
    // The reader's message is used only when the file exists, is a regular file and is readable.
    reason = detail;
  }
  // The two-argument arg fills %1 and %2 in one pass, so a path that itself contains "%2" is not
  // rewritten by the reason.
  return QStringLiteral("无法读取图片文件“%1”：%2").arg(path, reason);
}

QString DescribeMissingPath() {
  return QStringLiteral("没有图片路径：请点击“打开图片”选择一个文件，或在路径框中输入文件的路径。");
}

QString DescribeBadSetting(const QString& message) {
  return QStringLiteral("设置有误，没有发送识别请求：%1").arg(message);
}

}  // namespace ulvexocr
