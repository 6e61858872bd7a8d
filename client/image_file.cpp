#include "client/image_file.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "encoding/describe.h"

#ifdef _WIN32
#include <windows.h>

#include <optional>
#include <string>

#include "encoding/utf16.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ulvexocr {
namespace {

// std::strerror may share its buffer between threads; this does not.
std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// What the reading needs of the system: a file opened by path, what it is,
// and reading from it. Errors are errno values on every system, the
// vocabulary FileError and its messages share.
enum class FileType { kRegular, kDirectory, kOther };
struct FileStatus {
  FileType type;
  std::uint64_t size;  // for a regular file
};

#ifdef _WIN32

// The error number nearest to a Windows error.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}

// Owns a file handle; a borrowed one (standard input) is left open.
class OpenFile {
 public:
  OpenFile(HANDLE handle, bool owned) : handle_(handle), owned_(owned) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (owned_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  // The file at `path`, a UTF-8 name made UTF-16 for the system: never the
  // ANSI code page, which cannot name every file.
  static std::expected<OpenFile, int> ByPath(const std::string& path, bool /*regular_only*/) {
    const std::optional<std::u16string> utf16 = StrictUtf16FromUtf8(path);
    if (!utf16) return std::unexpected(EILSEQ);
    const std::wstring wide(utf16->begin(), utf16->end());
    if (path.empty() || wide.find(L'\0') != std::wstring::npos) return std::unexpected(ENOENT);
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that it is told
    // apart from a file that may not be read. Others may go on writing or
    // renaming it meanwhile, as they may elsewhere.
    HANDLE handle =
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(ErrnoOf(GetLastError()));
    return std::expected<OpenFile, int>(std::in_place, handle, true);
  }

  // Descriptor 0, 1 or 2 as the standard handle it stands for.
  static std::expected<OpenFile, int> ByDescriptor(int fd) {
    static constexpr DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    if (fd < 0 || fd > 2) return std::unexpected(EBADF);
    HANDLE handle = GetStdHandle(kStandard[fd]);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return std::unexpected(EBADF);
    return std::expected<OpenFile, int>(std::in_place, handle, false);
  }

  std::expected<FileStatus, int> Status() const {
    if (GetFileType(handle_) != FILE_TYPE_DISK) return FileStatus{FileType::kOther, 0};
    BY_HANDLE_FILE_INFORMATION info{};
    // Wine tells nothing more of a standard handle redirected from a file:
    // it is then read as input without a size.
    if (!GetFileInformationByHandle(handle_, &info)) return FileStatus{FileType::kOther, 0};
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FileStatus{FileType::kDirectory, 0};
    return FileStatus{FileType::kRegular, (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow};
  }

  // Up to `size` bytes; 0 at the end of the input.
  std::expected<std::size_t, int> ReadSome(std::uint8_t* data, std::size_t size) const {
    DWORD got = 0;
    if (!ReadFile(handle_, data, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &got, nullptr)) {
      const DWORD error = GetLastError();
      // A pipe whose writer is gone has ended.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
      return std::unexpected(ErrnoOf(error));
    }
    return got;
  }

 private:
  HANDLE handle_;
  bool owned_;
};

#else

// Owns a descriptor; a borrowed one (standard input) is left open.
class OpenFile {
 public:
  OpenFile(int fd, bool owned) : fd_(fd), owned_(owned) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }

  // `regular_only`: anything but a regular file will be refused unread.
  static std::expected<OpenFile, int> ByPath(const std::string& path, bool regular_only) {
    // O_NONBLOCK then, or opening a FIFO without a writer would block right
    // here; it changes nothing for a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
    if (fd < 0) return std::unexpected(errno);
    return std::expected<OpenFile, int>(std::in_place, fd, true);
  }

  static std::expected<OpenFile, int> ByDescriptor(int fd) {
    return std::expected<OpenFile, int>(std::in_place, fd, false);
  }

  std::expected<FileStatus, int> Status() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return std::unexpected(errno);
    if (S_ISDIR(status.st_mode)) return FileStatus{FileType::kDirectory, 0};
    if (!S_ISREG(status.st_mode)) return FileStatus{FileType::kOther, 0};
    return FileStatus{FileType::kRegular, static_cast<std::uint64_t>(status.st_size)};
  }

  std::expected<std::size_t, int> ReadSome(std::uint8_t* data, std::size_t size) const {
    for (;;) {
      const ssize_t got = ::read(fd_, data, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

 private:
  int fd_;
  bool owned_;
};

#endif

// Reads until `size` bytes are in, the input ends or `stop` is requested
// between two steps; the number read, or errno.
std::expected<std::size_t, int> ReadUpTo(const OpenFile& file, std::uint8_t* data, std::size_t size,
                                         const std::stop_token& stop = {}) {
  constexpr std::size_t kStepBytes = std::size_t{1} << 20;
  std::size_t filled = 0;
  while (filled < size && !stop.stop_requested()) {
    const auto got = file.ReadSome(data + filled, std::min(kStepBytes, size - filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

// "256 MiB (268435457 bytes)": the exact figure beside the rounded one.
std::string DescribeFileSize(std::uint64_t bytes) {
  const std::string size = DescribeSize(bytes);
  return bytes < (std::uint64_t{1} << 20) ? size : size + " (" + std::to_string(bytes) + " bytes)";
}

std::unexpected<FileError> SystemError(int error_number) {
  return std::unexpected(FileError{FileError::Kind::kSystem, error_number, 0});
}

std::unexpected<FileError> TooLarge(std::uint64_t size) {
  return std::unexpected(FileError{FileError::Kind::kTooLarge, 0, size});
}

}  // namespace

std::string DescribeFileError(const FileError& error) {
  switch (error.kind) {
    case FileError::Kind::kSystem:
      return ErrnoText(error.error_number);
    case FileError::Kind::kNotRegularFile:
      return "not a regular file";
    case FileError::Kind::kTooLarge:
      return "the file is " + DescribeFileSize(error.size) + "; the limit is " + DescribeFileSize(kMaxImageBytes);
    case FileError::Kind::kCancelled:
      return "cancelled";
  }
  return "unknown failure";
}

namespace {

std::expected<Bytes, FileError> ReadWhole(const OpenFile& file, std::uint64_t max_bytes) {
  const auto status = file.Status();
  if (!status) return SystemError(status.error());
  const bool regular = status->type == FileType::kRegular;
  if (status->type == FileType::kDirectory) return SystemError(EISDIR);
  if (regular && status->size > max_bytes) return TooLarge(status->size);

  try {
    // A regular file goes straight into a buffer of its size, so that a big
    // image costs its size once.
    Bytes bytes;
    if (regular && status->size > 0) {
      bytes.resize(static_cast<std::size_t>(status->size));
      const auto filled = ReadUpTo(file, bytes.data(), bytes.size());
      if (!filled) return SystemError(filled.error());
      if (*filled < bytes.size()) {
        bytes.resize(*filled);  // the file shrank meanwhile
        return bytes;
      }
    }
    // Whatever else comes (all of a pipe, or what a file grew by) is read in
    // blocks and joined at the end, each block freed once copied: a doubling
    // buffer would hold up to three times the input at its peak.
    constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
    std::vector<Bytes> blocks;
    std::size_t more = 0;
    for (;;) {
      Bytes block(kBlockBytes);
      const auto got = ReadUpTo(file, block.data(), block.size());
      if (!got) return SystemError(got.error());
      if (*got == 0) break;
      block.resize(*got);
      more += *got;
      // Checked as it comes: a pipe may never end.
      if (bytes.size() + more > max_bytes) return TooLarge(bytes.size() + more);
      blocks.push_back(std::move(block));
      if (*got < kBlockBytes) break;
    }
    if (more > 0) {
      bytes.reserve(bytes.size() + more);
      for (Bytes& block : blocks) {
        bytes.insert(bytes.end(), block.begin(), block.end());
        Bytes().swap(block);
      }
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    return SystemError(ENOMEM);
  }
}

}  // namespace

std::expected<Bytes, FileError> ReadWholeDescriptor(int fd, std::uint64_t max_bytes) {
  const auto file = OpenFile::ByDescriptor(fd);
  if (!file) return SystemError(file.error());
  return ReadWhole(*file, max_bytes);
}

std::expected<Bytes, FileError> ReadWholeFile(const std::string& path, std::uint64_t max_bytes) {
  const auto file = OpenFile::ByPath(path, false);
  if (!file) return SystemError(file.error());
  return ReadWhole(*file, max_bytes);
}

std::expected<Bytes, FileError> ReadRegularFile(const std::string& path, const std::stop_token& stop,
                                                std::uint64_t max_bytes) {
  const auto file = OpenFile::ByPath(path, true);
  if (!file) return SystemError(file.error());
  const auto status = file->Status();
  if (!status) return SystemError(status.error());
  if (status->type == FileType::kDirectory) return SystemError(EISDIR);
  if (status->type != FileType::kRegular) {
    return std::unexpected(FileError{FileError::Kind::kNotRegularFile, 0, 0});
  }
  if (status->size > max_bytes) return TooLarge(status->size);
  try {
    // What the file grows by after the stat is not taken.
    Bytes bytes(static_cast<std::size_t>(status->size));
    const auto filled = ReadUpTo(*file, bytes.data(), bytes.size(), stop);
    if (!filled) return SystemError(filled.error());
    // A stop between the last step and here still counts: the caller asked
    // for nothing more, and a partial image must never pass as the file.
    if (stop.stop_requested()) return std::unexpected(FileError{FileError::Kind::kCancelled, 0, 0});
    bytes.resize(*filled);
    return bytes;
  } catch (const std::bad_alloc&) {
    return SystemError(ENOMEM);
  }
}

}  // namespace ulvexocr
