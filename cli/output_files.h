#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ulvexocr {

// The text files of `inputs` in order under `dir`: each input's path,
// made absolute and lexically normalised, relative to the deepest folder
// that holds all the inputs, with ".txt" added to its file name, so that
// same-named images in different folders stay apart and no text is ever
// written outside `dir` ("scans/a/p1.png" and "scans/b/p1.png" ->
// "DIR/a/p1.png.txt" and "DIR/b/p1.png.txt"; inputs all in one folder ->
// "DIR/p1.png.txt"). Inputs with no folder in common (on two Windows drives)
// are mirrored from their absolute paths without the root. An input that
// names no file ("-", ".", "a/") gets an empty path and its reason in
// `reasons`; when two inputs would write the same text file, the result is a
// message naming both and the file.
struct TextFilePlan {
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> reasons;  // empty where a path was found
};
// With `extension` (".json") the file names get that instead of ".txt".
std::expected<TextFilePlan, std::string> PlanTextFiles(const std::vector<std::string>& inputs,
                                                       const std::filesystem::path& dir,
                                                       std::string_view extension = ".txt");

// Writes `content` to `path` so that `path` either keeps its old state or
// holds the whole new content, whatever happens meanwhile: the bytes go to a
// hidden temporary file in the same folder (".NAME.tmp-PID-N"), which is
// flushed to disk and then renamed over `path`. Missing folders are created.
// The file gets the permissions 0666 less the umask. On failure, the reason
// with the path that failed; the temporary file is removed.
std::expected<void, std::string> WriteFileAtomically(const std::filesystem::path& path,
                                                     std::string_view content);

}  // namespace ulvexocr
