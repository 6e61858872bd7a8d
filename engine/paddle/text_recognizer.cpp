/*
 * Loads a line recogniser and reads batches of line images with it. Load runs the model once on a
 * blank 64-pixel-wide line, checks that its output is 1 × frames × classes, and loads the charset
 * sized to that class count. ReadLines packs the lines into one batch and runs the session. It
 * then checks that the output holds one row per line with the charset's class count, and
 * CTC-decodes each line's slice.
 */
#include "engine/paddle/text_recognizer.h"

#include <array>
#include <cstdint>

#include "engine/paddle/line_images.h"

namespace ulvexocr::paddle {
namespace {

// The output is count × frames × classes.
bool HasRecognizerShape(const OutputTensor& output, std::size_t count) {
  const auto shape = output.shape();
  // The class dimension must exceed 2 and frames must be positive; the count must equal the number
  // of lines sent.
  return shape.size() == 3 && shape[0] == static_cast<std::int64_t>(count) && shape[1] > 0 && shape[2] > 2;
}

}  // namespace

std::expected<TextRecognizer, std::string> TextRecognizer::Load(std::shared_ptr<const OnnxRuntime> runtime,
                                                                const std::filesystem::path& model,
                                                                const std::filesystem::path& keys_file,
                                                                CtcSpacing spacing) {
  constexpr int kWidth = 64;
  const std::array<std::int64_t, 4> shape{1, 3, kLineHeight, kWidth};
  auto loaded = LoadModel(std::move(runtime), model, shape, "line recogniser", [](const OutputTensor& output) {
    return HasRecognizerShape(output, 1) ? std::string()
                                         : std::string("its output is not 1 × frames × classes");
  });
  if (!loaded) return std::unexpected(loaded.error());
  // The charset is sized by the class dimension of the blank run's output, so it matches the
  // model.
  auto charset = Charset::Load(keys_file, static_cast<std::size_t>(loaded->blank_output.shape()[2]));
  if (!charset) return std::unexpected(charset.error());
  return TextRecognizer(std::move(loaded->session), std::move(*charset), spacing);
}

std::expected<std::vector<DecodedLine>, std::string> TextRecognizer::ReadLines(
    std::span<const RgbImage> lines) const {
  // No lines give no results without running the model.
  if (lines.empty()) return std::vector<DecodedLine>{};
  const RecognizerBatch batch = MakeRecognizerBatch(lines, kMaxWidth);
  const std::array<std::int64_t, 4> shape{batch.count, 3, kLineHeight, batch.width};
  auto output = session_.Run(batch.tensor, shape);
  if (!output) return std::unexpected(output.error());
  // The class count is checked again per batch; a mismatch with the charset would misplace every
  // slice.
  if (!HasRecognizerShape(*output, lines.size()) ||
      output->shape()[2] != static_cast<std::int64_t>(charset_.classes())) {
    return std::unexpected(std::string("the line recogniser gave an output of the wrong shape"));
  }
  const auto frames = static_cast<int>(output->shape()[1]);
  const auto classes = static_cast<int>(output->shape()[2]);
  const std::size_t per_line = static_cast<std::size_t>(frames) * static_cast<std::size_t>(classes);
  std::vector<DecodedLine> decoded;
  decoded.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    decoded.push_back(
        DecodeCtc(output->values().subspan(i * per_line, per_line), frames, classes, charset_, spacing_));
  }
  return decoded;
}

}  // namespace ulvexocr::paddle
