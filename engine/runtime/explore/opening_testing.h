// opening_testing.h: the vocabulary of the opening's tests (test code only).
#pragma once

#include <string>
#include <vector>

namespace kelvo::runtime {

// Every printable ASCII character is a token, so any text can be scripted one
// character per token, and the letters "A".."P" are the menu labels; the
// opening tags' words are tokens of their own, so that `choose` compares one
// logit per tag.
inline std::vector<std::string> opening_vocab() {
  std::vector<std::string> v = {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<think>",
                                "</think>",     "\n"};
  for (char c = 0x20; c < 0x7F; ++c) v.emplace_back(1, c);
  for (const char* word : {"ANSWER", "PROPOSE", "CLARIFY", "APPROACH", "/FORK]"}) v.emplace_back(word);
  return v;
}

}  // namespace kelvo::runtime
