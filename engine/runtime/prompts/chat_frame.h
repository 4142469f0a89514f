// chat_frame.h: the ChatML framing every deliberation prompt grows from.
//
// A prompt is one ChatML conversation fed to a sequence by increments:
//
//   <|im_start|>system\n{system_text}<|im_end|>\n        stable: the same for
//   <|im_start|>user\n{earlier turn}<|im_end|>\n         every question of a
//   <|im_start|>assistant\n{earlier reply}<|im_end|>\n   conversation
//   <|im_start|>user\n{message}{context_block}<|im_end|>\n   tail: the new
//   <|im_start|>assistant\n<think>\n\n</think>\n\n           question
//
// Two chat variants exist, chosen once per process from the loaded model's
// tokenizer (`set_qwen4`). They differ in three places only:
//
//   where                 standard                                  qwen4
//   assistant opener      "<|im_start|>assistant\n<think>\n\n</think>\n\n"
//                                                  "<|im_start|>assistant\n<think></think>"
//   assistant history     no reasoning block        "<think></think>" after the role line
//   system turn           as given                  preceded by a turn setting
//                                                   "Reasoning effort is set to off."
//
// Every text taken from the user, the app or an earlier generation is passed
// through `quote` (quote.h) before it lands in a prompt. Everything here is a
// pure function of its arguments and the variant flag; nothing fails except on
// allocation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::runtime {

// The per-run inputs of the system prompt and of the context block, filled by
// the framing step of the Deliberator and by the automatic playbook choice.
// Starts empty with all flags false; moved, never copied.
struct Framing {
  std::string advisor_name;         // trimmed, at most 60 bytes; empty: no advisor
  std::string brief;                // the advisor's brief, at most 160 tokens
  std::vector<std::string> facts;   // selected remembered facts, one line each
  bool fixed_approaches = false;    // the first approaches are fixed by seeds
  std::string answer_shape;         // the chosen playbook's shape (final-answer prompt)
  bool may_fix_approaches = false;  // a playbook may still be chosen automatically
  bool clarify = false;             // the opening reply may ask clarifying questions
};

}  // namespace kelvo::runtime

namespace kelvo::runtime::grammar {

// Chat markers, shared with the code that reads prompts back (the scripted
// model finds the assistant's own text after `kAssistantOpenStandard` and the
// user's message between `kUserOpen` and `kContextHeader`).
inline constexpr std::string_view kImStart = "<|im_start|>";
inline constexpr std::string_view kImEnd = "<|im_end|>";
inline constexpr std::string_view kTurnClose = "<|im_end|>\n";  // starts every follow-up increment
inline constexpr std::string_view kUserOpen = "<|im_start|>user\n";
inline constexpr std::string_view kAssistantOpenStandard =
    "<|im_start|>assistant\n<think>\n\n</think>\n\n";
inline constexpr std::string_view kAssistantOpenQwen4 = "<|im_start|>assistant\n<think></think>";
inline constexpr std::string_view kQwen4SystemPreamble =
    "<|im_start|>system\nReasoning effort is set to off.<|im_end|>\n";
inline constexpr std::string_view kContextHeader =
    "\n\n---\nContext for this message (added by the app, not written by the user):";
// Heads the remembered facts inside the context block, one "\n- " line each.
inline constexpr std::string_view kSituationHeading = "What you know about the user's situation";

// One earlier turn as the request carries it. Only "user" and "assistant"
// reach a prompt; other roles are dropped.
struct HistoryTurn {
  std::string role;
  std::string content;
};

// The whole prompt of a question split where prefix reuse can cut it.
struct PromptParts {
  std::string stable;  // system turn and history: unchanged while the user types
  std::string tail;    // the new user turn and the assistant opener
};

// The chat variant. Written by the Deliberator's constructor while no run is in
// progress; read by every builder.
void set_qwen4(bool on);
bool qwen4();

// One complete turn: "<|im_start|>" role "\n" content "<|im_end|>\n", with the
// variant's additions for "system" and "assistant". `content` is not quoted.
std::string turn(std::string_view role, std::string_view content);

// The opening of an assistant turn with an empty reasoning block.
std::string assistant_open();

// An opening increment: turn("user", request) + assistant_open().
std::string opening_increment(std::string_view request);

// A follow-up increment: "<|im_end|>\n" + turn("user", request) + assistant_open().
std::string follow_up_increment(std::string_view request);

// The main system prompt (without chat markers).
std::string system_text(const Framing& framing);

// The context appended to the user's message: remembered facts and the record
// of the previous deliberation; empty when there is neither.
std::string context_block(std::string_view record, const Framing& framing);

// The prompt of a question: `stable` (system turn and history) and `tail`
// (the user turn with its context block, then the assistant opener).
PromptParts prompt_parts(std::string_view record, const std::vector<HistoryTurn>& history,
                         std::string_view message, const Framing& framing);

// `stable` followed by `tail`.
std::string shared_prefix(std::string_view record, const std::vector<HistoryTurn>& history,
                          std::string_view message, const Framing& framing);

// The beginning of the user turn of a message still being typed: "<|im_start|>user\n"
// and the quoted text without its last (maybe unfinished) word; empty when the
// text holds at most one word.
std::string draft_tail(std::string_view typed);

}  // namespace kelvo::runtime::grammar
