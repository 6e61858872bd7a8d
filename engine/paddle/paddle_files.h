#pragma once

#include <filesystem>
#include <optional>

namespace ulvexocr::paddle {

// The files the PP-OCR engine needs.
struct PaddleFiles {
  std::filesystem::path runtime;  // ONNX Runtime: libonnxruntime.so.1, onnxruntime.dll on Windows
  std::filesystem::path detector, classifier, recognizer, keys;
};

// The models under `models_dir`, by their file names, and `runtime`.
PaddleFiles PaddleFilesIn(const std::filesystem::path& models_dir, const std::filesystem::path& runtime);

// Where an installation keeps them, relative to the folder that holds the
// service program: ../share/ulvexocr/models/ and ../lib/ulvexocr/. The build
// tree has the same layout.
PaddleFiles InstalledPaddleFiles(const std::filesystem::path& program_dir);

// Where the Windows zip puts them: onnxruntime.dll beside the programs (so
// that Windows finds nothing else under that name first) and the models in
// models/ beside them.
PaddleFiles WindowsPaddleFiles(const std::filesystem::path& program_dir);

// The first of `files` that does not exist, if any.
std::optional<std::filesystem::path> FirstMissingFile(const PaddleFiles& files);

}  // namespace ulvexocr::paddle
