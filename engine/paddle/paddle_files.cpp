/*
 * Builds the paths of the ONNX Runtime library and the four model files for a given models folder,
 * for an installation laid out under a prefix or for the Windows layout. It also finds the first
 * of these files that is absent.
 */
#include "engine/paddle/paddle_files.h"

#include <system_error>

namespace ulvexocr::paddle {

PaddleFiles PaddleFilesIn(const std::filesystem::path& models_dir, const std::filesystem::path& runtime) {
  return {.runtime = runtime,
          .detector = models_dir / "ch_PP-OCRv4_det_infer.onnx",
          .classifier = models_dir / "ch_ppocr_mobile_v2.0_cls_infer.onnx",
          .recognizer = models_dir / "ch_PP-OCRv4_rec_infer.onnx",
          .keys = models_dir / "ppocr_keys_v1.txt"};
}

PaddleFiles InstalledPaddleFiles(const std::filesystem::path& program_dir) {
  // The prefix is the program folder's parent: with /usr/bin, the paths become
  // /usr/share/ulvexocr/models and /usr/lib/ulvexocr/libonnxruntime.so.1.
  const std::filesystem::path prefix = program_dir.parent_path();
  return PaddleFilesIn(prefix / "share/ulvexocr/models", prefix / "lib/ulvexocr/libonnxruntime.so.1");
}

PaddleFiles WindowsPaddleFiles(const std::filesystem::path& program_dir) {
  return PaddleFilesIn(program_dir / "models", program_dir / "onnxruntime.dll");
}

std::optional<std::filesystem::path> FirstMissingFile(const PaddleFiles& files) {
  // The files are checked in this order: runtime, detector, classifier, recognizer, keys.
  for (const auto* file :
       {&files.runtime, &files.detector, &files.classifier, &files.recognizer, &files.keys}) {
    std::error_code error;
    // exists returns false when it reports an error, so a path that cannot be examined counts as
    // missing.
    if (!std::filesystem::exists(*file, error)) return *file;
  }
  return std::nullopt;
}

}  // namespace ulvexocr::paddle
