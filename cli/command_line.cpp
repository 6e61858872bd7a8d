#include "cli/command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "recognition/image_file.h"
#include "recognition/local_service.h"
#include "recognition/request.h"
#include "settings/settings.h"

namespace ulvexocr {
namespace {

constexpr char kProgram[] = "ulvexocr";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void Complain(const std::string& subject, const std::string& reason) {
  std::cerr << kProgram << ": " << subject << ": " << reason << '\n';
}

std::string HelpFooter() {
  return std::string(
             "\nSettings, from the environment when set there, else built in:\n"
             "  ULVEXOCR_SERVICE_URL  http:// or https://, a host and an optional port\n"
             "                        (built in: ") +
         DefaultServiceUrl() +
         ")\n"
         "  ULVEXOCR_SIGNATURE    the 64-character Base64 signature of the requests\n"
         "\nExit status: 0 if every file was recognised, 1 if any failed, 2 for a usage error.";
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

}  // namespace

int RunCommandLine(int argc, char** argv) {
  CLI::App app("Recognises the text in image files with the recognition service and prints it.", kProgram);
  std::vector<std::string> files;
  std::string url_option;
  app.add_option("FILE", files, "Image files to recognise, of any type; - reads standard input")->required();
  app.add_option("--url", url_option, "Service URL for this run, instead of ULVEXOCR_SERVICE_URL");
  app.set_version_flag("--version", std::string(kProgram) + " " + ULVEXOCR_VERSION);
  app.footer(HelpFooter());
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return app.exit(e);  // --help or --version
    }
    std::cerr << kProgram << ": " << e.what() << "\nTry '" << kProgram << " --help' for more information.\n";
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

  // Started only when the first file needs it; stopped when the run ends. Its
  // standard error stays in a pipe: only the first line, the reason it could
  // not start, is ever shown.
  LocalServiceClient local_service;

  const bool with_headers = files.size() > 1;
  bool first_output = true;
  bool all_succeeded = true;
  for (const std::string& file : files) {
    const bool from_stdin = file == "-";
    const std::string name = from_stdin ? "standard input" : file;
    std::string text;
    {
      // The image lives only as long as its recognition.
      auto image = from_stdin ? ReadWholeDescriptor(STDIN_FILENO) : ReadWholeFile(file);
      if (!image) {
        Complain(name, DescribeFileError(image.error()));
        all_succeeded = false;
        continue;
      }
      auto recognised = local_service.Recognize(*image, settings);
      if (!recognised) {
        Complain(name, DescribeError(recognised.error()));
        all_succeeded = false;
        continue;
      }
      text = std::move(*recognised);
    }
    if (with_headers) {
      std::cout << (first_output ? "" : "\n") << "==> " << name << " <==\n";
    }
    first_output = false;
    std::cout << AsOutputLines(text) << std::flush;
    // Checked at once, while errno still tells why; the remaining files'
    // text would be lost too, so they are not sent.
    if (!std::cout) {
      Complain("standard output", std::error_code(errno, std::generic_category()).message());
      return kExitFailure;
    }
  }
  return all_succeeded ? 0 : kExitFailure;
}

}  // namespace ulvexocr
