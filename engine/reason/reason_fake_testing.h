// reason_fake_testing.h: the scripted test engine set up for the strategies.
//
//   StrategyFake f;                         // every printable ASCII byte is a token
//   std::int32_t s = f.engine.create();
//   f.engine.script(s, f.ids({"3", " *", " 4", " ="}));
//
// Besides the single bytes the vocabulary holds the chat specials and a few
// words, so prompts decode back to their text and labels have spellings.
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
  explicit StrategyFake(std::int32_t context = 4096) : tok(strategy_pieces()), engine(tok, context) {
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

  runtime::FakeTokenizer tok;
  runtime::FakeEngine engine;
};

}  // namespace kelvo::reason::testing
