// The recognition service under load and under client faults: many
// concurrent recognitions, clients that vanish in the middle of a request,
// and a stop in the middle of a recognition.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "encoding/base64.h"
#include "protocol/protocol.h"
#include "client/request.h"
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

// A loopback TCP connection that the test drives by hand, from 127.0.0.1 or
// another loopback address, so that many of them count as several clients.
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& source = "127.0.0.1")
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) Close();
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
  int fd() const { return fd_; }

  // What arrives until the peer closes or `limit` passes.
  std::string ReceiveUntilClosed(std::chrono::milliseconds limit) {
    std::string received;
    const Clock::time_point deadline = Clock::now() + limit;
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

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
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

// ---------------------------------------------------------------------------
// Slow and idle clients

// 127.0.0.(first + i / per_address): spreads connections over addresses.
std::string LoopbackAddress(int i, int per_address, int first = 2) {
  return "127.0.0." + std::to_string(first + i / per_address);
}

// A service's thread count, from /proc.
long ThreadCount(pid_t pid) { return ResidentKib(pid, "Threads:"); }

// The status of an HTTP answer ("HTTP/1.1 408 ..."), 0 for none.
int StatusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// 100 clients that trickle their headers and 100 that trickle their bodies,
// as an attacker on the network would, from several addresses (so that the
// per-address cap leaves them in): a normal recognition meanwhile is
// answered before any of them could have been dropped, and each of them is
// dropped with 408 by its own deadline.
TEST(SlowClientsTest, SlowHeadersAndBodiesNeitherDelayANormalRecognitionNorStay) {
  auto started = ServiceProcess::Start(testing::ServiceOptions({"--languages", "eng"}));
  ASSERT_TRUE(started) << started.error();
  ServiceProcess& service = **started;
  constexpr int kEach = 100;
  // The defaults that this test relies on.
  constexpr auto kHeaderTimeout = 5s;
  constexpr auto kBodyGrace = 10s;

  struct Slow {
    std::unique_ptr<RawConnection> connection;
    bool body;  // else headers
    std::string answer;
    std::optional<Clock::duration> dropped_after;
  };
  const Sample sample{"Hello world", EncodeImage(RenderLines({"Hello world"}, 40))};
  std::vector<Slow> slow;
  const std::string body_headers = "POST " + std::string(kRecognitionPath) +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kFormContentType +
                                   "\r\nContent-Length: 1000000\r\n\r\n";
  const Clock::time_point opened = Clock::now();
  for (int i = 0; i < 2 * kEach; ++i) {
    const bool body = i % 2 == 1;
    auto connection = std::make_unique<RawConnection>(service.port(), LoopbackAddress(i, 20));
    ASSERT_TRUE(connection->connected()) << LoopbackAddress(i, 20);
    ASSERT_TRUE(
        connection->Send(body ? body_headers : "POST " + std::string(kRecognitionPath) + " HTTP/1.1\r\n"));
    slow.push_back({std::move(connection), body, "", std::nullopt});
  }
  // Four bytes every two seconds from each, until the service drops it.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (Slow& s : slow) {
        if (!s.dropped_after) s.connection->Send(s.body ? "AAAA" : "X-A:");
      }
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  std::this_thread::sleep_for(500ms);
  const Clock::time_point asked = Clock::now();
  const auto text = RecognizeImage(sample.png, Settings{service.url(), Signature()});
  const auto answered_after = Clock::now() - asked;
  ASSERT_TRUE(text) << DescribeError(text.error()) << "\n" << service.log();
  EXPECT_EQ(*text, sample.text);
  // Nothing of the slow clients was freed before their first deadline.
  EXPECT_LT(Clock::now() - opened, kHeaderTimeout) << "the recognition waited for the slow clients";

  // Each is answered 408 and closed; the stream of bytes never resets a deadline.
  const Clock::time_point wait_until = Clock::now() + kBodyGrace + 15s;
  std::size_t left = slow.size();
  while (left > 0 && Clock::now() < wait_until) {
    std::vector<pollfd> entries;
    std::vector<Slow*> waiting;
    for (Slow& s : slow) {
      if (s.dropped_after) continue;
      entries.push_back({s.connection->fd(), POLLIN, 0});
      waiting.push_back(&s);
    }
    if (poll(entries.data(), entries.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      waiting[i]->answer = waiting[i]->connection->ReceiveUntilClosed(2s);
      waiting[i]->dropped_after = Clock::now() - opened;
      --left;
    }
  }
  done = true;
  trickle.join();
  EXPECT_EQ(left, 0u) << "slow connections still open after " << Fixed(Seconds(Clock::now() - opened), 1)
                      << " s";
  double latest_header = 0, latest_body = 0;
  for (const Slow& s : slow) {
    if (!s.dropped_after) continue;
    const double after = Seconds(*s.dropped_after);
    (s.body ? latest_body : latest_header) = std::max(s.body ? latest_body : latest_header, after);
    EXPECT_EQ(StatusOf(s.answer), 408) << s.answer;
    EXPECT_NE(
        s.answer.find(s.body ? "the request body came slower than 16384 bytes per second after its first 10 s"
                             : "the request headers did not arrive within 5 s"),
        std::string::npos)
        << s.answer;
    // Not before its deadline.
    EXPECT_GE(after, Seconds(s.body ? kBodyGrace : kHeaderTimeout) - 0.5);
  }
  std::cout << "slow clients: a recognition answered in " << Fixed(Seconds(answered_after), 2) << " s beside "
            << kEach << " slow-header and " << kEach << " slow-body connections; the last dropped after "
            << Fixed(latest_header, 1) << " s (headers) and " << Fixed(latest_body, 1) << " s (bodies)"
            << std::endl;

  const auto again = RecognizeImage(sample.png, Settings{service.url(), Signature()});
  EXPECT_TRUE(again && *again == sample.text);
  EXPECT_EQ(service.Stop(), 0) << service.log();
}

// Connections that wait between requests, or for their headers, take no
// thread, and idle ones are closed after --keep-alive-timeout.
TEST(SlowClientsTest, IdleConnectionsHoldNoThreadAndAreClosed) {
  auto started = ServiceProcess::Start(
      testing::ServiceOptions({"--languages", "eng", "--engines", "1", "--keep-alive-timeout", "1"}));
  ASSERT_TRUE(started) << started.error();
  ServiceProcess& service = **started;
  const long threads_before = ThreadCount(service.pid());
  constexpr int kIdle = 300;
  // One after another, so that one thread could serve them all: idle
  // connections keep none.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto& connection =
        idle.emplace_back(std::make_unique<RawConnection>(service.port(), LoopbackAddress(i, 30)));
    ASSERT_TRUE(connection->connected());
    ASSERT_TRUE(connection->Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Headers and body may come apart: read up to the body, "ok".
    std::string answer;
    while (!answer.ends_with("\r\n\r\nok")) {
      char buffer[256];
      pollfd entry{connection->fd(), POLLIN, 0};
      ASSERT_EQ(poll(&entry, 1, 10000), 1) << answer;
      const ssize_t n = recv(connection->fd(), buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << answer;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(StatusOf(answer), 200);
  }
  const long threads_idle = ThreadCount(service.pid());
  std::cout << "idle connections: " << kIdle << " kept alive; service threads " << threads_before
            << " before, " << threads_idle << " with them idle" << std::endl;
  EXPECT_LT(threads_idle, threads_before + kIdle / 10) << "idle connections hold threads";
  const auto text =
      RecognizeImage(EncodeImage(RenderLines({"Quick fox"}, 40)), Settings{service.url(), Signature()});
  EXPECT_TRUE(text && *text == "Quick fox");

  // Closed by the service (no answer, just the close) within a few seconds.
  for (auto& connection : idle) EXPECT_EQ(connection->ReceiveUntilClosed(5s), "");
  EXPECT_EQ(service.Stop(), 0) << service.log();
}

TEST(SlowClientsTest, ConnectionsBeyondThePerAddressCapGet503AtOnce) {
  auto started = ServiceProcess::Start(testing::ServiceOptions(
      {"--languages", "eng", "--engines", "1", "--max-connections-per-address", "4"}));
  ASSERT_TRUE(started) << started.error();
  ServiceProcess& service = **started;
  // The start-up health check's connection counts until the service has
  // seen it close.
  std::this_thread::sleep_for(300ms);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(held.back()->connected());
  }
  std::this_thread::sleep_for(200ms);
  // Answered before it sends anything.
  RawConnection fifth(service.port());
  const Clock::time_point before = Clock::now();
  const std::string answer = fifth.ReceiveUntilClosed(3s);
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_EQ(StatusOf(answer), 503) << answer << service.log();
  EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
  EXPECT_NE(
      answer.find(R"({"error":"too many connections from 127.0.0.1 (at most 4 at once); try again later"})"),
      std::string::npos)
      << answer;
  // The client shows the reason.
  const Bytes png = EncodeImage(RenderLines({"Lazy dog"}, 40));
  const auto refused = RecognizeImage(png, Settings{service.url(), Signature()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 503) << DescribeError(refused.error());
  // Another address is not affected; freed room is taken again.
  RawConnection other(service.port(), "127.0.0.2");
  ASSERT_TRUE(other.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(StatusOf(other.ReceiveUntilClosed(5s)), 200);
  held.clear();
  std::this_thread::sleep_for(300ms);
  const auto text = RecognizeImage(png, Settings{service.url(), Signature()});
  EXPECT_TRUE(text && *text == "Lazy dog") << (text ? *text : DescribeError(text.error()));
  EXPECT_EQ(service.Stop(), 0) << service.log();
}

// Over the cap on all connections, a client that has already sent its
// request still reads its 503: the service closes gracefully, where closing
// on an unread request would reset the connection and lose the answer.
TEST(SlowClientsTest, AConnectionOverTheCapReadsIts503) {
  auto started = ServiceProcess::Start(
      testing::ServiceOptions({"--languages", "eng", "--engines", "1", "--max-connections", "4"}));
  ASSERT_TRUE(started) << started.error();
  ServiceProcess& service = **started;
  std::this_thread::sleep_for(300ms);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(service.port(), LoopbackAddress(i, 1)));
    ASSERT_TRUE(held.back()->connected());
  }
  std::this_thread::sleep_for(200ms);
  RawConnection over(service.port(), "127.0.0.9");
  ASSERT_TRUE(over.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Time for a reset to arrive before the answer is read.
  std::this_thread::sleep_for(300ms);
  const std::string answer = over.ReceiveUntilClosed(3s);
  EXPECT_EQ(StatusOf(answer), 503) << answer;
  EXPECT_NE(answer.find("the service has too many connections open"), std::string::npos) << answer;
  held.clear();
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(service.log().find("connection from 127.0.0.9: 503 the service has too many connections open"),
            std::string::npos)
      << service.log();
  EXPECT_EQ(service.Stop(), 0) << service.log();
}

// Behind a reverse proxy every connection comes from the proxy's address:
// from a trusted proxy the cap counts the client its X-Forwarded-For names
// (the last address the proxy added, not what the client wrote before it);
// from anyone else the header changes nothing.
TEST(SlowClientsTest, ThePerAddressCapCountsTheClientsBehindATrustedProxy) {
  auto started = ServiceProcess::Start(testing::ServiceOptions({"--languages", "eng", "--engines", "1",
                                                                "--max-connections-per-address", "2",
                                                                "--trusted-proxy", "127.0.0.1"}));
  ASSERT_TRUE(started) << started.error();
  ServiceProcess& service = **started;
  std::this_thread::sleep_for(300ms);
  const struct {
    const char* source;
    const char* forwarded_for;
    const char* refused_as;  // nullptr: let in
  } rows[] = {
      {"127.0.0.1", "10.0.0.1", nullptr},
      {"127.0.0.1", "10.0.0.2", nullptr},
      {"127.0.0.1", "10.0.0.3", nullptr},
      {"127.0.0.1", "10.0.0.1", nullptr},
      {"127.0.0.1", "10.0.0.1", "10.0.0.1"},
      {"127.0.0.1", "192.0.2.9, 10.0.0.1", "10.0.0.1"},
      {"127.0.0.2", "10.0.0.5", nullptr},
      {"127.0.0.2", "10.0.0.6", nullptr},
      {"127.0.0.2", "10.0.0.7", "127.0.0.2"},
  };
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.source) + " for " + row.forwarded_for);
    auto connection = std::make_unique<RawConnection>(service.port(), row.source);
    ASSERT_TRUE(connection->connected());
    // A request whose body has only begun: it holds its connection.
    ASSERT_TRUE(connection->Send("POST " + std::string(kRecognitionPath) +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + row.forwarded_for +
                                 "\r\nContent-Type: " + kFormContentType +
                                 "\r\nContent-Length: 1000\r\n\r\ntext="));
    const std::string answer = connection->ReceiveUntilClosed(row.refused_as ? 3s : 300ms);
    if (row.refused_as) {
      EXPECT_EQ(StatusOf(answer), 503) << answer;
      EXPECT_NE(answer.find(std::string("too many connections from ") + row.refused_as + " (at most 2 at once)"),
                std::string::npos)
          << answer;
    } else {
      EXPECT_EQ(answer, "");
    }
    held.push_back(std::move(connection));
  }
  held.clear();
  EXPECT_EQ(service.Stop(), 0) << service.log();
}

// ---------------------------------------------------------------------------
// Heavy uploads

constexpr std::size_t kBigImageBytes = 45'000'000;

// A PNG of one line of text, padded to `size` bytes by a private ancillary
// chunk of random bytes, which decoders skip: an image as heavy to upload as
// a large scan, quick to recognise.
Bytes PaddedPng(const std::string& text, std::size_t size) {
  Bytes png = EncodeImage(RenderLines({text}, 40));
  const std::size_t iend = png.size() - 12;
  const std::size_t pad = size - png.size() - 12;
  Bytes chunk(12 + pad);
  chunk[0] = static_cast<std::uint8_t>(pad >> 24);
  chunk[1] = static_cast<std::uint8_t>(pad >> 16);
  chunk[2] = static_cast<std::uint8_t>(pad >> 8);
  chunk[3] = static_cast<std::uint8_t>(pad);
  std::memcpy(&chunk[4], "ulVx", 4);
  std::mt19937 random(7);
  for (std::size_t i = 8; i < 8 + pad; ++i) chunk[i] = static_cast<std::uint8_t>(random());
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, &chunk[4], static_cast<unsigned>(pad + 4)));
  for (int i = 0; i < 4; ++i) chunk[8 + pad + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  png.insert(png.begin() + static_cast<std::ptrdiff_t>(iend), chunk.begin(), chunk.end());
  return png;
}

// 16 uploads of 45 MB images at once, half a real image and half junk: each
// gets a definite answer (its text, 400, or 503 with a reason), the service's
// memory stays within its budget and the engines' working set, and it serves
// normally afterwards.
TEST(HeavyUploadTest, SixteenConcurrentLargeUploadsStayWithinTheBudget) {
  constexpr std::size_t kBudget = 200'000'000;
  auto started = ServiceProcess::Start(testing::ServiceOptions(
      {"--languages", "eng", "--engines", "2", "--memory-budget", std::to_string(kBudget)}));
  ASSERT_TRUE(started) << started.error();
  ServiceProcess& service = **started;
  const Settings settings{service.url(), Signature()};
  const Bytes png = PaddedPng("Big upload", kBigImageBytes);
  ASSERT_EQ(png.size(), kBigImageBytes);
  Bytes junk(kBigImageBytes);
  std::mt19937 random(11);
  for (auto& byte : junk) byte = static_cast<std::uint8_t>(random());

  // Warm up the engines: their working set is part of the base.
  for (int i = 0; i < 2; ++i) {
    const auto warm = RecognizeImage(EncodeImage(RenderLines({"Warm"}, 40)), settings);
    ASSERT_TRUE(warm) << DescribeError(warm.error());
  }
  const long rss_before = ResidentKib(service.pid());

  constexpr int kUploads = 16;
  std::map<std::string, int> outcomes;
  std::mutex mutex;
  std::vector<std::thread> clients;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&, i] {
      const bool real = i % 2 == 0;
      const auto text = RecognizeImage(real ? png : junk, settings);
      std::string outcome;
      if (text) {
        outcome = *text == "Big upload" ? "recognised" : "wrong text: " + *text;
      } else if (text.error().http_status == 400 && !real &&
                 DescribeError(text.error()).find("no format") != std::string::npos) {
        outcome = "400 for junk";
      } else if (text.error().http_status == 503 &&
                 DescribeError(text.error()).find("no memory to spare") != std::string::npos) {
        outcome = "503 for memory";
      } else {
        outcome = (real ? "image: " : "junk: ") + DescribeError(text.error());
      }
      std::lock_guard lock(mutex);
      ++outcomes[outcome];
    });
  }
  for (std::thread& client : clients) client.join();
  const double seconds = Seconds(Clock::now() - start);
  const long peak = ResidentKib(service.pid(), "VmHWM:");

  std::string summary;
  for (const auto& [outcome, count] : outcomes) summary += " " + std::to_string(count) + " " + outcome + ";";
  const double growth = Mib(peak - rss_before);
  std::cout << "heavy uploads: " << kUploads << " x " << kBigImageBytes / 1'000'000 << " MB in "
            << Fixed(seconds, 1) << " s:" << summary << " service RSS " << Fixed(Mib(rss_before), 1)
            << " MiB before, peak " << Fixed(Mib(peak), 1) << " MiB (+" << Fixed(growth, 1) << " MiB; budget "
            << Fixed(kBudget / 1048576.0, 1) << " MiB)" << std::endl;
  for (const auto& [outcome, count] : outcomes) {
    EXPECT_TRUE(outcome == "recognised" || outcome == "400 for junk" || outcome == "503 for memory")
        << count << " x " << outcome;
  }
  EXPECT_GE(outcomes["recognised"] + outcomes["400 for junk"], 1) << summary;
  if (kBoundsMemory) {
    // The engines' working set for a small image and the connections'
    // buffers: well under 64 MiB.
    EXPECT_LT(peak - rss_before, static_cast<long>(kBudget / 1024) + 64 * 1024) << summary;
  }
  const auto after = RecognizeImage(EncodeImage(RenderLines({"Paper boat"}, 40)), settings);
  EXPECT_TRUE(after && *after == "Paper boat") << (after ? *after : DescribeError(after.error()));
  EXPECT_EQ(service.Stop(), 0) << service.log();
}

// An upload that the whole budget could never hold is refused for good by
// its announced length, before its body is read.
TEST(HeavyUploadTest, AnUploadBeyondTheBudgetIsRefusedBeforeItsBodyIsRead) {
  auto started = ServiceProcess::Start(
      testing::ServiceOptions({"--languages", "eng", "--engines", "1", "--memory-budget", "20000000"}));
  ASSERT_TRUE(started) << started.error();
  ServiceProcess& service = **started;
  const Settings settings{service.url(), Signature()};
  const auto refused = RecognizeImage(PaddedPng("Too big", 30'000'000), settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 413);
  EXPECT_NE(DescribeError(refused.error()).find("more than the service's whole --memory-budget of 20000000 bytes"),
            std::string::npos)
      << DescribeError(refused.error());
  const auto fits = RecognizeImage(PaddedPng("Fits", 10'000'000), settings);
  EXPECT_TRUE(fits && *fits == "Fits") << (fits ? *fits : DescribeError(fits.error()));
  std::this_thread::sleep_for(100ms);
  // The log counts the body bytes read: none for the refused one.
  EXPECT_NE(service.log().find(" POST /inotes/api/hackathonocr 413 0 bytes "), std::string::npos)
      << service.log();
  EXPECT_EQ(service.Stop(), 0) << service.log();
}

// What an engine holds while it reads a page counts against the budget: a
// blank 7000 x 7000 page of one bit a pixel (6 MB decoded) takes the PP-OCR
// engine half a gigabyte in colour, more than a 192 MiB budget could ever
// hold, so it is refused for good (413), where Tesseract reads it (its
// preparation counted at 133 MB); a small page still fits.
TEST(HeavyUploadTest, AnEnginesWorkingMemoryCountsAgainstTheBudget) {
  QImage blank(7000, 7000, QImage::Format_Mono);
  blank.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
  blank.fill(0);
  const Bytes big = EncodeImage(blank);
  const Bytes line = EncodeImage(RenderLines({"Small page"}, 40));
  const struct {
    const char* engine;
    const Bytes& image;
    std::optional<std::string> text;  // nullopt: refused as never fitting the budget
  } cases[] = {
      {"paddle", big, std::nullopt},
      {"paddle", line, "Small page"},
      {"tesseract", big, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + ", " + std::to_string(c.image.size()) + " bytes");
    if (std::string_view(c.engine) == "paddle" && !testing::HavePaddleFiles()) {
      std::cout << testing::kNoPaddleFiles << std::endl;
      continue;
    }
    auto started = ServiceProcess::Start(testing::ServiceOptions(
        {"--engine", c.engine, "--languages", "eng", "--engines", "1", "--memory-budget", "201326592"}));
    ASSERT_TRUE(started) << started.error();
    ServiceProcess& service = **started;
    const auto text = RecognizeImage(c.image, Settings{service.url(), Signature()});
    if (c.text) {
      EXPECT_TRUE(text && *text == *c.text) << (text ? *text : DescribeError(text.error()));
    } else {
      ASSERT_FALSE(text) << *text;
      EXPECT_EQ(text.error().http_status, 413);
      EXPECT_NE(DescribeError(text.error()).find("more than the service's whole --memory-budget of 201326592"),
                std::string::npos)
          << DescribeError(text.error());
    }
    EXPECT_EQ(service.Stop(), 0) << service.log();
  }
}

// A page that needs more than the whole budget is refused at once as too
// large, naming the setting, never told to try again; the service said at
// start-up that its pixel limit does not fit its budget.
TEST(HeavyUploadTest, APageThatCanNeverFitIsRefusedAtOnce) {
  auto started = ServiceProcess::Start(
      testing::ServiceOptions({"--languages", "eng", "--engines", "1", "--memory-budget", "20000000"}));
  ASSERT_TRUE(started) << started.error();
  ServiceProcess& service = **started;
  EXPECT_NE(service.log().find("the memory budget of 20000000 bytes cannot hold a page of 50000000 pixels"),
            std::string::npos)
      << service.log();
  // 42 MP of white: a photo's size, a few kilobytes of PNG.
  QImage photo(7000, 6000, QImage::Format_Grayscale8);
  photo.fill(255);
  // Encoded before the clock starts: under load, encoding 42 MP took most of the bound.
  const Bytes png = EncodeImage(photo);
  const Clock::time_point start = Clock::now();
  const auto refused = RecognizeImage(png, Settings{service.url(), Signature()});
  const double seconds = Seconds(Clock::now() - start);
  ASSERT_FALSE(refused) << *refused;
  EXPECT_EQ(refused.error().http_status, 413);
  EXPECT_NE(DescribeError(refused.error()).find("more than the service's whole --memory-budget of 20000000 bytes"),
            std::string::npos)
      << DescribeError(refused.error());
  // Not after a wait for room that could never come.
  EXPECT_LT(seconds, 1.5);
  EXPECT_EQ(service.Stop(), 0) << service.log();
}

// 40 uploads from 40 addresses, each announcing 60 MB and then stalling
// after the start of its image: those with a wrong signature get 403 the
// moment their signature field ends, and are closed; those with the right
// one hold only what they sent. A good client beside them is answered
// at once, where reserving each upload's announced size would have filled
// the budget many times over.
TEST(HeavyUploadTest, StalledUploadsNeitherHoldMemoryNorDelayAGoodClient) {
  auto started = ServiceProcess::Start(
      testing::ServiceOptions({"--languages", "eng", "--engines", "1", "--memory-budget", "200000000"}));
  ASSERT_TRUE(started) << started.error();
  ServiceProcess& service = **started;
  const auto opening = [](const std::string& signature) {
    std::string body = BuildRequestBody(signature, EncodeImage(RenderLines({"x"}, 20)));
    const std::size_t image = body.find("base64%2C", body.find(std::string("&") + kImageField + "="));
    EXPECT_NE(image, std::string::npos);
    body.resize(image + 9);
    return body + std::string(4096, 'A');
  };
  const std::string wrong = opening("Wrong+Signature/0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL");
  const std::string right = opening(Signature());
  const std::string headers = "POST " + std::string(kRecognitionPath) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kFormContentType +
                              "\r\nContent-Length: 60000000\r\n\r\n";
  constexpr int kUploads = 40;
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    auto connection = std::make_unique<RawConnection>(service.port(), LoopbackAddress(i, 1));
    ASSERT_TRUE(connection->connected()) << LoopbackAddress(i, 1);
    ASSERT_TRUE(connection->Send(headers + (i % 2 == 0 ? wrong : right)));
    uploads.push_back(std::move(connection));
  }
  std::this_thread::sleep_for(500ms);

  const Clock::time_point asked = Clock::now();
  const auto text = RecognizeImage(EncodeImage(RenderLines({"Paper boat"}, 40)), Settings{service.url(), Signature()});
  const double answered_after = Seconds(Clock::now() - asked);
  EXPECT_TRUE(text && *text == "Paper boat") << (text ? *text : DescribeError(text.error())) << "\n" << service.log();
  EXPECT_LT(answered_after, 10.0);

  for (int i = 0; i < kUploads; i += 2) {
    SCOPED_TRACE("upload " + std::to_string(i) + ", wrong signature");
    const std::string answer = uploads[static_cast<std::size_t>(i)]->ReceiveUntilClosed(2s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("wrong signature"), std::string::npos) << answer;
  }
  EXPECT_EQ(service.Stop(), 0) << service.log();
}

TEST(ServiceStopTest, SigtermDuringARecognitionStopsWithinFiveSecondsAndExitsZero) {
  const Bytes page = BigPage();
  // Layout analysis of this page (about 2 s here) cannot be cancelled, so
  // the first row stops while an engine cannot hear it; word recognition
  // (15 s in all) can, and its client is told why. Without image preparation,
  // which cannot be cancelled either. When the service reports that it had to
  // stop with the engine still busy, the second row did not yet reach word
  // recognition (a busy machine or a sanitizer slows layout analysis several
  // times), so it is tried again with a longer delay.
  struct Row {
    const char* when;
    std::vector<std::chrono::milliseconds> delays;
  };
  const Row rows[] = {{"during layout analysis", {500ms}},
                      {"during word recognition", {6000ms, 9000ms, 12000ms}}};
  constexpr std::string_view kStillBusy = "stopped while a recognition was still running";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.when);
    const bool needs_word_recognition = row.delays.size() > 1;
    for (std::size_t attempt = 0; attempt < row.delays.size(); ++attempt) {
      auto started = ServiceProcess::Start(testing::ServiceOptions({"--preparation", "none"}));
      ASSERT_TRUE(started) << started.error();
      ServiceProcess& service = **started;
      auto reply = std::async(std::launch::async, [&] {
        return RecognizeImage(page, Settings{service.url(), Signature()});
      });
      std::this_thread::sleep_for(row.delays[attempt]);
      const Clock::time_point before = Clock::now();
      const std::optional<int> status = service.Stop(10s);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
      std::cout << "SIGTERM " << row.when << " (after " << row.delays[attempt].count()
                << " ms): the service stopped after " << took.count() << " ms" << std::endl;
      EXPECT_EQ(status, 0) << service.log();
      EXPECT_LT(took, 5s);
      // The recognition was cut short, not waited for.
      const auto text = reply.get();
      ASSERT_FALSE(text) << "the recognition finished before the stop: " << *text;
      const bool still_busy = service.log().find(kStillBusy) != std::string::npos;
      if (!needs_word_recognition) break;
      if (still_busy && attempt + 1 < row.delays.size()) continue;
      EXPECT_FALSE(still_busy) << "never reached word recognition: " << service.log();
      EXPECT_EQ(text.error().http_status, 503) << DescribeError(text.error());
      break;
    }
  }
}

}  // namespace
}  // namespace ulvexocr
