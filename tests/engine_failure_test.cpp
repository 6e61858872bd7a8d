// The Chinese words for the PP-OCR engine's files that would not open, as
// the windows show them where the engine runs in the program itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "local_engine/local_recognizer.h"

namespace ulvexocr {
namespace {

namespace fs = std::filesystem;

// Each kind names what to install or the file at fault; a folder of Chinese
// characters comes out as it went in (UTF-16 paths on Windows).
TEST(DescribeEngineFailureTest, NamesTheFileOrTheRedistributable) {
  using Kind = paddle::OnnxFailureKind;
  const fs::path folder(u8"D:/程序/UlvexOCR");
  const std::string shown = paddle::Utf8Path(folder);
  const struct {
    paddle::OnnxFailure failure;
    std::string message;
  } cases[] = {
      {{Kind::kVisualCppMissing, "VCRUNTIME140_1.dll", "The specified module could not be found. (126)"},
       "缺少 Microsoft Visual C++ 2015-2022 Redistributable (x64)，请先安装它。（无法加载 "
       "VCRUNTIME140_1.dll）"},
      {{Kind::kRuntimeMissing, folder / "onnxruntime.dll", "it is missing"},
       "无法加载 onnxruntime.dll：找不到这个文件（" + paddle::Utf8Path(folder / "onnxruntime.dll") +
           "）。请重新解压 UlvexOCR 的安装包。"},
      {{Kind::kRuntimeUnusable, folder / "onnxruntime.dll", "Bad EXE format (193)"},
       "无法加载 onnxruntime.dll：文件已损坏或不是所需的版本（Bad EXE format (193)）。"},
      {{Kind::kModelMissing, folder / "models/ch_PP-OCRv4_det_infer.onnx", "it is missing"},
       "找不到模型文件：ch_PP-OCRv4_det_infer.onnx（" +
           paddle::Utf8Path(folder / "models/ch_PP-OCRv4_det_infer.onnx") + "）"},
      {{Kind::kModelUnusable, folder / "models/ch_PP-OCRv4_rec_infer.onnx", "Protobuf parsing failed."},
       "模型文件损坏或无法读取：ch_PP-OCRv4_rec_infer.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(DescribeEngineFailure(c.failure), c.message);
  }
  EXPECT_TRUE(shown.starts_with("D:/程序")) << shown;
}

}  // namespace
}  // namespace ulvexocr
