// quote.cpp: the defusing pass of `quote` and the guarded control tokens.
#include "engine/runtime/prompts/quote.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/base/tokenizer.h"

namespace kelvo::runtime::grammar {
namespace {

// Control tokens of the loaded vocabulary, longest first so that the longest
// token starting at a position wins, as in the tokenizer's own match.
struct GuardedTokens {
  std::vector<std::string> texts;
  std::bitset<256> first_bytes;
};

std::atomic<std::shared_ptr<const GuardedTokens>> g_guarded;

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True when `s` at `pos` spells `word` (upper case) in any letter case.
bool matches_word_at(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii_upper(s[pos + k]) != word[k]) return false;
  }
  return true;
}

// The UTF-8 length announced by a lead byte (1 for anything else).
std::size_t char_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

void quote_into(std::string& out, std::string_view s, const GuardedTokens* guarded);

// Rule 1 and 2: "<|" at `pos`. Returns the position after what was written.
std::size_t quote_bar_marker(std::string& out, std::string_view s, std::size_t pos) {
  std::size_t i = pos + 2;
  while (i < s.size() && i - (pos + 2) <= 64 && is_word_byte(s[i])) ++i;
  const std::size_t len = i - (pos + 2);
  if (len >= 1 && len <= 64 && s.substr(i, 2) == "|>") {
    out += '(';
    out.append(s.substr(pos + 2, len));
    out += ')';
    return i + 2;
  }
  out += "< |";
  return pos + 2;
}

// Rule 3: "<think>", "</tool_call>" ... at `pos`; returns `pos` when none.
std::size_t quote_angle_tag(std::string& out, std::string_view s, std::size_t pos) {
  static constexpr std::string_view kWords[] = {"THINK", "TOOL_CALL", "TOOL_RESPONSE"};
  const bool closing = pos + 1 < s.size() && s[pos + 1] == '/';
  const std::size_t w = pos + (closing ? 2 : 1);
  for (std::string_view word : kWords) {
    if (matches_word_at(s, w, word) && w + word.size() < s.size() && s[w + word.size()] == '>') {
      out += closing ? "(/" : "(";
      out.append(s.substr(w, word.size()));
      out += ')';
      return w + word.size() + 1;
    }
  }
  return pos;
}

// Rule 4: "[" or "[/" and a control word at `pos`; returns `pos` when none.
std::size_t quote_control_tag(std::string& out, std::string_view s, std::size_t pos,
                              const GuardedTokens* guarded) {
  const std::size_t w = pos + ((pos + 1 < s.size() && s[pos + 1] == '/') ? 2 : 1);
  for (std::string_view word : kControlWords) {
    if (!matches_word_at(s, w, word)) continue;
    const std::size_t after = w + word.size();
    if (after < s.size() && is_word_byte(s[after])) continue;
    // The closing "]" counts only on the same line, before any other "[", and
    // less than 200 bytes after the "[".
    for (std::size_t j = w; j < s.size() && j - pos < 200; ++j) {
      if (s[j] == '\n' || s[j] == '[') break;
      if (s[j] == ']') {
        out += '(';
        quote_into(out, s.substr(pos + 1, j - pos - 1), guarded);
        out += ')';
        return j + 1;
      }
    }
    out += '(';
    return pos + 1;
  }
  return pos;
}

// Rule 5: the longest guarded token at `pos`; returns `pos` when none.
std::size_t quote_guarded(std::string& out, std::string_view s, std::size_t pos,
                          const GuardedTokens& guarded) {
  if (!guarded.first_bytes[static_cast<unsigned char>(s[pos])]) return pos;
  for (const std::string& t : guarded.texts) {
    if (s.compare(pos, t.size(), t) != 0) continue;
    const char first = t.front(), last = t.back();
    if (first == '<' || first == '[' || first == '{') {
      const bool closes = t.size() >= 2 && (last == '>' || last == ']' || last == '}');
      out += '(';
      quote_into(out, std::string_view(t).substr(1, t.size() - (closes ? 2 : 1)), &guarded);
      if (closes) out += ')';
    } else {
      const std::size_t n = std::min(char_length(static_cast<unsigned char>(first)), t.size());
      out.append(t, 0, n);
      out += ' ';
      quote_into(out, std::string_view(t).substr(n), &guarded);
    }
    return pos + t.size();
  }
  return pos;
}

void quote_into(std::string& out, std::string_view s, const GuardedTokens* guarded) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    std::size_t next = pos;
    if (c == '<' && pos + 1 < s.size() && s[pos + 1] == '|') {
      next = quote_bar_marker(out, s, pos);
    } else if (c == '<') {
      next = quote_angle_tag(out, s, pos);
    } else if (c == '[') {
      next = quote_control_tag(out, s, pos, guarded);
    }
    if (next == pos && guarded != nullptr) next = quote_guarded(out, s, pos, *guarded);
    if (next == pos) {
      out += c;
      next = pos + 1;
    }
    pos = next;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  const std::shared_ptr<const GuardedTokens> guarded = g_guarded.load(std::memory_order_acquire);
  std::string out;
  out.reserve(text.size() + 8);
  quote_into(out, text, guarded && !guarded->texts.empty() ? guarded.get() : nullptr);
  return out;
}

std::string quote_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t bar = text.find("<|", pos);
    if (bar == std::string_view::npos) break;
    out.append(text.substr(pos, bar - pos));
    pos = quote_bar_marker(out, text, bar);
  }
  out.append(text.substr(pos));
  return out;
}

void guard_control_tokens(std::vector<std::string> texts) {
  auto guarded = std::make_shared<GuardedTokens>();
  for (std::string& t : texts) {
    if (!t.empty()) guarded->texts.push_back(std::move(t));
  }
  std::sort(guarded->texts.begin(), guarded->texts.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() != b.size() ? a.size() > b.size() : a < b;
            });
  guarded->texts.erase(std::unique(guarded->texts.begin(), guarded->texts.end()),
                       guarded->texts.end());
  for (const std::string& t : guarded->texts) guarded->first_bytes.set(static_cast<unsigned char>(t[0]));
  const std::shared_ptr<const GuardedTokens> installed = guarded;
  g_guarded.store(installed, std::memory_order_release);

  // Every token must come out of `quote` with no guarded token left inside;
  // otherwise user text could still open or close a turn of this model.
  for (const std::string& t : installed->texts) {
    const std::string q = quote(t);
    for (const std::string& other : installed->texts) {
      if (q.find(other) == std::string::npos) continue;
      std::string message = "quote cannot neutralise the control token \"";
      message += t;
      message += "\" of this tokenizer";
      throw std::runtime_error(message);
    }
  }
}

void guard_control_tokens(const Tokenizer& tokenizer) {
  std::vector<std::string> texts;
  const std::int32_t n = tokenizer.vocab_size();
  for (std::int32_t id = 0; id < n; ++id) {
    if (tokenizer.is_control(id)) texts.push_back(tokenizer.token_bytes(id));
  }
  guard_control_tokens(std::move(texts));
}

}  // namespace kelvo::runtime::grammar
