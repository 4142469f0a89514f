// combine_prompts.h: the studio's combining of several drafts into one.
//
// The shared prompt lists every draft under a numbered header,
//
//   === Draft {n} ({label}) ===\n{text}\n\n
//
// where the label is the draft's quoted name or "Draft {n}" without one, after
// what the piece is for, the surrounding document (with "[HERE]" or the
// selected passage) and the notes and source material. Then each draft gets a
// note turn on its own fork (one sentence on what it contributes), and one
// write turn on another fork lists those notes and asks for the combined text.
// Pieces shared with the other studio prompts are in studio_prompts.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::runtime::grammar {

// One draft, or one note about a draft.
struct StudioDraft {
  std::string name;  // as the user gave it, may be empty; in a note, the draft's listed name
  std::string text;  // the draft's text; in a note, the note sentence
};

// Phrases by which a reader of prompts (the scripted model) tells the turns
// apart.
inline constexpr std::string_view kCombineNotePhrase = "Look closely at Draft ";
inline constexpr std::string_view kCombineWritePhrase = "Now synthesize one ";
inline constexpr std::string_view kCombineContinuation = "one strong continuation";
inline constexpr std::string_view kCombineReplacement = "one strong replacement";

// The drafts with their context. A non-blank `target` shows the document with
// the selected passage, else a non-blank `before` or `after` shows it with
// the marker; blank texts around them are shown as they are.
std::string studio_combine_shared(std::string_view brief, std::string_view document,
                                  std::string_view before, std::string_view after,
                                  const std::vector<StudioDraft>& drafts,
                                  std::string_view target);

// The request for one sentence on what draft `number` (from 1) contributes.
std::string studio_combine_note_turn(std::int32_t number, std::string_view name);

// The request for the combined text: a replacement when `is_rewrite`, else a
// continuation when `is_continue`, else a whole piece; `notes` with a blank
// sentence are left out.
std::string studio_combine_write_turn(const std::vector<StudioDraft>& notes,
                                      std::string_view instruction, std::string_view length,
                                      bool is_continue, bool has_before, bool has_after,
                                      bool is_rewrite);

}  // namespace kelvo::runtime::grammar
