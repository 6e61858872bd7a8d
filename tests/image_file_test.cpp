// Reading an image whole: from a file of its known size, from a pipe in
// blocks, from a regular file only (the window's read), and the reasons
// given when it cannot be read.

#include "recognition/image_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    ASSERT_TRUE(read.has_value()) << read.error();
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
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(*read == content);

    std::stop_source stop;
    stop.request_stop();
    const auto stopped = ReadRegularFile(path.string(), stop.get_token());
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_TRUE(stopped->empty());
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
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->size(), size);
    EXPECT_TRUE(*read == content);
  }
}

TEST_F(ImageFileTest, NamesTheReason) {
  const struct {
    fs::path path;
    const char* reason;
  } cases[] = {
      {dir_ / "missing", "No such file or directory"},
      {dir_, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = ReadWholeFile(c.path.string());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.reason);
  }
}

// A FIFO without a writer would block the read, and /dev/zero never ends:
// neither may reach the read at all.
TEST_F(ImageFileTest, RegularFileReadRefusesEverythingElse) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    fs::path path;
    const char* reason;
  } cases[] = {
      {dir_ / "missing", "No such file or directory"},
      {dir_, "Is a directory"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = ReadRegularFile(c.path.string(), {});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.reason);
  }
}

}  // namespace
}  // namespace ulvexocr
