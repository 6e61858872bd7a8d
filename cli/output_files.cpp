#include "cli/output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

namespace ulvexocr {
namespace {

namespace fs = std::filesystem;

std::string Reason(int error) { return std::error_code(error, std::generic_category()).message(); }

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, for the caller to see close's own error (NFS reports
  // write failures there).
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

bool ClimbsOut(const fs::path& normal) { return !normal.empty() && *normal.begin() == ".."; }

}  // namespace

std::expected<fs::path, std::string> TextFilePath(const std::string& input, const fs::path& dir) {
  if (input == "-") return std::unexpected("standard input has no file name to write its text under");
  fs::path relative = fs::path(input).lexically_normal();
  if (relative.is_absolute() || ClimbsOut(relative)) {
    std::error_code error;
    const fs::path absolute = fs::absolute(relative, error);
    if (error) return std::unexpected("cannot make the path absolute: " + error.message());
    relative = absolute.lexically_normal().relative_path();
  }
  const fs::path name = relative.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected("the path names no file to write its text under");
  }
  return dir / relative.parent_path() / (name.string() + ".txt");
}

std::expected<TextFilePlan, std::string> PlanTextFiles(const std::vector<std::string>& inputs,
                                                       const fs::path& dir) {
  TextFilePlan plan;
  std::map<fs::path, std::size_t> first_writer;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto path = TextFilePath(inputs[i], dir);
    if (!path) {
      plan.paths.emplace_back();
      plan.reasons.push_back(path.error());
      continue;
    }
    const auto [entry, inserted] = first_writer.emplace(*path, i);
    if (!inserted) {
      return std::unexpected(inputs[entry->second] + " and " + inputs[i] + " would both write " +
                             path->string());
    }
    plan.paths.push_back(std::move(*path));
    plan.reasons.emplace_back();
  }
  return plan;
}

std::expected<void, std::string> WriteFileAtomically(const fs::path& path, std::string_view content) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code created;
  fs::create_directories(folder, created);
  if (created) return std::unexpected(folder.string() + ": " + created.message());

  // Unique within the process by the counter, across processes by the pid;
  // O_EXCL refuses anything already there rather than following it.
  static std::atomic<unsigned> counter{0};
  std::string name = ".";
  name += path.filename().string();
  name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const fs::path temporary = folder / name;
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(temporary.string() + ": " + Reason(errno));

  const auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    return std::unexpected(temporary.string() + ": " + Reason(error));
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // On disk before the rename makes it visible: otherwise a crash could
  // leave the new name pointing at an empty file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.Close() != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(path.string() + ": " + Reason(error));
  }
  // The rename itself is durable once the folder is.
  FileDescriptor dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace ulvexocr
