// meeting_prompts.cpp: the meeting coach's shared prompt and voice turns.
#include "engine/runtime/prompts/meeting_prompts.h"

#include "engine/runtime/answer_keys.h"
#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/prompts/studio_prompts.h"

namespace kelvo::runtime::grammar {

// Builds the meeting coach's conversation: a shared opening that fences the user's meeting and
// material in tags, then one turn for each voice, appended to it. Text inside the fences goes
// through react_quote, so it cannot hold a closing tag in exact case. Voice turns stand outside
// the fences and use studio_quote on the task.
std::string react_quote(std::string_view text) {
  std::string out = studio_quote(text);
  // The order of the four replacements does not matter: no tag contains another, and the results
  // hold no angle brackets.
  reason::replace_all(out, kMeetingOpen, "(meeting)");
  reason::replace_all(out, kMeetingClose, "(/meeting)");
  reason::replace_all(out, kMaterialOpen, "(material)");
  reason::replace_all(out, kMaterialClose, "(/material)");
  return out;
}

std::string studio_react_shared(std::string_view brief, std::string_view document) {
  std::string out = turn("system", kMeetingCoachText);
  out += kUserOpen;
  out += "The meeting:\n";
  out += kMeetingOpen;
  out += '\n';
  out += react_quote(trim_view(brief));
  out += '\n';
  out += kMeetingClose;
  out += "\n\n";
  const std::string_view material = trim_view(document);
  // Tested after trimming, so a document of white space alone leaves out heading and tags. The
  // meeting block above is written even when the brief is empty.
  if (!material.empty()) {
    out += "What the user has prepared:\n";
    out += kMaterialOpen;
    out += '\n';
    out += react_quote(material);
    out += '\n';
    out += kMaterialClose;
    out += "\n\n";
  }
  return out;
}

std::string studio_react_turn(std::string_view name, std::string_view instruction,
                              std::string_view task, bool exact_format) {
  std::string out;
  if (exact_format) {
    const std::string_view own = trim_view(instruction);
    out += "Your task: ";
    // With the instruction " " and the task " Score it 1-5. ", `own` is empty and the line reads
    // "Your task: Score it 1-5.". A non-blank instruction replaces the task completely.
    out += studio_quote(own.empty() ? trim_view(task) : own);
    out += "\n\nFollow the exact output format requested by the task. Use only facts present in "
           "the meeting or material. Write nothing outside the requested format.";
  } else {
    out += "Now speak only as this person. ";
    out += voice_line(name, instruction);
    out += "\n\nYour task: ";
    out += studio_quote(trim_view(task));
    out += "\n\nStay in character. Use no number, time span or name that is not in the meeting or "
           "the material, not even in an example. When a fact is missing, ask for it in plain "
           "words. Every sentence is complete and ready to be said aloud. Write only what this "
           "person would say or the format the task asks for: no preamble, no notes about the "
           "role.";
  }
  // Ends the user turn that studio_react_shared left open, so this text belongs directly after the
  // shared part.
  out += studio_turn_end();
  return out;
}

}  // namespace kelvo::runtime::grammar
