// outline.h: the plan of a long answer written in parts.
//
// Before several writers write a long answer in parallel, the model plans it
// as an outline in the bracketed tag language of the prompts:
//
//   [OUTLINE form="prose"]                          or form="code" lang="python"
//   [PART id=1 title="Setup" tokens=300] One sentence: what this part covers. [/PART]
//   [PART id=2 title="Usage" tokens=500] ... [/PART]
//   [/OUTLINE]
//
// `outline_turn` asks for it and ends inside the header, the long-answer
// writer fills it in under forced choices (each entry opened by `part_open`,
// budgets from kPartBudgets, languages from kOutlineLanguages), `outline_text`
// writes a finished outline in this form and `parse_outline` checks it. An
// accepted outline satisfies:
//   - `form` is "prose" or "code"; 2 <= parts <= max_parts;
//   - ids are 1, 2, ..., n in vector order;
//   - every title and contract is non-empty, every budget in 32..4000;
//   - no two titles are equal once ASCII letters are lowered.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::runtime::grammar {

inline constexpr std::string_view kOutlineOpen = "[OUTLINE form=\"";
inline constexpr std::string_view kOutlineClose = "[/OUTLINE]";
inline constexpr std::string_view kPartOpen = "[PART id=";
inline constexpr std::string_view kPartClose = "[/PART]";
// How a reader of prompts (the scripted model) tells the outline prompt.
inline constexpr std::string_view kOutlinePhrase =
    "plan it as parts that can be written separately";

// The budgets the prompt offers per part, and the choices the writer gives
// the model when it fills one in. The parser accepts any budget in
// kPartTokensMin..kPartTokensMax.
inline constexpr std::array<std::int32_t, 4> kPartBudgets = {150, 300, 500, 800};
inline constexpr std::int32_t kPartTokensMin = 32;
inline constexpr std::int32_t kPartTokensMax = 4000;

// The languages a code outline is offered; the position is the choice number.
// The parser does not restrict `lang` to them.
inline constexpr std::array<std::string_view, 10> kOutlineLanguages = {
    "html", "javascript", "python", "typescript", "css",
    "bash", "sql",        "rust",   "go",         "markdown",
};

// One planned part.
struct OutlinePart {
  std::int32_t id = 0;      // counted from 1 in reading order
  std::string title;        // trimmed
  std::int32_t tokens = 0;  // planned length (budget)
  std::string contract;     // one sentence: what the part covers; for code, the
                            // names it defines and those it uses from other parts
};

// A whole plan and the outcome of checking it.
struct Outline {
  bool ok = false;           // true once `parse_outline` accepted it
  std::string form = "prose";  // "prose" or "code"
  std::string lang;          // the single file's language (lower case); may be empty
  std::vector<OutlinePart> parts;
  std::string error;         // the first problem found; empty when ok

  // The sum of the parts' budgets; 0 without parts.
  std::int32_t total_tokens() const;
};

// "[PART id=" id " title=\"": the forced opening of an entry, ending inside the
// title's quotes.
std::string part_open(std::int32_t id);

// The follow-up increment asking for the plan, with 2 to max(max_parts, 2)
// parts; it ends with kOutlineOpen so that the reply goes on with the form.
std::string outline_turn(std::int32_t max_parts);

// The outline in the tag language; fields as they stand, nothing escaped. A
// prose outline's language and an empty language are not written; no line
// break after kOutlineClose.
std::string outline_text(const Outline& outline);

// Reads and checks the first outline of `text` (the header included). Never
// throws on bad input: a defect leaves `ok` false and one of these messages in
// `error`, with what was read up to it kept:
//   "no [OUTLINE] block", "the outline has no form", "unknown form \"F\"",
//   "the outline's header is not closed", "a part has no title",
//   "a title is not closed", "a part's header is not closed",
//   "the outline has fewer than two parts", "the outline has more than N parts",
//   "the parts are not numbered 1 to N", "part N has no title",
//   "part N says nothing about what it covers", "part N has no usable budget",
//   "two parts have the same title".
// A budget too large for 32 bits reads as the largest 32-bit value (and so is
// unusable) instead of wrapping.
Outline parse_outline(std::string_view text, std::int32_t max_parts);

}  // namespace kelvo::runtime::grammar
