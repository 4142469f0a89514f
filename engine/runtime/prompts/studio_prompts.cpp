// studio_prompts.cpp: the studio's shared pieces; compose, continue, rewrite.
#include "engine/runtime/prompts/studio_prompts.h"

#include "engine/runtime/answer_keys.h"
#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {

void append_studio_block(std::string& out, std::string_view label, std::string_view text) {
  const std::string_view t = trim_view(text);
  if (t.empty()) return;
  out += label;
  out += studio_quote(t);
  out += "\n\n";
}

void append_marked_document(std::string& out, std::string_view before, std::string_view after) {
  out += kDocumentOpen;
  out += studio_quote(before);
  out += kHereMarker;
  out += studio_quote(after);
  out += kDocumentClose;
  out += "\n\n";
}

void append_selected_document(std::string& out, std::string_view before, std::string_view target,
                              std::string_view after) {
  out += kDocumentOpen;
  out += studio_quote(before);
  out += kSelectedOpen;
  out += studio_quote(target);
  out += kSelectedClose;
  out += studio_quote(after);
  out += kDocumentClose;
  out += "\n\n";
}

std::string studio_system() { return turn("system", kStudioSystemText); }

std::string studio_quote(std::string_view text) {
  std::string out = quote(text);
  reason::replace_all(out, kHereMarker, "(HERE)");
  reason::replace_all(out, kSelectedOpen, "(selected)");
  reason::replace_all(out, kSelectedClose, "(/selected)");
  return out;
}

std::string voice_line(std::string_view name, std::string_view instruction) {
  const std::string_view n = trim_view(name), i = trim_view(instruction);
  if (n.empty()) return studio_quote(i);
  if (i.empty()) return studio_quote(n);
  std::string out = studio_quote(n);
  out += ": ";
  out += studio_quote(i);
  return out;
}

std::string studio_turn_end() {
  std::string out(kTurnClose);
  out += assistant_open();
  return out;
}

std::string_view length_phrase(std::string_view length) {
  if (length == "sentence") return kLengthSentence;
  if (length == "section") return kLengthSection;
  return "one paragraph";
}

std::string_view context_phrase(bool has_before, bool has_after) {
  if (has_before && has_after) {
    return ", following on from the text before it and leading into the text after it";
  }
  if (has_before) return ", continuing the text before it";
  if (has_after) return ", leading into the text after it";
  return {};
}

std::string studio_compose_shared(std::string_view brief, std::string_view document) {
  std::string out = studio_system();
  out += kUserOpen;
  out += "Write the piece described below.\n\n";
  out += kWhatToWrite;
  out += studio_quote(trim_view(brief));
  out += "\n\n";
  append_studio_block(out, "Notes and material to draw on:\n", document);
  return out;
}

std::string studio_compose_turn(std::string_view name, std::string_view instruction) {
  std::string out = "Write it ";
  out += kDistinctAngle;
  out += voice_line(name, instruction);
  out += "\n\nCommit fully to this angle: let its opening, structure and phrasing feel "
         "unmistakably different from a generic version. ";
  out += kComposePhrase;
  out += " and nothing else: no introduction, no notes after it.";
  out += studio_turn_end();
  return out;
}

std::string studio_continue_shared(std::string_view before, std::string_view after,
                                   std::string_view brief, std::string_view instruction) {
  std::string out = studio_system();
  out += kUserOpen;
  out += "Here is a document being written. The marker ";
  out += kHereMarker;
  out += " shows where new text goes.\n\n";
  append_marked_document(out, before, after);
  append_studio_block(out, "What the piece is for: ", brief);
  append_studio_block(out, "Direction for what comes next: ", instruction);
  return out;
}

std::string studio_continue_turn(std::string_view name, std::string_view instruction,
                                 std::string_view length, bool has_before, bool has_after) {
  std::string out(kStudioContinuePhrase);
  out += context_phrase(has_before, has_after);
  out += ". Write it ";
  out += kDistinctAngle;
  out += voice_line(name, instruction);
  out += "\n\nCommit fully to this angle so it offers a genuinely different direction, not a "
         "minor rewording. ";
  out += kLengthLabel;
  out += length_phrase(length);
  out += ". Write only the new text: do not repeat the text around it, and add nothing else.";
  out += studio_turn_end();
  return out;
}

std::string studio_rewrite_shared(std::string_view before, std::string_view target,
                                  std::string_view after, std::string_view brief,
                                  std::string_view instruction) {
  std::string out = studio_system();
  out += kUserOpen;
  out += "Here is a document being edited. The passage inside ";
  out += kSelectedPair;
  out += " is the exact part to rewrite so it fits seamlessly between the text before and after "
         "it.\n\n";
  append_selected_document(out, before, target, after);
  append_studio_block(out, "What the piece is for: ", brief);
  append_studio_block(out, "Requested change: ", instruction);
  return out;
}

std::string studio_rewrite_turn(std::string_view name, std::string_view instruction) {
  std::string out(kStudioRewritePhrase);
  out += "…";
  out += kSelectedClose;
  out += ' ';
  out += kDistinctAngle;
  out += voice_line(name, instruction);
  out += "\n\nPreserve factual details and ensure it connects cleanly with the text before and "
         "after it. Make this version noticeably distinct from a generic rewrite. Output ONLY the "
         "replacement text for the selected passage: no tags, no surrounding context, no "
         "commentary.";
  out += studio_turn_end();
  return out;
}

}  // namespace kelvo::runtime::grammar
