// critique_prompts.cpp: critique shared prompt, critic turns, edit checks.
#include "engine/runtime/prompts/critique_prompts.h"

#include <algorithm>

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/prompts/studio_prompts.h"

namespace kelvo::runtime::grammar {

std::string studio_critique_shared(std::string_view document, std::string_view brief) {
  std::string out = studio_system();
  out += kUserOpen;
  out += "Here is a document to review.\n\n";
  out += kDocumentOpen;
  out += studio_quote(document);
  out += kDocumentClose;
  out += "\n\n";
  append_studio_block(out, "What it is for: ", brief);
  return out;
}

std::string studio_critique_turn(std::string_view name, std::string_view instruction,
                                 std::int32_t max_edits) {
  std::string out = "Review it strictly through your lens ";
  out += kCritiquePhrase;
  out += voice_line(name, instruction);
  out += "\n\n";
  out += kEditLimitLead;
  out += std::to_string(std::max(max_edits, 1));
  out += " specific edits across different sentences or paragraphs of the document (never edit "
         "the same passage twice). Write each edit as three lines:\n";
  out += kEditFind;
  out += " the exact raw passage copied from the document (one phrase or one sentence, with no "
         "surrounding quotes)\n";
  out += kEditReplace;
  out += " the replacement text for that passage (leave this line blank to delete it)\n";
  out += kEditWhy;
  out += " one short reason, in the language of the document\nLeave a blank line between edits. "
         "When there is nothing more worth changing, write ";
  out += kEditsDone;
  out += '.';
  out += studio_turn_end();
  return out;
}

std::string studio_check_turn(std::string_view find, std::string_view replace,
                              std::string_view why) {
  std::string out(kStudioCheckPhrase);
  out += "\n\nReplace: \"";
  out += studio_quote(find);
  out += "\"\n";
  out += kCheckWith;
  out += studio_quote(replace);
  out += '"';
  const std::string_view w = trim_view(why);
  if (!w.empty()) {
    out += "\nReason: ";
    out += studio_quote(w);
  }
  out += "\n\nWould making this edit improve the document? Answer Yes or No only.";
  out += studio_turn_end();
  return out;
}

}  // namespace kelvo::runtime::grammar
