// script_testing.h: prompts and a driver shared by the scripted model's tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/mock/kelvo_script.h"
#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/prompts/seed.h"

namespace kelvo::script_testing {

// A question the opening reply answers with approaches.
inline constexpr const char* kQuestion = "Should we price per seat or per pilot?";

inline const Tokenizer& tokenizer() {
  static const std::unique_ptr<Tokenizer> tok = make_kelvo_mock_tokenizer();
  return *tok;
}

// The opening prompt of `question`, with `facts` remembered.
inline std::string opening(std::string_view question, std::vector<std::string> facts = {}) {
  runtime::Framing framing;
  framing.facts = std::move(facts);
  return runtime::grammar::shared_prefix("", {}, question, framing);
}

// The opening prompt, the script's own opening reply, and `turn` after it.
inline std::string after_opening(const KelvoScript& s, std::string_view question,
                                 std::string_view turn);

// What the script writes after `prompt` until it ends the turn, a reply rule
// at a time (a rule may give its reply in stages, such as the opening tag
// first); `next` would write the same text a token at a time. Stops at a
// choice.
inline std::string written(const KelvoScript& s, std::string prompt, int max_steps = 200) {
  const std::size_t start = prompt.size();
  for (int i = 0; i < max_steps; ++i) {
    const KelvoScript::View v = s.view(prompt);
    if (v.kind == "none") break;
    bool choice = false;
    std::string text;
    const std::string rest = s.reply_rest(v, choice, text);
    if (rest.empty() || choice) break;
    prompt += rest;
  }
  return prompt.substr(start);
}

inline std::string after_opening(const KelvoScript& s, std::string_view question,
                                 std::string_view turn) {
  std::string p = opening(question);
  p += written(s, p);
  p += runtime::grammar::kTurnClose;
  p += turn;
  return p;
}

// The prompt of line k (1-based) of `question`, as the opening reply named it.
inline std::string line_prompt(const KelvoScript& s, std::string_view question, std::int32_t k) {
  runtime::Seed seed;
  seed.id = k;
  seed.name = s.name_for(question, k);
  seed.idea = s.sentence_for(question, k);
  return after_opening(s, question, runtime::grammar::line_turn(seed));
}

// The answer a choice prompt gets.
inline std::string choice_of(const KelvoScript& s, std::string_view prompt) {
  bool choice = false;
  std::string text;
  s.target(prompt, tokenizer(), choice, text);
  return choice ? text : "<no choice>";
}

}  // namespace kelvo::script_testing
