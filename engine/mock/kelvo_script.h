// kelvo_script.h: the scripted model, the MockScript the mock engine runs in
// practice.
//
// KelvoScript reads every prompt the deliberation writes, tells which kind of
// prompt it is by its exact phrases, and writes a plausible reply one token at
// a time: the same reply every time for the same prompt. Its options steer its
// choices (the approach it favours, how strongly it favours the first letter
// of a menu, whether it answers directly, asks back or proposes approaches)
// and inject faults (a line that throws, lines that stay empty or never end,
// malformed names, quotes that are not in the document).
//
//   auto engine = make_kelvo_mock_engine(R"({"prefer": 0, "latency_ms": 6})");
//
// The mock engine's options and the script's options live in one JSON object;
// each side reads its own keys and ignores the other's. Option reading never
// fails (mock_options.h has the same rules):
//
//   kind     accepted value       read as
//   integer  a JSON number        as_int (integral exactly, else truncated
//                                 toward zero, saturating, NaN 0), low 32 bits
//   text     a JSON string        its bytes (an empty string stays empty)
//   real     a JSON number        its double value
//   bool     true / false only    see the field: the other value or any other
//                                 kind keeps the default
//   set      an array             each element as an integer; a non-number
//                                 element reads as 0, which matches no line
// Anything else leaves the default.
//
// A line number is the 1-based number of an approach as read from a prompt.
//
// The script is immutable and keeps no state between calls: every operation
// is const and may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/engine.h"
#include "engine/protocol/json/json.h"
#include "engine/mock/mock_script.h"

namespace kelvo {

class KelvoScript final : public MockScript {
 public:
  // One field per option, in option order; the JSON key is the field name.
  struct Opts {
    std::int32_t prefer = 1;          // 0-based approach favoured by checks and comparisons
    double position_bias = 1.5;       // logit added to " A" when a prompt is answered by choice
    std::string direct = "auto";      // "always" | "never" | else decided by the question
    std::string clarify = "never";    // "always": every opening reply asks back
    std::int32_t approaches = 0;      // approaches proposed; <= 0: 3 or 4 from the question
    bool misbehave = false;           // only JSON true: malformed names, broken replies
    std::set<std::int32_t> empty_lines;  // lines whose reply is empty
    std::int32_t throw_line = 0;      // line whose every step throws; <= 0: none
    std::string throw_text = "mock: injected failure";
    std::string inject;               // put (and a space) before first-round lines and notes
    std::string answer_tail;          // appended to a direct opening answer
    std::int32_t reject_line = 0;     // line failing the "answers the question" check
    std::string playbook;             // menu entry picked; empty: "None of these"
    std::string judge = "deliberation";  // "deliberation" | "single" | "tie"
    std::int32_t line_sentences = 0;  // sentences per line; <= 0: 5..12 from the name
    std::string fact_ungrounded;      // a fact containing it is not in the message
    std::string fact_transient;       // ... is no longer true in a few months
    std::string fact_duplicate;       // ... repeats a remembered fact
    std::string fact_conflict;        // ... changes a remembered fact
    std::int32_t fanout_parts = 3;    // outline parts, clamped to 2..8 where used
    std::string fanout_form = "prose";  // "code": javascript code outlines
    std::string outline = "ok";       // "empty_title": outline titles are empty
    std::string longform = "auto";    // "yes" | "auto" | else No
    std::int32_t seam_fail = 0;       // part whose seam check answers No
    bool part_headings = true;        // only JSON false drops "## title" of prose parts
    std::int32_t studio_edits = 0;    // critic suggestions; <= 0: 2
    bool studio_misquote = false;     // only JSON true: the critic quotes a missing sentence
    std::string studio_no;            // an edit whose replacement contains it is judged No
  };

  explicit KelvoScript(Opts opts_in) : opts(std::move(opts_in)) {}

  // The scripted model's vocabulary; the same whatever the options:
  //   texts   the 50 name words, the 17 topic words, the 10 line templates,
  //           then the word list (78 texts)
  //   pieces  each name word followed by a double quote, the 40 fixed pieces,
  //           "A" " A" .. "P" " P", "T" " T", the digits "0" .. "9" (134)
  MockVocabulary vocabulary() const override;
  // The answer for one step: the first token of what the reply of the
  // prompt's kind still lacks, or exact logits when the kind is answered by
  // choice (a letter, Yes or No).
  MockNext next(std::string_view prompt, const Tokenizer& tokenizer) const override;
  // Fails every step of line `throw_line` with `throw_text`.
  void before_step(std::string_view prompt) const override;

  // ---- Reading prompts (script_view.cpp) ----

  // The reading of one prompt text. For kind "none" (no assistant opener)
  // every text is empty and `hash` is 0.
  struct View {
    std::string kind = "none";
    std::string written;   // after the last assistant opener: the turn so far
    std::string user;      // the last user message at or before that opener
    std::string question;  // the user message before the opening reply; else `user`
    std::uint64_t hash = 0;  // script hash of the text before the last opener
    std::string prompt;    // the whole text
  };

  View view(std::string_view prompt) const;
  // The token the script wants next; sets `choice` and `choice_text` ("Yes",
  // "No" or a letter, a check answer maybe with a trailing "+") when the
  // prompt is answered by choice.
  std::int32_t target(std::string_view prompt, const Tokenizer& tokenizer, bool& choice,
                      std::string& choice_text) const;
  // The user message whose opener starts at or before `pos`, without the
  // application's context block; empty without one.
  static std::string user_before(std::string_view prompt, std::size_t pos);
  // What `full` still lacks after `written`; empty when `written` is not a
  // prefix of `full` (the model left the script) or when it is complete.
  std::string rest_of(std::string_view full, std::string_view written) const;
  // From after the first `open` (the start when `open` is empty; empty when
  // absent) to the first `close` after it (the end when absent). An empty
  // `close` gives an empty text.
  static std::string between(std::string_view text, std::string_view open,
                             std::string_view close);
  // The 1-based approach a line, note or check prompt develops; 0 when none.
  std::int32_t line_index(std::string_view prompt) const;
  // Approaches to propose: `approaches` when set, else 3 or 4.
  std::int32_t approach_count(std::string_view question) const;
  // Index of the memory probe / line check `text` asks; -1 when none.
  static std::int32_t fact_check_of(std::string_view text);
  static std::int32_t check_of(std::string_view text);

  // ---- Text generators (script_text.cpp) ----

  std::string name_for(std::string_view question, std::int32_t k) const;
  std::string sentence_for(std::string_view question, std::int32_t k) const;
  std::string line_text(std::string_view name, std::int32_t round) const;
  std::string studio_sentences(std::string_view text, std::uint64_t seed,
                               std::int32_t count) const;
  static std::string studio_voice(std::string_view user);
  std::string direct_text(std::string_view question) const;
  static std::string with_fact(std::string_view text, std::string_view prompt);

  // ---- Reply rules (script_replies*.cpp) ----

  // The rest of the reply of `v`'s kind, or (choice kinds) sets `choice` and
  // `choice_text` and returns empty.
  std::string reply_rest(const View& v, bool& choice, std::string& choice_text) const;
  // The rest of the opening reply: the [ANSWER] / [CLARIFY] / [PROPOSE]
  // decision, then the chosen reply (script_opening.cpp).
  std::string understand_rest(const View& v) const;
  // The facts reported for a memory prompt, one a line; "NONE" when none.
  static std::string learn_text(std::string_view user);
  // After a "Final answer: " the caller forced in: what the expected value
  // ("unknown" for a question that "cannot be known", else "4") still lacks.
  std::string final_answer_rest(const View& v) const;
  // Full replies of the long-answer and studio kinds (script_long.cpp); the
  // choice kinds among them (seam, longform, studio_check) answer there too.
  std::string long_rest(const View& v, bool& choice, std::string& choice_text) const;
  std::string outline_full(std::string_view question) const;
  std::string part_full(std::string_view user) const;
  static std::string repair_full(std::string_view user);
  std::string studio_critique_full(const View& v) const;

  const Opts opts;
};

// `tmpl` with every "{n}" replaced by `n`, then every "{a}" by `a`, then every
// "{b}" by `b`; an inserted value is never scanned again by its own pass.
std::string fill(std::string_view tmpl, std::string_view n, std::string_view a,
                 std::string_view b);

// The options read from a parsed value; anything but an object gives every
// default.
KelvoScript::Opts read_kelvo_options(const json::Value& options);

// The script of an options text; an empty text counts as "{}", and a text that
// is not JSON gives every default. Never fails.
std::shared_ptr<const KelvoScript> make_kelvo_script(std::string_view options_text);

// A mock engine over the script of the same options text: make_mock_engine of
// the text and make_kelvo_script of it.
std::unique_ptr<Engine> make_kelvo_mock_engine(std::string_view options_text);

// A mock tokenizer over the scripted model's vocabulary, without picture
// tokens.
std::unique_ptr<Tokenizer> make_kelvo_mock_tokenizer();

}  // namespace kelvo
