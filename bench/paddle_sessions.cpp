// One ONNX Runtime session per model shared by every engine thread, against a
// set of sessions per engine thread: throughput of two threads recognising
// the same images side by side, in alternating rounds, and the memory each
// set of models takes.
//
//   paddle_sessions MODELS_DIR ONNXRUNTIME_LIBRARY ROUNDS IMAGE...
//
// MODELS_DIR and ONNXRUNTIME_LIBRARY are build/share/ulvexocr/models and
// build/lib/ulvexocr/libonnxruntime.so.1; see bench/paddle_sessions.sh.
#include <leptonica/allheaders.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/image.h"
#include "engine/paddle/paddle_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using ulvexocr::paddle::PaddleModels;

constexpr int kThreads = 2;

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double kib = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kib;
      break;
    }
  }
  return kib / 1024;
}

std::shared_ptr<const PaddleModels> LoadOrExit(const ulvexocr::paddle::PaddleFiles& files) {
  auto models = PaddleModels::Load(files, {});
  if (!models) {
    std::cerr << "paddle_sessions: " << models.error().message() << '\n';
    std::exit(1);
  }
  return *models;
}

// Images per second of kThreads threads, each with its own engine, each
// recognising every image once.
double Throughput(const std::vector<std::shared_ptr<const PaddleModels>>& models_per_thread,
                  const std::vector<ulvexocr::PixPtr>& images) {
  const std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ulvexocr::paddle::PaddleEngine engine(models_per_thread[t]);
      for (const auto& image : images) {
        if (!engine.Recognize(*image, std::chrono::minutes(10), stop)) {
          std::cerr << "paddle_sessions: a recognition failed\n";
          std::exit(1);
        }
      }
    });
  }
  threads.clear();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return kThreads * static_cast<double>(images.size()) / seconds;
}

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: paddle_sessions MODELS_DIR ONNXRUNTIME_LIBRARY ROUNDS IMAGE...\n";
    return 2;
  }
  const auto files = ulvexocr::paddle::PaddleFilesIn(argv[1], argv[2]);
  const int rounds = std::max(1, std::atoi(argv[3]));
  std::vector<ulvexocr::PixPtr> images;
  for (int i = 4; i < argc; ++i) {
    images.emplace_back(pixRead(argv[i]));
    if (!images.back()) {
      std::cerr << "paddle_sessions: cannot read " << argv[i] << '\n';
      return 1;
    }
  }

  const double before = ResidentMiB();
  const auto shared = LoadOrExit(files);
  const double one_set = ResidentMiB();
  std::vector<std::shared_ptr<const PaddleModels>> own{LoadOrExit(files), LoadOrExit(files)};
  const double three_sets = ResidentMiB();
  const std::vector<std::shared_ptr<const PaddleModels>> shared_sets(kThreads, shared);

  // Once each before measuring: the runtime plans memory per input shape.
  Throughput(shared_sets, images);
  Throughput(own, images);
  std::vector<double> shared_rates, own_rates;
  for (int round = 0; round < rounds; ++round) {
    shared_rates.push_back(Throughput(shared_sets, images));
    own_rates.push_back(Throughput(own, images));
  }
  const double shared_rate = Median(shared_rates), own_rate = Median(own_rates);
  std::cout << std::fixed << std::setprecision(2) << std::thread::hardware_concurrency() << " cores, "
            << kThreads << " engine threads, " << images.size() << " images, median of " << rounds
            << " rounds\n"
            << "shared sessions:     " << shared_rate << " images/s, models " << one_set - before << " MiB\n"
            << "sessions per thread: " << own_rate << " images/s, models " << (three_sets - one_set) / 2
            << " MiB per set\n"
            << "ratio (per thread / shared): " << own_rate / shared_rate << "\n";
}
