// chat_templates.h: conversations to prompt text for the three chat layouts
// the reasoning strategies meet, and the follow-up turns they append.
//
//   std::vector<ChatMessage> conv = {{"system", "Be brief."}, {"user", "Hi"}};
//   std::string p = reason::chat_text(tok, conv, /*add_generation_prompt=*/true,
//                                     /*thinking=*/false, /*effort=*/"");
//   std::vector<std::int32_t> head = reason::earlier_turns(tok, conv);
//
// The layouts, one message each:
//
//   ChatML   "<|im_start|>" role "\n" content "<|im_end|>\n"
//            contents trimmed; an assistant message after the last real
//            question keeps its reasoning as "<think>\n" r "\n</think>\n\n";
//            tool results travel as user messages wrapped in
//            "<tool_response>" ... "</tool_response>"
//   Qwen4    "<|im_start|>system\nReasoning effort is set to E.<|im_end|>\n"
//            first; then as ChatML, contents untrimmed, every assistant
//            message as "<think>" r "</think>" content, roles "tool" and
//            "developer" (written as "system") accepted
//   Brenlow  role tag "<|content_text|>" content "<|end_message|>", one
//            effort line before the first message that is not a system
//            message; no generation prompt
//
// Message contents are defused before they enter a template: prompts are
// tokenised with special tokens recognised, so a "<|im_end|>" inside a user
// message would otherwise close the turn and let the message write turns of
// its own. "<|" + word + "|>" becomes "(" + word + ")" and any other "<|"
// becomes "< |" (grammar::quote_markers); "<think>" and the tool tags, which
// the templates parse and tool results carry, stay. Texts without "<|"
// render unchanged.
//
// Every function is pure and may run on any thread. Bad conversations throw
// std::invalid_argument with these messages, and nothing partial is returned:
//   "System message must be at the beginning."             (ChatML)
//   "Unexpected message role: " + role                     (ChatML, Qwen4)
//   "Unknown message role: " + role                        (Brenlow)
//   "Unexpected reasoning effort " + E + ". Supported efforts are xhigh,
//    high, low and off."                                   (Qwen4)
//   "Conflicting thinking settings: thinking on with reasoning effort off."
//   "Conflicting thinking settings: thinking off with reasoning effort " + E + "."
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/chat_message.h"

namespace kelvo {
class Tokenizer;
}

namespace kelvo::reason {

// `text` without Unicode white space at either end (U+0009..U+000D,
// U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). An ill-formed sequence stops the scan from that
// side, so broken text is kept as it is.
std::string trim(std::string_view text);

// ChatML. The generation prompt opens an assistant turn: "<think>\n" when
// `thinking`, else the closed "<think>\n\n</think>\n\n".
std::string render_chat(const std::vector<ChatMessage>& messages, bool add_generation_prompt,
                        bool thinking);

// Qwen4. `effort` is "", "xhigh", "high", "low" or "off"; an empty one is
// "high" when `thinking`, else "off". The generation prompt depends on
// `thinking` alone: "<|im_start|>assistant\n<think>" or the closed
// "<|im_start|>assistant\n<think></think>".
std::string render_chat_qwen4(const std::vector<ChatMessage>& messages, bool add_generation_prompt,
                              bool thinking, const std::string& effort);

// Brenlow. The effort line says 0.9 when `thinking`, else 0.
std::string render_chat_brenlow(const std::vector<ChatMessage>& messages, bool thinking);

// The layout of `tokenizer`'s model: Qwen4 (empty effort) when its
// `qwen4_chat` flag is set, else Brenlow when it knows "<|message_user|>"
// (which ignores `add_generation_prompt`), else ChatML.
std::string render_chat(const Tokenizer& tokenizer, const std::vector<ChatMessage>& messages,
                        bool add_generation_prompt, bool thinking);

// The strategies' own prompt: Qwen4 with `effort` (empty when not
// `thinking`) when the tokenizer is of the Qwen4 kind, else ChatML, whose
// layout has no effort. Never Brenlow.
std::string chat_text(const Tokenizer& tokenizer, const std::vector<ChatMessage>& messages,
                      bool add_generation_prompt, bool thinking, const std::string& effort);

// The token ids that every message but the last occupies at the start of the
// conversation's prompt: the rendering of those messages plus a user turn,
// encoded with special tokens, up to that turn's "<|im_start|>". Empty for
// fewer than two messages.
std::vector<std::int32_t> earlier_turns(const Tokenizer& tokenizer,
                                        const std::vector<ChatMessage>& messages);

// ChatML text of a user turn with `question` and an opened assistant turn
// with thinking off, for a sequence that already holds a conversation;
// `close_turn` first closes the assistant turn the sequence ends in.
std::string ask_turn(std::string_view question, bool close_turn);

// The same in the layout of `tokenizer` (the Qwen4 opener ends
// "<think></think>").
std::string ask_turn(const Tokenizer& tokenizer, std::string_view question, bool close_turn);

}  // namespace kelvo::reason
