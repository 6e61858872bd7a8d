#pragma once

// The accented letters of European languages, which the PP-OCR recogniser's
// characters mostly lack: which lines are Latin script, and a second
// reading's accents taken into the first where the two agree. Pure
// functions of UTF-8 text.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ulvexocr {

// `c` without its diacritics: 'é' → 'e', 'Ç' → 'C', 'ő' → 'o', for the
// letters of Latin-1 and Latin Extended-A and Romanian's ș and ț. Letters
// that are no base letter with a mark (ß, æ, ø, œ, þ) and every other
// character come back as they are.
char32_t WithoutAccent(char32_t c);

// Whether `c` is a letter of Latin-1 or Latin Extended-A, or ș or ț: the
// letters of the European languages outside ASCII (ä, ß, ø, ł, ...).
bool IsNonAsciiLatinLetter(char32_t c);

// Whether a recognised line is written in Latin script: at least three
// Latin letters, Latin letters at least half of its characters other than
// blanks, and no CJK or Hangul character at all. Invalid UTF-8 counts as
// neither.
bool IsLatinLine(std::string_view utf8);

// `reading` with the accents of `accented`, a second reading of the same
// line: the two are aligned character by character with their accents
// stripped and their blanks left out. Where they agree, an accented letter
// of `accented` replaces its plain counterpart (an accent `reading` has
// stays).
// Where they disagree for at most three characters in a row between
// agreements (or the line's ends), `accented`'s characters there are taken
// only when all of them are Latin letters outside ASCII (ß for a misread B,
// an ö that `reading` dropped, but not one beside the same letter), so that the second reading's own mistakes
// do not leak in. Everything else, the blanks included, stays as `reading` has it; so does all of `reading`
// when the two differ in more than a quarter of their characters (not the same line, or one of them garbled).
// Invalid UTF-8 in either gives `reading` unchanged.
std::string TakeAccents(std::string_view reading, std::string_view accented);

// The words of one language, from a list of one word a line such as
// Debian's /usr/share/dict/american-english.
class WordList {
 public:
  // Fails, naming the file, when it cannot be read or holds no word.
  static std::expected<WordList, std::string> Load(const std::filesystem::path& file);
  static WordList Of(const std::vector<std::string>& words);

  // Whether `word` is in the list as written, or once its ASCII letters are
  // lowered, or lowered but for the first ("THE", "tHE", "PARIS" for Paris).
  bool Contains(std::string_view word) const;

 private:
  std::unordered_set<std::string> words_;
};

// Whether a recognised line is made of the words of `words`: words are runs
// of letters and the apostrophes between them; ASCII words holding a digit
// are left out, and so are unlisted ASCII words of at most three letters
// (ocr), as long as one word is listed; a letter of another alphabet, or a
// Latin one with a mark the accents are not taken for, fails the line. With
// an English list, such a line needs no second reading for its accents: it
// holds no letter the PP-OCR recogniser lacks, but for the few loanwords the
// list also has without them (facade, naive).
bool OnlyWordsOf(const WordList& words, std::string_view utf8);

}  // namespace ulvexocr
