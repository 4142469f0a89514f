// direct_answers.h: answers written in one stream, without lines of thought.
//
// Three ways a run answers without deliberating, all ending with
// `reflect.done` and the run's `result`:
//
//   way                          sequence            first bans  later bans           limit
//   direct_answer (opening)      the trunk           tag_bans    tag_bans after "\n",  answer_limit
//                                                                else bans
//   clarify_answer (opening)     the trunk           bans        the same switch       clarify_tokens
//   answer_without_lines (finish) a fork of the trunk bans       bans (no stop rule)   answer_limit
//
// Every piece is appended to the run's `partial_answer` and sent as
// `reflect.delta` {text, n} before the stop rule looks at the text, so a
// control tag that ends the answer may already have been streamed; only
// `reflect.done` carries the cut text. `direct_answer` and `clarify_answer`
// are Deliberator members (direct_answers.cpp).
#pragma once

#include "engine/runtime/deliberator.h"

namespace kelvo::runtime {

// The final answer when no line wrote usable text: sets the run's
// `all_lines_failed` (warning `all_lines_failed`), asks the model for a
// direct answer on a speculative fork of the trunk, follows a cut answer with
// the result line, and emits `reflect.done` and `result`. The fork is released
// on every way out. Throws RuntimeError "no_room" when no sequence is free;
// StopRun passes through.
void answer_without_lines(Deliberator& d, Deliberator::Ctx& ctx);

}  // namespace kelvo::runtime
