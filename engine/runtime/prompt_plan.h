// prompt_plan.h: helpers of the framing and planning steps
// (`Deliberator::frame` and `Deliberator::plan_prompt`, prompt_plan.cpp).
//
// Planning, in order:
//   1. the question text (with the "unknown" instruction when allowed),
//   2. prompt_parts of the record, the history copy, the question, the framing,
//   3. history trimming when the prompt is within 600 tokens of the context:
//      oldest user+assistant pair (else the oldest turn) first, until the
//      prompt is below context - reserve (1024, or max(600, C/4) below 4096),
//   4. prefix reuse: the stable part must tokenize as a strict prefix of the
//      prompt ("split" otherwise); the retained prefix is reused when it is a
//      prefix of the stable tokens ("none", "changed"); the draft when it
//      extends exactly the whole retained stable part within the prompt
//      (draft_miss "changed" otherwise).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/runtime/request.h"

namespace kelvo::runtime {

// The request names an advisor: its id, name or brief is not empty (facts
// and seeds alone make none).
bool has_advisor(const Request::Advisor& advisor);

// The question names the result marker: the marker trimmed, ASCII
// lower-cased and without trailing colons is not empty and occurs in the
// ASCII-lower-cased question.
bool asks_for_result_line(std::string_view question, std::string_view marker);

// The question as the prompt shows it: with `unknown_allowed` and a question
// that names the result marker and does not already say "<marker> unknown"
// (any case), the trimmed question followed by " If the answer cannot be known
// from what you know or what you were given, write '<marker> unknown'."
// (marker trimmed); else the question unchanged.
std::string question_text(std::string_view question, std::string_view marker,
                          bool unknown_allowed);

// The advisor's name trimmed and cut to at most 60 bytes, never inside a
// UTF-8 character.
std::string advisor_name(std::string_view name);

// The context reserve of history trimming for a context of `context_max`
// tokens.
std::int32_t history_reserve(std::int32_t context_max);

}  // namespace kelvo::runtime
