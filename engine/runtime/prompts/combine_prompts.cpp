// combine_prompts.cpp: combine shared prompt, note and write turns.
#include "engine/runtime/prompts/combine_prompts.h"

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/prompts/studio_prompts.h"

namespace kelvo::runtime::grammar {
namespace {

// The quoted name, or "Draft {number}" when it is blank.
std::string draft_label(std::int64_t number, std::string_view name) {
  // Trimmed before the test, so a name made of spaces counts as missing and draft 2 is labelled
  // "Draft 2".
  const std::string_view n = trim_view(name);
  if (!n.empty()) return studio_quote(n);
  return "Draft " + std::to_string(number);
}

}  // namespace

std::string studio_combine_shared(std::string_view brief, std::string_view document,
                                  std::string_view before, std::string_view after,
                                  const std::vector<StudioDraft>& drafts,
                                  std::string_view target) {
  // The user turn opened here is not closed in this function. The note and write turns carry on
  // inside it and end it themselves, so this text can be the common beginning of every fork and
  // must not depend on which draft is asked about.
  std::string out = studio_system();
  out += kUserOpen;
  out += "Here are ";
  out += std::to_string(drafts.size());
  out += " candidate drafts written from different angles.\n\n";
  append_studio_block(out, "What the piece is for:\n", brief);
  // A non-blank target wins over the marker form. Trimming is used only for the tests; the helpers
  // receive the texts as they came, so spacing next to the passage is kept.
  if (!trim_view(target).empty()) {
    out += "Document context (";
    out += kSelectedPair;
    out += " is the original passage being replaced):\n";
    append_selected_document(out, before, target, after);
  } else if (!trim_view(before).empty() || !trim_view(after).empty()) {
    out += "Document context (";
    out += kHereMarker;
    out += " marks where the new text goes):\n";
    append_marked_document(out, before, after);
  }
  append_studio_block(out, "Notes and source material:\n", document);
  // Numbers start at 1 and follow the order of `drafts`. An unnamed second draft gets the header
  // "=== Draft 2 (Draft 2) ===".
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    out += "=== Draft ";
    out += std::to_string(i + 1);
    out += " (";
    out += draft_label(static_cast<std::int64_t>(i) + 1, drafts[i].name);
    out += ") ===\n";
    out += studio_quote(trim_view(drafts[i].text));
    out += "\n\n";
  }
  return out;
}

std::string studio_combine_note_turn(std::int32_t number, std::string_view name) {
  std::string out(kCombineNotePhrase);
  out += std::to_string(number);
  out += " (";
  // Built by the same helper as the header in the shared prompt, so the same number and name give
  // the same label and the request points at exactly one listed draft.
  out += draft_label(number, name);
  out += ") compared with the other drafts. In one short, concrete sentence (in the language of "
         "the drafts), name the single strongest idea, opening, detail or phrasing it contributes "
         "that is worth keeping in a combined version. Write only that sentence.";
  out += studio_turn_end();
  return out;
}

std::string studio_combine_write_turn(const std::vector<StudioDraft>& notes,
                                      std::string_view instruction, std::string_view length,
                                      bool is_continue, bool has_before, bool has_after,
                                      bool is_rewrite) {
  std::string out;
  if (!notes.empty()) {
    out += "What each angle contributed:\n";
    for (const StudioDraft& note : notes) {
      const std::string_view sentence = trim_view(note.text);
      // A note with a blank sentence is skipped, so no bullet is left with a name and nothing
      // after it.
      if (sentence.empty()) continue;
      out += "- ";
      // No "Draft {n}" fallback is applied here, as a note does not know its number; the caller
      // has to pass the listed name.
      out += studio_quote(note.name);
      out += ": ";
      out += studio_quote(sentence);
      out += '\n';
    }
    out += '\n';
  }
  // Ends in "one " so that each branch completes the phrase. The first two yield "one strong
  // replacement" and "one strong continuation", the texts of kCombineReplacement and
  // kCombineContinuation, so rewording a branch's start means changing the constant too.
  out += kCombineWritePhrase;
  // A rewrite takes precedence when both flags are set. `length`, `has_before` and `has_after` are
  // read only in the continuation branch and have no effect in the others.
  if (is_rewrite) {
    out += "strong replacement for the ";
    out += kSelectedPair;
    out += " passage. Combine the sharpest phrasing, clarity and concrete details from the "
           "candidate rewrites into one seamless passage that fits naturally between the text "
           "before and after it. Do not repeat surrounding text.";
  } else if (is_continue) {
    out += "strong continuation that goes at ";
    out += kHereMarker;
    out += context_phrase(has_before, has_after);
    out += ". Combine the sharpest ideas, concrete details and phrasing from the drafts into one "
           "cohesive voice. ";
    out += kLengthLabel;
    out += length_phrase(length);
    out += '.';
  } else {
    out += "stronger piece by combining the best opening, structure, concrete details and "
           "sharpest phrasing across the drafts. Keep one cohesive voice — do not dilute them "
           "into generic prose or repeat points twice.";
  }
  const std::string_view direction = trim_view(instruction);
  if (!direction.empty()) {
    out += "\n\nUser direction for how to combine them: ";
    out += studio_quote(direction);
  }
  // Placed after the user's direction so that the output rule is the last thing said before the
  // turn ends.
  out += "\n\nWrite only the finished text and nothing else: no introduction, no commentary.";
  out += studio_turn_end();
  return out;
}

}  // namespace kelvo::runtime::grammar
