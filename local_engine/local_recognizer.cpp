/*
 * Routes each recognition either to the recognition service or to the engine in this process, and
 * keeps the shared atomic flag reading_here_ that records the switch. While the flag is clear, or
 * local starting is not allowed by the settings, a request goes to the service first. Only a
 * refused connection, with local starting allowed, sets the flag and sends this and later requests
 * to engine_. Engine pages are returned as the service's page reply or as joined lines. Engine
 * errors are turned into RecognitionError values, with the installation and PDF cases worded for
 * the user.
 */
#include "local_engine/local_recognizer.h"

#include <utility>
#include <vector>

#include "engine/pages_reply.h"
#include "ui/messages.h"

namespace ulvexocr {
namespace {

// The lines of every page, one after the other, as the service's own
// reply gives them to RecognizeImage.
std::string JoinedLines(const std::vector<RecognizedPage>& pages) {
  // Lines are separated by "\r\n" with no trailing separator, and page boundaries are not marked:
  // pages ["a","b"] and ["c"] give "a\r\nb\r\nc". No lines give an empty string.
  std::string text;
  for (const RecognizedPage& page : pages) {
    for (const RecognizedLine& line : page.lines) {
      if (!text.empty()) text += "\r\n";
      text += line.text;
    }
  }
  return text;
}

RecognitionError Failed(RecognitionError::Kind kind, std::string detail) {
  // Only the kind and the detail are set; the other fields take 0, empty values and false.
  return {kind, std::move(detail), 0, {}, {}, false};
}

// The user's words (Chinese) where the fault is the installation's or a
// PDF, which the user must act on; the decoder's own words otherwise.
RecognitionError EngineFailure(const LocalEngineError& error) {
  switch (error.kind) {
    case LocalEngineError::Kind::kCancelled:
      return Failed(RecognitionError::Kind::kCancelled, error.message);
    case LocalEngineError::Kind::kEngineUnavailable:
      // An unavailable engine with no engine_failure attached breaks out to the generic message at
      // the end.
      if (error.engine_failure) {
        return Failed(RecognitionError::Kind::kLocalEngineFailed,
                      DescribeEngineFailure(*error.engine_failure));
      }
      break;
    case LocalEngineError::Kind::kPdfNotSupported:
      return Failed(RecognitionError::Kind::kLocalEngineFailed, ui::kNoPdfHere);
    default:
      break;
  }
  return Failed(RecognitionError::Kind::kLocalEngineFailed, error.message);
}

}  // namespace

std::string DescribeEngineFailure(const paddle::OnnxFailure& failure) {
  // The short name goes in every message; the full path goes only in the two cases where the file
  // is missing.
  const std::string name = paddle::Utf8Path(failure.file.filename());
  const std::string path = paddle::Utf8Path(failure.file);
  switch (failure.kind) {
    case paddle::OnnxFailureKind::kVisualCppMissing:
      return "缺少 Microsoft Visual C++ 2015-2022 Redistributable (x64)，请先安装它。（无法加载 " + name +
             "）";
    case paddle::OnnxFailureKind::kRuntimeMissing:
      return "无法加载 " + name + "：找不到这个文件（" + path + "）。请重新解压 UlvexOCR 的安装包。";
    case paddle::OnnxFailureKind::kRuntimeUnusable:
      return "无法加载 " + name + "：文件已损坏或不是所需的版本（" + failure.reason + "）。";
    case paddle::OnnxFailureKind::kModelMissing:
      return "找不到模型文件：" + name + "（" + path + "）";
    case paddle::OnnxFailureKind::kModelUnusable:
      // An unusable model, and any kind not listed, gets the generic damaged-model message below.
      break;
  }
  return "模型文件损坏或无法读取：" + name;
}

std::expected<std::string, RecognitionError> LocalRecognizer::RecognizeImage(ByteView image,
                                                                             const Settings& settings,
                                                                             const RequestOptions& options) {
  return Recognize(Answer::kLines, image, settings, options);
}

std::expected<std::string, RecognitionError> LocalRecognizer::RecognizePages(ByteView image,
                                                                             const Settings& settings,
                                                                             const RequestOptions& options) {
  return Recognize(Answer::kPages, image, settings, options);
}

std::expected<std::string, RecognitionError> LocalRecognizer::RecognizePdf(ByteView image,
                                                                           const Settings& settings,
                                                                           const RequestOptions& options) {
  return Recognize(Answer::kPdf, image, settings, options);
}

std::expected<std::string, RecognitionError> LocalRecognizer::Recognize(Answer answer, ByteView image,
                                                                        const Settings& settings,
                                                                        const RequestOptions& options) {
  // The service is used when local starting is off, even after the switch, so turning the setting
  // off brings requests back to the service.
  if (!settings.may_start_local_service || !reading_here_) {
    auto sent = answer == Answer::kLines   ? ulvexocr::RecognizeImage(image, settings, options)
                : answer == Answer::kPages ? ulvexocr::RecognizePages(image, settings, options)
                                           : ulvexocr::RecognizePdf(image, settings, options);
    // Any success, any failure other than a refused connection, or any failure while local
    // starting is off goes back to the caller unchanged.
    if (sent || !settings.may_start_local_service || !sent.error().connection_refused) return sent;
    // Asking again would cost a refused connection per file.
    reading_here_ = true;
  }
  // This also fails on the very call that set reading_here_, because the engine here cannot
  // produce a searchable PDF.
  if (answer == Answer::kPdf) {
    return std::unexpected(Failed(RecognitionError::Kind::kLocalEngineFailed,
                                  "searchable PDFs are made by the recognition service; set " +
                                      std::string(kServiceUrlSetting) + " to one"));
  }
  // options.cancel is handed to the engine, and a cancelled run comes back as kCancelled through
  // EngineFailure.
  auto pages = engine_.Recognize(image, options.cancel);
  if (!pages) return std::unexpected(EngineFailure(pages.error()));
  return answer == Answer::kPages ? FormatPagesReply(*pages) : JoinedLines(*pages);
}

}  // namespace ulvexocr
