// ONNX Runtime as the Windows zip lays it out (onnxruntime.dll beside the
// programs, the models in models/), opened by our loader under Wine: the
// detector loads from memory and runs on a blank page; a missing or
// truncated DLL, a truncated model and a missing Visual C++ runtime each give
// the Chinese message that names the file, and nothing crashes.
// ULVEXOCR_WINDOWS_LAYOUT is the unpacked zip's folder (tests/windows_tests.cmake).

#include "engine/paddle/onnxruntime.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/paddle/paddle_files.h"
#include "local_engine/local_recognizer.h"

namespace ulvexocr::paddle {
namespace {

namespace fs = std::filesystem;

const fs::path kLayout(ULVEXOCR_WINDOWS_LAYOUT);

// A folder of the zip's layout named in Chinese, with `dll` in place of
// onnxruntime.dll (nothing when empty) and the detector cut to `model_bytes`
// bytes where given.
fs::path CopyOfLayout(const char* name, const fs::path& dll, std::optional<std::uintmax_t> model_bytes = {}) {
  const fs::path dir = fs::path(::testing::TempDir()) / (fs::path(u8"模型副本-") += name);
  fs::remove_all(dir);
  fs::create_directories(dir / "models");
  const PaddleFiles from = WindowsPaddleFiles(kLayout);
  const PaddleFiles to = WindowsPaddleFiles(dir);
  if (!dll.empty()) fs::copy_file(dll, to.runtime);
  for (auto [source, target] : {std::pair{&from.classifier, &to.classifier},
                                std::pair{&from.recognizer, &to.recognizer}, std::pair{&from.keys, &to.keys},
                                std::pair{&from.detector, &to.detector}}) {
    fs::copy_file(*source, *target);
  }
  if (model_bytes) fs::resize_file(to.detector, *model_bytes);
  return dir;
}

fs::path Truncated(const fs::path& file, const fs::path& copy) {
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  fs::resize_file(copy, fs::file_size(file) / 2);
  return copy;
}

TEST(WindowsOnnxRuntimeTest, RunsTheDetectorOnABlankPageFromTheZipsLayout) {
  const PaddleFiles files = WindowsPaddleFiles(kLayout);
  ASSERT_EQ(FirstMissingFile(files), std::nullopt) << "the zip lacks a file";
  auto runtime = OnnxRuntime::Load(files.runtime, 1);
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_TRUE((*runtime)->version().starts_with("1.30.")) << (*runtime)->version();
  auto detector = OnnxSession::Open(*runtime, files.detector);
  ASSERT_TRUE(detector) << detector.error().message();
  const std::vector<std::int64_t> shape = {1, 3, 64, 96};
  const std::vector<float> blank(3 * 64 * 96, 0.0f);
  std::vector<std::vector<float>> maps;
  for (int run = 0; run < 2; ++run) {
    auto map = detector->Run(blank, shape);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(std::vector<std::int64_t>(map->shape().begin(), map->shape().end()),
              (std::vector<std::int64_t>{1, 1, 64, 96}));
    ASSERT_EQ(map->values().size(), 64U * 96U);
    // A probability of text at each pixel.
    EXPECT_TRUE(std::ranges::all_of(map->values(), [](float p) { return p >= 0.0f && p <= 1.0f; }));
    maps.emplace_back(map->values().begin(), map->values().end());
  }
  EXPECT_EQ(maps[0], maps[1]) << "the warm run differs from the first";
}

TEST(WindowsOnnxRuntimeTest, NamesTheFileThatIsMissingOrDamaged) {
  const PaddleFiles layout = WindowsPaddleFiles(kLayout);
  const fs::path truncated_dll = Truncated(layout.runtime, fs::path(::testing::TempDir()) / "truncated.dll");
  const struct {
    const char* name;
    fs::path dir;
    OnnxFailureKind kind;
    std::string message_start;
  } cases[] = {
      {"DLL missing", CopyOfLayout("no-dll", {}), OnnxFailureKind::kRuntimeMissing,
       "无法加载 onnxruntime.dll：找不到这个文件（"},
      {"DLL truncated", CopyOfLayout("truncated-dll", truncated_dll), OnnxFailureKind::kRuntimeUnusable,
       "无法加载 onnxruntime.dll：文件已损坏或不是所需的版本（"},
      {"model truncated", CopyOfLayout("truncated-model", layout.runtime, fs::file_size(layout.detector) / 3),
       OnnxFailureKind::kModelUnusable, "模型文件损坏或无法读取：ch_PP-OCRv4_det_infer.onnx"},
      {"model empty", CopyOfLayout("empty-model", layout.runtime, 0), OnnxFailureKind::kModelUnusable,
       "模型文件损坏或无法读取：ch_PP-OCRv4_det_infer.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PaddleFiles files = WindowsPaddleFiles(c.dir);
    std::optional<OnnxFailure> failure;
    if (auto runtime = OnnxRuntime::Load(files.runtime, 1); !runtime) {
      failure = runtime.error();
    } else if (auto detector = OnnxSession::Open(*runtime, files.detector); !detector) {
      failure = detector.error();
    }
    ASSERT_TRUE(failure.has_value()) << "it loaded";
    EXPECT_EQ(failure->kind, c.kind) << failure->message();
    const std::string message = DescribeEngineFailure(*failure);
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    if (c.kind == OnnxFailureKind::kRuntimeMissing) {
      EXPECT_NE(message.find(Utf8Path(files.runtime)), std::string::npos) << message << ": the path in Chinese";
    }
    fs::remove_all(c.dir);
  }
}

// Run with the Visual C++ runtime's VCRUNTIME140_1.dll turned off in Wine
// and ULVEXOCR_WITHOUT_VCRUNTIME set (tests/windows_tests.cmake registers it
// so); elsewhere it has nothing to see.
TEST(WindowsOnnxRuntimeTest, NamesTheRedistributableWhenItsDllIsMissing) {
  if (HMODULE present = LoadLibraryW(L"VCRUNTIME140_1.dll")) {
    FreeLibrary(present);
    if (std::getenv("ULVEXOCR_WITHOUT_VCRUNTIME") != nullptr) FAIL() << "Wine's override left VCRUNTIME140_1.dll on";
    GTEST_SKIP() << "VCRUNTIME140_1.dll is installed here";
  }
  auto runtime = OnnxRuntime::Load(WindowsPaddleFiles(kLayout).runtime, 1);
  ASSERT_FALSE(runtime) << "it loaded without VCRUNTIME140_1.dll";
  EXPECT_EQ(runtime.error().kind, OnnxFailureKind::kVisualCppMissing) << runtime.error().message();
  EXPECT_EQ(runtime.error().file, fs::path(L"VCRUNTIME140_1.dll"));
  EXPECT_EQ(DescribeEngineFailure(runtime.error()),
            "缺少 Microsoft Visual C++ 2015-2022 Redistributable (x64)，请先安装它。（无法加载 "
            "VCRUNTIME140_1.dll）");
}

}  // namespace
}  // namespace ulvexocr::paddle
