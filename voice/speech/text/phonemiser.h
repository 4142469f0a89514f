// phonemiser.h: answer text to the phoneme string Kokoro reads.
//
// A sentence goes through, in order: typographic apostrophes made plain; the
// built-in pronunciation table (brand and technical words, some written out
// as phoneme spans between U+E000 and U+E001); spell_numbers; a tokeniser
// (words, punctuation, phoneme spans); and one piece per token: "ɐ" for the
// article "a", "ðə"/"ði" for "the", the lexicon, letter-by-letter spelling
// or the pronunciation model for other words. Pieces are joined with single
// spaces; punctuation in the punctuation set is attached to the piece before
// it; every "ɾ" is written "T".
//
// Lexicon file (UTF-8 JSON): {"caseSensitive": {...}, "lower": {...}}, each
// member exactly once (others ignored), or the array [caseSensitive, lower];
// each map names a word and gives an array of strings whose concatenation
// is its phonemes. Entries are cut to the known characters at load; one that
// becomes empty stays and reads as "no phonemes" (it stops the lookup).
//
// Thread safety: a loaded Phonemiser is immutable; phonemize() may run on
// any number of threads at once (the pronunciation model locks for itself).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "voice/speech/result.h"
#include "voice/speech/text/pattern.h"
#include "voice/speech/text/word_map.h"

namespace kelvo::g2p {
class PronunciationModel;
}

namespace kelvo::phonemes {

using CharSet = std::unordered_set<char32_t>;
using Phonemes = std::optional<std::string>;

inline constexpr std::string_view kLexiconMissing =
    "The pronunciation lexicon is missing. Download the voice again in Settings.";
inline constexpr std::string_view kLexiconDamaged =
    "The pronunciation lexicon is damaged. Download the voice again in Settings.";

inline constexpr char32_t kSpanStart = 0xE000;  // starts a run of ready phonemes
inline constexpr char32_t kSpanEnd = 0xE001;

// The built-in pronunciation table: "#" comments, blank lines, and
// "word<TAB>said" rows (said: words, or "/phonemes/").
extern const std::string_view kPronunciationTable;

// Guesses the phonemes of a word no other source knows (the pronunciation
// model; tests script their own). Called from any number of threads.
class WordModel {
 public:
  virtual ~WordModel() = default;
  virtual speech::Result<Phonemes> pronounce(const std::string& word) = 0;
};

// The embedded pronunciation model as a WordModel.
speech::Result<std::unique_ptr<WordModel>> embedded_word_model();
// A loaded pronunciation model as a WordModel.
std::unique_ptr<WordModel> as_word_model(std::unique_ptr<g2p::PronunciationModel> model);

struct TableRule {
  Pattern pattern;
  std::string replacement;  // inserted unchanged
};

// One rule per row, in row order; the compiler's error text for a pattern
// that does not compile.
speech::Result<std::vector<TableRule>> table_rules(std::string_view table);

class Phonemiser {
 public:
  // Reads the lexicon at `lexicon_path` and loads the embedded pronunciation model.
  static speech::Result<std::unique_ptr<Phonemiser>> load(const std::string& lexicon_path,
                                                           const CharSet& known);
  // The same with another word model (when it fails to load, pass its error).
  static speech::Result<std::unique_ptr<Phonemiser>> load(
      const std::string& lexicon_path, const CharSet& known,
      const std::function<speech::Result<std::unique_ptr<WordModel>>()>& open_model);

  // The phoneme string of a sentence; "" when nothing in it is spoken. The
  // only error is the pronunciation model's.
  speech::Result<std::string> phonemize(std::string_view text) const;
  // The phonemes of one word, or none (silent), or the model's error.
  speech::Result<Phonemes> word_phonemes(const std::string& word, bool model_allowed) const;
  Phonemes lookup(const std::string& word) const;
  // The case-sensitive entries of the word's upper-cased characters, joined.
  Phonemes spell(const std::string& word) const;

  const CharSet& punctuation() const { return punctuation_; }

 private:
  Phonemiser() = default;

  std::vector<TableRule> table_;
  WordMap case_sensitive_;
  WordMap lower_;
  CharSet punctuation_;
  std::unique_ptr<WordModel> model_;
};

// "s", "ᵻz" or "z" by the last character of the phonemes.
std::string possessive_suffix(std::string_view phonemes);
// Lower-case letters folded to plain forms: ß ss, æ ae, ð/đ d, ø o, þ th,
// ı i, ł l, œ oe; every other character by its canonical decomposition.
std::string fold_letters(std::string_view text);
// U+2018, U+2019 and U+02BC as "'".
std::string straighten_apostrophes(std::string_view text);
// Only the letters, digits and "'" of the text.
std::string word_chars(std::string_view text);
// Only the characters of `known`.
std::string keep_known(std::string_view text, const CharSet& known);
// The known characters that may stand as punctuation: no letter or digit,
// no white space, no stress or length mark, no combining mark.
CharSet punctuation_of(const CharSet& known);

// Character classes of the tokeniser.
bool is_letter_or_digit(char32_t c);  // ASCII alphanumerics, Alphabetic, Numeric
bool is_white_space(char32_t c);      // White_Space
// Full Unicode lower-casing (root locale).
std::string to_lower(std::string_view text);

}  // namespace kelvo::phonemes
