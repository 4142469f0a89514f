// line_prompts.h: the increments fed to one line of thought.
//
// A line is a sequence forked from the question's prompt. It gets, in order:
//
//   line_turn(seed)          once, when the line is opened:
//                            user turn + assistant opener
//   note_turn(later)         between exploration steps:
//                            "<|im_end|>\n" + user turn + opener + "[NOTE] Found:"
//   continue_turn(seed)      between steps when no board is shown (the board
//                            is board_prompt.h): "<|im_end|>\n" + user turn + opener
//   direct_now_turn()        after the opening reply when the run answers at once
//
// A follow-up increment begins with "<|im_end|>\n", which closes the assistant
// turn the line's own generation left open; a caller whose sequence has
// already closed it drops those bytes before feeding. Seed names and ideas are
// quoted, untrimmed.
#pragma once

#include <string>
#include <string_view>

#include "engine/runtime/prompts/seed.h"

namespace kelvo::runtime::grammar {

// The note format: the reply to `note_turn` is forced to start with
// kNoteOpen + " " + kNoteFoundPart; the note reader then feeds kNoteOpenPart
// to start the open part.
inline constexpr std::string_view kNoteOpen = "[NOTE]";
inline constexpr std::string_view kNoteFoundPart = "Found:";
inline constexpr std::string_view kNoteOpenPart = "\nOpen:";

// Phrases by which a reader of prompts (the scripted model) tells the turns
// apart; each builder below writes its phrase exactly.
inline constexpr std::string_view kLinePhrase = "Develop the approach";
inline constexpr std::string_view kNotePhrase = "Write a note";
inline constexpr std::string_view kContinuePhrase = "Continue your line";
inline constexpr std::string_view kDirectNowPhrase = "Answer my question directly now";

// The opening increment of a line working on `seed`.
std::string line_turn(const Seed& seed);

// The request for a two-part note; `later` when the line already has a note.
// Ends with the forced start "[NOTE] Found:" of the reply.
std::string note_turn(bool later);

// The request to carry on along `seed`.
std::string continue_turn(const Seed& seed);

// The request to stop proposing approaches and answer now.
std::string direct_now_turn();

}  // namespace kelvo::runtime::grammar
