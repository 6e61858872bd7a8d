// Throughput of the encoders on a 64 MiB random buffer, side by side with
// OpenSSL's EVP_EncodeBlock and a plain memcpy of the same size. After the
// runs it prints GB/s (10^9 bytes of input per second) and the ratios.
//
// Each reference runs twice: into a reused buffer, like the *To loops, and
// into a new string per call, like EncodeBase64 and PercentEncode. The new
// string's first touch costs page faults (tens of ms for 85 MiB on a VM),
// the same for every routine, so compare like with like.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "encoding/base64.h"
#include "encoding/internal.h"
#include "encoding/percent.h"

namespace {

using ulvexocr::Bytes;
using ulvexocr::ByteView;

// 64 << 20 is 67,108,864 bytes, a multiple of 8, so the fill loop below writes 8 bytes at a time
// and ends exactly at the buffer's end with no tail.
constexpr std::size_t kInputSize = std::size_t{64} << 20;

// Built once, on the first call, and shared by every benchmark; the fixed seed gives the same
// bytes on every run, so results compare across runs.
const Bytes& RandomInput() {
  static const Bytes bytes = [] {
    Bytes b(kInputSize);
    std::mt19937_64 rng(2024);
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(b.data() + i, &r, 8);
    }
    return b;
  }();
  return bytes;
}

// The base64 text of the random input (about 85 MiB) is the input to both PercentEncode
// benchmarks, built once on first use.
const std::string& RandomBase64Text() {
  static const std::string text = ulvexocr::EncodeBase64(RandomInput());
  return text;
}

// Output buffers reused across iterations, so that only the encoding is timed.
std::vector<char>& OutputBuffer(std::size_t size) {
  // One buffer serves every benchmark and only grows, so a benchmark whose size fits reuses pages
  // already touched. Each benchmark takes its pointer once before its loop, and a later, larger
  // request may move the storage.
  static std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  return buffer;
}

void BM_EncodeBase64(benchmark::State& state) {
  const Bytes& in = RandomInput();
  for (auto _ : state) {
    std::string text = ulvexocr::EncodeBase64(in);
    benchmark::DoNotOptimize(text.data());
  }
  // Bytes are counted on the input, not the longer output, so every GB/s figure means input bytes
  // per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// The encoder is a template argument, so each encoder gets its own instantiation with a direct
// call; registration gives each one its name.
template <char* (*Encode)(ByteView, char*)>
void BM_EncodeInto(benchmark::State& state) {
  const Bytes& in = RandomInput();
  char* out = OutputBuffer(ulvexocr::Base64EncodedSize(in.size())).data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Encode(in, out));
    // ClobberMemory makes the writes into `out` count as observed, so the compiler cannot drop the
    // stores of an encoding whose result is never read.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_EVP_EncodeBlock(benchmark::State& state) {
  const Bytes& in = RandomInput();
  // EVP_EncodeBlock writes a terminating zero after the text.
  auto* out =
      reinterpret_cast<unsigned char*>(OutputBuffer(ulvexocr::Base64EncodedSize(in.size()) + 1).data());
  for (auto _ : state) {
    // The length goes in as an int; 64 MiB fits well within its range.
    benchmark::DoNotOptimize(EVP_EncodeBlock(out, in.data(), static_cast<int>(in.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// A new string per call, filled by `fill(out, size)`, as EncodeBase64 does.
template <typename Fill>
std::string FreshString(std::size_t size, Fill fill) {
  std::string s;
#ifdef __cpp_lib_string_resize_and_overwrite
  s.resize_and_overwrite(size, [&](char* out, std::size_t n) {
    fill(out, n);
    return n;
  });
#else
  s.resize(size);
  fill(s.data(), size);
#endif
  return s;
}

void BM_EVP_EncodeBlockFresh(benchmark::State& state) {
  const Bytes& in = RandomInput();
  for (auto _ : state) {
    // One byte more than the text holds EVP_EncodeBlock's terminating zero inside the string.
    std::string text = FreshString(ulvexocr::Base64EncodedSize(in.size()) + 1, [&](char* out, std::size_t) {
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), in.data(), static_cast<int>(in.size()));
    });
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_MemcpyFresh(benchmark::State& state) {
  const Bytes& in = RandomInput();
  for (auto _ : state) {
    std::string copy =
        FreshString(in.size(), [&](char* out, std::size_t n) { std::memcpy(out, in.data(), n); });
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes& in = RandomInput();
  char* out = OutputBuffer(in.size()).data();
  for (auto _ : state) {
    std::memcpy(out, in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_PercentEncode(benchmark::State& state) {
  const std::string& text = RandomBase64Text();
  for (auto _ : state) {
    std::string encoded = ulvexocr::PercentEncode(text);
    benchmark::DoNotOptimize(encoded.data());
  }
  // Throughput is counted on the base64 text's size, so these rates are not per byte of the 64 MiB
  // buffer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PercentEncodeTo(benchmark::State& state) {
  const std::string& text = RandomBase64Text();
  char* out = OutputBuffer(ulvexocr::PercentEncodedSize(text)).data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ulvexocr::PercentEncodeTo(text, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// UseRealTime times wall clock, so page faults on fresh strings count in every routine's rate.
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EVP_EncodeBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EVP_EncodeBlockFresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeBase64)->Unit(benchmark::kMillisecond)->UseRealTime();
// The explicit name is the key that PrintSummary's ratios look up; a different name would make
// those ratios disappear silently.
BENCHMARK(BM_EncodeInto<ulvexocr::EncodeBase64To>)
    ->Name("BM_EncodeBase64To")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EncodeInto<ulvexocr::encoding_internal::EncodeBase64ScalarTo>)
    ->Name("BM_EncodeBase64ScalarTo")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PercentEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PercentEncodeTo)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shows every run as usual and keeps its throughput for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // The base reporter prints first, so the usual table is unchanged; the loop only records rates.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (run.error_occurred || it == run.counters.end()) continue;
      // With --benchmark_repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // With repetitions each single run is skipped and only the median aggregate is kept; with
      // one repetition there are no aggregates and the lone iteration run is kept.
      if (run.run_type == Run::RT_Iteration && run.repetitions > 1) continue;
      // The map is keyed by function name, so a later run of the same function replaces the
      // earlier rate.
      bytes_per_second_[run.run_name.function_name] = it->second.value;
    }
  }

  void PrintSummary() const {
    std::printf("\nThroughput (GB/s = 10^9 input bytes per second)\n");
    for (const auto& [name, rate] : bytes_per_second_)
      std::printf("  %-28s %6.2f GB/s\n", name.c_str(), rate / 1e9);
    std::printf("\nRatios\n");
    std::printf("  new string per call:\n");
    PrintRatio("BM_EncodeBase64", "BM_EVP_EncodeBlockFresh");
    PrintRatio("BM_EncodeBase64", "BM_MemcpyFresh");
    std::printf("  into a reused buffer:\n");
    PrintRatio("BM_EncodeBase64To", "BM_EVP_EncodeBlock");
    PrintRatio("BM_EncodeBase64To", "BM_Memcpy");
    PrintRatio("BM_EncodeBase64ScalarTo", "BM_EVP_EncodeBlock");
    PrintRatio("BM_EncodeBase64ScalarTo", "BM_Memcpy");
    std::printf("  new string against a reused buffer:\n");
    PrintRatio("BM_EncodeBase64", "BM_EVP_EncodeBlock");
    PrintRatio("BM_EncodeBase64", "BM_Memcpy");
  }

 private:
  // Prints a's rate over b's, so above 1 means a is faster: 3.0 GB/s against 6.0 GB/s prints
  // 0.50x. A pair is skipped when either benchmark did not run (for example, filtered out) or b's
  // rate is not positive.
  void PrintRatio(const std::string& a, const std::string& b) const {
    const auto ia = bytes_per_second_.find(a);
    const auto ib = bytes_per_second_.find(b);
    if (ia == bytes_per_second_.end() || ib == bytes_per_second_.end() || ib->second <= 0) return;
    std::printf("    %-24s / %-24s %5.2fx\n", a.c_str(), b.c_str(), ia->second / ib->second);
  }

  std::map<std::string, double> bytes_per_second_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so anything left is unknown and stops the
  // program before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Printed before the runs, so the encoder rates can be read against which path this machine
  // offers.
  std::printf("AVX2 path: %s\n", ulvexocr::encoding_internal::Base64HasAvx2() ? "yes" : "no (scalar)");
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The summary comes after all runs, since each ratio needs both of its rates.
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
