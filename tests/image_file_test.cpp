// Reading an image whole: from a file of its known size, from a pipe in
// blocks, from a regular file only (the window's read), the size limit, and
// the reasons given when it cannot be read. On Windows (under Wine) all but
// the pipes, which scripts/windows_test.sh feeds to ulvexocr.exe instead.

#include "client/image_file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "encoding/file_name.h"

namespace ulvexocr {
namespace {

namespace fs = std::filesystem;

// Sizes around the 1 MiB blocks in which a pipe is read.
constexpr std::size_t kSizes[] = {0, 1, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, (3 << 20) + 5};

Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// File names are UTF-8 strings, as the clients hold them.
std::string Name(const fs::path& path) { return Utf8FromPath(path); }

class ImageFileTest : public ::testing::Test {
 protected:
  ImageFileTest()
#ifdef _WIN32
      : dir_(fs::temp_directory_path() / ("ulvexocr_image_file_test_" + std::to_string(_getpid()))) {
#else
      : dir_(fs::temp_directory_path() / ("ulvexocr_image_file_test_" + std::to_string(getpid()))) {
#endif
    fs::create_directories(dir_);
  }
  ~ImageFileTest() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ImageFileTest, ReadsFilesWhole) {
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const Bytes content = Pattern(size);
    const fs::path path = dir_ / "image";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), size);
    const auto read = ReadWholeFile(Name(path));
    ASSERT_TRUE(read.has_value()) << DescribeFileError(read.error());
    EXPECT_TRUE(*read == content);
  }
}

TEST_F(ImageFileTest, ReadsRegularFilesWholeUnlessStopped) {
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const Bytes content = Pattern(size);
    const fs::path path = dir_ / "image";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), size);
    const auto read = ReadRegularFile(Name(path), {});
    ASSERT_TRUE(read.has_value()) << DescribeFileError(read.error());
    EXPECT_TRUE(*read == content);

    // A stopped read is no file, not even an empty one.
    std::stop_source stop;
    stop.request_stop();
    const auto stopped = ReadRegularFile(Name(path), stop.get_token());
    ASSERT_FALSE(stopped.has_value()) << "a stopped read passed as " << stopped->size() << " bytes";
    EXPECT_EQ(stopped.error().kind, FileError::Kind::kCancelled);
    EXPECT_EQ(DescribeFileError(stopped.error()), "cancelled");
  }
}

// Stopped from another thread part-way through a file read in 1 MiB steps.
TEST_F(ImageFileTest, RegularFileReadStoppedMidwayIsCancelled) {
  const fs::path path = dir_ / "large";
  std::ofstream(path, std::ios::binary).write(std::string(64 << 20, 'x').data(), 64 << 20);
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::stop_source stop;
    std::jthread stopper([&stop] { stop.request_stop(); });
    const auto read = ReadRegularFile(Name(path), stop.get_token());
    stopper.join();
    if (read.has_value()) {
      EXPECT_EQ(read->size(), std::size_t{64} << 20) << "a partial read passed as the file";
    } else {
      EXPECT_EQ(read.error().kind, FileError::Kind::kCancelled);
    }
  }
}

// Names beyond ASCII reach the system whole (on Windows as UTF-16, which
// the ANSI code page could not always spell).
TEST_F(ImageFileTest, ReadsFilesWithUnicodeNames) {
  const Bytes content = Pattern(1000);
  for (const char* name : {"扫描页 1.png", "Übersicht – Seite.tif", "scan😀.jpg"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir_ / PathFromUtf8(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), content.size());
    ASSERT_TRUE(fs::is_regular_file(path));
    const std::string utf8 = Name(path);
    ASSERT_NE(utf8.find(name), std::string::npos);
    const auto whole = ReadWholeFile(utf8);
    ASSERT_TRUE(whole.has_value()) << DescribeFileError(whole.error());
    EXPECT_TRUE(*whole == content);
    const auto regular = ReadRegularFile(utf8, {});
    ASSERT_TRUE(regular.has_value()) << DescribeFileError(regular.error());
    EXPECT_TRUE(*regular == content);
  }
}

#ifndef _WIN32
TEST_F(ImageFileTest, ReadsPipesWhole) {
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const Bytes content = Pattern(size);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Small writes, so that reads come back short and must be joined.
    std::thread writer([&] {
      for (std::size_t done = 0; done < size;) {
        const ssize_t wrote = write(ends[1], content.data() + done, std::min<std::size_t>(size - done, 4000));
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
      }
      close(ends[1]);
    });
    const auto read = ReadWholeDescriptor(ends[0]);
    writer.join();
    close(ends[0]);
    ASSERT_TRUE(read.has_value()) << DescribeFileError(read.error());
    EXPECT_EQ(read->size(), size);
    EXPECT_TRUE(*read == content);
  }
}
#endif

TEST_F(ImageFileTest, NamesTheReason) {
  const struct {
    fs::path path;
    int error_number;
    const char* reason;
  } cases[] = {
      {dir_ / "missing", ENOENT, "No such file or directory"},
      {dir_, EISDIR, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = ReadWholeFile(Name(c.path));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, FileError::Kind::kSystem);
    EXPECT_EQ(read.error().error_number, c.error_number);
    EXPECT_EQ(DescribeFileError(read.error()), c.reason);
  }
}

// A FIFO without a writer would block the read, and /dev/zero (NUL on
// Windows) never ends: neither may reach the read at all.
TEST_F(ImageFileTest, RegularFileReadRefusesEverythingElse) {
  struct Case {
    fs::path path;
    FileError::Kind kind;
    const char* reason;
  };
  std::vector<Case> cases = {
      {dir_ / "missing", FileError::Kind::kSystem, "No such file or directory"},
      {dir_, FileError::Kind::kSystem, "Is a directory"},
  };
#ifdef _WIN32
  cases.push_back({"NUL", FileError::Kind::kNotRegularFile, "not a regular file"});
#else
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, FileError::Kind::kNotRegularFile, "not a regular file"});
  cases.push_back({"/dev/zero", FileError::Kind::kNotRegularFile, "not a regular file"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = ReadRegularFile(Name(c.path), {});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(DescribeFileError(read.error()), c.reason);
  }
}

// Over the limit, a file is refused from its size, unread (these are sparse:
// reading them would take the whole limit in memory); input without a size
// as soon as it passes the limit. Up to the limit, all is read.
TEST_F(ImageFileTest, RefusesWhatIsOverTheLimit) {
  const fs::path huge = dir_ / "huge";
  std::ofstream(huge).close();
  fs::resize_file(huge, kMaxImageBytes + 1);
  for (const bool regular_only : {false, true}) {
    SCOPED_TRACE(regular_only ? "ReadRegularFile" : "ReadWholeFile");
    const auto read = regular_only ? ReadRegularFile(Name(huge), {}) : ReadWholeFile(Name(huge));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, FileError::Kind::kTooLarge);
    EXPECT_EQ(read.error().size, kMaxImageBytes + 1);
    EXPECT_EQ(DescribeFileError(read.error()),
              "the file is 256 MiB (268435457 bytes); the limit is 256 MiB (268435456 bytes)");
  }

  constexpr std::uint64_t kLimit = 3 << 20;
  const fs::path three = dir_ / "three";
  std::ofstream(three, std::ios::binary).write(std::string(kLimit, 'x').data(), kLimit);
  EXPECT_EQ(ReadWholeFile(Name(three), kLimit).value_or(Bytes{}).size(), kLimit);
  EXPECT_EQ(ReadRegularFile(Name(three), {}, kLimit).value_or(Bytes{}).size(), kLimit);
  EXPECT_EQ(ReadWholeFile(Name(three), kLimit - 1).error().kind, FileError::Kind::kTooLarge);
  EXPECT_EQ(ReadRegularFile(Name(three), {}, kLimit - 1).error().kind, FileError::Kind::kTooLarge);

#ifndef _WIN32
  // A pipe whose writer never stops: cut off soon after the limit.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::jthread writer([fd = ends[1]] {
    // The write after the reader has gone fails with EPIPE instead of
    // ending the test program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const std::string block(65536, 'y');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  });
  const auto piped = ReadWholeDescriptor(ends[0], kLimit);
  close(ends[0]);  // the writer's next write fails and it ends
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().kind, FileError::Kind::kTooLarge);
  EXPECT_GT(piped.error().size, kLimit);
  EXPECT_LE(piped.error().size, kLimit + (1 << 20)) << "read on long past the limit";
#endif
}

}  // namespace
}  // namespace ulvexocr
