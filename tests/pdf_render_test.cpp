// PDF pages rendered by a child process: the reply format between the
// renderer and the service, then the real service with the real renderer
// and with renderers that crash, hang, lie or go beyond their memory.
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/rendered_page.h"
#include "protocol/protocol.h"
#include "tests/support/service_process.h"
#include "tests/support/shared_service.h"
#include "tests/support/test_documents.h"
#include "tests/support/test_images.h"

namespace ulvexocr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kFaultRenderer[] = ULVEXOCR_BIN_DIR "/fault_renderer";
constexpr char kRealRenderer[] = ULVEXOCR_BIN_DIR "/ulvexocr-pdf-render";

TEST(RenderedPageHeaderTest, RoundTripsAndRefusesAnythingElse) {
  for (const RenderedPageHeader header :
       {RenderedPageHeader{1, 1, false}, {2481, 3508, true}, {0xFFFFFFFF, 7, false}}) {
    std::array<std::uint8_t, kRenderedPageHeaderBytes> bytes;
    EncodeRenderedPageHeader(header, bytes);
    const auto decoded = DecodeRenderedPageHeader(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, header.width);
    EXPECT_EQ(decoded->height, header.height);
    EXPECT_EQ(decoded->has_text, header.has_text);
  }
  std::array<std::uint8_t, kRenderedPageHeaderBytes> good;
  EncodeRenderedPageHeader({10, 20, true}, good);
  const struct {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  } damages[] = {{"magic", 0, 'u'}, {"last magic byte", 3, 0}, {"unknown flag", 12, 3}, {"high flag", 15, 0x80}};
  for (const auto& damage : damages) {
    auto bytes = good;
    bytes[damage.at] = damage.value;
    EXPECT_FALSE(DecodeRenderedPageHeader(bytes)) << damage.name;
  }
}

std::string Body(const Bytes& document) { return BuildRequestBody(testing::kTestSignature, document); }

struct Reply {
  int status = 0;
  std::string body;
};

Reply Post(int port, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120s);
  const auto reply = client.Post(kRecognitionPath, body, kFormContentType);
  if (!reply) return {};
  return {reply->status, reply->body};
}

std::vector<std::string> LinesOf(const Reply& reply) {
  const auto json = nlohmann::json::parse(reply.body, nullptr, false);
  if (!json.is_object() || !json.contains("lines")) {
    ADD_FAILURE() << "no lines in reply " << reply.status << " " << reply.body;
    return {};
  }
  return json["lines"].get<std::vector<std::string>>();
}

// The processes that `pid` has started and not yet reaped, from any of its
// threads.
std::string ChildrenOf(pid_t pid) {
  std::string children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream file(task.path() / "children");
    std::stringstream ids;
    ids << file.rdbuf();
    children += ids.str();
  }
  return children;
}

const std::vector<std::string> kLines = {"Render each page apart", "then read it"};

Bytes ImageWithLines() { return testing::EncodeImage(testing::RenderLines(kLines)); }

TEST(PdfRenderingTest, RealRendererReadsPagesUpToTheLargestAllowed) {
  auto started = testing::ServiceProcess::Start(testing::ServiceOptions({"--languages", "eng", "--engines", "1"}));
  ASSERT_TRUE(started) << started.error();
  const int port = (*started)->port();
  const Reply text = Post(port, Body(testing::TextPdf({kLines})));
  EXPECT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(LinesOf(text), kLines);
  // 7042 x 7042 pixels at 300 dpi, just under the 50 megapixels allowed:
  // the renderer's memory limit leaves it room.
  const Reply largest = Post(port, Body(testing::BlankPdf("0 0 1690 1690")));
  EXPECT_EQ(largest.status, 200) << largest.body;
  EXPECT_EQ(ChildrenOf((*started)->pid()), "");
  EXPECT_EQ((*started)->Stop(), 0) << (*started)->log();
}

// Each failure is this request's alone: the page is named, the renderer
// is reaped, the engine goes back to the pool and the next request is read.
TEST(PdfRenderingTest, FaultyRenderersFailTheirRequestOnly) {
  const struct {
    const char* mode;
    int status;
    std::string error;  // the start of the reply's error
    std::chrono::milliseconds within;
  } cases[] = {
      // Page 1 renders, page 2 crashes.
      {"crash", 400, "page 2 of the PDF could not be rendered: its renderer crashed (signal 11, ", 10s},
      {"allocate", 400, "page 1 of the PDF could not be rendered: it needs more than the ", 10s},
      {"tiny", 400, "page 1 of the PDF could not be rendered: its renderer gave a page of 1 x 1 pixels instead of ",
       10s},
      // --timeout 2: within the limit and one more second.
      {"hang", 503, "page 1 of the PDF took longer to render than the page's time limit (2000 ms)", 3s},
  };
  const Bytes pdf = testing::TextPdf({kLines, kLines});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::ServiceProcess::Options options = testing::ServiceOptions(
        {"--languages", "eng", "--engines", "1", "--timeout", "2", "--pdf-renderer", kFaultRenderer});
    options.environment.emplace_back("ULVEXOCR_FAULT_RENDERER", c.mode);
    options.environment.emplace_back("ULVEXOCR_REAL_RENDERER", kRealRenderer);
    auto started = testing::ServiceProcess::Start(options);
    ASSERT_TRUE(started) << started.error();
    const int port = (*started)->port();

    const auto start = Clock::now();
    const Reply failed = Post(port, Body(pdf));
    EXPECT_LT(Clock::now() - start, c.within);
    EXPECT_EQ(failed.status, c.status) << failed.body;
    const auto json = nlohmann::json::parse(failed.body, nullptr, false);
    const bool named = json.is_object() && json.contains("error") &&
                       json["error"].get<std::string>().starts_with(c.error);
    EXPECT_TRUE(named) << failed.body;
    EXPECT_EQ(ChildrenOf((*started)->pid()), "");

    const Reply next = Post(port, Body(ImageWithLines()));
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(LinesOf(next), kLines);
    EXPECT_EQ((*started)->Stop(), 0) << (*started)->log();
  }
}

// Stopping the service ends a page's renderer at once, not at its limit.
TEST(PdfRenderingTest, StoppingEndsARenderer) {
  testing::ServiceProcess::Options options = testing::ServiceOptions(
      {"--languages", "eng", "--engines", "1", "--timeout", "60", "--pdf-renderer", kFaultRenderer});
  options.environment.emplace_back("ULVEXOCR_FAULT_RENDERER", "hang");
  auto started = testing::ServiceProcess::Start(options);
  ASSERT_TRUE(started) << started.error();
  auto reply = std::async(std::launch::async,
                          [port = (*started)->port(), body = Body(testing::TextPdf({kLines}))] { return Post(port, body); });
  // Until the renderer runs.
  const auto give_up = Clock::now() + 10s;
  while (ChildrenOf((*started)->pid()).empty() && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
  ASSERT_NE(ChildrenOf((*started)->pid()), "");
  const auto start = Clock::now();
  EXPECT_EQ((*started)->Stop(10s), 0) << (*started)->log();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(reply.get().status, 503);
}

}  // namespace
}  // namespace ulvexocr
