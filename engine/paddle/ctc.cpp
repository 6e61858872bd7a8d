#include "engine/paddle/ctc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "encoding/utf8.h"

namespace ulvexocr::paddle {
namespace {

// One character the decoder emits: its class and its value (the best of the
// run of frames it won).
struct Emission {
  std::size_t cls = 0;
  float value = 0;
  float space_after = 0;  // the space class's best value in the blank frames up to the next emission
};

bool IsAsciiAlnum(std::string_view text) {
  if (text.size() != 1) return false;
  const char c = text[0];
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Punctuation after which English puts a blank before the next word.
bool EndsClause(std::string_view text) { return text.size() == 1 && std::strchr(",.;:!?", text[0]); }

bool ValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = ReadUtf8(text, pos);
    if (!c.valid) return false;
    pos += c.size;
  }
  return true;
}

// Whether a restored blank belongs after emission i: a letter or digit (or
// clause punctuation) and a letter or digit with blank frames between them
// in which the space class came close enough.
bool RestoresBlank(const std::vector<Emission>& emissions, std::size_t i, const Charset& charset,
                   const CtcSpacing& spacing) {
  if (i + 1 >= emissions.size()) return false;
  const std::string_view left = charset.at(emissions[i].cls);
  const std::string_view right = charset.at(emissions[i + 1].cls);
  return (IsAsciiAlnum(left) || EndsClause(left)) && IsAsciiAlnum(right) &&
         emissions[i].space_after >= spacing.space_value;
}

}  // namespace

std::expected<Charset, std::string> Charset::Load(const std::filesystem::path& keys_file,
                                                  std::size_t model_classes) {
  const std::string name = keys_file.string();
  std::ifstream in(keys_file, std::ios::binary);
  if (!in) return std::unexpected("cannot read the key file " + name + ": " + std::strerror(errno));
  // A directory opens but cannot be read, and libstdc++'s file buffer throws
  // on that read.
  std::error_code error;
  if (!std::filesystem::is_regular_file(keys_file, error)) {
    return std::unexpected("the key file " + name + " is no regular file");
  }
  // Inserting the buffer catches read errors, which would leave characters
  // missing and show as a count that does not fit.
  std::ostringstream text;
  text << in.rdbuf();
  const std::string content = std::move(text).str();

  std::vector<std::string> characters;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string where = "line " + std::to_string(characters.size() + 1) + " of the key file " + name;
    if (line.empty()) return std::unexpected(where + " is empty");
    if (!ValidUtf8(line)) return std::unexpected(where + " is no valid UTF-8");
    characters.emplace_back(line);
    start = end + 1;
  }
  if (characters.size() + 2 != model_classes) {
    return std::unexpected("the key file " + name + " has " + std::to_string(characters.size()) +
                           " characters, but the recogniser has " + std::to_string(model_classes) +
                           " classes, which needs " +
                           (model_classes >= 2 ? std::to_string(model_classes - 2) : std::string("no")) +
                           " (the blank and the space are not in the file)");
  }
  return Charset(std::move(characters));
}

Charset Charset::FromCharacters(std::vector<std::string> characters) {
  return Charset(std::move(characters));
}

std::string_view Charset::at(std::size_t class_index) const {
  if (class_index == space()) return " ";
  if (class_index == 0 || class_index > characters_.size()) return {};
  return characters_[class_index - 1];
}

DecodedLine DecodeCtc(std::span<const float> logits, int frames, int classes, const Charset& charset,
                      const CtcSpacing& spacing) {
  if (frames <= 0 || classes <= 0 || static_cast<std::size_t>(classes) != charset.classes() ||
      logits.size() != static_cast<std::size_t>(frames) * static_cast<std::size_t>(classes)) {
    return {};
  }
  std::vector<Emission> emissions;
  std::size_t previous = 0;
  for (int t = 0; t < frames; ++t) {
    const auto row = logits.subspan(static_cast<std::size_t>(t) * classes, classes);
    const auto best = std::max_element(row.begin(), row.end());
    const auto cls = static_cast<std::size_t>(best - row.begin());
    if (cls == 0 && !emissions.empty()) {
      emissions.back().space_after = std::max(emissions.back().space_after, row[charset.space()]);
    }
    if (cls != 0) {
      if (cls == previous) {
        emissions.back().value = std::max(emissions.back().value, *best);
      } else {
        emissions.push_back({cls, *best});
      }
    }
    previous = cls;
  }

  DecodedLine line;
  float sum = 0;
  for (std::size_t i = 0; i < emissions.size(); ++i) {
    sum += emissions[i].value;
    if (emissions[i].cls == charset.space()) {
      if (!line.text.empty() && !line.text.ends_with(' ')) line.text += ' ';
      continue;
    }
    line.text += charset.at(emissions[i].cls);
    if (RestoresBlank(emissions, i, charset, spacing)) line.text += ' ';
  }
  if (line.text.ends_with(' ')) line.text.pop_back();
  if (!emissions.empty()) line.confidence = sum / static_cast<float>(emissions.size());
  return line;
}

}  // namespace ulvexocr::paddle
