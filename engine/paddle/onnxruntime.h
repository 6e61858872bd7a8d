#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/paddle/onnx_failure.h"
#include "engine/paddle/onnxruntime_api.h"
#include "engine/paddle/onnxruntime_library.h"

// ONNX Runtime, opened at run time: the library, its environment, sessions
// and tensors, each with an owner; every status the runtime returns becomes
// an error message.
namespace ulvexocr::paddle {

// The release of ONNX Runtime that the models were tested with, on both
// systems; another minor release is refused at start-up rather than trusted.
inline constexpr std::string_view kOnnxRuntimeVersion = "1.30";

namespace detail {
// Calls the runtime's Release function for T, with the table it came from.
template <typename T, void (*OrtApi::*Release)(T*) noexcept>
struct OrtReleaser {
  const OrtApi* api = nullptr;
  void operator()(T* handle) const { (api->*Release)(handle); }
};
}  // namespace detail

using OrtEnvPtr = std::unique_ptr<OrtEnv, detail::OrtReleaser<OrtEnv, &OrtApi::ReleaseEnv>>;
using OrtStatusPtr = std::unique_ptr<OrtStatus, detail::OrtReleaser<OrtStatus, &OrtApi::ReleaseStatus>>;
using OrtSessionOptionsPtr =
    std::unique_ptr<OrtSessionOptions,
                    detail::OrtReleaser<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using OrtSessionPtr = std::unique_ptr<OrtSession, detail::OrtReleaser<OrtSession, &OrtApi::ReleaseSession>>;
using OrtMemoryInfoPtr =
    std::unique_ptr<OrtMemoryInfo, detail::OrtReleaser<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>>;
using OrtValuePtr = std::unique_ptr<OrtValue, detail::OrtReleaser<OrtValue, &OrtApi::ReleaseValue>>;
using OrtThreadingOptionsPtr =
    std::unique_ptr<OrtThreadingOptions,
                    detail::OrtReleaser<OrtThreadingOptions, &OrtApi::ReleaseThreadingOptions>>;
using OrtShapeInfoPtr =
    std::unique_ptr<OrtTensorTypeAndShapeInfo,
                    detail::OrtReleaser<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>>;

// The loaded library with its API table and the process's one environment.
// Shared by every session, which keeps it loaded.
class OnnxRuntime {
 public:
  // Opens the library at `library` (OpenOnnxRuntimeLibrary), asks for the
  // API version declared in onnxruntime_api.h and checks the release
  // (kOnnxRuntimeVersion). Every session runs on one pool of `threads`
  // threads (0: one per core), the calling thread among them, so runs side
  // by side share the cores instead of each taking `threads` of its own.
  // Fails naming the file: missing, no shared library, no ONNX Runtime,
  // another release, the Visual C++ runtime missing on Windows.
  static std::expected<std::shared_ptr<const OnnxRuntime>, OnnxFailure> Load(
      const std::filesystem::path& library, int threads = 0);

  ~OnnxRuntime();
  OnnxRuntime(const OnnxRuntime&) = delete;
  OnnxRuntime& operator=(const OnnxRuntime&) = delete;

  const OrtApi& api() const { return *api_; }
  const OrtEnv& env() const { return *env_; }
  const OrtMemoryInfo& cpu_memory() const { return *cpu_memory_; }
  // GetVersionString(), such as "1.30.0".
  const std::string& version() const { return version_; }

  // Takes ownership of `status`: nothing when it is null (success), else its
  // message after `what` ("running the model: ...").
  std::expected<void, std::string> Check(OrtStatus* status, std::string_view what) const;
  // The same for statuses of calls made one after the other: every one is
  // released, the first failure reported.
  std::expected<void, std::string> Check(std::initializer_list<OrtStatus*> statuses,
                                         std::string_view what) const;

 private:
  OnnxRuntime() = default;
  LibraryHandle library_;
  const OrtApi* api_ = nullptr;
  std::string version_;
  OrtEnvPtr env_;
  OrtMemoryInfoPtr cpu_memory_;
};

// A float tensor that the runtime computed, owned until destroyed.
class OutputTensor {
 public:
  std::span<const float> values() const { return values_; }
  // Dimensions, outermost first.
  std::span<const std::int64_t> shape() const { return shape_; }

 private:
  friend class OnnxSession;
  OrtValuePtr value_;
  std::span<const float> values_;
  std::vector<std::int64_t> shape_;
};

// How a session keeps its working memory.
struct SessionMemory {
  // Whether the runtime plans each input shape's buffers as one block after
  // its first run with that shape. Such a block stays in the session's arena
  // at the size of the largest shape seen, so a model whose input size
  // follows the image's (the detector) should not.
  bool memory_pattern = true;
};

// One model with one float input and one float output, loaded once. Run may
// be called from several threads at once.
class OnnxSession {
 public:
  // Loads the model at `model`, to run on the runtime's thread pool. The
  // file is read here and handed over as bytes, so that no path crosses the
  // runtime's API (its paths are UTF-16 on Windows). Fails with
  // kModelMissing, or kModelUnusable with the runtime's reason.
  static std::expected<OnnxSession, OnnxFailure> Open(std::shared_ptr<const OnnxRuntime> runtime,
                                                      const std::filesystem::path& model,
                                                      SessionMemory memory = {});

  // Runs the model on `input` of dimensions `shape`; gives its first output.
  // The message names the model's file.
  std::expected<OutputTensor, std::string> Run(std::span<const float> input,
                                               std::span<const std::int64_t> shape) const;

  const std::filesystem::path& model() const { return model_; }

 private:
  OnnxSession() = default;
  std::shared_ptr<const OnnxRuntime> runtime_;
  OrtSessionPtr session_;
  std::filesystem::path model_;
  std::string input_name_;
  std::string output_name_;
};

// A model's session with its output for a blank input, as LoadModel gives
// them.
struct ProbedSession {
  OnnxSession session;
  OutputTensor blank_output;
};

// Opens `model` and runs it once on zeros of dimensions `blank_shape`, so
// that a file that is no `kind` (such as "text detector") fails at load
// time rather than on the first request. `output_problem` says what is wrong
// with the output for that shape, empty when nothing is. Fails with the
// runtime's reason, or with "the model FILE is no KIND: PROBLEM".
std::expected<ProbedSession, std::string> LoadModel(
    std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model,
    std::span<const std::int64_t> blank_shape, std::string_view kind,
    const std::function<std::string(const OutputTensor&)>& output_problem, SessionMemory memory = {});

}  // namespace ulvexocr::paddle
