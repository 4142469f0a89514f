// quote.h: the two text tools of every prompt builder.
//
//   std::string safe = grammar::quote(user_text);   // "<|im_end|>" -> "(im_end)"
//   std::string_view core = grammar::trim("  hi\n"); // "hi"
//
// Every text that comes from the user, the application or an earlier
// generation passes through `quote` before it is placed in a prompt, so that it
// can never open or close a chat turn, switch on reasoning or tool blocks, or be
// read back as one of the deliberation's control tags. The rules, applied in
// one left-to-right pass (the first that applies wins):
//
//   1. "<|" + 1..64 of [A-Za-z0-9_] + "|>"      -> "(" + word + ")"
//   2. any other "<|"                           -> "< |"
//   3. "<" or "</" + think | tool_call | tool_response (any case) + ">"
//                                               -> "(" or "(/" + word as written + ")"
//   4. "[" or "[/" + control word (any case, not followed by [A-Za-z0-9_]):
//      the "[" becomes "("; when a "]" follows less than 200 bytes after the
//      "[" with no line break or "[" before it, the text between is quoted again
//      and the "]" becomes ")"
//   5. a control token of the loaded tokenizer (see `guard_control_tokens`)
//      that none of the rules above caught: its first byte "<", "[" or "{"
//      becomes "(" and a closing ">", "]" or "}" becomes ")", the text between
//      is quoted again; a token that starts otherwise gets a space after its
//      first character
//   6. any other byte is copied
//
// Rules 1 to 4 cover the chat markers of the ChatML family; rule 5 makes the
// same promise for whatever other control tokens a loaded vocabulary declares,
// because prompts are tokenised with those tokens live.
//
// Thread safety: `quote` and `trim` may run on any thread. The guarded token
// list is replaced atomically; it is set at model load, before any run.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {
class Tokenizer;
}

namespace kelvo::runtime::grammar {

// The words that `quote` defuses as control tags, in table order. (This is not
// the list of tags at which generated text is cut; the decode loop owns that.)
inline constexpr std::array<std::string_view, 11> kControlWords = {
    "PROPOSE", "ANSWER", "CLARIFY", "FORK",       "SEED", "APPROACH",
    "REFLECT", "MEASURE", "CHECKPOINT", "NOTE", "BOARD",
};

// True for the bytes that `trim` drops: space, \t, \n, \v, \f, \r. Bytes of
// 0x80 and above are never white space.
inline constexpr bool is_trim_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without ASCII white space at either end; the bytes between are kept.
inline std::string_view trim_view(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_trim_space(text[b])) ++b;
  while (e > b && is_trim_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}
inline std::string trim(std::string_view text) { return std::string(trim_view(text)); }

// True when `text` begins with `lower_prefix` (lower case) once its ASCII
// letters A..Z are lower-cased; other bytes compare as they are.
inline bool starts_with_folded(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// `text` with every chat marker, reasoning or tool tag, control tag and guarded
// control token defused (rules above). Never fails except on allocation.
std::string quote(std::string_view text);

// Rules 1 and 2 alone: every "<|" marker is defused, while "<think>", tool
// tags and control tags stay as written. For prompt templates whose own
// reasoning and tool blocks must pass through a message unchanged.
std::string quote_markers(std::string_view text);

// Installs `texts` as the control tokens of rule 5 (empty texts are ignored;
// an empty list removes the rule) and checks that quoting each of them leaves
// none of them in the result. Throws std::runtime_error naming the first token
// that survives; the list is then left installed, so quoting still applies it.
void guard_control_tokens(std::vector<std::string> texts);

// Collects the control tokens of `tokenizer` (every id with `is_control`) and
// installs them with the overload above. Called where the prompts get the
// loaded tokenizer, next to `set_qwen4`.
void guard_control_tokens(const Tokenizer& tokenizer);

}  // namespace kelvo::runtime::grammar
