// The command-line client's batch parts: the ordered runner with a fake
// recogniser, text file naming and atomic writing, progress texts.
#include "cli/batch.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "cli/output_files.h"
#include "cli/progress.h"
#include "encoding/file_name.h"

namespace ulvexocr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The runner

// Records what the runner does with a batch whose files take the given times.
struct FakeBatch {
  explicit FakeBatch(std::vector<std::chrono::milliseconds> durations) : durations(std::move(durations)) {}

  BatchCallbacks Callbacks() {
    BatchCallbacks callbacks;
    callbacks.recognize = [this](std::size_t index, FileControl& control) {
      if (index < read_first.size()) read_first[index]();
      if (!control.StartSending()) return FileOutcome{FileOutcome::Kind::kCancelled, {}};
      {
        std::lock_guard lock(mutex);
        taken.push_back(index);
        ++in_flight;
        max_in_flight = std::max(max_in_flight, in_flight);
      }
      const auto until = std::chrono::steady_clock::now() + durations[index];
      bool cancelled = false;
      while (std::chrono::steady_clock::now() < until) {
        if (control.cancel().stop_requested()) {
          cancelled = true;
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      if (cancelled) return FileOutcome{FileOutcome::Kind::kCancelled, {}};
      return FileOutcome{FileOutcome::Kind::kRecognised, "text " + std::to_string(index)};
    };
    callbacks.handle = [this](std::size_t index, FileOutcome outcome) {
      std::lock_guard lock(mutex);
      --in_flight;  // a file counts until handled
      handled.emplace_back(index, outcome.text);
      return stop_after < 0 || static_cast<int>(handled.size()) < stop_after;
    };
    return callbacks;
  }

  std::vector<std::chrono::milliseconds> durations;
  // Run before the file is sent, as its reading.
  std::vector<std::function<void()>> read_first;
  int stop_after = -1;
  std::mutex mutex;
  std::vector<std::size_t> taken;
  std::vector<std::pair<std::size_t, std::string>> handled;
  int in_flight = 0, max_in_flight = 0;
};

TEST(RunBatchTest, HandlesInInputOrderWithAtMostJobsInFlight) {
  std::mt19937 random(12);
  std::vector<std::chrono::milliseconds> durations;
  for (int i = 0; i < 30; ++i) durations.emplace_back(random() % 20);
  for (std::size_t jobs : {1u, 2u, 4u, 64u}) {
    SCOPED_TRACE(jobs);
    FakeBatch fake(durations);
    const std::atomic<int> interrupts{0};
    const BatchEnd end = RunBatch(durations.size(), {.jobs = jobs}, fake.Callbacks(), interrupts);
    EXPECT_EQ(end.handled, durations.size());
    EXPECT_FALSE(end.interrupted);
    EXPECT_FALSE(end.stopped);
    ASSERT_EQ(fake.handled.size(), durations.size());
    for (std::size_t i = 0; i < durations.size(); ++i) {
      EXPECT_EQ(fake.handled[i], std::make_pair(i, "text " + std::to_string(i)));
    }
    EXPECT_LE(fake.max_in_flight, static_cast<int>(jobs));
    if (jobs > 1) {
      EXPECT_GT(fake.max_in_flight, 1);
    }
  }
}

TEST(RunBatchTest, EmptyBatchEndsAtOnce) {
  FakeBatch fake({});
  const std::atomic<int> interrupts{0};
  EXPECT_EQ(RunBatch(0, {.jobs = 4}, fake.Callbacks(), interrupts).handled, 0u);
}

TEST(RunBatchTest, FirstInterruptFinishesTheFilesInFlightAndTakesNoMore) {
  FakeBatch fake(std::vector<std::chrono::milliseconds>(10, 300ms));
  std::atomic<int> interrupts{0};
  std::thread interrupter([&] {
    std::this_thread::sleep_for(100ms);
    interrupts = 1;
  });
  const BatchEnd end = RunBatch(10, {.jobs = 3}, fake.Callbacks(), interrupts);
  interrupter.join();
  EXPECT_TRUE(end.interrupted);
  EXPECT_EQ(end.handled, 3u);
  EXPECT_EQ(fake.taken.size(), 3u);
  ASSERT_EQ(fake.handled.size(), 3u);
  EXPECT_EQ(fake.handled[2], std::make_pair(std::size_t{2}, std::string("text 2")));
}

TEST(RunBatchTest, SecondInterruptAbandonsTheFilesInFlight) {
  // The first file is quick and handled; the others would take a minute.
  std::vector<std::chrono::milliseconds> durations(6, 60s);
  durations[0] = 0ms;
  FakeBatch fake(durations);
  std::atomic<int> interrupts{0};
  std::thread interrupter([&] {
    std::this_thread::sleep_for(200ms);
    interrupts = 1;
    std::this_thread::sleep_for(100ms);
    interrupts = 2;
  });
  const auto before = std::chrono::steady_clock::now();
  const BatchEnd end = RunBatch(6, {.jobs = 2}, fake.Callbacks(), interrupts);
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(end.interrupted);
  EXPECT_EQ(end.handled, 1u);
  EXPECT_EQ(fake.handled.size(), 1u);
  EXPECT_EQ(fake.taken.size(), 3u);  // file 0, then 1 and 2 in flight
}

// A read that does not end (a FIFO without a writer, a terminal) must not
// hold up the first interrupt: the file was not sent, so it is given up.
TEST(RunBatchTest, FirstInterruptGivesUpAFileStillBeingRead) {
  FakeBatch fake(std::vector<std::chrono::milliseconds>(4, 300ms));
  std::atomic<bool> readable{false};
  fake.read_first = {[&] {
    while (!readable) std::this_thread::sleep_for(1ms);
  }};
  std::atomic<int> interrupts{0};
  std::thread interrupter([&] {
    std::this_thread::sleep_for(100ms);
    interrupts = 1;
    std::this_thread::sleep_for(500ms);
    readable = true;  // within the grace period, so the batch can end cleanly
  });
  const BatchEnd end = RunBatch(4, {.jobs = 2, .abandon_grace = 5s}, fake.Callbacks(), interrupts);
  interrupter.join();
  EXPECT_TRUE(end.interrupted);
  EXPECT_EQ(end.handled, 2u);
  ASSERT_EQ(fake.handled.size(), 1u);  // file 1, sent; file 0 given up unsent
  EXPECT_EQ(fake.handled[0], std::make_pair(std::size_t{1}, std::string("text 1")));
  EXPECT_EQ(fake.taken, std::vector<std::size_t>{1});
}

TEST(RunBatchTest, AHandlerThatStopsEndsTheBatch) {
  FakeBatch fake(std::vector<std::chrono::milliseconds>(8, 5ms));
  fake.stop_after = 2;
  const std::atomic<int> interrupts{0};
  const BatchEnd end = RunBatch(8, {.jobs = 2}, fake.Callbacks(), interrupts);
  EXPECT_TRUE(end.stopped);
  EXPECT_EQ(end.handled, 2u);
  EXPECT_EQ(fake.handled.size(), 2u);
  EXPECT_LE(fake.taken.size(), 4u);
}

TEST(RunBatchTest, AnExceptionInARecognitionFailsThatFileOnly) {
  BatchCallbacks callbacks;
  callbacks.recognize = [](std::size_t index, FileControl&) {
    if (index == 1) throw std::runtime_error("boom");
    return FileOutcome{FileOutcome::Kind::kRecognised, "ok"};
  };
  std::vector<FileOutcome> outcomes;
  callbacks.handle = [&](std::size_t, FileOutcome outcome) {
    outcomes.push_back(std::move(outcome));
    return true;
  };
  const std::atomic<int> interrupts{0};
  RunBatch(3, {.jobs = 2}, callbacks, interrupts);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1].kind, FileOutcome::Kind::kFailed);
  EXPECT_EQ(outcomes[1].text, "internal error: boom");
  EXPECT_EQ(outcomes[2].kind, FileOutcome::Kind::kRecognised);
}

// ---------------------------------------------------------------------------
// Text files

TEST(TextFilePathTest, MirrorsPathsBelowTheirDeepestCommonFolder) {
  const fs::path cwd = fs::current_path();
  const struct {
    std::vector<std::string> inputs;
    std::vector<fs::path> expected;
  } cases[] = {
      {{"p1.png"}, {"out/p1.png.txt"}},
      {{"./p1.png", "p2.png"}, {"out/p1.png.txt", "out/p2.png.txt"}},
      // All in one folder: straight into the output folder.
      {{"scans/a/p1.png"}, {"out/p1.png.txt"}},
      {{"/home/li/scans/a.png"}, {"out/a.png.txt"}},
      {{"scans/a/p1.png", "scans/b/p1.png"}, {"out/a/p1.png.txt", "out/b/p1.png.txt"}},
      {{"scans//a/./x/../p1.png", "scans/b/q.png"}, {"out/a/p1.png.txt", "out/b/q.png.txt"}},
      {{"scans/p1.png", "scans/a/b/p2.png"}, {"out/p1.png.txt", "out/a/b/p2.png.txt"}},
      {{"/data/p1.png", "/srv/p2.png"}, {"out/data/p1.png.txt", "out/srv/p2.png.txt"}},
      {{"../p1.png", "p2.png"}, {"out/p1.png.txt", fs::path("out") / cwd.filename() / "p2.png.txt"}},
      {{"a/../../p1.png"}, {"out/p1.png.txt"}},
      {{"/../../etc/passwd"}, {"out/passwd.txt"}},
#ifdef _WIN32
      {{"C:\\data\\p1.png", "C:\\data\\sub\\p2.png"}, {"out/p1.png.txt", "out/sub/p2.png.txt"}},
      // No folder in common: mirrored without the drives.
      {{"C:\\data\\p1.png", "D:\\data\\p2.png"}, {"out/data/p1.png.txt", "out/data/p2.png.txt"}},
#else
      {{"//data/p1.png"}, {"out/p1.png.txt"}},
#endif
      {{".hidden", "no-extension"}, {"out/.hidden.txt", "out/no-extension.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs.front());
    const auto plan = PlanTextFiles(c.inputs, "out");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->paths, c.expected);
  }
  for (std::string bad : {"-", ".", "..", "a/", "a/..", "/"}) {
    const auto plan = PlanTextFiles({bad}, "out");
    ASSERT_TRUE(plan) << bad;
    EXPECT_EQ(plan->paths, std::vector<fs::path>{fs::path()}) << bad;
    EXPECT_FALSE(plan->reasons[0].empty()) << bad;
  }
}

TEST(TextFilePathTest, PlanRefusesTwoInputsWritingOneFile) {
  const auto plan = PlanTextFiles({"scans/a/p1.png", "scans/b/p1.png", "."}, "out");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->paths, (std::vector<fs::path>{"out/a/p1.png.txt", "out/b/p1.png.txt", ""}));
  EXPECT_EQ(plan->reasons[0], "");
  EXPECT_EQ(plan->reasons[2], "the path names no file to write its text under");

  const auto clash = PlanTextFiles({"p1.png", "b.png", "./p1.png"}, "out");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(),
            "p1.png and ./p1.png would both write " + Utf8FromPath(fs::path("out") / "p1.png.txt"));

  // Windows' file names ignore case: one text file for both there.
  const auto cased = PlanTextFiles({"Scan.PNG", "scan.png"}, "out");
#ifdef _WIN32
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error(),
            "Scan.PNG and scan.png would both write " + Utf8FromPath(fs::path("out") / "scan.png.txt"));
#else
  EXPECT_TRUE(cased) << cased.error();
#endif
}

class WriteFileAtomicallyTest : public ::testing::Test {
 protected:
  WriteFileAtomicallyTest()
#ifdef _WIN32
      : dir_(fs::path(::testing::TempDir()) / ("batch_test_" + std::to_string(_getpid()))) {
#else
      : dir_(fs::path(::testing::TempDir()) / ("batch_test_" + std::to_string(getpid()))) {
#endif
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~WriteFileAtomicallyTest() override {
    std::error_code ignored;
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(dir_);
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<fs::path> Entries(const fs::path& folder) const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  fs::path dir_;
};

TEST_F(WriteFileAtomicallyTest, WritesReplacesAndLeavesNothingElse) {
  const fs::path file = dir_ / "sub" / "deeper" / "a.png.txt";
  ASSERT_TRUE(WriteFileAtomically(file, "first\n"));
  EXPECT_EQ(Read(file), "first\n");
  ASSERT_TRUE(WriteFileAtomically(file, "second, longer\n"));
  EXPECT_EQ(Read(file), "second, longer\n");
  ASSERT_TRUE(WriteFileAtomically(dir_ / "empty.txt", ""));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "empty.txt"));
  EXPECT_EQ(Entries(dir_),
            (std::vector<fs::path>{dir_ / "empty.txt", dir_ / "sub", dir_ / "sub" / "deeper", file}));
  // A name beyond ASCII, as UTF-16 on Windows.
  const fs::path chinese = dir_ / PathFromUtf8("扫描页.png.txt");
  ASSERT_TRUE(WriteFileAtomically(chinese, "文字\n"));
  EXPECT_EQ(Read(chinese), "文字\n");
#ifndef _WIN32
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
#endif
}

TEST_F(WriteFileAtomicallyTest, FailureSaysWhereAndKeepsTheOldFile) {
  std::ofstream(dir_ / "plain") << "a file, not a folder";
  const auto under_file = WriteFileAtomically(dir_ / "plain" / "a.txt", "x");
  ASSERT_FALSE(under_file);
  EXPECT_NE(under_file.error().find(Utf8FromPath(dir_ / "plain")), std::string::npos) << under_file.error();

  // Renaming onto a folder fails after the temporary file was written.
  fs::create_directories(dir_ / "taken.txt");
  const auto onto_folder = WriteFileAtomically(dir_ / "taken.txt", "x");
  ASSERT_FALSE(onto_folder);
#ifdef _WIN32
  EXPECT_TRUE(onto_folder.error().starts_with(Utf8FromPath(dir_ / "taken.txt") + ": "))
      << onto_folder.error();
#else
  EXPECT_EQ(onto_folder.error(), (dir_ / "taken.txt").string() + ": Is a directory");
#endif
  EXPECT_EQ(Entries(dir_), (std::vector<fs::path>{dir_ / "plain", dir_ / "taken.txt"}));

  // A failure after the old file exists, for every user, root included (as
  // CI runs): the name is as long as a file name may be, so the temporary
  // file's longer one cannot be made.
  const fs::path longest = dir_ / (std::string(251, 'n') + ".txt");
  std::ofstream(longest, std::ios::binary) << "old\n";
  ASSERT_EQ(Read(longest), "old\n");
  const auto too_long = WriteFileAtomically(longest, "new\n");
  ASSERT_FALSE(too_long);
#ifndef _WIN32
  EXPECT_NE(too_long.error().find("File name too long"), std::string::npos) << too_long.error();
#endif
  EXPECT_EQ(Read(longest), "old\n");
  fs::remove(longest);

#ifndef _WIN32             // Windows' folders have no such permission bits
  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directories(dir_ / "locked");
    ASSERT_TRUE(WriteFileAtomically(dir_ / "locked" / "a.txt", "old\n"));
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const auto locked = WriteFileAtomically(dir_ / "locked" / "a.txt", "new\n");
    ASSERT_FALSE(locked);
    EXPECT_NE(locked.error().find("Permission denied"), std::string::npos) << locked.error();
    EXPECT_EQ(Read(dir_ / "locked" / "a.txt"), "old\n");
  }
#endif
}

// ---------------------------------------------------------------------------
// Progress texts

TEST(ProgressTest, FormatsProgressSummaryAndTimeLeft) {
  using Seconds = std::chrono::duration<double>;
  const struct {
    BatchTally tally;
    double seconds;
    std::string progress, summary;
  } cases[] = {
      {{.to_do = 40}, 0.0, "0/40 done, 0 failed", "0 recognised, 0 failed, 40 not done in 0.0 s"},
      {{.to_do = 40, .recognised = 10, .failed = 2},
       4.0,
       "12/40 done, 2 failed, 3.0 images/s, 9 s left",
       "10 recognised, 2 failed, 28 not done in 4.0 s"},
      {{.to_do = 120, .recognised = 118, .failed = 2},
       41.27,
       "120/120 done, 2 failed, 2.9 images/s, 0 s left",
       "118 recognised, 2 failed in 41.3 s"},
      {{.to_do = 2, .recognised = 2, .skipped = 3},
       1.0,
       "2/2 done, 0 failed, 2.0 images/s, 0 s left",
       "2 recognised, 0 failed, 3 skipped in 1.0 s"},
      {{.to_do = 1000, .recognised = 1},
       2.0,
       "1/1000 done, 0 failed, 0.5 images/s, 33 min 18 s left",
       "1 recognised, 0 failed, 999 not done in 2.0 s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatProgress(c.tally, Seconds(c.seconds)), c.progress);
    EXPECT_EQ(FormatSummary(c.tally, Seconds(c.seconds)), c.summary);
  }
  EXPECT_EQ(FormatTimeLeft(Seconds(0.4)), "0 s");
  EXPECT_EQ(FormatTimeLeft(Seconds(59.4)), "59 s");
  EXPECT_EQ(FormatTimeLeft(Seconds(60)), "1 min 00 s");
  EXPECT_EQ(FormatTimeLeft(Seconds(3599)), "59 min 59 s");
  EXPECT_EQ(FormatTimeLeft(Seconds(3725)), "1 h 02 min");
  EXPECT_EQ(FormatTimeLeft(Seconds(-3)), "0 s");
}

}  // namespace
}  // namespace ulvexocr
