#include "cli/command_line.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/batch.h"
#include "cli/json_lines.h"
#include "cli/output_files.h"
#include "cli/progress.h"
#include "encoding/file_name.h"
#include "client/image_file.h"
#include "client/request.h"
#ifdef _WIN32
#include "local_engine/local_recognizer.h"
#else
#include "client/local_service.h"
#endif
#include "settings/settings.h"

namespace ulvexocr {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "ulvexocr";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

std::string HelpFooter() {
  return std::string(
             "\nSettings, from the environment when set there, else built in:\n"
             "  ULVEXOCR_SERVICE_URL  http:// or https://, a host and an optional port\n"
             "                        (built in: ") +
         DefaultServiceUrl() +
         ")\n"
         "  ULVEXOCR_SIGNATURE    the 64-character Base64 signature of the requests\n"
         "\nWith --output-dir, FILE's text goes to DIR/FILE.txt (DIR/FILE.json with --format json,\n"
         "DIR/FILE.pdf with --format pdf):\n"
         "a relative path keeps its folders under DIR, an absolute one (or one with ..) is mirrored\n"
         "without its leading /.\n"
         "\n--format json writes one line of JSON per file, in the order of the files:\n"
         "  {\"file\":FILE,\"pages\":[{\"width\":W,\"height\":H,\"lines\":[{\"text\":...,\"confidence\":0..1,\n"
         "   \"box\":[[x,y],[x,y],[x,y],[x,y]],\"paragraph\":N}]}]}\n"
         "  with each line's corners in the page's pixels, clockwise from top-left.\n"
         "\n--format pdf writes a searchable PDF per file (with --output-dir): the pages as they are,\n"
         "with the recognised text laid invisibly over them, so viewers can search and copy it.\n"
         "\nCtrl-C sends no further file and lets those in flight finish; a second Ctrl-C\n"
         "abandons them.\n"
         "\nExit status: 0 if every file was recognised, 1 if any failed, 2 for a usage error,\n"
         "130 when interrupted.";
}

constexpr int kStandardInput = 0;

// Whether standard error is a terminal that can redraw a progress line
// ("\r" and "\x1b[K"); a Windows console is asked to understand them.
bool ProgressTerminal() {
#ifdef _WIN32
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return GetConsoleMode(error, &mode) && SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}

// The lines of `text` (separated by CR LF) each ended by a line feed.
std::string AsOutputLines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  if (!out.empty()) out.push_back('\n');
  return out;
}

// Standard error: messages, and the progress line when it is a terminal.
// Used from the thread that handles outcomes only.
class StatusDisplay {
 public:
  explicit StatusDisplay(bool progress) : progress_(progress) {}

  // A message on a line of its own, under the progress line.
  void Say(const std::string& message) {
    Erase();
    std::cerr << kProgram << ": " << message << '\n' << std::flush;
  }
  void Complain(const std::string& subject, const std::string& reason) { Say(subject + ": " + reason); }

  // Redraws the progress line in place, at most every 100 ms unless forced.
  void Draw(const std::string& line, bool force = false) {
    if (!progress_) return;
    const auto now = Clock::now();
    if (!force && drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    std::cerr << '\r' << kProgram << ": " << line << "\x1b[K" << std::flush;
    drawn_ = true;
    last_draw_ = now;
  }

  // Removes the progress line, before anything else is written to the terminal.
  void Erase() {
    if (!drawn_) return;
    std::cerr << "\r\x1b[K" << std::flush;
    drawn_ = false;
  }

 private:
  bool progress_;
  bool drawn_ = false;
  Clock::time_point last_draw_;
};

struct Batch {
  std::vector<std::string> files;
  std::optional<fs::path> output_dir;
  TextFilePlan plan;               // with output_dir: each file's text file, or why it has none
  std::vector<std::size_t> to_do;  // indices into files, skipped ones left out
};

}  // namespace

int RunCommandLine(int argc, char** argv) {
  CLI::App app("Recognises the text in image files with the recognition service and prints it.", kProgram);
  std::vector<std::string> files;
  std::string url_option;
  std::size_t jobs = 1;
  std::string output_dir;
  bool skip_existing = false;
  std::string format = "text";
  app.add_option("FILE", files, "Image files to recognise, of any type; - reads standard input")->required();
  app.add_option("--url", url_option, "Service URL for this run, instead of ULVEXOCR_SERVICE_URL");
  app.add_option("-j,--jobs", jobs, "Recognitions in flight at once; output keeps the order of the files")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{256}));
  auto* output_option = app.add_option("-o,--output-dir", output_dir,
                                       "Write each file's text to DIR/FILE.txt instead of standard output");
  app.add_flag("--skip-existing", skip_existing,
               "With --output-dir, skip files whose text file already exists")
      ->needs(output_option);
  app.add_option("--format", format,
                 "text: the lines of each file; json: a line of JSON per file with each line's box and "
                 "confidence; pdf: a searchable PDF per file (with --output-dir)")
      ->capture_default_str()
      ->check(CLI::IsMember({"text", "json", "pdf"}));
  app.set_version_flag("--version", std::string(kProgram) + " " + ULVEXOCR_VERSION);
  app.footer(HelpFooter());
  // The same options on every system: on Windows "/x" is a path, as a file
  // argument may well be, not an option.
  app.allow_windows_style_options(false);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return app.exit(e);  // --help or --version
    }
    std::cerr << kProgram << ": " << e.what() << "\nTry '" << kProgram << " --help' for more information.\n";
    return kExitUsage;
  }

  // Two workers cannot both read standard input, nor one read it twice.
  if (std::count(files.begin(), files.end(), "-") > 1) {
    std::cerr << kProgram << ": standard input (-) can be given only once\nTry '" << kProgram
              << " --help' for more information.\n";
    return kExitUsage;
  }

  Settings settings;
  if (app.count("--url") > 0) {
    auto url = ValidateServiceUrl(url_option, "--url");
    if (!url) {
      std::cerr << kProgram << ": " << url.error() << '\n';
      return kExitUsage;
    }
    settings.service_url = std::move(*url);
  } else {
    auto url = LoadServiceUrl();
    if (!url) {
      std::cerr << kProgram << ": " << url.error() << '\n';
      return kExitFailure;
    }
    settings.service_url = std::move(*url);
    settings.may_start_local_service = IsUntouchedLocalServiceUrl();
  }
  auto signature = LoadSignature();
  if (!signature) {
    std::cerr << kProgram << ": " << signature.error() << '\n';
    return kExitFailure;
  }
  settings.signature = std::move(*signature);

  const bool json = format == "json";
  const bool pdf = format == "pdf";
  if (pdf && output_dir.empty()) {
    std::cerr << kProgram << ": --format pdf writes a PDF per file: give --output-dir DIR\n";
    return kExitUsage;
  }
  Batch batch;
  batch.files = std::move(files);
  BatchTally tally;
  if (!output_dir.empty()) {
    batch.output_dir = PathFromUtf8(output_dir);
    for (const std::string& file : batch.files) {
      if (file == "-") {
        std::cerr << kProgram << ": --output-dir: standard input has no file name to write its text under; "
                  << "redirect standard output instead\n";
        return kExitUsage;
      }
    }
    auto plan = PlanTextFiles(batch.files, *batch.output_dir, json ? ".json" : pdf ? ".pdf" : ".txt");
    if (!plan) {
      std::cerr << kProgram << ": --output-dir: " << plan.error() << '\n';
      return kExitUsage;
    }
    batch.plan = std::move(*plan);
  }
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    std::error_code error;
    if (skip_existing && !batch.plan.paths[i].empty() && fs::is_regular_file(batch.plan.paths[i], error)) {
      ++tally.skipped;
    } else {
      batch.to_do.push_back(i);
    }
  }
  tally.to_do = batch.to_do.size();

  const auto name_of = [&](std::size_t i) {
    return batch.files[i] == "-" ? std::string("standard input") : batch.files[i];
  };
  const bool several = batch.files.size() > 1;
  StatusDisplay display(several && ProgressTerminal());
  const Clock::time_point start = Clock::now();
  const auto progress_line = [&] { return FormatProgress(tally, Clock::now() - start); };
  const auto summary = [&] {
    display.Erase();
    if (several) display.Say(FormatSummary(tally, Clock::now() - start));
  };

#ifdef _WIN32
  // No service is started on Windows: when nothing answers at the built-in
  // address, the engine reads in this process, one reader per job.
  LocalRecognizer recognizer(LocalEngineBesideThisProgram(jobs));
#else
  // Started only when the first file needs it; stopped when the run ends. Its
  // standard error stays in a pipe: only the first line, the reason it could
  // not start, is ever shown.
  LocalServiceClient recognizer;
#endif
  const auto recognize = [&recognizer, &settings, json, pdf](ByteView image, const RequestOptions& options) {
    if (pdf) return recognizer.RecognizePdf(image, settings, options);
    return json ? recognizer.RecognizePages(image, settings, options)
                : recognizer.RecognizeImage(image, settings, options);
  };

  bool first_output = true;
  bool output_failed = false;
  bool told_interrupt = false;
  BatchCallbacks callbacks;
  callbacks.recognize = [&](std::size_t k, FileControl& control) -> FileOutcome {
    const std::size_t i = batch.to_do[k];
    if (batch.output_dir && batch.plan.paths[i].empty()) {
      return {FileOutcome::Kind::kFailed, batch.plan.reasons[i]};
    }
    // The image lives only as long as its recognition.
    auto image = batch.files[i] == "-" ? ReadWholeDescriptor(kStandardInput) : ReadWholeFile(batch.files[i]);
    if (!image) return {FileOutcome::Kind::kFailed, DescribeFileError(image.error())};
    // A file still being read when Ctrl-C comes is not sent.
    if (!control.StartSending()) return {FileOutcome::Kind::kCancelled, {}};
    RequestOptions options;
    options.cancel = control.cancel();
    // A PDF holds the pages' images: larger than any text.
    if (pdf) options.max_reply_bytes = std::size_t{1} << 30;
    auto recognised = recognize(*image, options);
    if (recognised && json) {
      // The line is made here, off the thread that writes the output.
      auto line = FormatJsonLine(batch.files[i], *recognised);
      if (!line) return {FileOutcome::Kind::kFailed, line.error()};
      return {FileOutcome::Kind::kRecognised, std::move(*line)};
    }
    if (recognised) return {FileOutcome::Kind::kRecognised, std::move(*recognised)};
    if (recognised.error().kind == RecognitionError::Kind::kCancelled)
      return {FileOutcome::Kind::kCancelled, {}};
    return {FileOutcome::Kind::kFailed, DescribeError(recognised.error())};
  };
  callbacks.handle = [&](std::size_t k, FileOutcome outcome) {
    const std::size_t i = batch.to_do[k];
    switch (outcome.kind) {
      case FileOutcome::Kind::kCancelled:
        return true;  // counted as not done
      case FileOutcome::Kind::kFailed:
        ++tally.failed;
        display.Complain(name_of(i), outcome.text);
        return true;
      case FileOutcome::Kind::kRecognised:
        break;
    }
    if (batch.output_dir) {
      const std::string content = json || pdf ? outcome.text : AsOutputLines(outcome.text);
      if (auto written = WriteFileAtomically(batch.plan.paths[i], content); !written) {
        ++tally.failed;
        display.Complain(name_of(i), "cannot write its text: " + written.error());
        return true;
      }
      ++tally.recognised;
      return true;
    }
    display.Erase();
    // A JSON line names its file itself.
    if (several && !json) std::cout << (first_output ? "" : "\n") << "==> " << name_of(i) << " <==\n";
    first_output = false;
    std::cout << (json ? outcome.text : AsOutputLines(outcome.text)) << std::flush;
    // Checked at once, while errno still tells why; the remaining files'
    // text would be lost too, so they are not sent.
    if (!std::cout) {
      display.Complain("standard output", std::error_code(errno, std::generic_category()).message());
      output_failed = true;
      ++tally.failed;
      return false;
    }
    ++tally.recognised;
    return true;
  };
  callbacks.tick = [&](const BatchState& state) {
    if (state.interrupts == 1 && !told_interrupt && state.in_flight > 0) {
      told_interrupt = true;
      display.Say("interrupted: finishing the " + std::to_string(state.in_flight) +
                  (state.in_flight == 1 ? " file" : " files") + " in flight (Ctrl-C again to abandon)");
    }
    display.Draw(progress_line(), state.handled == state.total);
  };
  callbacks.stuck = [&] {
    summary();
    std::cout.flush();
    std::_Exit(output_failed ? kExitFailure : kExitInterrupted);
  };

  BatchEnd end;
  {
    InterruptCounter interrupts;
    BatchOptions options;
    options.jobs = jobs;
    end = RunBatch(batch.to_do.size(), options, callbacks, interrupts.count());
  }
  summary();
  if (output_failed) return kExitFailure;
  if (end.interrupted) return kExitInterrupted;
  return tally.failed == 0 ? 0 : kExitFailure;
}

}  // namespace ulvexocr
