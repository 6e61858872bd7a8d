#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ulvexocr {

// Where the text of the image `input` goes under `dir`: the input's path,
// lexically normalised, mirrored under `dir` with ".txt" added to its file
// name, so that same-named images in different folders stay apart
// ("scans/a/p1.png" -> "DIR/scans/a/p1.png.txt"). A path that has a root
// (on Windows a drive or a leading backslash too) or climbs out of the working
// folder ("..") is mirrored from its absolute form without the root
// ("/data/p1.png" -> "DIR/data/p1.png.txt", "C:\data\p1.png" ->
// "DIR\data\p1.png.txt"), so that no text is ever written outside `dir`.
// Fails, with the reason, for "-" (standard input has no name) and for a path
// that names no file (".", "a/").
std::expected<std::filesystem::path, std::string> TextFilePath(const std::string& input,
                                                               const std::filesystem::path& dir);

// The text files of `inputs` in order, or, when two inputs would write the
// same text file, a message naming both and the file. An input whose path
// names no file gets an empty path and its reason in `reasons`.
struct TextFilePlan {
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> reasons;  // empty where a path was found
};
std::expected<TextFilePlan, std::string> PlanTextFiles(const std::vector<std::string>& inputs,
                                                       const std::filesystem::path& dir);

// Writes `content` to `path` so that `path` either keeps its old state or
// holds the whole new content, whatever happens meanwhile: the bytes go to a
// hidden temporary file in the same folder (".NAME.tmp-PID-N"), which is
// flushed to disk and then renamed over `path`. Missing folders are created.
// The file gets the permissions 0666 less the umask. On failure, the reason
// with the path that failed; the temporary file is removed.
std::expected<void, std::string> WriteFileAtomically(const std::filesystem::path& path,
                                                     std::string_view content);

}  // namespace ulvexocr
