// Reading an image whole: from a file of its known size, from a pipe in
// blocks, from a regular file only (the window's read), the size limit, and
// the reasons given when it cannot be read.

#include "recognition/image_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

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

class ImageFileTest : public ::testing::Test {
 protected:
  ImageFileTest()
      : dir_(fs::temp_directory_path() / ("ulvexocr_image_file_test_" + std::to_string(getpid()))) {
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
    const auto read = ReadWholeFile(path.string());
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
    const auto read = ReadRegularFile(path.string(), {});
    ASSERT_TRUE(read.has_value()) << DescribeFileError(read.error());
    EXPECT_TRUE(*read == content);

    // A stopped read is no file, not even an empty one.
    std::stop_source stop;
    stop.request_stop();
    const auto stopped = ReadRegularFile(path.string(), stop.get_token());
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
    const auto read = ReadRegularFile(path.string(), stop.get_token());
    stopper.join();
    if (read.has_value()) {
      EXPECT_EQ(read->size(), std::size_t{64} << 20) << "a partial read passed as the file";
    } else {
      EXPECT_EQ(read.error().kind, FileError::Kind::kCancelled);
    }
  }
}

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
    const auto read = ReadWholeFile(c.path.string());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, FileError::Kind::kSystem);
    EXPECT_EQ(read.error().error_number, c.error_number);
    EXPECT_EQ(DescribeFileError(read.error()), c.reason);
  }
}

// A FIFO without a writer would block the read, and /dev/zero never ends:
// neither may reach the read at all.
TEST_F(ImageFileTest, RegularFileReadRefusesEverythingElse) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    fs::path path;
    FileError::Kind kind;
    const char* reason;
  } cases[] = {
      {dir_ / "missing", FileError::Kind::kSystem, "No such file or directory"},
      {dir_, FileError::Kind::kSystem, "Is a directory"},
      {fifo, FileError::Kind::kNotRegularFile, "not a regular file"},
      {"/dev/zero", FileError::Kind::kNotRegularFile, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = ReadRegularFile(c.path.string(), {});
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
    const auto read = regular_only ? ReadRegularFile(huge.string(), {}) : ReadWholeFile(huge.string());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, FileError::Kind::kTooLarge);
    EXPECT_EQ(read.error().size, kMaxImageBytes + 1);
    EXPECT_EQ(DescribeFileError(read.error()),
              "the file is 256 MiB (268435457 bytes); the limit is 256 MiB (268435456 bytes)");
  }

  constexpr std::uint64_t kLimit = 3 << 20;
  const fs::path three = dir_ / "three";
  std::ofstream(three, std::ios::binary).write(std::string(kLimit, 'x').data(), kLimit);
  EXPECT_EQ(ReadWholeFile(three.string(), kLimit).value_or(Bytes{}).size(), kLimit);
  EXPECT_EQ(ReadRegularFile(three.string(), {}, kLimit).value_or(Bytes{}).size(), kLimit);
  EXPECT_EQ(ReadWholeFile(three.string(), kLimit - 1).error().kind, FileError::Kind::kTooLarge);
  EXPECT_EQ(ReadRegularFile(three.string(), {}, kLimit - 1).error().kind, FileError::Kind::kTooLarge);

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
}

}  // namespace
}  // namespace ulvexocr
