#pragma once

// The recogniser's character classes and the greedy CTC decoding of its
// output. Pure: no model needed to test them.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ulvexocr::paddle {

// The recogniser's classes: class 0 is the CTC blank, classes 1..N are the
// key file's characters in file order, class N + 1 is the space.
class Charset {
 public:
  // Reads `keys_file`: one character per line (UTF-8, "\r\n" accepted, a final
  // line feed optional). Fails, naming the file, when it cannot be read, when
  // a line is empty or no valid UTF-8, or when its N characters do not fit a
  // model with `model_classes` classes (which must be N + 2).
  static std::expected<Charset, std::string> Load(const std::filesystem::path& keys_file,
                                                  std::size_t model_classes);

  // A charset from characters already in memory, with the same classes as
  // Load gives for a file of these lines.
  static Charset FromCharacters(std::vector<std::string> characters);

  // N + 2: the blank, the N characters and the space.
  std::size_t classes() const { return characters_.size() + 2; }

  // The text of a class: "" for the blank and for indices out of range, " "
  // for the space class.
  std::string_view at(std::size_t class_index) const;

  // The space class, N + 1.
  std::size_t space() const { return characters_.size() + 1; }

 private:
  explicit Charset(std::vector<std::string> characters) : characters_(std::move(characters)) {}

  std::vector<std::string> characters_;
};

struct DecodedLine {
  std::string text;
  float confidence = 0;  // mean of the emitted characters' values (their probabilities)
};

// When a blank is restored between two Latin characters that the recogniser
// emitted without its space class between them. The model drops the space
// class at a third of English word gaps, yet there the class still takes a
// few percent in the blank frames between the two letters, and inside a word
// hardly ever 1 %. On 560 rendered English lines (12 to 28 px, four fonts,
// clean and photo-like) 0.01 keeps 4,665 of 4,675 word gaps (3,119 without
// restoring) and puts 3 blanks into words among 18,262 letter pairs; a rule
// on the distance between the letters' frames did worse at every ratio.
struct CtcSpacing {
  float space_value = 0.01f;
};

// Greedy CTC over `logits` (frames × classes, row-major, the recogniser's
// probabilities): each frame's best class, repeats merged, blanks dropped,
// the space class as " ", blanks at either end trimmed. Restores the blank
// between Latin words that the model drops (see CtcSpacing): between a letter
// or digit (or , . ; : ! ?) and the next letter or digit. Logits that are not
// frames × classes values, or classes that differ from charset.classes(),
// decode to nothing.
DecodedLine DecodeCtc(std::span<const float> logits, int frames, int classes, const Charset& charset,
                      const CtcSpacing& spacing = {});

}  // namespace ulvexocr::paddle
