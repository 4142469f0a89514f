/*
 * Checks the conversion of text to phonemes from the outside: a lexicon goes to a temporary file,
 * is loaded with a chosen set of known characters and a scripted word model, and the resulting
 * strings are compared exactly. load() ties these pieces together and also hands back a borrowed
 * pointer to the model, so a test can see which words reached it. The sentence cases share one
 * phonemiser; tests that count model calls or change the lexicon or the known characters load
 * their own. Expected strings depend on both kLexicon and kKnownText, so editing either can change
 * results in several tests.
 */
#include "voice/speech/text/phonemiser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "engine/protocol/json/unicode.h"
#include "voice/speech/embedded_models.h"

namespace kelvo::phonemes {
namespace {

namespace fs = std::filesystem;

// Answers from a table; "boom" fails; every call is recorded.
class ScriptedModel final : public WordModel {
 public:
  // A word without an answer is a success holding no phonemes, which the phonemiser treats as
  // silent; just "boom" gives an error. The call is recorded before that check, so failed words
  // show up in calls() too.
  speech::Result<Phonemes> pronounce(const std::string& word) override {
    // The thread test calls this from eight threads on one model, and push_back on a shared vector
    // needs the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(word);
    if (word == "boom") return speech::fail("The pronunciation model is unavailable.");
    static const std::map<std::string, std::string> kAnswers = {
        {"abcdef", "\u02c8\u00e6bs\u025bf"}, {"zork", "z\u02c8\u0254\u0279\u027e"}, {"cafe\u0301", "kaf\u02c8A"}};
    auto it = kAnswers.find(word);
    if (it == kAnswers.end()) return Phonemes();
    return Phonemes(it->second);
  }
  // Returns a copy made under the lock, so the caller's list does not change while other threads
  // go on calling the model.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

CharSet chars_of(std::string_view text) {
  CharSet out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    int error = 0;
    // utf8_next gives the number of bytes it read, which moves the loop to the next character. The
    // error code is dropped because the callers pass well-formed literals.
    i += text::utf8_next(text, i, cp, error);
    out.insert(cp);
  }
  return out;
}

// Kokoro-like known characters: the phoneme letters, stress marks and some punctuation.
const std::string kKnownText =
    "abcdefghijklmnopqrstuvwxyzAIOWYT\u00e6\u00f0\u014b\u0251\u0250\u0252\u0254\u0259\u025b\u025c"
    "\u0261\u026a\u0279\u027e\u0283\u028a\u028c\u0292\u02a4\u02a7\u02c8\u02cc\u03b8\u1d4a\u1d7b"
    " ,.!?;:'\u2014";

const char* const kLexicon = R"({
  "caseSensitive": {
    "G": ["\u02a4\u02c8i"], "U": ["j\u02c8u"], "F": ["\u02c8\u025bf"], "A": ["\u02c8A"],
    "I": ["\u02c8I"], "S": ["\u02c8\u025bs"], "N": ["\u02c8\u025bn"], "T": ["t\u02c8i"],
    "O": ["\u02c8O"], "C": ["s\u02c8i"], "P": ["p\u02c8i"], "SS": ["\u02c8\u025bs \u02c8\u025bs"],
    "AI": ["\u0250\u026a"], "US": ["\u02c8\u028cs"]
  },
  "lower": {
    "runtime": ["\u0279\u02c8\u028cnt", "Im"], "file": ["f\u02c8Il"], "model": ["m\u02c8\u0251d\u1d4al"],
    "end": ["\u02c8\u025bnd"], "hello": ["h\u0259l\u02c8O"], "world": ["w\u02c8\u025c\u0279ld"],
    "well": ["w\u02c8\u025bl"], "known": ["n\u02c8On"], "cat": ["k\u02c8\u00e6t"],
    "bus": ["b\u02c8\u028cs"], "bee": ["b\u02c8i"], "wait": ["w\u02c8At"], "rock": ["\u0279\u02c8\u0251k"],
    "n": ["\u02c8\u025bn"], "roll": ["\u0279\u02c8Ol"], "'tis": ["t\u02c8\u026az"], "'em": ["\u1d4am"],
    "don't": ["d\u02c8Ont"], "nasa": ["n\u02c8\u00e6s\u0259"], "butter": ["b\u02c8\u028c\u027e\u0259\u0279"],
    "silent": ["\u4e00\u4e01"], "llama": ["l\u02c8\u0251m\u0259"], "tokens": ["t\u02c8Ok\u0259nz"],
    "per": ["p\u025c\u0279"], "second": ["s\u02c8\u025bk\u0259nd"], "yes": ["j\u02c8\u025bs"],
    "no": ["n\u02c8O"], "five": ["f\u02c8Iv"], "gigabytes": ["\u0261\u02c8\u026a\u0261\u0259bIts"],
    "dollars": ["d\u02c8\u0251l\u0259\u0279z"], "ai": ["\u02c8aI"]
  }
})";

class Fixture {
 public:
  // The process id keeps test processes running side by side from overwriting each other's file.
  // Two fixtures of the same name in one process would share a path, so they must not be alive
  // together.
  explicit Fixture(std::string name) : path_(fs::temp_directory_path() / (name + "." + std::to_string(getpid()) + ".json")) {}
  ~Fixture() { fs::remove(path_); }
  const std::string& write(std::string_view content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller can open the path.
    std::ofstream(path_, std::ios::binary) << content;
    text_ = path_.string();
    // The reference points into the fixture: it is good while the fixture lives and changes with
    // the next write().
    return text_;
  }

 private:
  fs::path path_;
  std::string text_;
};

struct Loaded {
  std::unique_ptr<Phonemiser> phonemiser;
  // Borrowed from the phonemiser, which owns the model; do not use it once phonemiser is gone or
  // when it is null.
  ScriptedModel* model = nullptr;
};

// The fixture deletes its file on return, so everything needed from the lexicon must be read
// during Phonemiser::load. A failed load is reported without stopping the test, because ASSERT
// macros cannot be used in a function that returns a value; callers therefore check phonemiser for
// null first.
Loaded load(const std::string& known = kKnownText, std::string_view lexicon = kLexicon) {
  Fixture file("lexicon");
  Loaded out;
  auto p = Phonemiser::load(file.write(lexicon), chars_of(known), [&out]() -> speech::Result<std::unique_ptr<WordModel>> {
    auto model = std::make_unique<ScriptedModel>();
    // The address is taken before ownership moves into the result; afterwards the local pointer is
    // empty.
    out.model = model.get();
    return std::unique_ptr<WordModel>(std::move(model));
  });
  if (!p) ADD_FAILURE() << p.error();
  else out.phonemiser = std::move(p).value();
  return out;
}

// Turns an error into text, so one string comparison covers both outcomes; an unexpected failure
// shows its message in the mismatch.
std::string say(const Phonemiser& p, std::string_view text) {
  auto said = p.phonemize(text);
  if (!said) return "error: " + said.error();
  return said.value();
}

struct Case {
  // Becomes part of the test's name, so it must be unique and made of ASCII letters and digits.
  const char* name;
  const char* input;
  const char* output;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Phonemize : public ::testing::TestWithParam<Case> {
 protected:
  // Loaded once for the whole suite instead of once per case. Sharing is possible because
  // phonemize() is const and no case here looks at the model's call list.
  static void SetUpTestSuite() { loaded_ = new Loaded(load()); }
  static void TearDownTestSuite() { delete loaded_; }
  static Loaded* loaded_;
};
Loaded* Phonemize::loaded_ = nullptr;

TEST_P(Phonemize, GivesThePhonemeString) {
  // After a failed load loaded_ itself is still set but holds no phonemiser, so this check makes
  // each case fail instead of dereferencing null.
  ASSERT_NE(loaded_->phonemiser, nullptr);
  EXPECT_EQ(say(*loaded_->phonemiser, GetParam().input), GetParam().output) << GetParam().input;
}

// Each row rests on the lexicon above. "bus's" takes the stem "bˈʌs", whose last character "s"
// calls for "ᵻz", giving "bˈʌsᵻz"; "cat's" ends in "t" and gets a plain "s". "NASA" is found in
// the lower map, "NATO" is not and is spelled as four letters, while the six capitals of "ABCDEF"
// go to the model. "5 GB" becomes "five gigabytes" before lookup. The thread test reuses these
// inputs as its corpus.
const Case kCases[] = {
    // The pronunciation table.
    {"TableCapitalsSpelled", "GGUF", "\u02a4\u02c8i \u02a4\u02c8i j\u02c8u \u02c8\u025bf"},
    {"TableCapitalsOnlyAsWritten", "gguf", ""},
    {"TableLowerRowAnyCase", "LLAMA.CPP", "l\u02c8\u0251m\u0259 s\u02c8i p\u02c8i p\u02c8i"},
    {"TableLowerRowSlash", "Tok/S", "t\u02c8Ok\u0259nz p\u025c\u0279 s\u02c8\u025bk\u0259nd"},
    {"PhonemeSpan", "ONNX runtime", "\u02c8\u0251n\u1d7bks \u0279\u02c8\u028cntIm"},
    {"SpanWithoutEnd", "\ue000abc d", "abc d"},
    // The article rules.
    {"TheBeforeStressedVowel", "the ONNX file", "\u00f0i \u02c8\u0251n\u1d7bks f\u02c8Il"},
    {"TheBeforeConsonant", "the model", "\u00f0\u0259 m\u02c8\u0251d\u1d4al"},
    {"TheKeepsItsComma", "the, end", "\u00f0i, \u02c8\u025bnd"},
    {"TheLast", "the", "\u00f0\u0259"},
    {"TheUpperCase", "THE", "\u00f0\u0259"},
    {"ArticleA", "a", "\u0250"},
    {"ArticleCapitalA", "A", "\u0250"},
    // Spelling.
    {"AiSpelledOverLexicon", "AI", "\u02c8A \u02c8I"},
    {"UsSpelledOverLexicon", "US", "j\u02c8u \u02c8\u025bs"},
    {"LexiconBeforeSpelling", "NASA", "n\u02c8\u00e6s\u0259"},
    {"CapitalsSpelled", "NATO", "\u02c8\u025bn \u02c8A t\u02c8i \u02c8O"},
    {"SixCapitalsGoToTheModel", "ABCDEF", "\u02c8\u00e6bs\u025bf"},
    // Hyphens and possessives.
    {"HyphenParts", "well-known", "w\u02c8\u025bl n\u02c8On"},
    {"HyphenPartUnknownSilencesWord", "well-qqq", ""},
    {"PossessiveAfterT", "cat's", "k\u02c8\u00e6ts"},
    {"PossessiveAfterS", "bus's", "b\u02c8\u028cs\u1d7bz"},
    {"PossessiveAfterVowel", "bee's", "b\u02c8iz"},
    {"PossessiveCapitalS", "CAT'S", "k\u02c8\u00e6ts"},
    // Apostrophes.
    {"Tis", "'tis", "t\u02c8\u026az"},
    {"Em", "\u2019em", "\u1d4am"},
    {"LeadingApostrophe", "'hello", "' h\u0259l\u02c8O"},
    {"RockNRoll", "rock 'n' roll", "\u0279\u02c8\u0251k' \u02c8\u025bn' \u0279\u02c8Ol"},
    {"Contraction", "don\u2019t", "d\u02c8Ont"},
    // Punctuation.
    {"CommaAndBang", "Hello, world!", "h\u0259l\u02c8O, w\u02c8\u025c\u0279ld!"},
    {"DotsCollapse", "Wait...", "w\u02c8At."},
    {"OnlyPunctuation", "?!", "?!"},
    {"SpacedHyphenIsDash", "yes - no", "j\u02c8\u025bs\u2014 n\u02c8O"},
    {"SpacedEnDashIsDash", "yes \u2013 no", "j\u02c8\u025bs\u2014 n\u02c8O"},
    {"PunctuationOutsideSet", "\u00ab\u00bb", ""},
    {"Empty", "", ""},
    {"OnlySpace", " \t\u3000 ", ""},
    // Numbers are words by the time they are looked up.
    {"NumbersThenLexicon", "5 GB", "f\u02c8Iv \u0261\u02c8\u026a\u0261\u0259bIts"},
    // Flaps, from the lexicon and from the model.
    {"FlapFromLexicon", "butter", "b\u02c8\u028cT\u0259\u0279"},
    {"FlapFromModel", "zork", "z\u02c8\u0254\u0279T"},
    // Folded for the model: "Café" asks for "cafe" and a combining acute.
    {"FoldedForModel", "Caf\u00e9", "kaf\u02c8A"},
    // An entry that lost all its characters is silent.
    {"EmptiedEntrySilent", "silent", ""},
    {"InvalidUtf8", "hello \xff", "h\u0259l\u02c8O"},
};
INSTANTIATE_TEST_SUITE_P(Cases, Phonemize, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Phonemiser, ModelCallsAndErrors) {
  // A fresh phonemiser, so the call list checked below starts empty.
  Loaded l = load();
  ASSERT_NE(l.phonemiser, nullptr);
  auto failed = l.phonemiser->phonemize("hello boom world");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The pronunciation model is unavailable.");
  // An emptied entry counts as absent, so the model is asked; the stem of a
  // possessive is tried without the model, the whole word with it.
  EXPECT_EQ(say(*l.phonemiser, "silent qqq's"), "");
  // "hello" is missing because the lexicon answered it, and "qqq" alone is missing because the
  // stem was not sent to the model.
  EXPECT_EQ(l.model->calls(), (std::vector<std::string>{"boom", "silent", "qqq's"}));
  // The scripted model does know "zork", so the empty result comes from the flag alone, and it is
  // a success, not an error.
  auto not_allowed = l.phonemiser->word_phonemes("zork", false);
  ASSERT_TRUE(not_allowed.ok());
  EXPECT_FALSE(not_allowed.value().has_value());
}

TEST(Phonemiser, DashDroppedWhenNotKnown) {
  std::string known = kKnownText;
  // With no length given, erase drops everything from the dash to the end of the string. That
  // removes just the dash because it stands last in kKnownText; a character added after it would
  // be lost too.
  known.erase(known.find("\u2014"));
  Loaded l = load(known);
  ASSERT_NE(l.phonemiser, nullptr);
  EXPECT_EQ(say(*l.phonemiser, "yes - no"), "j\u02c8\u025bs n\u02c8O");
  // Lexicon entries lose unknown characters: "ɐɪ" loses nothing, "ˈʌs" nothing; drop "ʌ".
  known = kKnownText;
  // The length is in bytes: "ʌ" takes two in UTF-8, and the characters after it have to stay.
  known.erase(known.find("\u028c"), 2);
  Loaded cut = load(known);
  ASSERT_NE(cut.phonemiser, nullptr);
  EXPECT_EQ(cut.phonemiser->lookup("bus"), Phonemes("b\u02c8s"));
}

TEST(Phonemiser, ThreadsAgreeWithOneThread) {
  Loaded l = load();
  ASSERT_NE(l.phonemiser, nullptr);
  std::vector<std::string> corpus;
  for (const Case& c : kCases) corpus.emplace_back(c.input);
  corpus.emplace_back("The model costs $1,234.56 for 5 GB, well-known to the AI world.");
  // The reference answers are computed on this thread before any other starts.
  std::vector<std::string> expected;
  for (const auto& text : corpus) expected.push_back(say(*l.phonemiser, text));
  // Sized up front and not resized later, so each thread can fill its own element without a lock.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    // g is a reference, so the capture reaches the element of got itself and remains usable after
    // the loop has moved on.
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        // Each round starts over, so the answers compared after the join are those of the last
        // round.
        g.clear();
        for (const auto& text : corpus) g.push_back(say(*l.phonemiser, text));
      }
    });
  }
  // Joining comes before the comparison, since the threads are still writing to got until then.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

// Arbitrary bytes (broken UTF-8, markers, digits, symbols) never crash and
// only the model's error can fail a text.
TEST(Phonemiser, ArbitraryBytes) {
  Loaded l = load();
  ASSERT_NE(l.phonemiser, nullptr);
  // Characters are drawn byte by byte, so multi-byte ones mostly arrive in pieces, with whole ones
  // forming by chance. The scripted model fails just for "boom", which these letters cannot spell,
  // so every text must succeed.
  const std::string alphabet = std::string("aZ9'-\u2013 .,$\u00a3%#/&~") + "\xff\xc3\xe2\x80\x99\ue000\ue001\u0663\u00b5\u0301";
  // A fixed seed gives the same 300 texts on each run, so a failure can be repeated; the unsigned
  // arithmetic wraps at 32 bits by definition.
  std::uint32_t state = 12345;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int k = 0; k < 40; ++k) {
      state = state * 1664525u + 1013904223u;
      // The low bits of such a generator repeat after very short periods, so the lowest eight are
      // shifted away before the remainder is taken.
      text += alphabet[(state >> 8) % alphabet.size()];
    }
    auto said = l.phonemiser->phonemize(text);
    EXPECT_TRUE(said.ok()) << said.error();
  }
}

TEST(Lexicon, MissingAndDamaged) {
  const CharSet known = chars_of(kKnownText);
  // This opener succeeds, so an error in this test can come from the lexicon alone.
  auto no_model = []() -> speech::Result<std::unique_ptr<WordModel>> {
    return std::unique_ptr<WordModel>(std::make_unique<ScriptedModel>());
  };
  auto missing = Phonemiser::load("/nonexistent/us_lexicon_cache.json", known, no_model);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kLexiconMissing);
  // A path that exists but is a folder counts as missing, not as damaged.
  auto folder = Phonemiser::load(fs::temp_directory_path().string(), known, no_model);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), kLexiconMissing);

  struct Damaged {
    const char* name;
    const char* content;
  };
  // The damage may come late: a repeated member, text after the closing brace or one bad entry
  // behind a good one rejects the whole file, and nothing is kept from the part already read. The
  // array form needs exactly two objects. A file of zero bytes exists, so it is damaged rather
  // than missing.
  const Damaged kDamaged[] = {
      {"NotJson", "caseSensitive"},
      {"Empty", ""},
      {"MemberTwice", R"({"caseSensitive": {}, "lower": {}, "caseSensitive": {}})"},
      {"LowerMissing", R"({"caseSensitive": {}})"},
      {"MapNotObject", R"({"caseSensitive": [], "lower": {}})"},
      {"EntryNotArray", R"({"caseSensitive": {"a": "x"}, "lower": {}})"},
      {"PartNotString", R"({"caseSensitive": {}, "lower": {"a": ["x", 1]}})"},
      {"TextAfterValue", R"({"caseSensitive": {}, "lower": {}} x)"},
      {"ArrayOfThree", R"([{}, {}, {}])"},
      {"ArrayOfOne", R"([{}])"},
      {"ArrayOfNonObjects", R"([[], {}])"},
      {"TopLevelString", R"("lexicon")"},
      {"ValidMemberTwice", R"({"caseSensitive": {}, "lower": {}, "lower": {"a": ["x"]}})"},
      {"LowerNotObject", R"({"caseSensitive": {"a": ["x"]}, "lower": 5})"},
      {"BadEntryAfterGood", R"({"caseSensitive": {"a": ["x"], "b": [1]}, "lower": {}})"},
      {"ArrayFormBadEntry", R"([{"a": ["x"]}, {"b": 3}])"},
  };
  for (const Damaged& d : kDamaged) {
    Fixture file(d.name);
    auto damaged = Phonemiser::load(file.write(d.content), known, no_model);
    // Stops at the first content that loads, because the next line reads an error that a
    // successful result does not have.
    ASSERT_FALSE(damaged.ok()) << d.name;
    EXPECT_EQ(damaged.error(), kLexiconDamaged) << d.name;
  }
}

TEST(Lexicon, BothFormsAndModelFailure) {
  const CharSet known = chars_of(kKnownText);
  // The same two entries in three layouts, so one pair of checks serves them all. The first two
  // also differ in the order of the maps, which must not matter in the object form.
  const char* kForms[] = {
      R"({"other": 1, "lower": {"cat": ["k", "\u02c8\u00e6t"]}, "caseSensitive": {"A": ["\u02c8A"]}})",
      R"([{"A": ["\u02c8A"]}, {"cat": ["k", "\u02c8\u00e6t"]}])",
      // Members of other objects are not entries, whatever their shape.
      R"({"notes": {"x": 5, "y": {"z": 1}}, "caseSensitive": {"A": ["\u02c8A"]}, "more": [{"q": 1}],
          "lower": {"cat": ["k", "\u02c8\u00e6t"]}, "after": {"cat": 2}})",
  };
  for (const char* form : kForms) {
    Loaded l = load(kKnownText, form);
    ASSERT_NE(l.phonemiser, nullptr) << form;
    // "Cat" is not a case-sensitive key, so it is found as "cat" in the lower map, with the parts
    // "k" and "ˈæt" joined.
    EXPECT_EQ(l.phonemiser->lookup("Cat"), Phonemes("k\u02c8\u00e6t"));
    // Each "a" is upper-cased to find the entry "A", and the two results are joined with a space.
    EXPECT_EQ(l.phonemiser->spell("aa"), Phonemes("\u02c8A \u02c8A"));
  }
  Fixture file("model");
  // The lexicon is good here, so the load can fail just through the model, whose message must
  // arrive unchanged.
  auto failed = Phonemiser::load(file.write(kLexicon), known, []() -> speech::Result<std::unique_ptr<WordModel>> {
    return speech::fail("The bundled pronunciation model failed its integrity check.");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The bundled pronunciation model failed its integrity check.");
}

// Without models embedded in the build, the default load fails with the
// model's integrity message after the lexicon has been read.
TEST(Lexicon, EmbeddedModel) {
  Fixture file("embedded");
  auto p = Phonemiser::load(file.write(kLexicon), chars_of(kKnownText));
  // Both halves are needed, so a build with just one of them embedded also expects the failure.
  if (speech::embedded_g2p_encoder().bytes.empty() || speech::embedded_g2p_decoder().bytes.empty()) {
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "The bundled pronunciation model failed its integrity check.");
  } else {
    ASSERT_TRUE(p.ok()) << p.error();
  }
}

// Entries keep exactly their known characters: two-, three- and four-byte
// ones, several parts, invalid and cut sequences (one U+FFFD each, kept only
// when U+FFFD is known); an entry left empty reads as absent.
TEST(Lexicon, EntriesCutToTheKnownCharacters) {
  // Unlike kLexicon this is no raw string, so the compiler turns the escapes into real bytes,
  // broken sequences included. In w5 the byte C3 is followed by "(", which cannot continue it: it
  // reads as one U+FFFD, "(" is unknown and dropped, and "b" survives. w6 ends after the first two
  // bytes of a three-byte character, and the closing quote must still end the string. In w10 "ʌ"
  // and "ᵊ" are unknown, leaving "ba".
  const std::string lexicon =
      "{\"caseSensitive\": {}, \"lower\": {\"w1\": [\"ab\"], \"w2\": [\"a\u1d7bb\"], \"w3\": [\"a\xF0\x9F\x98\x80\"],"
      " \"w4\": [\"axb\"], \"w5\": [\"a\xC3(b\"], \"w6\": [\"a\xE1\xB5\"], \"w7\": [\"\xEF\xBF\xBD\"],"
      " \"w8\": [\"a\", \"\u1d7b\", \"b\"], \"w9\": [\"\u00e9\"], \"w10\": [\"b\u028ca\u1d4a\"]}}";
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    const char* word;
    Phonemes without;  // U+FFFD not known
    Phonemes with;     // U+FFFD known
  } rows[] = {
      {"w1", "ab", "ab"},
      {"w2", "a\u1d7bb", "a\u1d7bb"},
      {"w3", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {"w4", "ab", "ab"},
      {"w5", "ab", "a" + fffd + "b"},
      {"w6", "a", "a" + fffd},
      {"w7", std::nullopt, fffd},
      {"w8", "a\u1d7bb", "a\u1d7bb"},
      {"w9", std::nullopt, std::nullopt},
      {"w10", "ba", "ba"},
  };
  for (bool known_fffd : {false, true}) {
    // The second pass adds U+FFFD to the known characters, which changes w5, w6 and w7 and leaves
    // the other rows alone.
    Loaded l = load(std::string("ab\u1d7b\xF0\x9F\x98\x80") + (known_fffd ? fffd : ""), lexicon);
    ASSERT_NE(l.phonemiser, nullptr);
    for (const Row& r : rows) EXPECT_EQ(l.phonemiser->lookup(r.word), known_fffd ? r.with : r.without) << r.word;
  }
}

TEST(Lexicon, LookupOrderAndSpelling) {
  // The keys are chosen to tell the lookup steps apart: "Bob" and "bob" differ in case and in
  // phonemes, and "bob's" is a lower-case key in the case-sensitive map. "Y" is emptied at load
  // while "y" still has "wI", so an answer of "wI" would mean that the lookup went on past an
  // emptied entry.
  Loaded l = load(kKnownText, R"({"caseSensitive": {"Bob": ["bA"], "bob's": ["bI"], "B": ["b"], "O": [""], "Y": ["\u4e00"]},
                                   "lower": {"bob": ["bO"], "dont": ["dW"], "x": [""], "y": ["wI"]}})");
  ASSERT_NE(l.phonemiser, nullptr);
  const Phonemiser& p = *l.phonemiser;
  EXPECT_EQ(p.lookup("Bob"), Phonemes("bA"));   // as written, case-sensitive
  EXPECT_EQ(p.lookup("BOB'S"), Phonemes("bI"));  // letters of the lower-case form, case-sensitive
  EXPECT_EQ(p.lookup("BOB"), Phonemes("bO"));    // lower case
  EXPECT_EQ(p.lookup("Don't!"), std::nullopt);   // "don't!": cw is "don't", not "dont"
  EXPECT_EQ(p.lookup("X"), std::nullopt);        // present but empty
  EXPECT_EQ(p.lookup("Y"), std::nullopt);        // emptied at load: the first key present decides
  EXPECT_EQ(p.lookup("q"), std::nullopt);
  EXPECT_EQ(p.spell("bb"), Phonemes("b b"));
  // One letter without phonemes makes the whole spelling none, although "B" has an entry; a partly
  // spelled word is not returned.
  EXPECT_EQ(p.spell("bo"), std::nullopt);  // "O" is empty
  EXPECT_EQ(p.spell(""), std::nullopt);
}

TEST(TextFunctions, Helpers) {
  // The last character decides, not the last byte: "ʃ" and "ʧ" take two bytes each. Empty phonemes
  // fall through to "z".
  const std::pair<const char*, const char*> kSuffixes[] = {
      {"k\u02c8\u00e6t", "s"}, {"l\u02c8\u00e6f", "s"}, {"m\u02c8\u0251\u03b8", "s"},
      {"b\u02c8\u028cs", "\u1d7bz"}, {"\u02c8\u00e6\u0283", "\u1d7bz"}, {"\u02c8\u00e6\u02a7", "\u1d7bz"},
      {"b\u02c8i", "z"}, {"d\u02c8\u0254\u0261", "z"}, {"", "z"}};
  for (const auto& [p, s] : kSuffixes) EXPECT_EQ(possessive_suffix(p), s) << p;

  EXPECT_EQ(fold_letters("stra\u00dfe"), "strasse");
  // Read in pieces: ae, d, d, o, th, i, l, oe.
  EXPECT_EQ(fold_letters("\u00e6\u00f0\u0111\u00f8\u00fe\u0131\u0142\u0153"), "aeddothiloe");
  // Accents are split off, not removed: "é" becomes "e" followed by a combining acute, the form in
  // which the scripted model knows "café".
  EXPECT_EQ(fold_letters("caf\u00e9 na\u00efve"), "cafe\u0301 nai\u0308ve");
  EXPECT_EQ(straighten_apostrophes("\u2018a\u2019 \u02bcb \u201cc\u201d"), "'a' 'b \u201cc\u201d");
  EXPECT_EQ(word_chars("it's-\u00e9\u0663!\u00bd"), "it's\u00e9\u0663\u00bd");
  EXPECT_EQ(keep_known("ab\u4e00c", chars_of("ac")), "ac");
  // Two special cases of full lower-casing: "İ" grows into "i" plus a combining dot, and a capital
  // sigma at the end of a word becomes "ς" instead of "σ".
  EXPECT_EQ(to_lower("\u0130STANBUL \u0394\u0399\u0391\u03a3"), "i\u0307stanbul \u03b4\u03b9\u03b1\u03c2");
  // Just the comma and the dash remain. "ʰ" falls out as a letter, "٣" and "½" as numeric
  // characters, and the ideographic space as white space.
  EXPECT_EQ(punctuation_of(chars_of("a1 ,\u02c8\u0301\u2014\u02b0\u0663\u00bd\u3000\u00e9")),
            chars_of(",\u2014"));
}

TEST(TextFunctions, TableRules) {
  // Three rows give rules: the comment is skipped although it contains a tab, as are the blank
  // lines and the row without one.
  auto rules = table_rules("# comment\tignored\n\n  \t \nno tab here\nfoo\t /f\u02c8u/ \nBar\tbar words\nx\t/\n");
  ASSERT_TRUE(rules.ok()) << rules.error();
  ASSERT_EQ(rules.value().size(), 3u);
  std::string text = "FOO Bar bar x foox";
  // Applied in row order, each rule working on the text the earlier ones left.
  for (const TableRule& r : rules.value()) text = r.pattern.replace_all(text, r.replacement);
  // "foo" is written in lower case and so matches "FOO", while "Bar" has a capital and leaves
  // "bar" alone. The spaces around "/fˈu/" are inserted too, outside the span, hence the leading
  // space and the double one. A lone "/" is plain text, not a span, and "foox" stays because rules
  // match whole words.
  EXPECT_EQ(text, " \ue000f\u02c8u\ue001  bar words bar / foox");

  auto builtin = table_rules(kPronunciationTable);
  ASSERT_TRUE(builtin.ok()) << builtin.error();
  // The number of rows in the built-in table; adding or removing a row means changing it here.
  EXPECT_EQ(builtin.value().size(), 64u);
  auto bad = table_rules("x\ty\n");
  EXPECT_TRUE(bad.ok());
}

}  // namespace
}  // namespace kelvo::phonemes
