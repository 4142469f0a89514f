// phonemiser.cpp: loading the lexicon, the tokeniser, pieces and word phonemes.
#include "voice/speech/text/phonemiser.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "engine/protocol/json/json.h"
#include "engine/protocol/json/unicode.h"
#include "voice/speech/pronunciation_model.h"
#include "voice/speech/text/spell_numbers.h"

namespace kelvo::phonemes {

namespace {

constexpr char32_t kApostrophe = '\'';
constexpr std::string_view kVowelStarts =
    "AIOWYaeiou\u00e6\u0251\u0250\u0252\u0254\u0259\u025b\u025c\u026a\u028a\u028c\u1d7b\u1d4a";
constexpr std::string_view kFlap = "\u027e";

// Modifier letters that belong to a word (aspiration, palatalisation,
// stress, length) though they are no letters of their own.
bool is_word_modifier(char32_t c) {
  return c == 0x02B0 || c == 0x02B2 || c == 0x02C8 || c == 0x02CC || c == 0x02D0;
}
bool is_combining(char32_t c) { return c >= 0x0300 && c <= 0x036F; }
bool is_letter(char32_t c) {
  return (c < 0x80 && std::isalpha(static_cast<int>(c))) ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// `error` is not looked at: whatever code point utf8_next reports for a bad stretch goes into the
// result, so decoding has no failure to pass on.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    int error = 0;
    i += text::utf8_next(text, i, cp, error);
    out += cp;
  }
  return out;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) text::append_utf8(out, c);
  return out;
}

std::string encode(char32_t c) {
  std::string out;
  text::append_utf8(out, c);
  return out;
}

std::string_view trim(std::string_view s) {
  // ASCII and Unicode white space both trim.
  auto first_space = [](std::string_view t, bool front) {
    if (t.empty()) return std::size_t{0};
    std::size_t pos = front ? 0 : t.size() - 1;
    while (!front && pos > 0 && (static_cast<unsigned char>(t[pos]) & 0xC0) == 0x80) --pos;
    char32_t cp = 0;
    int error = 0;
    std::size_t n = text::utf8_next(t, pos, cp, error);
    return is_white_space(cp) ? n : std::size_t{0};
  };
  for (std::size_t n; (n = first_space(s, true)) != 0;) s.remove_prefix(n);
  for (std::size_t n; (n = first_space(s, false)) != 0;) s.remove_suffix(n);
  return s;
}

bool has_upper(std::string_view s) {
  for (char32_t c : decode(s)) {
    if ((c >= 'A' && c <= 'Z') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)) return true;
  }
  return false;
}

// Full case mapping can give more than one character ("ß" becomes "SS"), hence the string result.
// The root locale keeps the outcome independent of the user's language.
std::string to_upper(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  std::string out;
  s.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// `known` for the lexicon's few million characters: a bitmap over the Basic
// Multilingual Plane, where the phoneme characters lie, with the set itself
// above it; and a byte automaton that accepts exactly the texts made of
// well-formed UTF-8 sequences of known characters (UTF-8 is prefix-free, so
// its states are the proper beginnings of those sequences), which clears a
// whole entry with one table step per byte.
class KnownChars {
 public:
  // Builds the bitmap and the automaton together. Each proper beginning of a sequence gets a
  // state, shared by the characters that begin alike. If U+0259 (C9 99) comes first, C9 leads from
  // state 0 to the new state 1 and 99 leads from there back to 0; another character starting with
  // C9 reuses state 1.
  explicit KnownChars(const CharSet& known) : known_(known), bits_(0x10000 / 64, 0), steps_(256, kFail) {
    for (char32_t c : known) {
      if (c < 0x10000) bits_[c >> 6] |= std::uint64_t{1} << (c & 63);
      if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) continue;  // has no UTF-8 form
      std::string bytes;
      text::append_utf8(bytes, c);
      std::size_t state = 0;
      for (std::size_t k = 0; k + 1 < bytes.size(); ++k) {
        // `next` refers into `steps_` and dangles once the vector is resized. It is therefore
        // assigned before the resize, and the step is read again by index afterwards.
        std::uint16_t& next = steps_[state * 256 + static_cast<unsigned char>(bytes[k])];
        if (next == kFail) {
          if (steps_.size() / 256 >= kMaxStates) {
            steps_.clear();  // too many: every text takes the slow path
            return;
          }
          next = static_cast<std::uint16_t>(steps_.size() / 256);
          steps_.resize(steps_.size() + 256, kFail);
        }
        state = steps_[state * 256 + static_cast<unsigned char>(bytes[k])];
      }
      steps_[state * 256 + static_cast<unsigned char>(bytes.back())] = 0;
    }
  }
  // The upper bits pick the 64-bit word and the low six the bit in it: U+0259 is 601, so word 9,
  // bit 25.
  bool operator()(char32_t c) const {
    return c < 0x10000 ? (bits_[c >> 6] >> (c & 63) & 1) != 0 : known_.count(c) != 0;
  }
  // True when every character of `text` is well-formed and known, so that
  // cutting it to the known characters leaves it as it is.
  bool all_known(std::string_view text) const {
    if (steps_.empty()) return false;
    std::size_t state = 0;
    for (const char b : text) {
      state = steps_[state * 256 + static_cast<unsigned char>(b)];
      if (state == kFail) return false;
    }
    // Ending in another state means the text was cut inside a character. An empty text stays in
    // state 0 and passes.
    return state == 0;
  }

 private:
  // Cannot clash with a state number, since those stay below kMaxStates. The cap also bounds the
  // table at 4096 * 256 two-byte steps, which is 2 MiB.
  static constexpr std::uint16_t kFail = 0xFFFF;
  static constexpr std::size_t kMaxStates = 4096;

  // A reference, so the set must outlive this object; in `load` it is the caller's argument and
  // the filter is a local.
  const CharSet& known_;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint16_t> steps_;  // 256 per state; state 0 is between characters
};

// Appends the characters of `text` that `known` holds to `out`. An invalid
// stretch is one U+FFFD, kept when U+FFFD is known. ASCII and two-byte
// sequences, nearly every phoneme character, are decoded here.
template <typename Known>
void append_known(std::string_view text, const Known& known, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // Known bytes are not copied one by one but as a stretch, when a character has to be dropped or
  // the text ends. With "x" unknown, "axb" appends "a" at i = 1, moves `run` to 2 and appends "b"
  // at the end.
  std::size_t run = 0;  // start of the known bytes not yet appended
  for (std::size_t i = 0; i < size;) {
    // ASCII and two-byte sequences (nearly every phoneme character) without
    // a branch on which of the two it is: they come mixed at random.
    const unsigned b = p[i];
    const unsigned two = b >> 7;
    // At the last byte this reads the byte itself again, so nothing past the end is touched;
    // `other` then rejects a lead byte that has no successor.
    const unsigned next = p[i + 1 < size ? i + 1 : i];
    const unsigned pair = (b & 0x1F) << 6 | (next & 0x3F);
    const unsigned mask = 0u - two;  // all ones for a lead byte
    // For C9 99, `two` is 1 and `pair` is 0x09 << 6 | 0x19 = 0x259. For ASCII the mask is zero and
    // the byte itself is the code point.
    char32_t cp = (b & ~mask) | (pair & mask);
    std::size_t n = 1 + two;
    // The unsigned subtraction leaves only C2 to DF at or below 0x1D, so stray continuation bytes,
    // the overlong leads C0 and C1, and leads of longer sequences go to utf8_next. ASCII wraps to
    // a large number but is masked out by `two`.
    const unsigned other = two & ((b - 0xC2u > 0x1Du) | ((next & 0xC0u) != 0x80u) | (i + 1 >= size));
    int error = text::kUtf8Ok;
    if (other != 0) [[unlikely]] {
      n = text::utf8_next(text, i, cp, error);  // longer, cut or invalid
    }
    if (!known(cp) || error != text::kUtf8Ok) [[unlikely]] {
      out.append(text, run, i - run);
      if (known(cp)) text::append_utf8(out, cp);  // an invalid stretch as U+FFFD
      run = i + n;
    }
    i += n;
  }
  out.append(text, run, size - run);
}

// One lexicon entry (a word and its array of strings) into `map`, cut to
// the known characters. False when the value has another shape. `joined`
// and `kept` are scratch kept from entry to entry.
bool add_entry(WordMap& map, const std::string& word, const json::Value& parts, const KnownChars& known,
               std::string& joined, std::string& kept) {
  // `phonemes` views either the parsed string or `joined`, and the filtered text goes to the
  // separate buffer `kept`, so the source is not changed while it is read. An array of several
  // strings is concatenated without a separator: ["a", "b"] is stored as "ab". An empty array
  // stores an empty entry, which `lookup` treats as no pronunciation.
  if (!parts.is_array()) return false;
  std::string_view phonemes;
  if (parts.size() == 1 && parts[0].is_string()) {
    phonemes = parts[0].as_string();
  } else {
    joined.clear();
    for (const json::Value& part : parts.items()) {
      if (!part.is_string()) return false;
      joined += part.as_string();
    }
    phonemes = joined;
  }
  if (known.all_known(phonemes)) return map.add(word, phonemes);  // a repeated word: the last wins
  kept.clear();
  append_known(phonemes, known, kept);
  return map.add(word, kept);  // a repeated word: the last wins
}

// The one member `key` of `object`, or nullptr when it is missing or repeated.
const json::Value* only_member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [name, value] : object.members()) {
    if (name != key) continue;
    // By now `load` has put the entries of both copies into the same WordMap, a mixture that
    // belongs to neither; nullptr makes it report the lexicon as damaged.
    if (found != nullptr) return nullptr;
    found = &value;
  }
  return found;
}

// The whole file; false when it cannot be opened or read (a folder too).
bool read_file(const std::string& path, std::string& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  struct stat info;
  // Only for a regular file is st_size the number of bytes to come. It serves as a hint alone: the
  // loop below reads until fread returns 0.
  if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
    out.reserve(static_cast<std::size_t>(info.st_size));  // read in place, not grown by doubling
  }
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
  // fread returns 0 both at the end and on an error, and only ferror tells them apart. It must be
  // asked before fclose ends the stream. Opening a folder can succeed, and then the failed read
  // shows up here.
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

// Adapts the owned g2p model to the WordModel interface that Phonemiser calls, so `load` can be
// given a different model through `open_model`.
class EmbeddedModel final : public WordModel {
 public:
  explicit EmbeddedModel(std::unique_ptr<g2p::PronunciationModel> model) : model_(std::move(model)) {}
  speech::Result<Phonemes> pronounce(const std::string& word) override { return model_->pronounce(word); }

 private:
  std::unique_ptr<g2p::PronunciationModel> model_;
};

// Tokens of a sentence.
enum class TokenKind { kWord, kPunctuation, kPhonemes };
// `text` is UTF-8. A kPunctuation token holds exactly one character, which `phonemize` relies on,
// and a kPhonemes token holds the inside of a span without its markers.
struct Token {
  TokenKind kind;
  std::string text;
};

// Words that keep a leading apostrophe. They are written with the ASCII apostrophe, which is what
// `straighten_apostrophes` produces.
const std::u32string_view kContractions[] = {U"'em", U"'til", U"'tis", U"'twas", U"'cause", U"'twere"};

// Characters gather in `word` until something that cannot belong to it calls `push`, which does
// nothing when `word` is empty. "don't stop." gives the words "don't" and "stop" and the mark ".".
// Expects straightened apostrophes, because other forms are not treated as one here.
std::vector<Token> tokenise(std::u32string_view text) {
  std::vector<Token> tokens;
  std::u32string word;
  auto push = [&] {
    if (!word.empty()) tokens.push_back({TokenKind::kWord, encode(word)});
    word.clear();
  };
  auto punctuation = [&](char32_t c) { tokens.push_back({TokenKind::kPunctuation, encode(c)}); };
  auto next_is_letter_or_digit = [&](std::size_t i) {
    return i + 1 < text.size() && is_letter_or_digit(text[i + 1]);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (is_white_space(c)) {
      push();
    } else if (c == kSpanStart) {
      push();
      std::size_t end = text.find(kSpanEnd, i + 1);
      // A span without an end marker runs to the end of the text. `i` is then set to the marker
      // itself, and the loop's own increment steps over it.
      if (end == std::u32string_view::npos) end = text.size();
      tokens.push_back({TokenKind::kPhonemes, encode(text.substr(i + 1, end - i - 1))});
      i = end;
    } else if (c == kApostrophe) {
      if (!word.empty()) {
        // Inside a word the apostrophe stays only when a letter or digit follows: "don't" is one
        // word, while "dogs'" is "dogs" and a separate mark.
        if (next_is_letter_or_digit(i)) {
          word += c;
        } else {
          push();
          punctuation(c);
        }
      } else {
        // An apostrophe with no word before it is either an opening quote or the start of a
        // contraction. The whole run of letters after it must match, so "'tis" keeps its
        // apostrophe but "'tissue" gets a mark and then a word. `i` is not moved: the letters are
        // read by the following rounds.
        std::size_t end = i + 1;
        while (end < text.size() && is_letter(text[end])) ++end;
        std::string lowered = "'";
        lowered += to_lower(encode(text.substr(i + 1, end - i - 1)));
        bool contraction = false;
        for (std::u32string_view known : kContractions) contraction |= lowered == encode(known);
        if (contraction) {
          word += c;
        } else {
          punctuation(c);
        }
      }
    } else if (is_letter_or_digit(c) || is_combining(c) || is_word_modifier(c)) {
      word += c;
    } else if (c == '-') {
      // "well-known" stays one token, which `word_phonemes` may later split. A hyphen at the start
      // or end of a word becomes a mark.
      if (!word.empty() && next_is_letter_or_digit(i)) {
        word += c;
      } else {
        push();
        punctuation(c);
      }
    } else {
      push();
      punctuation(c);
    }
  }
  // A word that reaches the end of the text has no following character to close it.
  push();
  return tokens;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The first character of `piece` after any stress marks.
std::string first_after_stress(std::string_view piece) {
  constexpr std::string_view kPrimary = "\u02c8", kSecondary = "\u02cc";
  while (piece.starts_with(kPrimary) || piece.starts_with(kSecondary)) piece.remove_prefix(2);
  if (piece.empty()) return {};
  char32_t cp = 0;
  int error = 0;
  std::size_t n = text::utf8_next(piece, 0, cp, error);
  return std::string(piece.substr(0, n));
}

// `ch` is one whole character or empty. The empty case needs its own test because find("")
// succeeds at position 0. A bytewise search is enough: a complete UTF-8 character cannot match in
// the middle of another.
bool is_vowel_start(const std::string& ch) {
  return !ch.empty() && kVowelStarts.find(ch) != std::string_view::npos;
}

std::string replace_flaps(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(kFlap, from)) != std::string::npos; from = at + kFlap.size()) {
    out.append(text, from, at - from);
    out += 'T';
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::size_t count_chars(std::string_view s) { return decode(s).size(); }

}  // namespace

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  auto cp = static_cast<UChar32>(c);
  // A numeric type other than none takes in more than decimal digits: superscripts and fractions
  // such as "½" count as well.
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// Lowercasing can change the byte length ("İ" grows from two bytes to three), so offsets into the
// result do not carry over to the original in general.
std::string to_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  s.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Follows the regular English ending, chosen by the last phoneme character: "s" after f, k, p, t
// and θ, "ᵻz" after a sibilant, "z" otherwise. So "kæt" takes "s", "bʌs" takes "ᵻz" and "dɒɡ"
// takes "z". The empty case is handled first because back() needs a character.
std::string possessive_suffix(std::string_view phonemes) {
  if (phonemes.empty()) return "z";
  std::u32string cps = decode(phonemes);
  char32_t last = cps.back();
  if (std::u32string_view(U"fkpt\u03b8").find(last) != std::u32string_view::npos) return "s";
  if (std::u32string_view(U"sz\u0283\u0292\u02a4\u02a7").find(last) != std::u32string_view::npos) {
    return "\u1d7bz";
  }
  return "z";
}

// The letters in the switch have no canonical decomposition, so normalising would leave them as
// they are. Others are decomposed: "é" becomes "e" followed by U+0301, and the mark stays in the
// result. Only small letters are listed; `word_phonemes` passes lowercased text.
std::string fold_letters(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  std::string out;
  for (char32_t c : decode(text)) {
    switch (c) {
      // `continue` inside the switch moves on to the next character of the loop, past the
      // normalising below.
      case U'\u00df': out += "ss"; continue;
      case U'\u00e6': out += "ae"; continue;
      case U'\u00f0':
      case U'\u0111': out += "d"; continue;
      case U'\u00f8': out += "o"; continue;
      case U'\u00fe': out += "th"; continue;
      case U'\u0131': out += "i"; continue;
      case U'\u0142': out += "l"; continue;
      case U'\u0153': out += "oe"; continue;
      default: break;
    }
    // Without a usable normaliser the characters are copied unchanged, so the function still
    // returns text.
    if (c < 0x80 || U_FAILURE(status)) {
      text::append_utf8(out, c);
      continue;
    }
    UErrorCode one = U_ZERO_ERROR;
    icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString(static_cast<UChar32>(c)), one);
    if (U_FAILURE(one)) {
      text::append_utf8(out, c);
    } else {
      decomposed.toUTF8String(out);
    }
  }
  return out;
}

// Must run before the table rules and `tokenise`, which compare with the ASCII apostrophe.
std::string straighten_apostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decode(text)) {
    text::append_utf8(out, c == 0x2018 || c == 0x2019 || c == 0x02BC ? kApostrophe : c);
  }
  return out;
}

// Drops hyphens among others but keeps apostrophes: "well-known's" becomes "wellknown's".
std::string word_chars(std::string_view text) {
  std::string out;
  for (char32_t c : decode(text)) {
    if (c == kApostrophe || is_letter_or_digit(c)) text::append_utf8(out, c);
  }
  return out;
}

std::string keep_known(std::string_view text, const CharSet& known) {
  std::string out;
  out.reserve(text.size());
  append_known(text, [&known](char32_t c) { return known.count(c) != 0; }, out);
  return out;
}

// What is left of the known characters once those that can form words and white space are taken
// out. `phonemize` drops a mark that is not in this set.
CharSet punctuation_of(const CharSet& known) {
  CharSet out;
  for (char32_t c : known) {
    if (!is_letter_or_digit(c) && !is_white_space(c) && !is_word_modifier(c) && !is_combining(c)) out.insert(c);
  }
  return out;
}

std::unique_ptr<WordModel> as_word_model(std::unique_ptr<g2p::PronunciationModel> model) {
  return std::make_unique<EmbeddedModel>(std::move(model));
}

speech::Result<std::unique_ptr<WordModel>> embedded_word_model() {
  auto model = g2p::PronunciationModel::load();
  if (!model) return model.failure();
  return as_word_model(std::move(model).value());
}

// Each rule is a line of word, tab and spoken form. Blank lines, lines starting with "#" and lines
// without a tab are skipped, and one pattern that fails to compile fails the whole table. Rules
// keep the order of their lines, which matters because `phonemize` applies them one after another.
speech::Result<std::vector<TableRule>> table_rules(std::string_view table) {
  std::vector<TableRule> rules;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    // Moved on before the `continue` below, or a skipped line would be read again forever.
    start = end + 1;
    std::size_t tab = line.find('\t');
    if (line.starts_with('#') || trim(line).empty() || tab == std::string_view::npos) continue;
    std::string_view word = trim(line.substr(0, tab));
    std::string_view said = trim(line.substr(tab + 1));
    // A word without capitals matches in any case, one with a capital only as written: "nasa"
    // gives `(?i)\bnasa\b`, "US" gives `\bUS\b`. The word is escaped, so its punctuation is not
    // read as pattern syntax.
    std::string pattern = (has_upper(word) ? "" : "(?i)") + std::string("\\b") + escape_literal(word) + "\\b";
    auto compiled = Pattern::compile(pattern);
    if (!compiled) return compiled.failure();
    std::string replacement;
    // Slashes mark phonemes: "/kæt/" becomes a span holding "kæt", which `tokenise` passes on as a
    // single token. The length test excludes a lone "/", which both starts and ends with a slash
    // and would make size - 2 wrap around.
    if (count_chars(said) > 1 && said.starts_with('/') && said.ends_with('/')) {
      replacement = " ";
      replacement += encode(kSpanStart);
      replacement += said.substr(1, said.size() - 2);
      replacement += encode(kSpanEnd);
      replacement += ' ';
    } else {
      replacement = std::string(said);
    }
    rules.push_back(TableRule{std::move(compiled).value(), std::move(replacement)});
  }
  return rules;
}

speech::Result<std::unique_ptr<Phonemiser>> Phonemiser::load(const std::string& lexicon_path,
                                                             const CharSet& known) {
  return load(lexicon_path, known, embedded_word_model);
}

// The steps run from the file to the model: a missing or damaged lexicon returns before the model
// is opened. A failure at any step destroys the half-filled object, so callers receive a complete
// Phonemiser or an error.
speech::Result<std::unique_ptr<Phonemiser>> Phonemiser::load(
    const std::string& lexicon_path, const CharSet& known,
    const std::function<speech::Result<std::unique_ptr<WordModel>>()>& open_model) {
  std::string bytes;
  if (!read_file(lexicon_path, bytes)) return speech::fail(std::string(kLexiconMissing));

  // The maps' entries are taken as they are parsed (the tree keeps the two
  // maps empty): both file forms put the maps one level inside the top-level
  // value. Which holder is which map is checked again on the finished tree.
  std::unique_ptr<Phonemiser> p(new Phonemiser());
  const KnownChars filter(known);
  std::string joined, kept;
  std::size_t held = SIZE_MAX;  // the holder `map` was chosen for
  WordMap* map = nullptr;
  const json::MemberTaker take = [&](const json::Holder& holder, std::string& word, json::Value& parts) {
    // The map is chosen once per holder and then reused, which spares a key comparison for each
    // entry. SIZE_MAX stands for no holder yet.
    if (holder.index != held) {
      held = holder.index;
      map = nullptr;
      if (holder.key == nullptr) {
        // No key means the holder is an element of the two-element array form, where position 0 is
        // the case-sensitive map and position 1 the lowercase one.
        map = holder.index == 0 ? &p->case_sensitive_ : holder.index == 1 ? &p->lower_ : nullptr;
      } else if (*holder.key == "caseSensitive") {
        map = &p->case_sensitive_;
      } else if (*holder.key == "lower") {
        map = &p->lower_;
      }
    }
    return map == nullptr || add_entry(*map, word, parts, filter, joined, kept);  // others are ignored
  };
  json::Value document;
  if (!json::parse_members(bytes, document, take)) return speech::fail(std::string(kLexiconDamaged));
  const json::Value* case_sensitive = nullptr;
  const json::Value* lower = nullptr;
  if (document.is_array() && document.size() == 2) {
    case_sensitive = &document[0];
    lower = &document[1];
  } else if (document.is_object()) {
    case_sensitive = only_member(document, "caseSensitive");
    lower = only_member(document, "lower");
  }
  if (case_sensitive == nullptr || lower == nullptr || !case_sensitive->is_object() || !lower->is_object()) {
    return speech::fail(std::string(kLexiconDamaged));
  }
  p->case_sensitive_.seal();
  p->lower_.seal();

  auto table = table_rules(kPronunciationTable);
  if (!table) return table.failure();
  p->table_ = std::move(table).value();
  p->punctuation_ = punctuation_of(known);
  auto model = open_model();
  if (!model) return model.failure();
  p->model_ = std::move(model).value();
  return p;
}

// Tries the exact spelling first, then the cleaned lowercase form in the case-sensitive map, then
// the lowercase map with and without its other characters. The first entry found decides.
Phonemes Phonemiser::lookup(const std::string& word) const {
  std::string lw = to_lower(word);
  std::string cw = word_chars(lw);
  const std::pair<const WordMap*, const std::string*> tries[] = {
      {&case_sensitive_, &word}, {&case_sensitive_, &cw}, {&lower_, &lw}, {&lower_, &cw}};
  for (const auto& [map, key] : tries) {
    const std::optional<std::string_view> found = map->find(*key);
    if (!found) continue;
    // An entry with no phonemes, for example one whose characters were all unknown, ends the
    // search; the remaining keys are not tried.
    if (found->empty()) return std::nullopt;
    return std::string(*found);
  }
  return std::nullopt;
}

// Joins the case-sensitive entries of the single capital letters with spaces. One letter without
// an entry makes the whole result nullopt, so a partly spelled word is not returned.
Phonemes Phonemiser::spell(const std::string& word) const {
  std::string out;
  std::u32string cps = decode(word);
  if (cps.empty()) return std::nullopt;
  for (char32_t c : cps) {
    const std::optional<std::string_view> found = case_sensitive_.find(to_upper(c));
    if (!found || found->empty()) return std::nullopt;
    if (!out.empty()) out += ' ';
    out += *found;
  }
  return out;
}

// Has three outcomes: a failure, phonemes, or an empty value when nothing can say the word. The
// sources are tried from the most to the least specific, with the model last. `model_allowed` is
// false for the stem of a possessive, so a guess for the stem does not replace a guess for the
// whole word.
speech::Result<Phonemes> Phonemiser::word_phonemes(const std::string& word, bool model_allowed) const {
  std::string lw = to_lower(word);
  // Spelled before the lookup, because that would also accept the entry for the lowercase form,
  // and "US" could come out as "us".
  if (word == "AI" || word == "US") {
    if (Phonemes spelled = spell(word)) return spelled;
  }
  if (Phonemes found = lookup(word)) return found;
  std::u32string cps = decode(word);
  // Comes after the lookup, so an acronym the lexicon lists under its capital or lowercase form is
  // said as listed and only an unlisted one of two to five letters is spelled out.
  if (cps.size() >= 2 && cps.size() <= 5 &&
      cps.find_first_not_of(U"ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::u32string::npos) {
    if (Phonemes spelled = spell(word)) return spelled;
  }
  if (word.find('-') != std::string::npos) {
    if (ends_with(lw, "'s")) {
      // Tries the compound as a whole before it is split: "mother-in-law's" looks up
      // "mother-in-law" and adds the ending. The "'s" takes two bytes in either case, so the cut
      // also fits the word before lowercasing.
      if (Phonemes stem = lookup(word.substr(0, word.size() - 2))) return Phonemes(*stem + possessive_suffix(*stem));
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The last part ends at the word's end, which sets `start` to size + 1 and stops the loop.
    // Empty parts from doubled or outer hyphens are left out.
    for (std::size_t dash; start <= word.size(); start = dash + 1) {
      dash = word.find('-', start);
      if (dash == std::string::npos) dash = word.size();
      if (dash > start) parts.push_back(word.substr(start, dash - start));
    }
    // Parts contain no hyphen, so the recursion does not split again. With a single part the word
    // falls through to the steps below instead.
    if (parts.size() >= 2) {
      std::string joined;
      for (const std::string& part : parts) {
        auto said = word_phonemes(part, model_allowed);
        if (!said) return said;
        // One part that cannot be said gives up the whole word rather than returning it with a
        // gap.
        if (!said.value()) return Phonemes();
        if (!joined.empty()) joined += ' ';
        joined += *said.value();
      }
      return Phonemes(joined);
    }
  }
  std::u32string lower_cps = decode(lw);
  // Needs at least one character before the "'s", and that character must not be another
  // apostrophe. For "cat's" the stem "cat" is sought without the model; if that finds nothing, the
  // complete word goes to the model below.
  if (lower_cps.size() > 2 && ends_with(lw, "'s") && lower_cps[lower_cps.size() - 3] != kApostrophe) {
    auto stem = word_phonemes(word.substr(0, word.size() - 2), false);
    if (!stem) return stem;
    if (stem.value()) return Phonemes(*stem.value() + possessive_suffix(*stem.value()));
  }
  std::string cw = word_chars(lw);
  // The model receives the word in lowercase, without hyphens, and with its special letters
  // folded. A word with no letter, digit or apostrophe is not sent at all.
  if (model_allowed && !cw.empty()) return model_->pronounce(fold_letters(cw));
  return Phonemes();
}

speech::Result<std::string> Phonemiser::phonemize(std::string_view text) const {
  // Repair comes first, because the patterns need valid UTF-8.
  std::string current = straighten_apostrophes(valid_utf8(text));
  // Each rule works on the result of the one before, so a replacement in ordinary letters can be
  // matched again by a later rule. Numbers are spelled only afterwards, which lets rules match
  // words containing digits.
  for (const TableRule& rule : table_) current = rule.pattern.replace_all(current, rule.replacement);
  current = spell_numbers(current);

  std::vector<std::string> pieces;
  std::vector<std::size_t> thes;
  for (Token& token : tokenise(decode(current))) {
    switch (token.kind) {
      case TokenKind::kPunctuation: {
        char32_t c = decode(token.text)[0];
        // Hyphen and en dash become an em dash before the test, so it is the em dash that must be
        // known for them to be kept.
        if (c == '-' || c == 0x2013) c = 0x2014;
        if (punctuation_.count(c) == 0) break;
        std::string mark = encode(c);
        // A mark joins the piece before it, and a repeat of the mark just added is dropped: "no!!"
        // ends in one "!". A mark at the very start becomes a piece of its own, since there is
        // nothing to attach it to.
        if (pieces.empty()) {
          pieces.push_back(mark);
        } else if (!ends_with(pieces.back(), mark)) {
          pieces.back() += mark;
        }
        break;
      }
      case TokenKind::kWord:
        if (token.text == "a" || token.text == "A") {
          pieces.emplace_back("\u0250");
        } else if (to_lower(token.text) == "the" && token.text.size() == 3) {
          // The vowel of "the" depends on the next piece, which does not exist yet, so its index
          // is kept for the loop after this one.
          thes.push_back(pieces.size());
          pieces.emplace_back("\u00f0\u0259");
        } else {
          auto said = word_phonemes(token.text, true);
          if (!said) return said.failure();
          // A word with no pronunciation adds no piece and is left out of the result.
          if (said.value()) pieces.push_back(std::move(*said.value()));
        }
        break;
      case TokenKind::kPhonemes:
        pieces.push_back(std::move(token.text));
        break;
    }
  }
  constexpr std::string_view kThe = "\u00f0\u0259";
  for (std::size_t t : thes) {
    // A "the" at the end has no successor and keeps its "ə".
    if (t + 1 >= pieces.size() || !pieces[t].starts_with(kThe)) continue;
    // Stress marks are skipped, so "the" before "ˈæpəl" is seen to precede a vowel and becomes
    // "ði". Only the first kThe.size() bytes are replaced, which keeps punctuation already
    // attached: "ðə," becomes "ði,".
    if (is_vowel_start(first_after_stress(pieces[t + 1]))) pieces[t].replace(0, kThe.size(), "\u00f0i");
  }
  std::string joined;
  for (const std::string& piece : pieces) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // Done on the joined text, so flaps from the lexicon, the model and phoneme spans are treated
  // alike.
  return replace_flaps(joined);
}

}  // namespace kelvo::phonemes
