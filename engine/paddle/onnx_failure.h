#pragma once

#include <filesystem>
#include <string>

namespace ulvexocr::paddle {

// Why ONNX Runtime or a model could not be opened, as data: the service
// words it in English (message()), the windows in Chinese
// (local_engine/local_recognizer.h).
enum class OnnxFailureKind {
  kVisualCppMissing,  // Windows: `file` is a DLL of the Visual C++ runtime that will not load
  kRuntimeMissing,    // `file`, ONNX Runtime's library, does not exist
  kRuntimeUnusable,   // `file` is damaged, no ONNX Runtime, another release, or would not start
  kModelMissing,      // `file`, a model, does not exist
  kModelUnusable,     // `file` cannot be read, or the runtime cannot load it
};

struct OnnxFailure {
  OnnxFailureKind kind;
  std::filesystem::path file;
  std::string reason;  // English, for logs: what is wrong, such as the system's words

  // One English sentence that names the file: "cannot use ONNX Runtime
  // FILE: REASON", "cannot load the model FILE: REASON", ...
  std::string message() const;
};

// `path` as UTF-8, on every system (path::string() is the ANSI code page on
// Windows, which cannot hold every name).
std::string Utf8Path(const std::filesystem::path& path);

}  // namespace ulvexocr::paddle
