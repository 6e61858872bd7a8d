#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ulvexocr::ui {

// A private folder in the system's temporary folder for the images that a
// paste, a drop or a capture turns into files, so that they can be
// recognised (and opened again) like any other. Made on first use; removed
// with everything in it when the object goes, that is when the window does.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // A path in the folder that no earlier call gave, "<stem>-<n>.<extension>",
  // making the folder first if need be. Fails with the reason in words when
  // the folder cannot be made.
  std::expected<std::filesystem::path, std::string> NextFile(std::string_view stem,
                                                             std::string_view extension);

  // The folder; empty until the first NextFile.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int files_ = 0;
};

}  // namespace ulvexocr::ui
