#include "cli/output_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "encoding/file_name.h"

namespace ulvexocr {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

// The system's text for `error` in UTF-8 (std::system_category gives it in
// the ANSI code page).
std::string WindowsReason(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) {
    text.remove_suffix(1);
  }
  std::string reason = text.empty() ? "Windows error " + std::to_string(error) : Utf8FromPath(fs::path(text));
  LocalFree(buffer);
  return reason;
}

// Closes a file handle on every path out of a function.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Close(); }
  HANDLE get() const { return handle_; }
  bool Close() {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    return handle == INVALID_HANDLE_VALUE || CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

#else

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

#endif

// Paths that name the same file give the same key: on Windows, whose file
// names ignore case, the path in lower case; elsewhere the path itself.
fs::path SameFileKey(const fs::path& path) {
#ifdef _WIN32
  std::wstring name = path.wstring();
  if (!name.empty()) CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
  return fs::path(name);
#else
  return path;
#endif
}

}  // namespace

namespace {

// The absolute, normalised path of an input that names a file.
std::expected<fs::path, std::string> InputFilePath(const std::string& input) {
  if (input == "-") return std::unexpected("standard input has no file name to write its text under");
  const auto names_no_file = [](const fs::path& path) {
    const fs::path name = path.filename();
    return name.empty() || name == "." || name == "..";
  };
  const fs::path relative = PathFromUtf8(input).lexically_normal();
  // Asked before the path is made absolute, which on Windows resolves ".."
  // into the name of a folder.
  if (names_no_file(relative)) return std::unexpected("the path names no file to write its text under");
  std::error_code error;
  const fs::path absolute = fs::absolute(relative, error).lexically_normal();
  if (error) return std::unexpected("cannot make the path absolute: " + error.message());
  if (names_no_file(absolute)) return std::unexpected("the path names no file to write its text under");
  return absolute;
}

// The deepest folder holding every file of `files` (absolute paths), or an
// empty path when they have no root in common.
fs::path CommonFolder(const std::vector<fs::path>& files) {
  if (files.empty()) return {};
  const fs::path first = files.front().parent_path();
  std::vector<fs::path> common(first.begin(), first.end());
  for (const fs::path& file : files) {
    const fs::path folder = file.parent_path();
    std::size_t shared = 0;
    for (auto part = folder.begin(); part != folder.end() && shared < common.size() && *part == common[shared];
         ++part) {
      ++shared;
    }
    common.resize(shared);
  }
  fs::path folder;
  for (const fs::path& part : common) folder /= part;
  // Without even a root in common there is no folder to be relative to.
  return folder.has_root_path() ? folder : fs::path();
}

}  // namespace

std::expected<TextFilePlan, std::string> PlanTextFiles(const std::vector<std::string>& inputs,
                                                       const fs::path& dir, std::string_view extension) {
  TextFilePlan plan;
  std::vector<std::expected<fs::path, std::string>> files;
  std::vector<fs::path> named;
  for (const std::string& input : inputs) {
    files.push_back(InputFilePath(input));
    if (files.back()) named.push_back(*files.back());
  }
  const fs::path common = CommonFolder(named);
  std::map<fs::path, std::size_t> first_writer;  // by SameFileKey
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!files[i]) {
      plan.paths.emplace_back();
      plan.reasons.push_back(files[i].error());
      continue;
    }
    const fs::path relative = common.empty() ? files[i]->relative_path() : files[i]->lexically_relative(common);
    fs::path text_file = relative.filename();
    text_file += PathFromUtf8(extension);
    fs::path path = dir / relative.parent_path() / text_file;
    const auto [entry, inserted] = first_writer.emplace(SameFileKey(path), i);
    if (!inserted) {
      return std::unexpected(inputs[entry->second] + " and " + inputs[i] + " would both write " +
                             Utf8FromPath(path));
    }
    plan.paths.push_back(std::move(path));
    plan.reasons.emplace_back();
  }
  return plan;
}

std::expected<void, std::string> WriteFileAtomically(const fs::path& path, std::string_view content) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code created;
  fs::create_directories(folder, created);
  if (created) return std::unexpected(Utf8FromPath(folder) + ": " + created.message());

  // Unique within the process by the counter, across processes by the
  // process id; creating it exclusively refuses anything already there
  // rather than following it.
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const auto process_id = GetCurrentProcessId();
#else
  const auto process_id = ::getpid();
#endif
  fs::path name = ".";
  name += path.filename();
  name += ".tmp-" + std::to_string(process_id) + "-" + std::to_string(counter.fetch_add(1));
  const fs::path temporary = folder / name;

#ifdef _WIN32
  FileHandle file(
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return std::unexpected(Utf8FromPath(temporary) + ": " + WindowsReason(GetLastError()));
  }
  const auto fail = [&](DWORD error) {
    file.Close();
    DeleteFileW(temporary.c_str());
    return std::unexpected(Utf8FromPath(temporary) + ": " + WindowsReason(error));
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const DWORD step = static_cast<DWORD>(std::min<std::size_t>(content.size() - written, DWORD{1} << 30));
    DWORD n = 0;
    if (!WriteFile(file.get(), content.data() + written, step, &n, nullptr)) return fail(GetLastError());
    written += n;
  }
  // On disk before the rename makes it visible: otherwise a crash could
  // leave the new name pointing at an empty file.
  if (!FlushFileBuffers(file.get())) return fail(GetLastError());
  if (!file.Close()) return fail(GetLastError());
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    return std::unexpected(Utf8FromPath(path) + ": " + WindowsReason(error));
  }
  return {};
#else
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
#endif
}

}  // namespace ulvexocr
