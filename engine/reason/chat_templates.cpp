// chat_templates.cpp: the ChatML, Qwen4 and Brenlow renderings, the layout
// choice and the follow-up turns.
#include "engine/reason/chat_templates.h"

#include <algorithm>
#include <stdexcept>

#include "engine/base/tokenizer.h"
#include "engine/protocol/json/unicode.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {
namespace {

using runtime::grammar::quote_markers;

// None of these tags contains "<|", so quote_markers leaves them alone and they reach the rendered
// prompt as written.
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kToolResponseOpen = "<tool_response>";
constexpr std::string_view kToolResponseClose = "</tool_response>";
constexpr std::string_view kBrenlowUserTag = "<|message_user|>";

// Takes decoded code points, not bytes, so a 0xA0 byte inside a longer sequence is not mistaken
// for U+00A0.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Removes only '\n', unlike trim, so an answer keeps its leading spaces: "\n tail" becomes "
// tail". The result is a view into the caller's text.
std::string_view strip_leading_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

std::string_view strip_trailing_newlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// A ChatML user message that is a tool's result rather than a question.
bool is_tool_result(std::string_view trimmed) {
  // Both tags must sit at the very ends, so the caller has to trim first. Words after the closing
  // tag make the message a question.
  return trimmed.starts_with(kToolResponseOpen) && trimmed.ends_with(kToolResponseClose);
}

// Content is defused here but the role is written as given, so callers pass only fixed role names.
// Trimming is left to them, since ChatML wants it and Qwen4 system and user turns do not.
void append_turn(std::string& out, std::string_view role, std::string_view content) {
  out += "<|im_start|>";
  out += role;
  out += '\n';
  out += quote_markers(content);
  out += "<|im_end|>\n";
}

// Qwen4's effort for a call: the effort written into the system line.
std::string qwen4_effort(bool thinking, const std::string& effort) {
  // The name is checked before the conflicts, so "HIGH" with thinking off is reported as
  // unexpected, not as conflicting.
  if (!effort.empty() && effort != "xhigh" && effort != "high" && effort != "low" && effort != "off")
    throw std::invalid_argument("Unexpected reasoning effort " + effort +
                                ". Supported efforts are xhigh, high, low and off.");
  if (thinking && effort == "off")
    throw std::invalid_argument("Conflicting thinking settings: thinking on with reasoning effort off.");
  if (!thinking && !effort.empty() && effort != "off")
    throw std::invalid_argument("Conflicting thinking settings: thinking off with reasoning effort " +
                                effort + ".");
  if (!effort.empty()) return effort;
  return thinking ? "high" : "off";
}

// Returns null for a role the layout lacks, such as "developer"; render_chat_brenlow turns that
// into the exception.
const char* brenlow_tag(const std::string& role) {
  if (role == "system") return "<|message_system|>";
  if (role == "user") return "<|message_user|>";
  if (role == "assistant") return "<|message_model|>";
  if (role == "tool") return "<|message_tool|>";
  return nullptr;
}

// Begins with the newline that the templates write after "<|im_end|>", because this text continues
// a sequence that stops at that marker.
constexpr std::string_view kChatmlAsk = "\n<|im_start|>user\n";

}  // namespace

std::string trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    char32_t cp;
    int error;
    const std::size_t len = text::utf8_next(text, begin, cp, error);
    if (error != text::kUtf8Ok || !is_unicode_space(cp)) break;
    begin += len;
  }
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte of the last character. For "a" followed
    // by E3 80 80, end is 4 and j goes from 3 to 1, where U+3000 decodes with length 3.
    std::size_t j = end - 1;
    while (j > begin && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) --j;
    char32_t cp;
    int error;
    const std::size_t len = text::utf8_next(text.substr(0, end), j, cp, error);
    // The character must reach exactly to `end`; otherwise stray continuation bytes follow it, and
    // a broken tail has to stay.
    if (error != text::kUtf8Ok || j + len != end || !is_unicode_space(cp)) break;
    end = j;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string render_chat(const std::vector<ChatMessage>& messages, bool add_generation_prompt,
                        bool thinking) {
  std::string out;
  // A leading system message is written here; the loop below passes over it and only rejects one
  // at a later index.
  if (!messages.empty() && messages[0].role == "system")
    append_turn(out, "system", trim(messages[0].content));

  // The last real question: assistant messages after it keep their reasoning.
  std::ptrdiff_t last_query = static_cast<std::ptrdiff_t>(messages.size()) - 1;
  // Goes backwards past tool results, so the assistant steps of a tool exchange all count as after
  // the question. If no question is found, last_query keeps the last index and no assistant
  // message gets a think block.
  for (std::ptrdiff_t i = last_query; i >= 0; --i) {
    const ChatMessage& m = messages[static_cast<std::size_t>(i)];
    if (m.role == "user" && !is_tool_result(trim(m.content))) {
      last_query = i;
      break;
    }
  }

  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    const std::string c = trim(m.content);
    if (m.role == "system") {
      if (i != 0) throw std::invalid_argument("System message must be at the beginning.");
    } else if (m.role == "user") {
      append_turn(out, "user", c);
    } else if (m.role == "assistant") {
      std::string_view content = c;
      std::string reasoning;
      // Reasoning ends at the first close tag and the answer starts after the last, so text
      // between them is dropped: "<think>a</think>b</think>c" gives "a" and "c".
      if (const std::size_t close = content.find(kThinkClose); close != std::string_view::npos) {
        std::string_view r = strip_trailing_newlines(content.substr(0, close));
        if (const std::size_t open = r.rfind(kThinkOpen); open != std::string_view::npos)
          r = r.substr(open + kThinkOpen.size());
        reasoning = trim(strip_leading_newlines(r));
        content = strip_leading_newlines(content.substr(content.rfind(kThinkClose) + kThinkClose.size()));
      }
      // The block is written even when the reasoning is empty. In the other branch the reasoning
      // is gone, because `content` was already cut down to the answer.
      if (static_cast<std::ptrdiff_t>(i) > last_query) {
        out += "<|im_start|>assistant\n<think>\n";
        out += quote_markers(reasoning);
        out += "\n</think>\n\n";
        out += quote_markers(content);
        out += "<|im_end|>\n";
      } else {
        append_turn(out, "assistant", content);
      }
    } else {
      throw std::invalid_argument("Unexpected message role: " + m.role);
    }
  }

  if (add_generation_prompt)
    out += thinking ? "<|im_start|>assistant\n<think>\n" : "<|im_start|>assistant\n<think>\n\n</think>\n\n";
  return out;
}

std::string render_chat_qwen4(const std::vector<ChatMessage>& messages, bool add_generation_prompt,
                              bool thinking, const std::string& effort) {
  // qwen4_effort runs before any message is rendered, so bad settings throw even for an empty
  // conversation.
  std::string out = "<|im_start|>system\nReasoning effort is set to " + qwen4_effort(thinking, effort) +
                    ".<|im_end|>\n";
  for (const ChatMessage& m : messages) {
    if (m.role == "system" || m.role == "developer") {
      append_turn(out, "system", m.content);
    } else if (m.role == "user") {
      append_turn(out, "user", m.content);
    } else if (m.role == "tool") {
      // Written out by hand because a tool turn has a newline before "<|im_end|>", which
      // append_turn does not add.
      out += "<|im_start|>tool\n";
      out += quote_markers(m.content);
      out += "\n<|im_end|>\n";
    } else if (m.role == "assistant") {
      std::string_view content = m.content;
      std::string_view reasoning;
      // The reverse of the ChatML split, last close tag and first open tag, so an inner close tag
      // stays in the reasoning: "<think>a</think>b</think>c" gives "a</think>b" and "c".
      if (const std::size_t close = content.rfind(kThinkClose); close != std::string_view::npos) {
        reasoning = content.substr(0, close);
        if (const std::size_t open = reasoning.find(kThinkOpen); open != std::string_view::npos)
          reasoning = reasoning.substr(open + kThinkOpen.size());
        content = content.substr(close + kThinkClose.size());
      }
      out += "<|im_start|>assistant\n<think>";
      out += quote_markers(trim(reasoning));
      out += "</think>";
      out += quote_markers(trim(content));
      out += "<|im_end|>\n";
    } else {
      throw std::invalid_argument("Unexpected message role: " + m.role);
    }
  }
  if (add_generation_prompt)
    out += thinking ? "<|im_start|>assistant\n<think>" : "<|im_start|>assistant\n<think></think>";
  return out;
}

std::string render_chat_brenlow(const std::vector<ChatMessage>& messages, bool thinking) {
  const std::string effort_line = std::string("<|message_system|><|content_text|>Thinking effort level: ") +
                                  (thinking ? "0.9" : "0") + "<|end_message|>";
  std::string out;
  bool effort_written = false;
  for (const ChatMessage& m : messages) {
    const char* tag = brenlow_tag(m.role);
    if (tag == nullptr) throw std::invalid_argument("Unknown message role: " + m.role);
    if (!effort_written && m.role != "system") {
      out += effort_line;
      effort_written = true;
    }
    out += tag;
    out += "<|content_text|>";
    out += quote_markers(m.content);
    out += "<|end_message|>";
    if (m.role == "assistant") out += "<|content_model_end_sampling|>";
  }
  // Reached by an empty conversation or one of system messages only, so the line still appears
  // once.
  if (!effort_written) out += effort_line;
  return out;
}

std::string render_chat(const Tokenizer& tokenizer, const std::vector<ChatMessage>& messages,
                        bool add_generation_prompt, bool thinking) {
  // The flag is tested first, so it decides even when the vocabulary also holds the Brenlow tag.
  if (tokenizer.qwen4_chat) return render_chat_qwen4(messages, add_generation_prompt, thinking, "");
  if (tokenizer.piece_to_id(kBrenlowUserTag) >= 0) return render_chat_brenlow(messages, thinking);
  return render_chat(messages, add_generation_prompt, thinking);
}

std::string chat_text(const Tokenizer& tokenizer, const std::vector<ChatMessage>& messages,
                      bool add_generation_prompt, bool thinking, const std::string& effort) {
  if (!tokenizer.qwen4_chat) return render_chat(messages, add_generation_prompt, thinking);
  // An effort such as "low" with thinking off would make qwen4_effort throw, so it is dropped
  // here. With thinking on it passes through, and "off" still throws.
  return render_chat_qwen4(messages, add_generation_prompt, thinking, thinking ? effort : std::string());
}

std::vector<std::int32_t> earlier_turns(const Tokenizer& tokenizer,
                                        const std::vector<ChatMessage>& messages) {
  if (messages.size() < 2) return {};
  std::vector<ChatMessage> head(messages.begin(), messages.end() - 1);
  // Takes the place of the last message. It opens a turn to cut at, and as the last question it
  // makes ChatML drop the reasoning of earlier answers, as a real question there would.
  head.push_back({"user", "?"});
  // Thinking is off here, so the Qwen4 ids match only a prompt whose effort line also says "off".
  const std::string text = tokenizer.qwen4_chat ? render_chat_qwen4(head, false, false, "")
                                                : render_chat(head, false, false);
  std::vector<std::int32_t> ids = tokenizer.encode(text, /*special=*/true);
  const auto last = std::find(ids.rbegin(), ids.rend(), tokenizer.im_start);
  if (last == ids.rend()) return {};
  // rend() - last is the marker's index plus one, so taking one off drops the marker too: with the
  // last im_start at index 7 of 10 ids, the difference is 8 and 7 ids stay.
  ids.resize(static_cast<std::size_t>(ids.rend() - last) - 1);
  return ids;
}

std::string ask_turn(std::string_view question, bool close_turn) {
  std::string out = close_turn ? "<|im_end|>" : "";
  out += kChatmlAsk;
  out += quote_markers(question);
  out += "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  return out;
}

std::string ask_turn(const Tokenizer& tokenizer, std::string_view question, bool close_turn) {
  if (!tokenizer.qwen4_chat) return ask_turn(question, close_turn);
  std::string out = close_turn ? "<|im_end|>" : "";
  out += kChatmlAsk;
  out += quote_markers(question);
  out += "<|im_end|>\n<|im_start|>assistant\n<think></think>";
  return out;
}

}  // namespace kelvo::reason
