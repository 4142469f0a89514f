// chat_variant_testing.h: runs a prompt test once per chat variant.
//
//   class BoardTurn : public ChatVariantTest {};
//   TEST_P(BoardTurn, ...) { EXPECT_EQ(board_turn(...), "..." + opener()); }
//   INSTANTIATE_CHAT_VARIANTS(BoardTurn);
//
// The variant flag is process-wide, so the fixture restores the standard
// variant after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/prompts/chat_frame.h"

namespace kelvo::runtime::grammar {

class ChatVariantTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { set_qwen4(GetParam()); }
  void TearDown() override { set_qwen4(false); }

  bool q4() const { return GetParam(); }
  // The assistant opener as the chat layouts write it.
  std::string opener() const {
    return q4() ? "<|im_start|>assistant\n<think></think>"
                : "<|im_start|>assistant\n<think>\n\n</think>\n\n";
  }
  // A system turn of `text` as the chat layouts write it (with the qwen4
  // reasoning-off turn ahead of it).
  std::string system_turn(const std::string& text) const {
    return std::string(q4() ? "<|im_start|>system\nReasoning effort is set to off.<|im_end|>\n"
                            : "") +
           "<|im_start|>system\n" + text + "<|im_end|>\n";
  }
};

#define INSTANTIATE_CHAT_VARIANTS(fixture)                                              \
  INSTANTIATE_TEST_SUITE_P(Variants, fixture, ::testing::Values(false, true),           \
                           [](const ::testing::TestParamInfo<bool>& info) {             \
                             return std::string(info.param ? "Qwen4" : "Standard");     \
                           })

}  // namespace kelvo::runtime::grammar
