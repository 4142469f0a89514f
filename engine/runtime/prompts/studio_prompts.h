// studio_prompts.h: the writing studio's shared pieces and its compose,
// continue and rewrite prompts.
//
// Every studio operation feeds one shared prompt into one sequence, once:
//
//   {studio system turn}<|im_start|>user\n{task and the user's text}\n\n   (left open)
//
// and each branch (one voice) forks it and appends its turn, which ends the
// user message and opens the reply:
//
//   {what this branch is to do}<|im_end|>\n{assistant opener}
//
// User text placed in a studio prompt goes through `studio_quote`: `quote`
// (quote.h), then the insertion marker "[HERE]" and the selection tags
// "<selected>" / "</selected>" are defused, so the ones the builders write
// are the only ones in the prompt. Nothing is clipped here; the studio checks
// that its prompt fits. The critique, combine and meeting-coach prompts
// (critique_prompts.h, combine_prompts.h, meeting_prompts.h) build on these
// pieces. Pure functions of their arguments and the chat variant.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::runtime::grammar {

// Where new text goes inside a document (continue, combine of a continuation).
inline constexpr std::string_view kHereMarker = "[HERE]";
// The passage to rewrite (rewrite, combine of a rewrite).
inline constexpr std::string_view kSelectedOpen = "<selected>";
inline constexpr std::string_view kSelectedClose = "</selected>";
// The pair as the prompts mention it, with U+2026 between the tags.
inline constexpr std::string_view kSelectedPair = "<selected>…</selected>";

// Phrases by which a reader of prompts (the scripted model) tells the turns
// apart and finds their pieces; the builders write them exactly.
inline constexpr std::string_view kComposePhrase = "Write the whole piece now";
inline constexpr std::string_view kWhatToWrite = "What to write:\n";
inline constexpr std::string_view kStudioContinuePhrase = "Write the text that goes at [HERE]";
inline constexpr std::string_view kStudioRewritePhrase =
    "Rewrite ONLY the passage inside <selected>";
inline constexpr std::string_view kLengthLabel = "Length: ";
// Leads the voice of a compose, continue or rewrite turn.
inline constexpr std::string_view kDistinctAngle = "from this distinct angle. ";
// The document block of the studio's prompts and the critic's.
inline constexpr std::string_view kDocumentOpen = "<document>\n";
inline constexpr std::string_view kDocumentClose = "\n</document>";
// What kLengthLabel is followed by for the "sentence" and "section" lengths.
inline constexpr std::string_view kLengthSentence = "one or two sentences";
inline constexpr std::string_view kLengthSection = "a section of a few paragraphs";

// The content of the studio's system turn.
inline constexpr std::string_view kStudioSystemText =
    "You are Kelvo's writing studio: a careful writing partner who drafts, continues and edits "
    "text for the user. Write in the language of the user's text. Use plain text with simple "
    "Markdown only where the piece needs it (# headings, - lists). Use only facts, names, numbers "
    "and dates given in the brief or document; never invent figures or details — "
    "write [amount] or [detail] where one is missing. Never add comments about what you are "
    "doing, and never wrap the text in quotation marks.";

// turn("system", kStudioSystemText).
std::string studio_system();

// `quote`, then every "[HERE]", "<selected>" and "</selected>" (exact case)
// written as "(HERE)", "(selected)", "(/selected)".
std::string studio_quote(std::string_view text);

// One voice as one line: "name: instruction", either alone when the other is
// blank, empty when both are; trimmed and studio-quoted.
std::string voice_line(std::string_view name, std::string_view instruction);

// Appends label + studio_quote(trim(text)) + "\n\n" to `out`, or nothing when
// `text` is blank: the optional blocks of the shared prompts.
void append_studio_block(std::string& out, std::string_view label, std::string_view text);

// The document around an insertion point, studio-quoted and not trimmed:
// "<document>\n" before "[HERE]" after "\n</document>\n\n".
void append_marked_document(std::string& out, std::string_view before, std::string_view after);

// The document around a selected passage, studio-quoted and not trimmed:
// "<document>\n" before "<selected>" target "</selected>" after "\n</document>\n\n".
void append_selected_document(std::string& out, std::string_view before, std::string_view target,
                              std::string_view after);

// "<|im_end|>\n" and the assistant opener: the end of every studio turn.
std::string studio_turn_end();

// How long a continuation should be: "sentence", "section", anything else
// (whole value, case-sensitive) gives "one paragraph".
std::string_view length_phrase(std::string_view length);

// What the text at the marker connects to, as it follows the marker: empty
// when there is text on neither side.
std::string_view context_phrase(bool has_before, bool has_after);

// Compose: write a new piece from `brief`, drawing on `document` (notes and
// material; left out when blank).
std::string studio_compose_shared(std::string_view brief, std::string_view document);
std::string studio_compose_turn(std::string_view name, std::string_view instruction);

// Continue: the text that goes at the marker between `before` and `after`
// (both kept as they are, quoted).
std::string studio_continue_shared(std::string_view before, std::string_view after,
                                   std::string_view brief, std::string_view instruction);
std::string studio_continue_turn(std::string_view name, std::string_view instruction,
                                 std::string_view length, bool has_before, bool has_after);

// Rewrite: a replacement for `target`, the selected passage between `before`
// and `after` (all three kept as they are, quoted).
std::string studio_rewrite_shared(std::string_view before, std::string_view target,
                                  std::string_view after, std::string_view brief,
                                  std::string_view instruction);
std::string studio_rewrite_turn(std::string_view name, std::string_view instruction);

}  // namespace kelvo::runtime::grammar
