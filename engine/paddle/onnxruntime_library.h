#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/paddle/onnx_failure.h"
#include "engine/paddle/onnxruntime_api.h"

// What differs between the systems in opening ONNX Runtime: the library
// (dlopen on Linux, LoadLibraryExW on Windows) and reading a model's bytes.
// onnxruntime_library_posix.cpp and onnxruntime_library_win32.cpp.
namespace ulvexocr::paddle {

namespace detail {
struct LibraryCloser {
  void operator()(void* handle) const;  // dlclose or FreeLibrary
};
}  // namespace detail
using LibraryHandle = std::unique_ptr<void, detail::LibraryCloser>;

struct OnnxRuntimeLibrary {
  LibraryHandle handle;
  OrtGetApiBaseFunction get_api_base = nullptr;  // valid while `handle` is
};

// Opens the library at `library` and finds OrtGetApiBase. On Windows, first
// checks that the Visual C++ runtime it imports is there (kVisualCppMissing
// names the DLL), and the library's own imports are looked up in its folder.
// Fails with kRuntimeMissing, or kRuntimeUnusable with the system's words; a
// damaged file is an error, never a crash.
std::expected<OnnxRuntimeLibrary, OnnxFailure> OpenOnnxRuntimeLibrary(const std::filesystem::path& library);

// The whole of `file` (UTF-16 names on Windows). Fails with the reason in
// English, without the name.
std::expected<std::vector<char>, std::string> ReadWholeFile(const std::filesystem::path& file);

}  // namespace ulvexocr::paddle
