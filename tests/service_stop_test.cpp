// Stopping the service: prompt whether or not it ever served, a running
// recognition cut short, and a bounded wait for an engine that cannot hear
// the stop. The engines are stand-ins, so each case happens for certain.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "engine/engine.h"
#include "service/service.h"

namespace ulvexocr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = RecognitionService::ServeOutcome;

constexpr char kSignature[] = "Stop+Test/0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR";

// What a stand-in engine and the test share.
struct Gate {
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
};

// Hears the stop as Tesseract does during word recognition, or ignores it
// until the test releases it, as Tesseract does during layout analysis.
class StandInEngine : public Engine {
 public:
  StandInEngine(Gate& gate, bool hears_the_stop) : gate_(gate), hears_the_stop_(hears_the_stop) {}

  std::expected<RecognizedPage, RecognitionFailure> RecognizePage(
      const Pix&, std::chrono::milliseconds, const std::atomic<bool>& stop) override {
    gate_.started = true;
    const auto deadline = Clock::now() + 30s;  // a broken test must not hang for ever
    while (Clock::now() < deadline) {
      if (hears_the_stop_ && stop) return std::unexpected(RecognitionFailure::kStopped);
      if (!hears_the_stop_ && gate_.released) return RecognizedPage{.width = 1, .height = 1, .lines = {{.text = "late"}}};
      std::this_thread::sleep_for(2ms);
    }
    return std::unexpected(RecognitionFailure::kFailed);
  }

 private:
  Gate& gate_;
  bool hears_the_stop_;
};

struct Reply {
  int status = 0;
  std::string body;
};

class ServiceStopTest : public ::testing::Test {
 protected:
  void Start(bool hears_the_stop) {
    std::vector<std::unique_ptr<Engine>> engines;
    engines.push_back(std::make_unique<StandInEngine>(gate_, hears_the_stop));
    pool_ = std::make_unique<EnginePool>(std::move(engines), 4);
    ServiceOptions options;
    options.port = 0;
    options.signature = kSignature;
    service_ = std::make_unique<RecognitionService>(options, *pool_);
  }

  // A real image, so that it passes the service's checks on its way to the engine.
  static std::string Body() {
    std::ifstream in(ULVEXOCR_TESTDATA_DIR "/phototest.tif", std::ios::binary);
    const Bytes image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_FALSE(image.empty());
    return BuildRequestBody(kSignature, image);
  }

  std::future<Reply> PostAsync(const std::string& url) {
    return std::async(std::launch::async, [url, body = Body()] {
      httplib::Client client(url);
      client.set_read_timeout(60s);
      const auto reply = client.Post(kRecognitionPath, body, kFormContentType);
      return reply ? Reply{reply->status, reply->body} : Reply{};
    });
  }

  // Waits until the engine has the request, then asks to stop.
  RecognitionService::StopWaiter StopOnceStarted() {
    return [this](const std::atomic<bool>& serving_ended) {
      while (!gate_.started && !serving_ended) std::this_thread::sleep_for(2ms);
      return !serving_ended;
    };
  }

  Gate gate_;
  std::unique_ptr<EnginePool> pool_;
  std::unique_ptr<RecognitionService> service_;  // destroyed before the pool
};

// Stop() once spun for ever unless Listen() had been called.
TEST_F(ServiceStopTest, StopIsPromptWithoutListen) {
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound" : "not bound");
    Start(true);
    if (bound) {
      ASSERT_TRUE(service_->Bind().has_value());
    }
    auto stopped = std::async(std::launch::async, [this] { service_->Stop(); });
    ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready) << "Stop() did not return";
    // A Listen() after the stop serves nothing and returns at once.
    auto listened = std::async(std::launch::async, [this] { return service_->Listen(); });
    ASSERT_EQ(listened.wait_for(2s), std::future_status::ready) << "Listen() served after Stop()";
    EXPECT_TRUE(listened.get());
    service_.reset();
  }
}

TEST_F(ServiceStopTest, StopCutsARunningRecognitionShort) {
  Start(true);
  const auto url = service_->Bind();
  ASSERT_TRUE(url.has_value()) << url.error();
  auto reply = PostAsync(*url);
  const auto start = Clock::now();
  EXPECT_EQ(service_->Serve(StopOnceStarted(), 5s), Outcome::kStopped);
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(gate_.started) << "no recognition was running when the stop came";
  const Reply r = reply.get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"the service is stopping"})");
}

// Past the grace period the service says so at once, without waiting for
// the engine; it is still whole, so the engine's late answer goes out.
TEST_F(ServiceStopTest, EngineDeafToTheStopEndsTheGracePeriod) {
  Start(false);
  const auto url = service_->Bind();
  ASSERT_TRUE(url.has_value()) << url.error();
  auto reply = PostAsync(*url);
  constexpr auto kGrace = 300ms;
  Clock::time_point asked{};
  const Outcome outcome = service_->Serve(
      [&](const std::atomic<bool>& serving_ended) {
        const bool stop = StopOnceStarted()(serving_ended);
        asked = Clock::now();
        return stop;
      },
      kGrace);
  const auto waited = Clock::now() - asked;
  EXPECT_EQ(outcome, Outcome::kEngineStillBusy);
  EXPECT_GE(waited, kGrace);
  EXPECT_LT(waited, kGrace + 2s);
  gate_.released = true;
  const Reply r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"lines":["late"]})");
}

// Serving that ends by itself (here: nothing was bound) is a failure, and
// the wait for a stop hears of it.
TEST_F(ServiceStopTest, ServingThatEndsByItselfIsAFailure) {
  Start(true);
  auto outcome = std::async(std::launch::async, [this] {
    return service_->Serve(
        [](const std::atomic<bool>& serving_ended) {
          while (!serving_ended) std::this_thread::sleep_for(2ms);
          return false;
        },
        1s);
  });
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), Outcome::kFailed);
}

}  // namespace
}  // namespace ulvexocr
