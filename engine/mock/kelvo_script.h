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
#include "engine/protocol/json.h"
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
  MockNext next(std::string_view prompt, const Tokenizer& tokenizer) const override;

  const Opts opts;
};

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
