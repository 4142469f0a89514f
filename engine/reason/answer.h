// answer.h: the strategy library's entry point (`Reasoner::answer`): the
// request is classified and answered by the route that fits it.
//
//   reason::AnswerOptions o;
//   o.depth = 1;                              // 0 one plain sample, 2 the widest set
//   o.definite_instruction = "End with 'Final answer: ...'.";
//   o.decisions = true;                       // a decision goes to decide
//   reason::Answer a = reason::Reasoner(engine).answer(conversation, o);
//   show(a.text);                             // a.doubtful, a.unknown, a.agreement
//
// Routes, in order: a decision (kind 2, `decisions`) to `decide`; an open
// request or a grammar-constrained answer with `combine` to `combine`; an
// open request at depth 2 with `points_of_view` (and no streaming) to
// `views` and `perspectives`; everything else, and every route that wrote no
// answer, to `spread` with settings by depth and kind, followed by the
// optional enrichment of the winner's sequence, `best_of` over the finished
// samples and the caller's outside check of a doubtful definite answer.
//
// Throws std::invalid_argument, before anything is fed, for the conversation
// check ("answer: the conversation must end with a user message"), "answer:
// a grammar goes in AnswerOptions::grammar, which holds the writer of the
// answer alone", "answer: a grammar trigger without a grammar" and "answer:
// with a grammar the answer is written by combine; decisions, additions,
// pick_best and points_of_view write it in more than one place". The
// strategies' errors pass through; an interrupt is no error. Every sequence
// the call causes to exist is released before it returns or throws; the
// caller's `sequence` is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/chat_message.h"
#include "engine/base/engine.h"
#include "engine/reason/combine.h"
#include "engine/reason/decide.h"
#include "engine/reason/enrich.h"
#include "engine/reason/perspectives.h"
#include "engine/reason/reasoner.h"
#include "engine/reason/spread.h"
#include "engine/reason/vote.h"

namespace kelvo::json {
class Value;
}

namespace kelvo::reason {

// The result of the caller's outside check.
struct AnswerCheck {
  bool checked = false;    // the check ran
  bool confirmed = true;   // it agrees with the answer
  std::string correction;  // the corrected final answer when it disagrees
  std::string reasoning;   // why
};

struct Answer;

struct AnswerOptions {
  int depth = 1;             // 0 one plain sample; 1 the standard set; 2 the widest
  bool classify = true;      // classify with `kind` (not at depth 0)
  int kind = 0;              // assumed without classification: 0 definite, 1 open, 2 decision
  bool decisions = false;    // a decision goes to `decide`
  std::string definite_instruction;  // appended to a definite question
  bool allow_unknown = false;        // let the definite instruction allow "unknown"
  std::string instruction;           // every other route
  bool points_of_view = false;       // depth 2: open requests through views and perspectives
  bool additions = false;            // enrich an open request's answer
  bool combine = false;              // open requests (and grammar answers) through combine
  bool pick_best = false;            // best_of over an open request's finished samples
  bool stream = false;               // the answer streams through on_text
  std::function<void(const std::string&)> on_text;
  std::function<AnswerCheck(const std::vector<ChatMessage>&, const Answer&)> checker;
  Sampling sampling;                              // of every strategy; no grammar
  std::shared_ptr<const gbnf::Grammar> grammar;   // holds the answer's writer alone
  std::string trigger;                            // opens the grammar's part
  std::int32_t sequence = -1;  // may hold the prompts' beginning; never released
};

struct Answer {
  std::string text;
  int kind = 0;              // used for routing
  double p_question = -1.0;  // from `kind`; -1 when not classified
  double p_decision = -1.0;
  Agreement agreement = Agreement::none;
  bool stream_matches = false;  // on_text received the answer's text
  bool doubtful = false;        // a weakly supported definite answer
  bool unknown = false;         // the stated result says it cannot be known ("u:")
  AnswerCheck check;
  bool corrected = false;       // text is the check's correction
  std::string first_text;       // the text before the correction
  Combined combined;
  Written written = Written::none;
  Outcome outcome;
  Enriched enriched;
  Choice choice;
  std::vector<int> picked;      // candidate indexes offered to best_of
  std::vector<std::string> views;
  Perspectives perspectives;
  Decision decision;
  double seconds = 0;
  int reused_tokens = 0;        // over kind, combine and spread
};

// Whether the vote leaves a definite answer doubtful (at depths 1 and 2): no
// winner, a winner without a key, or a key that only the winner has, or
// that two of more than two candidates share.
bool weakly_supported(const Outcome& outcome);

// Reads the JSON value of an answer text: the span from its first "{" or
// "[" through the last matching closer, parsed whole. False when there is
// none or it does not parse.
bool answer_json(const std::string& text, json::Value& value);

}  // namespace kelvo::reason
