// line_prompts.cpp: opening, note, continuation and answer-now turns of a line.
#include "engine/runtime/prompts/line_prompts.h"

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {
// Writes the user turns that steer one line of thought, each leaving the assistant's reply open.
// The first turn goes through opening_increment; the others use follow_up_increment, which also
// ends the reply before them. Seed text is quoted before it is placed in a sentence.
std::string line_turn(const Seed& seed) {
  std::string t(kLinePhrase);
  t += " \"";
  t += quote(seed.name);
  t += "\": ";
  t += quote(seed.idea);
  t += "\nWork it out concretely from this perspective only: the reasoning, the key steps or "
       "numbers, the risks, and what it implies for my question. Stay with this perspective even "
       "if another looks better. Write plain prose, without tags, headings or a list of "
       "approaches. Write in the language of the question.";
  return opening_increment(t);
}

std::string note_turn(bool later) {
  std::string r(kNotePhrase);
  r += " for colleagues who are working on other approaches, in exactly two short lines:\n"
       "Found: one sentence stating what you have established so far.\n"
       "Open: one sentence naming the main open problem of your approach.\n"
       "Findings only: no verdict and no recommendation. Write in the language of the question.";
  // Has to be added before the text is wrapped below, or it would land in the assistant's reply.
  if (later) r += " Write only what is new since your last note.";
  std::string out = follow_up_increment(r);
  // Placed after the assistant opener, so the model continues from "[NOTE] Found:" instead of
  // choosing its own start.
  out += kNoteOpen;
  out += ' ';
  out += kNoteFoundPart;
  return out;
}

// Names the approach but leaves out seed.idea, which line_turn already put into the conversation.
std::string continue_turn(const Seed& seed) {
  std::string t(kContinuePhrase);
  t += " on the approach \"";
  t += quote(seed.name);
  t += "\": check what you wrote, fix what is weak, and take it further. Write in the language of "
       "the question.";
  return follow_up_increment(t);
}

std::string direct_now_turn() {
  std::string t(kDirectNowPhrase);
  t += ", without listing approaches.";
  return follow_up_increment(t);
}

}  // namespace kelvo::runtime::grammar
