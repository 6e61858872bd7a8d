// What rendering a PDF page in a child process costs against rendering it
// in the calling process, side by side in one run: the same A4 page of text
// at 300 dpi, alone and as the first page of a 100-page PDF (the renderer
// reads and parses the whole file again for each page).
//
//   pdf_pages [--benchmark_min_time=...]   (QT_QPA_PLATFORM=offscreen)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QGuiApplication>
#include <string>
#include <vector>

#include "engine/pdf_render_process.h"
#include "pdf_render/page_renderer.h"
#include "tests/support/test_documents.h"

namespace {

const std::string kRenderer = ULVEXOCR_BIN_DIR "/ulvexocr-pdf-render";

ulvexocr::Bytes Document(std::size_t pages) {
  std::vector<std::vector<std::string>> text(pages);
  for (auto& page : text) {
    for (int i = 0; i < 40; ++i) page.push_back("Line " + std::to_string(i) + " of a page rendered for the benchmark");
  }
  return ulvexocr::testing::TextPdf(text, 210, 297, 32);
}

const ulvexocr::Bytes& Pdf(std::int64_t pages) {
  static const ulvexocr::Bytes one = Document(1), hundred = Document(100);
  return pages == 1 ? one : hundred;
}

void InProcess(benchmark::State& state) {
  const ulvexocr::Bytes& pdf = Pdf(state.range(0));
  const std::vector<char> bytes(pdf.begin(), pdf.end());
  for (auto _ : state) {
    auto page = ulvexocr::RenderPdfPage(bytes, 0, 300);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.counters["pdf_bytes"] = static_cast<double>(pdf.size());
}

// Processor time of the reaped children, user and system, in milliseconds.
double ChildrenMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The CPU column is the service's side only; child_cpu_ms the renderer's.
void InChild(benchmark::State& state) {
  const ulvexocr::Bytes& pdf = Pdf(state.range(0));
  const double children_before = ChildrenMilliseconds();
  // A4 at 300 dpi, rounded up as OpenDocument does.
  const ulvexocr::FrameSize a4{2481 + 1, 3508 + 1};
  for (auto _ : state) {
    auto page = ulvexocr::RenderPdfPageInChild(kRenderer, pdf, 0, 300, a4, {});
    if (!page) state.SkipWithError(page.error().message.c_str());
    benchmark::DoNotOptimize(page);
  }
  state.counters["pdf_bytes"] = static_cast<double>(pdf.size());
  state.counters["child_cpu_ms"] =
      (ChildrenMilliseconds() - children_before) / static_cast<double>(state.iterations());
}

BENCHMARK(InProcess)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(InChild)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);  // Qt's PDF writer makes the documents
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
