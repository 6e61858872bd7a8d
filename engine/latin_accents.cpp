#include "engine/latin_accents.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "encoding/utf8.h"
#include "engine/text_lines.h"

namespace ulvexocr {
namespace {

// Base letters of U+00C0 to U+017F, one per code point; '.' where there is
// none (Æ, Ð, ×, Þ, ß, Ĳ, ĸ, Œ, ...).
constexpr std::string_view kBases =
    "AAAAAA.CEEEEIIII"   // U+00C0
    ".NOOOOO.OUUUUY.."   // U+00D0
    "aaaaaa.ceeeeiiii"   // U+00E0
    ".nooooo.ouuuuy.y"   // U+00F0
    "AaAaAaCcCcCcCcDd"   // U+0100
    "DdEeEeEeEeEeGgGg"   // U+0110
    "GgGgHhHhIiIiIiIi"   // U+0120
    "Ii..JjKk.LlLlLlL"   // U+0130
    "lLlNnNnNn...OoOo"   // U+0140
    "Oo..RrRrRrSsSsSs"   // U+0150
    "SsTtTtTtUuUuUuUu"   // U+0160
    "UuUuWwYyYZzZzZz.";  // U+0170
constexpr char32_t kFirstBased = 0xC0;

// Unlisted words this short (ocr, kbd) are mostly abbreviations and
// codes; a line that lost its accents shows it in its longer words.
constexpr std::size_t kLongestUnlistedWord = 3;

// Above this many cells the alignment is not worth its time: no line of
// text is that long.
constexpr std::size_t kMaxAlignmentCells = 1 << 20;

// The longest run of disagreement whose letters are taken: a word's
// accented letters dropped or misread together ("Größe" read "GrBe").
constexpr std::size_t kMaxRun = 3;

bool IsAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsHangul(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool IsBlank(char32_t c) { return c == ' ' || c == '\t'; }

std::optional<std::u32string> Decode(std::string_view utf8) {
  std::u32string out;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Char c = ReadUtf8(utf8, pos);
    if (!c.valid) return std::nullopt;
    out.push_back(c.code);
    pos += c.size;
  }
  return out;
}

enum class Step { kMatch, kSubstitute, kInsert, kDelete };

// The cheapest edit script from `a` to `b` (Levenshtein), matches first
// where costs tie.
std::vector<Step> Align(const std::u32string& a, const std::u32string& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::size_t> cost((n + 1) * (m + 1));
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return cost[i * (m + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      at(i, j) =
          std::min({at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1), at(i - 1, j) + 1, at(i, j - 1) + 1});
    }
  }
  std::vector<Step> steps;
  for (std::size_t i = n, j = m; i > 0 || j > 0;) {
    if (i > 0 && j > 0 && a[i - 1] == b[j - 1] && at(i, j) == at(i - 1, j - 1)) {
      steps.push_back(Step::kMatch), --i, --j;
    } else if (i > 0 && j > 0 && at(i, j) == at(i - 1, j - 1) + 1) {
      steps.push_back(Step::kSubstitute), --i, --j;
    } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
      steps.push_back(Step::kDelete), --i;
    } else {
      steps.push_back(Step::kInsert), --j;
    }
  }
  std::ranges::reverse(steps);
  return steps;
}

}  // namespace

char32_t WithoutAccent(char32_t c) {
  if (c == 0x0218 || c == 0x0219) return c == 0x0218 ? U'S' : U's';
  if (c == 0x021A || c == 0x021B) return c == 0x021A ? U'T' : U't';
  if (c < kFirstBased || c >= kFirstBased + kBases.size()) return c;
  const char base = kBases[c - kFirstBased];
  return base == '.' ? c : static_cast<char32_t>(base);
}

bool IsNonAsciiLatinLetter(char32_t c) {
  return (c >= 0xC0 && c <= 0x17F && c != 0xD7 && c != 0xF7) || (c >= 0x218 && c <= 0x21B);
}

bool IsLatinLine(std::string_view utf8) {
  std::size_t latin = 0, others = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Char c = ReadUtf8(utf8, pos);
    pos += c.size;
    if (c.valid && IsBlank(c.code)) continue;
    if (c.valid && (IsCjk(c.code) || IsHangul(c.code))) return false;
    ++(c.valid && (IsAsciiLetter(c.code) || IsNonAsciiLatinLetter(c.code)) ? latin : others);
  }
  return latin >= 3 && latin >= others;
}

std::string TakeAccents(std::string_view reading, std::string_view accented) {
  const auto first = Decode(reading), second = Decode(accented);
  if (!first || !second) return std::string(reading);
  // The characters of both without blanks, and where each of the first's
  // stands in the whole.
  std::u32string a, b, a_plain, b_plain;
  std::vector<std::size_t> a_at;
  for (std::size_t i = 0; i < first->size(); ++i) {
    if (IsBlank((*first)[i])) continue;
    a.push_back((*first)[i]);
    a_plain.push_back(WithoutAccent((*first)[i]));
    a_at.push_back(i);
  }
  for (const char32_t c : *second) {
    if (IsBlank(c)) continue;
    b.push_back(c);
    b_plain.push_back(WithoutAccent(c));
  }
  if (a.empty() || b.empty() || (a.size() + 1) * (b.size() + 1) > kMaxAlignmentCells) {
    return std::string(reading);
  }
  const std::vector<Step> steps = Align(a_plain, b_plain);
  const auto edits = std::ranges::count_if(steps, [](Step s) { return s != Step::kMatch; });
  if (4 * static_cast<std::size_t>(edits) > std::max(a.size(), b.size())) return std::string(reading);

  // The first's characters, each with what goes before it (letters it
  // dropped) and whether it stays.
  std::u32string out = *first;
  std::vector<std::u32string> before(first->size() + 1);
  std::vector<bool> dropped(first->size());
  std::size_t i = 0, j = 0;
  for (std::size_t k = 0; k < steps.size();) {
    if (steps[k] == Step::kMatch) {
      // An accent the first wrote stays: its recogniser reads the few it
      // knows better than Tesseract tells them apart.
      if (b[j] != b_plain[j] && a[i] == a_plain[i]) out[a_at[i]] = b[j];
      ++i, ++j, ++k;
      continue;
    }
    // A short run of disagreement between agreements (or the line's ends)
    // is taken only when all the second reading has there are letters
    // outside ASCII: letters the first could not write.
    std::size_t end = k, letters = 0, others = 0;
    for (std::size_t jj = j; end < steps.size() && steps[end] != Step::kMatch; ++end) {
      if (steps[end] == Step::kDelete) continue;
      ++(IsNonAsciiLatinLetter(b[jj++]) ? letters : others);
    }
    const bool take = end - k <= kMaxRun && letters > 0 && others == 0;
    for (; k < end; ++k) {
      switch (steps[k]) {
        case Step::kSubstitute:
          if (take) out[a_at[i]] = b[j];
          ++i, ++j;
          break;
        case Step::kInsert:
          // A letter beside the same letter is one glyph read twice ("Bàäume").
          if (take && (i == 0 || a_plain[i - 1] != b_plain[j]) &&
              (i == a.size() || a_plain[i] != b_plain[j])) {
            before[i > 0 ? a_at[i - 1] + 1 : a_at[0]].push_back(b[j]);
          }
          ++j;
          break;
        case Step::kDelete:
          if (take) dropped[a_at[i]] = true;
          ++i;
          break;
        case Step::kMatch:
          break;
      }
    }
  }
  std::string text;
  for (std::size_t p = 0; p <= out.size(); ++p) {
    for (const char32_t c : before[p]) AppendUtf8(text, c);
    if (p < out.size() && !dropped[p]) AppendUtf8(text, out[p]);
  }
  return text;
}

std::expected<WordList, std::string> WordList::Load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read the word list " + file.string() + ": " + std::strerror(errno));
  WordList list;
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    if (!line.empty()) list.words_.insert(std::move(line));
  }
  if (in.bad()) return std::unexpected("cannot read the word list " + file.string());
  if (list.words_.empty()) return std::unexpected("the word list " + file.string() + " holds no word");
  return list;
}

WordList WordList::Of(const std::vector<std::string>& words) {
  WordList list;
  list.words_.insert(words.begin(), words.end());
  return list;
}

bool WordList::Contains(std::string_view word) const {
  std::string text(word);
  if (words_.contains(text)) return true;
  // Only ASCII letters change case here: a list's non-ASCII words are kept
  // as written, and an accented word of another case counts as unknown.
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  if (words_.contains(text)) return true;
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return words_.contains(text);
}

bool OnlyWordsOf(const WordList& words, std::string_view utf8) {
  std::size_t listed = 0;
  std::string word;
  bool has_digit = false, ascii = true;
  // Whether the word just read lets the line stay English.
  const auto end_word = [&] {
    while (word.ends_with('\'')) word.pop_back();
    bool fits = true;
    // A code (A4, ISO9001) is left out, unless it has an accented letter.
    if (!word.empty() && !(has_digit && ascii)) {
      if (words.Contains(word)) {
        ++listed;
      } else {
        fits = ascii && word.size() <= kLongestUnlistedWord;
      }
    }
    word.clear();
    has_digit = false;
    ascii = true;
    return fits;
  };
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Char c = ReadUtf8(utf8, pos);
    if (!c.valid) return false;
    // Letters beyond those the accents are taken for (ơ, ệ, a combining
    // mark, Greek, Cyrillic) would otherwise split words into short ones.
    if ((c.code >= 0x180 && c.code < 0x530 && !IsNonAsciiLatinLetter(c.code)) ||
        (c.code >= 0x1E00 && c.code < 0x2000)) {
      return false;
    }
    const bool digit = c.code >= '0' && c.code <= '9';
    if (IsAsciiLetter(c.code) || IsNonAsciiLatinLetter(c.code) || digit ||
        (c.code == '\'' && !word.empty())) {
      has_digit = has_digit || digit;
      ascii = ascii && c.code < 0x80;
      word.append(utf8.substr(pos, c.size));
    } else if (!end_word()) {
      return false;
    }
    pos += c.size;
  }
  return end_word() && listed > 0;
}

}  // namespace ulvexocr
