/*
 * Opens ONNX Runtime on Linux and reads a model's bytes. OpenOnnxRuntimeLibrary checks, in order,
 * that the path exists, is a regular file and passes ElfProblem; it then loads it with dlopen and
 * looks up OrtGetApiBase with dlsym. The returned struct holds the handle and the function pointer
 * together, and dropping it runs dlclose. ReadWholeFile opens at the end to learn the size, seeks
 * back and reads it all in one call.
 */
#include <dlfcn.h>
#include <elf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "engine/paddle/onnxruntime_library.h"

namespace ulvexocr::paddle {

// unique_ptr never calls its deleter on a null pointer, so dlclose only sees handles that dlopen
// returned.
void detail::LibraryCloser::operator()(void* handle) const { dlclose(handle); }

std::string Utf8Path(const std::filesystem::path& path) { return path.string(); }

namespace {

// dlopen maps a shared library's segments as its headers describe them, and
// touching a page past the end of a truncated file kills the process with
// SIGBUS. So the headers are checked against the file's size first: a
// truncated or damaged library is an error, never a crash.
std::string ElfProblem(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code error;
  // On failure file_size sets `error` and returns -1 converted to uintmax_t; the next line tests
  // `error` before `size` is used.
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (!in || error) return "it cannot be read";
  Elf64_Ehdr header{};
  // A file shorter than an Elf64_Ehdr fails the read and is reported as having no ELF header, as
  // is one whose first SELFMAG bytes differ.
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG) != ELFMAG) {
    return "it is no shared library (no ELF header)";
  }
  // Only 64-bit x86-64 shared objects pass; an executable, a 32-bit library or one for another
  // machine is refused before dlopen ever maps it.
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64 || header.e_type != ET_DYN) {
    return "it is no x86-64 shared library";
  }
  // Subtracting only after offset <= size keeps the test from wrapping where offset + length
  // could: with size 1000, offset 900 and length 200, the test is 200 <= 100, which fails.
  const auto fits = [size](std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
  };
  // e_phnum is widened to 64 bits before the multiplication, so the product cannot overflow.
  if (header.e_phentsize != sizeof(Elf64_Phdr) ||
      !fits(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr)) ||
      !fits(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize)) {
    return "it is damaged or truncated (its headers point past its end)";
  }
  in.seekg(static_cast<std::streamoff>(header.e_phoff));
  // Only PT_LOAD segments are mapped from the file, so only their file extent is checked against
  // its size.
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return "it cannot be read";
    if (segment.p_type == PT_LOAD && !fits(segment.p_offset, segment.p_filesz)) {
      return "it is damaged or truncated (" + std::to_string(size) + " bytes, shorter than its contents)";
    }
  }
  // An empty string means no problem was found; the caller tests for empty.
  return {};
}

}  // namespace

std::expected<OnnxRuntimeLibrary, OnnxFailure> OpenOnnxRuntimeLibrary(const std::filesystem::path& library) {
  const auto fail = [&](std::string why) {
    return std::unexpected(OnnxFailure{OnnxFailureKind::kRuntimeUnusable, library, std::move(why)});
  };
  std::error_code error;
  // When exists reports an error through `error` it returns false, so a path that cannot be
  // examined is reported as missing.
  if (!std::filesystem::exists(library, error)) {
    return std::unexpected(OnnxFailure{OnnxFailureKind::kRuntimeMissing, library, "it is missing"});
  }
  if (!std::filesystem::is_regular_file(library, error)) return fail("it is no regular file");
  if (std::string problem = ElfProblem(library); !problem.empty()) return fail(problem);
  // RTLD_LOCAL: its symbols stay out of the way of everything else loaded.
  OnnxRuntimeLibrary opened{LibraryHandle(dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL))};
  // dlopen has just failed, so dlerror holds its description.
  if (!opened.handle) return fail(dlerror());
  // The pointer stays usable only as long as `opened.handle` does; both are returned together.
  opened.get_api_base = reinterpret_cast<OrtGetApiBaseFunction>(dlsym(opened.handle.get(), "OrtGetApiBase"));
  if (opened.get_api_base == nullptr) return fail("it is no ONNX Runtime library (no OrtGetApiBase)");
  return opened;
}

std::expected<std::vector<char>, std::string> ReadWholeFile(const std::filesystem::path& file) {
  // Opening with ios::ate puts the position at the end, so tellg gives the file's size.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected(std::string("it cannot be opened: ") + std::strerror(errno));
  const std::streamoff size = in.tellg();
  // tellg returns -1 when the stream cannot report a position.
  if (size < 0) return std::unexpected(std::string("it cannot be read"));
  std::vector<char> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return std::unexpected(std::string("it cannot be read"));
  return bytes;
}

}  // namespace ulvexocr::paddle
