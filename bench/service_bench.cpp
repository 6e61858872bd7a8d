// Recognition latency and throughput of the warm service, side by side with
// the tesseract command on the same images, in one run.
//
//   service_bench SERVICE_PROGRAM PAGE_IMAGE
//
// SERVICE_PROGRAM is build/bin/ulvexocr-service; PAGE_IMAGE a full page such
// as tests/data/phototest.tif. The small image (two lines) is rendered here.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/request.h"
#include "settings/settings.h"
#include "tests/support/service_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Image {
  std::string name;
  std::string path;
  ulvexocr::Bytes bytes;
};

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

ulvexocr::Bytes RenderTwoLines() {
  QFont font("Noto Sans CJK SC");
  font.setPixelSize(32);
  const QFontMetrics metrics(font);
  const QString lines[] = {QString::fromUtf8("识别服务 OCR service"),
                           QString::fromUtf8("第二行 second line 2026")};
  int width = 0;
  for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  QImage image(width + 80, 2 * metrics.height() * 2 + 40, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  for (int i = 0; i < 2; ++i)
    painter.drawText(40, 30 + i * metrics.height() * 2 + metrics.ascent(), lines[i]);
  painter.end();
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return ulvexocr::Bytes(data.begin(), data.end());
}

// One run of the tesseract command as a user would start it, at its best on
// this machine (OMP_THREAD_LIMIT=1); output discarded.
double TimeTesseractCommand(const std::string& path) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("OMP_THREAD_LIMIT=", 0) != 0) environment.emplace_back(*entry);
  }
  environment.emplace_back("OMP_THREAD_LIMIT=1");
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string arguments[] = {"tesseract", path, "stdout", "-l", "chi_sim+eng"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "tesseract", &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::cerr << "cannot run tesseract\n";
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = Milliseconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "tesseract failed on " << path << "\n";
    std::exit(1);
  }
  return elapsed;
}

double TimeService(const Image& image, const ulvexocr::Settings& settings) {
  const Clock::time_point start = Clock::now();
  const auto text = ulvexocr::RecognizeImage(image.bytes, settings);
  const double elapsed = Milliseconds(Clock::now() - start);
  if (!text || text->empty()) {
    std::cerr << "the service failed on " << image.name << ": "
              << (text ? std::string("no text") : ulvexocr::DescribeError(text.error())) << "\n";
    std::exit(1);
  }
  return elapsed;
}

// CPU seconds that process `pid` has used so far (user and system).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields 14 and 15 (utime, stime) in clock ticks, counted after the
  // command name, which ends with the last ")".
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

struct Rate {
  double per_second;  // requests answered per second of wall time
  double cpu_ms;      // service CPU time per request
  double busy_cores;  // service CPU time over wall time
};

// The round with the median request rate.
Rate MedianRate(std::vector<Rate> rates) {
  std::sort(rates.begin(), rates.end(),
            [](const Rate& a, const Rate& b) { return a.per_second < b.per_second; });
  return rates[rates.size() / 2];
}

// Requests per second with `clients` clients sending `per_client` requests
// each, back to back, and what they cost the service in CPU time.
Rate Throughput(const Image& image, const ulvexocr::Settings& settings, pid_t service, int clients,
                int per_client) {
  const double cpu_before = CpuSeconds(service);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_client; ++i) TimeService(image, settings);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds(service) - cpu_before;
  const int requests = clients * per_client;
  return {requests / wall, cpu * 1000 / requests, cpu / wall};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: service_bench SERVICE_PROGRAM PAGE_IMAGE\n";
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);

  std::vector<Image> images;
  images.push_back(
      {"two lines", "/tmp/service_bench_" + std::to_string(getpid()) + ".png", RenderTwoLines()});
  std::ofstream(images[0].path, std::ios::binary)
      .write(reinterpret_cast<const char*>(images[0].bytes.data()),
             static_cast<std::streamsize>(images[0].bytes.size()));
  {
    std::ifstream in(argv[2], std::ios::binary);
    images.push_back({"full page", argv[2], ulvexocr::Bytes(std::istreambuf_iterator<char>(in), {})});
  }

  ulvexocr::testing::ServiceProcess::Options options;
  options.program = argv[1];
  options.arguments = {"--engine", "tesseract", "--engines", "2"};
  auto service = ulvexocr::testing::ServiceProcess::Start(options);
  if (!service) {
    std::cerr << service.error() << "\n";
    return 1;
  }
  auto loaded = ulvexocr::LoadSettings();
  if (!loaded) {
    std::cerr << loaded.error() << "\n";
    return 1;
  }
  const ulvexocr::Settings settings{(*service)->url(), loaded->signature};

  std::printf("load average (1 and 5 min) at the start: %s\n", LoadAverage().c_str());
  std::printf(
      "Latency per image, median (service warm, 2 engines; tesseract chi_sim+eng, OMP_THREAD_LIMIT=1)\n");
  std::printf("%-10s %8s %12s %14s %8s\n", "image", "bytes", "service ms", "tesseract ms", "ratio");
  for (const Image& image : images) {
    for (int i = 0; i < 2; ++i) TimeService(image, settings);  // warm-up
    std::vector<double> service_ms, command_ms;
    // Interleaved, so that both see the same machine load.
    for (int i = 0; i < 9; ++i) {
      service_ms.push_back(TimeService(image, settings));
      if (i % 2 == 0) command_ms.push_back(TimeTesseractCommand(image.path));
    }
    const double service = Median(service_ms), command = Median(command_ms);
    std::printf("%-10s %8zu %12.1f %14.1f %7.2fx\n", image.name.c_str(), image.bytes.size(), service, command,
                command / service);
  }

  std::printf(
      "\nThroughput of the service: requests per second; service CPU ms per request and busy cores\n");
  std::printf("%-10s %10s %10s %8s %16s %16s\n", "image", "1 client", "2 clients", "ratio", "CPU ms 1 / 2",
              "cores 1 / 2");
  for (const Image& image : images) {
    const int per_client = &image == &images.front() ? 12 : 4;
    // Rounds of one and two clients alternate, so that both meet the same
    // load from the rest of the machine; medians of the rounds.
    std::vector<Rate> ones, twos;
    for (int round = 0; round < 3; ++round) {
      ones.push_back(Throughput(image, settings, (*service)->pid(), 1, per_client));
      twos.push_back(Throughput(image, settings, (*service)->pid(), 2, per_client));
    }
    const Rate one = MedianRate(ones), two = MedianRate(twos);
    std::printf("%-10s %10.2f %10.2f %7.2fx %7.1f / %6.1f %7.2f / %6.2f\n", image.name.c_str(),
                one.per_second, two.per_second, two.per_second / one.per_second, one.cpu_ms, two.cpu_ms,
                one.busy_cores, two.busy_cores);
  }
  std::printf("\nload average (1 and 5 min) at the end: %s\n", LoadAverage().c_str());
  std::remove(images[0].path.c_str());
  return (*service)->Stop() == 0 ? 0 : 1;
}
