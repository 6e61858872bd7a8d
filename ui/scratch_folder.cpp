#include "ui/scratch_folder.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <random>
#else
#include <stdlib.h>
#endif

namespace ulvexocr::ui {
namespace {

std::expected<std::filesystem::path, std::string> MakePrivateFolder() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(error.message());
#ifdef _WIN32
  // The user's own temporary folder is private already; a fresh random name
  // is all that is needed.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path folder = base / ("ulvexocr-" + std::to_string(random()));
    if (std::filesystem::create_directory(folder, error)) return folder;
    if (error) return std::unexpected(error.message());
  }
  return std::unexpected(std::string("no unused folder name"));
#else
  // Mode 0700: screenshots may show anything that was on the screen.
  std::string name = (base / "ulvexocr-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(std::generic_category().message(errno));
  return std::filesystem::path(name);
#endif
}

}  // namespace

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  std::error_code ignored;  // nothing to tell anyone at this point
  std::filesystem::remove_all(path_, ignored);
}

std::expected<std::filesystem::path, std::string> ScratchFolder::NextFile(std::string_view stem,
                                                                          std::string_view extension) {
  if (path_.empty()) {
    std::expected<std::filesystem::path, std::string> folder = MakePrivateFolder();
    if (!folder) return std::unexpected(folder.error());
    path_ = std::move(*folder);
  }
  ++files_;
  return path_ / (std::string(stem) + "-" + std::to_string(files_) + "." + std::string(extension));
}

}  // namespace ulvexocr::ui
