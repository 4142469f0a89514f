// judge_prompts.h: the prompt by which the model judges a deliberated answer
// against the single-pass answer to the same question.
//
// The prompt is cut in two so that its common part is fed once:
//
//   judge_prefix(question)     system turn + "<|im_start|>user\nQuestion:\n{question}\n\n"
//                              (the user turn is left open)
//   judge_options(a, b)        "Answer A:\n{a}\n\nAnswer B:\n{b}\n\nWhich answer is better ...
//                              <|im_end|>\n{opener}The better answer is"
//
// The judge feeds the prefix once, forks it twice and feeds the options in
// both orders; the reply is never sampled: the letters A, B and T (a tie) are
// read from the next-token probabilities after kJudgeReplyStart. Question and
// answers are trimmed and quoted.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::runtime::grammar {

// The forced start of the verdict; no trailing space, so the letter follows.
inline constexpr std::string_view kJudgeReplyStart = "The better answer is";
// How a reader of prompts (the scripted model) tells a judge prompt.
inline constexpr std::string_view kJudgePhrase = "Which answer is better for the person who asked";
// The labels the two answers follow, each on a line of its own.
inline constexpr std::string_view kAnswerALabel = "Answer A:\n";
inline constexpr std::string_view kAnswerBLabel = "Answer B:\n";

// The system turn and the open user turn with `question`.
std::string judge_prefix(std::string_view question);

// The two answers as A (`first`) and B (`second`), the question, the end of
// the user turn, the assistant opener and the forced start of the verdict.
std::string judge_options(std::string_view first, std::string_view second);

}  // namespace kelvo::runtime::grammar
