#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/service_process.h"

namespace ulvexocr::testing {

// The service program built beside the test programs; this header is for
// them only, which are given ULVEXOCR_BIN_DIR.
inline constexpr char kServiceProgram[] = ULVEXOCR_BIN_DIR "/ulvexocr-service";

// The signature that the services of the tests are started with, whatever
// the environment or the build says; a "+" and a "/" in it, because those
// need escaping in a form body.
inline constexpr char kTestSignature[] = "Test+Signature/0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM";
static_assert(sizeof kTestSignature == 64 + 1);

// Options for a service started by a test: on Tesseract unless `arguments`
// choose an engine, as the tests were written against its readings and its
// speed.
inline ServiceProcess::Options ServiceOptions(std::vector<std::string> arguments = {}) {
  ServiceProcess::Options options;
  options.program = kServiceProgram;
  if (std::ranges::find(arguments, "--engine") == arguments.end()) {
    arguments.insert(arguments.begin(), {"--engine", "tesseract"});
  }
  options.arguments = std::move(arguments);
  options.environment = {{"ULVEXOCR_SIGNATURE", kTestSignature}};
  return options;
}

// Whether the PP-OCR models and ONNX Runtime are in the build tree, where
// the service looks for them by default.
inline const std::filesystem::path kBuildModels = ULVEXOCR_BIN_DIR "/../share/ulvexocr/models";
inline const std::filesystem::path kBuildRuntime = ULVEXOCR_BIN_DIR "/../lib/ulvexocr/libonnxruntime.so.1";
inline constexpr const char* kModelFiles[] = {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx",
                                              "ch_ppocr_mobile_v2.0_cls_infer.onnx", "ppocr_keys_v1.txt"};
inline bool HavePaddleFiles() {
  for (const char* file : kModelFiles) {
    if (!std::filesystem::exists(kBuildModels / file)) return false;
  }
  return std::filesystem::exists(kBuildRuntime);
}
inline constexpr char kNoPaddleFiles[] =
    "no PP-OCR models and ONNX Runtime in the build tree (scripts/deps.sh fetches them)";

// A fixture whose tests share one service, started once for the suite with
// Suite::ServiceArguments() and expected to stop cleanly after it:
//   class MyTest : public SharedServiceTest<MyTest> {
//    public:
//     static std::vector<std::string> ServiceArguments() { return {"--engines", "1"}; }
//   };
template <typename Suite>
class SharedServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = ServiceProcess::Start(ServiceOptions(Suite::ServiceArguments()));
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    if (service_ == nullptr) return;
    EXPECT_EQ(service_->Stop(), 0) << service_->log();
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(service_, nullptr); }

  static inline ServiceProcess* service_ = nullptr;
};

}  // namespace ulvexocr::testing
