// fact_prompts.h: learning durable facts about the user after an answer.
//
// Three steps, each one prompt or parser here:
//
//   learn_prompt(advisor, remembered, message)   asks for up to three facts, one a line
//   parse_facts(reply, remembered, 3)            reads the candidates back
//   fact_check_prefix(message, remembered)       once; then per candidate, on a fork:
//   fact_check_turn(fact, 0, true)               "The fact to check before it is saved: ..."
//   fact_check_turn(fact, i, false)              each later probe of kFactProbes
//
// The probes are Yes/No questions; the caller reads the probabilities of Yes
// and No after the assistant opener and feeds the likelier answer before the
// next probe, whose leading "<|im_end|>\n" closes that answer's turn.
//
// Fact key: two facts are the same when their keys are equal. The key keeps
// ASCII letters (lower-cased), ASCII digits and every byte of 0x80 or above;
// spaces, punctuation and symbols go.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::runtime::grammar {

// One Yes/No probe of a candidate fact.
struct FactProbe {
  std::string_view name;      // key of its probability in `memory.suggest`
  std::string_view question;  // in the user's voice
  bool needs_remembered;      // asked only when the advisor remembers a fact already
};

// The probes in the order they are asked. The scripted model recognises a
// probe by its question, so both sides read this table.
inline constexpr std::array<FactProbe, 4> kFactProbes = {{
    {"grounded",
     "Is this fact stated in my message, in any language, or clearly implied by it? Facts that "
     "are only in the remembered list do not count.",
     false},
    {"durable", "Will it still be true about me or my situation in a few months?", false},
    {"duplicate",
     "Does the list of facts already remembered say the same thing, in the same or other words?",
     true},
    {"conflict",
     "Does it change one of the facts already remembered, for example with a different number, so "
     "that the remembered one is now out of date?",
     true},
}};

// The first probe's lead-in; a reader of prompts finds the fact after it and
// a space and a double quote.
inline constexpr std::string_view kFactToCheck = "The fact to check before it is saved:";
// How a reader of prompts tells the learn prompt; the message follows kMyMessage.
inline constexpr std::string_view kLearnPhrase = "durable facts about my situation";
inline constexpr std::string_view kMyMessage = "My message:\n";

// Longest fact that `parse_facts` returns, in bytes.
inline constexpr std::size_t kFactMaxBytes = 200;

// The prompt asking for durable facts from `message`; an empty `advisor`
// speaks of the user's "personal" advisor.
std::string learn_prompt(std::string_view advisor, const std::vector<std::string>& remembered,
                         std::string_view message);

// The candidate facts of a learn reply, in reply order, at most `limit`: one a
// line, without a list marker ("1.", "2)", "-", "*"); lines shorter than 3
// bytes, holding "[" or "<", whose key is empty or starts with "none", or whose
// key is already remembered or taken are dropped. A fact longer than
// kFactMaxBytes is cut there, back to a UTF-8 character boundary.
std::vector<std::string> parse_facts(std::string_view reply,
                                     const std::vector<std::string>& remembered,
                                     std::int32_t limit);

// The system turn and the open user turn: the remembered facts, then the message.
std::string fact_check_prefix(std::string_view message,
                              const std::vector<std::string>& remembered);

// Probe `probe` (clamped to 0..3) about `fact`. The first probe completes the
// prefix's user turn and names the fact; later ones are follow-up increments.
std::string fact_check_turn(std::string_view fact, std::int32_t probe, bool first);

}  // namespace kelvo::runtime::grammar
