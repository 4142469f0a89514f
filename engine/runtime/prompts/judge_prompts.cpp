// judge_prompts.cpp: the judge's prefix and options.
#include "engine/runtime/prompts/judge_prompts.h"

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {

// Builds the judge's prompt as two strings that are only complete when joined: the prefix stops
// inside an open user turn, and the options finish that turn and begin the assistant's reply.
std::string judge_prefix(std::string_view question) {
  std::string out = turn("system",
                         "You compare two answers to the same question and judge which one serves "
                         "the person who asked better: more correct, more useful and more specific "
                         "to their situation. Length, tone and formatting do not count.");
  out += kUserOpen;
  out += "Question:\n";
  out += quote(trim_view(question));
  out += "\n\n";
  return out;
}

std::string judge_options(std::string_view first, std::string_view second) {
  std::string out(kAnswerALabel);
  out += quote(trim_view(first));
  out += "\n\n";
  out += kAnswerBLabel;
  out += quote(trim_view(second));
  out += "\n\n";
  // The phrase carries no question mark, so the next literal must begin with one.
  out += kJudgePhrase;
  out += "? Reply with A or B, or T if they are equally good.";
  out += kTurnClose;
  out += assistant_open();
  // Must stay last: the verdict is read from the token that follows.
  out += kJudgeReplyStart;
  return out;
}

}  // namespace kelvo::runtime::grammar
