// The recognition service under load and under client faults: many
// concurrent recognitions, clients that vanish in the middle of a request,
// and a stop in the middle of a recognition.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "recognition/request.h"
#include "settings/settings.h"
#include "tests/support/service_process.h"
#include "tests/support/shared_service.h"
#include "tests/support/test_images.h"

namespace ulvexocr {
namespace {

using testing::EncodeImage;
using testing::ServiceProcess;
using testing::SharedServiceTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Text as large as its margins, lines one and a half line heights apart.
QImage RenderLines(const std::vector<std::string>& lines, int pixel_size) {
  return testing::RenderLines(lines,
                              {.pixel_size = pixel_size, .margin = pixel_size, .line_step_percent = 150});
}

// A page that takes one engine well over five seconds: long enough that a
// stop which waited for it to finish would miss its limit.
Bytes BigPage() {
  const std::vector<std::string> sentences = {
      "The quick brown fox jumps over the lazy dog near the river bank",
      "Pack my box with five dozen liquor jugs before the winter comes",
      "How vexingly quick daft zebras jump when the band starts to play",
      "Sphinx of black quartz, judge my vow and weigh every word twice",
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 240; ++i) lines.push_back(sentences[i % sentences.size()] + " " + std::to_string(i));
  return EncodeImage(RenderLines(lines, 28));
}

std::string Signature() { return testing::kTestSignature; }

// The request that RecognizeImage sends, headers and body, for the raw-socket
// clients that misbehave part-way through.
std::string RawRequest(const Bytes& image, int port,
                       std::optional<std::size_t> claimed_length = std::nullopt) {
  const std::string body = BuildRequestBody(Signature(), image);
  return "POST " + std::string(kRecognitionPath) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: " + std::string(kFormContentType) +
         "\r\nContent-Length: " + std::to_string(claimed_length.value_or(body.size())) + "\r\n\r\n" + body;
}

// A loopback TCP connection that the test drives by hand.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // An orderly close sends FIN; a reset (linger 0) sends RST instead.
  void Close(bool reset = false) {
    if (fd_ < 0) return;
    if (reset) {
      const linger abort{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Resident memory of a process in KiB, from /proc; 0 when unreadable.
long ResidentKib(pid_t pid, const std::string& field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps freed memory in quarantine, resident: the
// service's memory is bounded in the normal build only.
constexpr bool kBoundsMemory = false;
#else
constexpr bool kBoundsMemory = true;
#endif

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// One small image with one or two words, and the text it must come back as.
struct Sample {
  std::string text;
  Bytes png;
};

std::vector<Sample> Samples() {
  std::vector<Sample> samples;
  for (const char* text : {"Hello world", "Quick fox", "Lazy dog", "Blue river", "Open window", "Green field",
                           "Paper boat", "Silver moon"}) {
    samples.push_back({text, EncodeImage(RenderLines({text}, 40))});
  }
  return samples;
}

// How the answers to a run of recognitions turned out.
struct LoadResult {
  int answered = 0, wrong = 0, refused = 0, failed = 0;
  std::vector<std::string> faults;  // the first few, for the failure message
};

// Recognises `samples` round robin from `clients` threads, `total` requests in
// all; every answer must be its sample's text.
LoadResult RunLoad(const std::string& url, const std::vector<Sample>& samples, int clients, int total) {
  const Settings settings{url, Signature()};
  RequestOptions options;
  options.stall_timeout = 30s;  // an engine lost from the pool shows as a stall
  std::atomic<int> next{0};
  std::mutex mutex;
  LoadResult result;
  const auto record = [&](int LoadResult::*counter, const std::string& fault) {
    std::lock_guard lock(mutex);
    ++(result.*counter);
    if (!fault.empty() && result.faults.size() < 5) result.faults.push_back(fault);
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = next++; i < total; i = next++) {
        const Sample& sample = samples[static_cast<std::size_t>(i) % samples.size()];
        const auto text = RecognizeImage(sample.png, settings, options);
        if (text && *text == sample.text) {
          record(&LoadResult::answered, "");
        } else if (text) {
          record(&LoadResult::wrong, "\"" + sample.text + "\" came back as \"" + *text + "\"");
        } else if (text.error().http_status == 503) {
          record(&LoadResult::refused, "");
        } else {
          record(&LoadResult::failed, "\"" + sample.text + "\": " + DescribeError(text.error()));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return result;
}

// The service's default engine count.
int EngineCount() { return static_cast<int>(std::max(1U, std::thread::hardware_concurrency())); }

std::string Fixed(double value, int digits) {
  std::ostringstream out;
  out.precision(digits);
  out << std::fixed << value;
  return out.str();
}

// ---------------------------------------------------------------------------

// One service with the default settings for the tests that only send requests.
class ServiceLoadTest : public SharedServiceTest<ServiceLoadTest> {
 public:
  static std::vector<std::string> ServiceArguments() { return {}; }

 protected:
  // More requests than engines, all at once, each answered correctly. A
  // fault repeated more times than there are engines would have emptied the
  // pool had it taken one each time, and these would stall.
  static void ExpectAllServed() {
    const int requests = std::max(8, EngineCount() + 1);
    const LoadResult result = RunLoad(service_->url(), Samples(), requests, requests);
    EXPECT_EQ(result.answered, requests) << (result.faults.empty() ? "" : result.faults.front()) << "\n"
                                         << service_->log();
  }
};

TEST_F(ServiceLoadTest, AnswersEveryRequestOfEightClientsInBoundedMemory) {
  constexpr int kClients = 8;
  constexpr int kRequests = 200;
  const std::vector<Sample> samples = Samples();

  // The first few requests warm up every engine; the memory after them is the base.
  const LoadResult warm = RunLoad(service_->url(), samples, kClients, kClients * 2);
  ASSERT_EQ(warm.answered, kClients * 2) << (warm.faults.empty() ? "" : warm.faults.front());
  const long rss_before = ResidentKib(service_->pid());
  ASSERT_GT(rss_before, 0);

  const Clock::time_point start = Clock::now();
  const LoadResult load = RunLoad(service_->url(), samples, kClients, kRequests);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_after = ResidentKib(service_->pid());

  const std::string figures = "service load: " + std::to_string(kRequests) + " requests from " +
                              std::to_string(kClients) + " clients in " + Fixed(seconds, 2) + " s, " +
                              Fixed(kRequests / seconds, 1) + " requests/s; service RSS " +
                              Fixed(Mib(rss_before), 1) + " MiB after warm-up, " + Fixed(Mib(rss_after), 1) +
                              " MiB after the run, peak " +
                              Fixed(Mib(ResidentKib(service_->pid(), "VmHWM:")), 1) + " MiB; " +
                              std::to_string(load.refused) + " refused with 503";
  std::cout << figures << std::endl;
  RecordProperty("requests", std::to_string(kRequests));
  RecordProperty("seconds", Fixed(seconds, 2));
  RecordProperty("requests_per_second", Fixed(kRequests / seconds, 1));
  RecordProperty("rss_before_mib", Fixed(Mib(rss_before), 1));
  RecordProperty("rss_after_mib", Fixed(Mib(rss_after), 1));
  RecordProperty("refused_503", std::to_string(load.refused));

  for (const std::string& fault : load.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(load.answered + load.refused, kRequests);
  EXPECT_EQ(load.wrong, 0);
  EXPECT_EQ(load.failed, 0);
  // Eight clients never fill the default queue of 64.
  EXPECT_EQ(load.refused, 0);
  if (kBoundsMemory) {
    EXPECT_LT(rss_after - rss_before, 50 * 1024)
        << "the service grew from " << Mib(rss_before) << " MiB to " << Mib(rss_after) << " MiB";
  }
}

TEST_F(ServiceLoadTest, ClientsThatDisconnectMidUploadTakeNoEngine) {
  const Bytes page = testing::ReadFile(ULVEXOCR_TESTDATA_DIR "/eurotext.tif");
  ASSERT_FALSE(page.empty());
  // Announces a body four times larger than what follows, then goes away,
  // by turns with an orderly close and with a reset, more times than there
  // are engines.
  const std::string request =
      RawRequest(page, service_->port(), 4 * RawRequest(page, service_->port()).size());
  const std::string partial = request.substr(0, request.size() / 2);
  for (int i = 0; i < EngineCount() + 2; ++i) {
    RawConnection connection(service_->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.Send(partial));
    std::this_thread::sleep_for(50ms);
    connection.Close(i % 2 == 1);
  }
  ExpectAllServed();
}

TEST_F(ServiceLoadTest, ClientsThatDisconnectMidRecognitionTakeNoEngine) {
  const Bytes page = testing::ReadFile(ULVEXOCR_TESTDATA_DIR "/eurotext.tif");
  ASSERT_FALSE(page.empty());
  const std::string request = RawRequest(page, service_->port());
  // Whole requests for a page that takes the better part of a second, one
  // more than there are engines, left without reading the answers: some go
  // away during their recognition, one while it waits for an engine.
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < EngineCount() + 1; ++i) {
    connections.push_back(std::make_unique<RawConnection>(service_->port()));
    ASSERT_TRUE(connections.back()->connected());
    ASSERT_TRUE(connections.back()->Send(request));
  }
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < connections.size(); ++i) connections[i]->Close(i % 2 == 1);
  ExpectAllServed();
}

TEST(ServiceStopTest, SigtermDuringARecognitionStopsWithinFiveSecondsAndExitsZero) {
  const Bytes page = BigPage();
  struct Row {
    const char* when;
    std::chrono::milliseconds delay;
  };
  // Layout analysis of this page (about 2 s here) cannot be cancelled, so
  // the first row stops while an engine cannot hear it; word recognition
  // (15 s in all) can, and its client is told why.
  const Row rows[] = {{"during layout analysis", 500ms}, {"during word recognition", 3000ms}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.when);
    auto started = ServiceProcess::Start(testing::ServiceOptions());
    ASSERT_TRUE(started) << started.error();
    ServiceProcess& service = **started;
    auto reply = std::async(std::launch::async, [&] {
      return RecognizeImage(page, Settings{service.url(), Signature()});
    });
    std::this_thread::sleep_for(row.delay);
    const Clock::time_point before = Clock::now();
    const std::optional<int> status = service.Stop(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
    std::cout << "SIGTERM " << row.when << ": the service stopped after " << took.count() << " ms"
              << std::endl;
    EXPECT_EQ(status, 0) << service.log();
    EXPECT_LT(took, 5s);
    // The recognition was cut short, not waited for.
    const auto text = reply.get();
    ASSERT_FALSE(text) << "the recognition finished before the stop: " << *text;
    if (row.delay >= 3000ms) {
      EXPECT_EQ(text.error().http_status, 503) << DescribeError(text.error());
    }
  }
}

}  // namespace
}  // namespace ulvexocr
