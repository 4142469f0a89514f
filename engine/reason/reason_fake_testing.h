// reason_fake_testing.h: the scripted test engine set up for the strategies.
//
//   StrategyFake f;                         // every printable ASCII byte is a token
//   std::int32_t s = f.engine.create();
//   f.engine.script(s, f.ids({"3", " *", " 4", " ="}));
//
// Besides the single bytes the vocabulary holds the chat specials and a few
// words, so prompts decode back to their text and labels have spellings;
// `extra` pieces go after them (ids of the others unchanged).
//
//   f.engine.reply = [&](const Tokens& held) {   // answer by the last question
//     FakeEngine::Reply r;
//     const std::string q = f.asked(held);      // empty unless a turn is open
//     if (q.starts_with("Name the")) r.script = f.say("View: cost");
//     return r;
//   };
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/runtime/fake_engine_testing.h"

namespace kelvo::reason::testing {

inline std::vector<std::string> strategy_pieces() {
  std::vector<std::string> p = {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<think>", "</think>"};
  p.emplace_back("\n");
  for (char c = 32; c < 127; ++c) p.emplace_back(1, c);
  for (const char* w : {"Yes", " Yes", "yes", " yes", "YES", "No", " No", "no", " no", "maybe",
                        " maybe", "Maybe", " =", " *", " 4", " 12", "12", "  1", " 1", "  ", "user",
                        "assistant", "Options:"})
    p.emplace_back(w);
  return p;
}

struct StrategyFake {
  explicit StrategyFake(std::int32_t context = 4096, const std::vector<std::string>& extra = {})
      : tok(with(strategy_pieces(), extra)), engine(tok, context) {
    engine.strategies = true;
    engine.speculative_forks = false;
    engine.cuts = true;
    engine.filler = id(".");
  }
  std::int32_t id(const std::string& piece) const { return tok.single_token(piece); }
  std::vector<std::int32_t> ids(const std::vector<std::string>& pieces) const {
    std::vector<std::int32_t> out;
    for (const auto& p : pieces) out.push_back(id(p));
    return out;
  }
  std::string text(const std::vector<std::int32_t>& tokens) const { return tok.decode(tokens); }
  // The tokens of `reply` followed by the end of the turn.
  std::vector<std::int32_t> say(const std::string& reply) const {
    std::vector<std::int32_t> out = tok.encode(reply, false);
    out.push_back(tok.im_end);
    return out;
  }
  // The content of the last user turn when `held` ends with an opened
  // assistant turn (thinking off), else "".
  std::string asked(const std::vector<std::int32_t>& held) const {
    const std::string t = text(held);
    static const std::string opener = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
    if (!t.ends_with(opener)) return {};
    const std::size_t turn = t.rfind("<|im_start|>user\n");
    if (turn == std::string::npos) return {};
    return t.substr(turn + 17, t.size() - opener.size() - turn - 17);
  }

  static std::vector<std::string> with(std::vector<std::string> pieces, const std::vector<std::string>& extra) {
    pieces.insert(pieces.end(), extra.begin(), extra.end());
    return pieces;
  }

  runtime::FakeTokenizer tok;
  runtime::FakeEngine engine;
};

}  // namespace kelvo::reason::testing
