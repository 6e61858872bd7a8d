// What opening ONNX Runtime and a model costs, on Linux and under Wine
// (scripts/windows_test.sh runs it from the Windows zip's layout): the
// runtime's Load, the detector's first and warm runs on a blank 640 × 640
// page, and a model handed over as bytes read by us (OnnxSession::Open)
// against the runtime reading it from its path (CreateSession), alternating,
// median of ROUNDS, in milliseconds.
//
//   onnx_load_bench LIBRARY DETECTOR_MODEL ROUNDS
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "engine/paddle/onnxruntime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ulvexocr::paddle;

[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "onnx_load_bench: " << why << '\n';
  std::exit(1);
}

double Milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// The model opened by the runtime from its path, with Open's options.
void OpenByPath(const OnnxRuntime& runtime, const std::filesystem::path& model) {
  const OrtApi& api = runtime.api();
  OrtSessionOptions* raw_options = nullptr;
  if (!runtime.Check(api.CreateSessionOptions(&raw_options), "options")) Fail("session options");
  const OrtSessionOptionsPtr options(raw_options, {&api});
  if (!runtime.Check({api.DisablePerSessionThreads(options.get()),
                      api.SetSessionExecutionMode(options.get(), ORT_SEQUENTIAL),
                      api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)},
                     "options")) {
    Fail("session options");
  }
  OrtSession* session = nullptr;
  if (auto made = runtime.Check(api.CreateSession(&runtime.env(), model.c_str(), options.get(), &session),
                                "CreateSession");
      !made) {
    Fail(made.error());
  }
  const OrtSessionPtr owner(session, {&api});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: onnx_load_bench LIBRARY DETECTOR_MODEL ROUNDS");
  const std::filesystem::path library = argv[1], model = argv[2];
  const int rounds = std::max(1, std::atoi(argv[3]));
  std::cout << std::fixed << std::setprecision(1);

  auto start = Clock::now();
  auto runtime = OnnxRuntime::Load(library);
  if (!runtime) Fail(runtime.error().message());
  std::cout << "runtime " << (*runtime)->version() << " loaded: " << Milliseconds(start) << " ms\n";

  start = Clock::now();
  auto detector = OnnxSession::Open(*runtime, model);
  if (!detector) Fail(detector.error().message());
  std::cout << "model opened (first time): " << Milliseconds(start) << " ms\n";
  const std::array<std::int64_t, 4> shape{1, 3, 640, 640};
  const std::vector<float> blank(3 * 640 * 640, 0.0f);
  std::vector<double> runs;
  for (int i = 0; i <= rounds; ++i) {
    start = Clock::now();
    if (auto output = detector->Run(blank, shape); !output) Fail(output.error());
    runs.push_back(Milliseconds(start));
  }
  std::cout << "detector on a blank 640 x 640 page: first run " << runs.front() << " ms, warm run (median of "
            << rounds << ") " << Median({runs.begin() + 1, runs.end()}) << " ms\n";

  std::vector<double> from_memory, from_path;
  for (int i = 0; i < rounds; ++i) {
    start = Clock::now();
    if (auto session = OnnxSession::Open(*runtime, model); !session) Fail(session.error().message());
    from_memory.push_back(Milliseconds(start));
    start = Clock::now();
    OpenByPath(**runtime, model);
    from_path.push_back(Milliseconds(start));
  }
  const double memory = Median(from_memory), path = Median(from_path);
  std::cout << "model opened, median of " << rounds << ": read by us, from memory " << memory
            << " ms; by the runtime from its path " << path << " ms; memory / path " << std::setprecision(2)
            << memory / path << '\n';
}
