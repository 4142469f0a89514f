// choice_prompts.cpp: comparison, check and playbook-menu turns.
#include "engine/runtime/prompts/choice_prompts.h"

#include <algorithm>

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {

std::string compare_turn(std::string_view question, const std::vector<CompareOption>& options) {
  std::string m = "Question: ";
  m += quote(trim_view(question));
  m += "\n\nBelow are ";
  m += std::to_string(options.size());
  m += " lines of reasoning about this question, each from a different approach.\n\n";
  for (const CompareOption& o : options) {
    // The lead phrases are the header's constants so that a reader of prompts can match on them.
    // kApproachLead ends with an opening quotation mark, which the "\": " after the name closes.
    m += kOptionLead;
    m += o.letter;
    m += ". ";
    m += kApproachLead;
    m += quote(o.seed.name);
    m += "\": ";
    m += quote(o.seed.idea);
    m += '\n';
    // Only a truly empty note or excerpt is skipped. Neither is trimmed, so the caller's outer
    // spaces reach the prompt.
    if (!o.note.empty()) {
      m += "Note: ";
      m += quote(o.note);
      m += '\n';
    }
    if (!o.text.empty()) {
      m += quote(o.text);
      m += '\n';
    }
    m += '\n';
  }
  m += kComparePhrase;
  m += " the most sound, specific and useful basis for answering the question? Judge the "
       "reasoning, not its length. Reply with the letter only.";
  std::string out = opening_increment(m);
  // Must come after the increment, which ends with the assistant opener: the reply then continues
  // "The best option is" and the next token is the letter.
  out += kCompareReplyStart;
  return out;
}

std::string check_turn(std::int32_t index, bool first, bool close_turn) {
  // Out-of-range indexes fall to the nearest check: 5 asks the question of check 2, and -1 that of
  // check 0.
  const std::string_view q = kChecks[std::clamp(index, 0, 2)].question;
  std::string out;
  std::string text;
  if (first) {
    // `close_turn` matters only here; a later check closes the previous answer's turn whatever its
    // value.
    if (close_turn) out += kTurnClose;
    text = "Check your reasoning above before I rely on it. Answer each question with Yes or No "
           "only.\n";
    text += q;
  } else {
    out += kTurnClose;
    text = q;
  }
  out += opening_increment(text);
  return out;
}

std::string playbook_menu_turn(const std::vector<PlaybookOption>& options,
                               std::string_view none_letter) {
  std::string m = "Before you list approaches: ";
  m += kMenuPhrase;
  m += "?\n\n";
  for (const PlaybookOption& o : options) {
    m += o.letter;
    m += ". ";
    m += quote(trim_view(o.name));
    // Trimmed before the test, so a summary of " \t " gives "B. Risk" with no dangling colon.
    const std::string_view summary = trim_view(o.summary);
    if (!summary.empty()) {
      m += ": ";
      m += quote(summary);
    }
    m += '\n';
  }
  if (!none_letter.empty()) {
    m += none_letter;
    m += ". ";
    m += kNoneOfThese;
    m += ": weigh the most relevant perspectives freely.\n";
  }
  m += "\nChoose a way of working only if it clearly suits this question. Reply with the letter "
       "only.";
  // Unlike the comparison's opening increment, this one first closes the turn before it.
  std::string out = follow_up_increment(m);
  out += kMenuReplyStart;
  return out;
}

}  // namespace kelvo::runtime::grammar
