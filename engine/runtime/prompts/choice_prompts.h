// choice_prompts.h: prompts whose reply is a choice, read from probabilities.
//
// Each builder ends its increment where the very next token is the answer; the
// caller reads the log-probabilities of the answer tokens there instead of
// sampling:
//
//   builder              increment                 ends with                 answer
//   compare_turn         opening (user turn first) opener + "The best option is"  a letter
//   check_turn           follow-up, or opening for a first check without close
//                                                  opener                    Yes / No
//   playbook_menu_turn   follow-up                 opener + "The best fit is"     a letter
//
// The check questions live in `kChecks`; the scripted model recognises a check
// prompt by its question and answers with `yes_is_good`, so both sides read
// the same table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/prompts/seed.h"

namespace kelvo::runtime::grammar {

// One line as one lettered option of a comparison.
struct CompareOption {
  std::string letter;  // "A", "B" ... in option order, assigned by the caller
  Seed seed;           // `name` and `idea` are shown
  std::string note;    // the line's latest note (note_text); may be empty
  std::string text;    // an excerpt of the line, clipped by the caller; may be empty
};

// One playbook as one lettered option of the menu.
struct PlaybookOption {
  std::string letter;
  std::string name;
  std::string summary;  // one line; may be empty
};

// One Yes/No check of a line. A line's combined check score is the sum over
// the checks of weight * value, where value is P(Yes) when `yes_is_good` and
// 1 - P(Yes) otherwise; the weights sum to 1.
struct LineCheck {
  std::string_view name;      // key of the check's value in run events and results
  std::string_view question;
  bool yes_is_good;
  double weight;
};

inline constexpr std::array<LineCheck, 3> kChecks = {{
    {"answers",
     "Does it answer the question I actually asked, rather than a different or more general one?",
     true, 0.35},
    {"sound", "Is any step of it wrong, unsupported by what it says, or contradicted elsewhere in it?",
     false, 0.40},
    {"specific",
     "Does it give me something concrete to act on, such as a choice, a step or a number, rather "
     "than general points?",
     true, 0.25},
}};

// Forced starts of the replies, written right after the assistant opener.
inline constexpr std::string_view kCompareReplyStart = "The best option is";
inline constexpr std::string_view kMenuReplyStart = "The best fit is";

// Phrases by which a reader of prompts tells a comparison and a menu apart.
inline constexpr std::string_view kComparePhrase = "Which option gives";
inline constexpr std::string_view kMenuPhrase =
    "which way of working through my question fits it best";
// How a comparison lists an option ("Option A. Approach \"name\": idea") and
// how a menu names its last entry ("E. None of these: ...").
inline constexpr std::string_view kOptionLead = "Option ";
inline constexpr std::string_view kApproachLead = "Approach \"";
inline constexpr std::string_view kNoneOfThese = "None of these";

// The lines of a run as lettered options for `question`.
std::string compare_turn(std::string_view question, const std::vector<CompareOption>& options);

// Check `index` (clamped to 0..2) of a line. The first check of a line carries
// the preamble and closes the line's turn only when `close_turn`; later checks
// always begin with "<|im_end|>\n", closing the previous answer's turn.
std::string check_turn(std::int32_t index, bool first, bool close_turn);

// A lettered menu of playbooks; `none_letter`, when not empty, adds a
// "None of these" line under that letter.
std::string playbook_menu_turn(const std::vector<PlaybookOption>& options,
                               std::string_view none_letter);

}  // namespace kelvo::runtime::grammar
