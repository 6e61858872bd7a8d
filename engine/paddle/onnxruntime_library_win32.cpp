/*
 * Opens ONNX Runtime and reads a model's bytes on Windows. Every load goes through LoadQuietly,
 * which turns off the system's error boxes for the calling thread and keeps the load's error code
 * for GetLastError. Before loading the runtime, it checks that the Visual C++ runtime DLLs load by
 * name, so their absence is reported on its own. The runtime is then loaded from an absolute path.
 * SystemWords turns each error code into UTF-8 text followed by its number. ReadWholeFile reads
 * with ReadFile in pieces of at most 1 GiB, because ReadFile takes a DWORD count.
 */
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "encoding/utf16.h"
#include "engine/paddle/onnxruntime_library.h"

namespace ulvexocr::paddle {

void detail::LibraryCloser::operator()(void* handle) const { FreeLibrary(static_cast<HMODULE>(handle)); }

// Native paths are wide strings here, so they are converted to UTF-8.
std::string Utf8Path(const std::filesystem::path& path) { return Utf8FromWide(path.native()); }

namespace {

// The system's words for `code`, on one line.
std::string SystemWords(DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address into
  // `text`; this is why &text is passed as the buffer, and why LocalFree releases it.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words = length > 0 ? Utf8FromWide(std::wstring_view(text, length)) : std::string();
  LocalFree(text);
  // System messages end with a line break; trimming keeps the result to one line. With no text for
  // code 1234, the result is "system error (1234)".
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ')) {
    words.pop_back();
  }
  return (words.empty() ? "system error" : words) + " (" + std::to_string(code) + ")";
}

// Loads `file` with the system's own error boxes turned off: a failure is
// ours to tell.
HMODULE LoadQuietly(const wchar_t* file, DWORD flags) {
  DWORD old_mode = 0;
  // This affects only the calling thread; the old mode is saved so that it can be put back.
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
  HMODULE module = LoadLibraryExW(file, nullptr, flags);
  // SetThreadErrorMode may change the last error, so the load's code is saved first and set again
  // afterwards for the caller to read.
  const DWORD error = GetLastError();
  SetThreadErrorMode(old_mode, nullptr);
  SetLastError(error);
  return module;
}

}  // namespace

std::expected<OnnxRuntimeLibrary, OnnxFailure> OpenOnnxRuntimeLibrary(const std::filesystem::path& library) {
  const auto fail = [&](std::string why) {
    return std::unexpected(OnnxFailure{OnnxFailureKind::kRuntimeUnusable, library, std::move(why)});
  };
  std::error_code error;
  if (!std::filesystem::exists(library, error)) {
    return std::unexpected(OnnxFailure{OnnxFailureKind::kRuntimeMissing, library, "it is missing"});
  }
  if (!std::filesystem::is_regular_file(library, error)) return fail("it is no regular file");
  // The runtime is built with Visual C++ and imports its runtime, which
  // Windows does not always have: without this check its absence would read
  // as a damaged onnxruntime.dll.
  for (const wchar_t* dll : {L"VCRUNTIME140.dll", L"VCRUNTIME140_1.dll", L"MSVCP140.dll"}) {
    // `present` releases the DLL at the end of each pass; only whether it loads matters, and the
    // first one that does not is named.
    const LibraryHandle present(LoadQuietly(dll, 0));
    if (!present) {
      return std::unexpected(OnnxFailure{OnnxFailureKind::kVisualCppMissing, std::filesystem::path(dll),
                                         SystemWords(GetLastError())});
    }
  }
  // With an absolute path, LOAD_WITH_ALTERED_SEARCH_PATH looks for the
  // library's own imports in its folder first, as for a program's.
  std::filesystem::path absolute = std::filesystem::absolute(library, error);
  if (error) return fail(error.message());
  absolute.make_preferred();
  OnnxRuntimeLibrary opened{LibraryHandle(LoadQuietly(absolute.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH))};
  if (!opened.handle) return fail(SystemWords(GetLastError()));
  const FARPROC entry = GetProcAddress(static_cast<HMODULE>(opened.handle.get()), "OrtGetApiBase");
  if (entry == nullptr) return fail("it is no ONNX Runtime library (no OrtGetApiBase)");
  // FARPROC is cast through void* to the API's function type.
  opened.get_api_base = reinterpret_cast<OrtGetApiBaseFunction>(reinterpret_cast<void*>(entry));
  return opened;
}

std::expected<std::vector<char>, std::string> ReadWholeFile(const std::filesystem::path& file) {
  struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
  };
  // FILE_SHARE_READ lets others read the file while it is open here, but not write to it.
  HANDLE opened = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return std::unexpected("it cannot be opened: " + SystemWords(GetLastError()));
  // INVALID_HANDLE_VALUE is not null, so it must be ruled out before the handle is owned, or
  // CloseHandle would be given it.
  const std::unique_ptr<void, HandleCloser> handle(opened);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle.get(), &size)) return std::unexpected("it cannot be read: " + SystemWords(GetLastError()));
  std::vector<char> bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The count is capped at 1 << 30 bytes because ReadFile takes a DWORD; a 3 GiB file takes
    // three reads.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 30));
    DWORD read = 0;
    if (!ReadFile(handle.get(), bytes.data() + done, chunk, &read, nullptr)) {
      return std::unexpected("it cannot be read: " + SystemWords(GetLastError()));
    }
    // A read of zero bytes means the file ended sooner than its size said; resize then trims the
    // vector to what was read.
    if (read == 0) break;
    done += read;
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace ulvexocr::paddle
