#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "client/request.h"
#include "encoding/bytes.h"
#include "engine/paddle/onnx_failure.h"
#include "local_engine/local_engine.h"
#include "settings/settings.h"

namespace ulvexocr {

// The Chinese warning for the PP-OCR engine's files that would not open:
// names the Visual C++ Redistributable to install, or the file at fault
// (its full path when it is missing; the runtime's reason when it is
// damaged). Here rather than in ui/, which knows nothing of the engine.
std::string DescribeEngineFailure(const paddle::OnnxFailure& failure);

// Recognitions for a client on a system where no local service is started
// (Windows): with a service URL set, or a service answering at the built-in
// address, everything goes to it as before; once nothing answers there
// (connection refused), this and every later recognition is read by the
// engine in this process instead, with the same results the service would
// give. Thread-safe.
class LocalRecognizer {
 public:
  explicit LocalRecognizer(LocalEngine::Options options) : engine_(std::move(options)) {}

  // As RecognizeImage and RecognizePages; the engine's failures are
  // RecognitionError::Kind::kLocalEngineFailed with its message as the
  // detail, or kCancelled.
  std::expected<std::string, RecognitionError> RecognizeImage(ByteView image, const Settings& settings,
                                                              const RequestOptions& options = {});
  std::expected<std::string, RecognitionError> RecognizePages(ByteView image, const Settings& settings,
                                                              const RequestOptions& options = {});
  // A searchable PDF needs the service: the engine here makes none.
  std::expected<std::string, RecognitionError> RecognizePdf(ByteView image, const Settings& settings,
                                                            const RequestOptions& options = {});

  // Whether recognitions now run in this process.
  bool reading_here() const { return reading_here_; }

 private:
  enum class Answer { kLines, kPages, kPdf };
  std::expected<std::string, RecognitionError> Recognize(Answer answer, ByteView image,
                                                         const Settings& settings,
                                                         const RequestOptions& options);

  LocalEngine engine_;
  std::atomic<bool> reading_here_ = false;
};

}  // namespace ulvexocr
