// cases.h: a problem split into cases on the one unknown that decides the
// most, every case worked under its assumption, and the question answered
// from the cases' conclusions alone (`Reasoner::cases`); and two hooks for
// `SpreadOptions` that read an answer as JSON (`accept_json`, `key_json`).
//
//   reason::CasesOptions o;                    // up to 6 cases
//   o.calculator = true;                       // workers get exact values
//   reason::Cases c = reason::Reasoner(engine).cases(conversation, o);
//   show(c.answer);                            // c.cases[i].conclusion: "Result: 12"
//
// All prompts share the conversation's prefix, fed once through one Fan:
// the split is written on a speculative fork of it, the case workers on
// ordinary forks in batches as large as the free sequences allow, and the
// final answer (or, when fewer than two cases were listed, the direct
// answer) on the Fan's own sequence. A failed feed or an interrupted split
// or case batch ends the call with what was gathered; an interrupted answer
// keeps what it wrote. Throws the conversation check's error; the Fan's
// errors pass through. Every sequence is released before the call returns.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/base/engine.h"

namespace kelvo::reason {

struct CasesOptions {
  int max_cases = 6;          // cases asked for, clamped to 2..16
  int split_tokens = 200;     // budget of the case list
  int case_tokens = 500;      // budget of one case worker
  int answer_tokens = 300;    // budget of the final answer; the direct answer adds case_tokens
  bool compact = false;       // case prompts ask for compact working
  bool calculator = false;    // case prompts name the calculator; values filled in everywhere
  std::string guidance;       // after the final instruction; heads the direct prompt
  Sampling sampling;          // all writing
};

struct CaseLine {
  std::string assumption;    // the listed case, cleaned
  std::string text;          // the worker's text
  std::string conclusion;    // the last "Result:" / "Contradiction:" line as written, cleaned; empty: none
  bool contradiction = false;  // that line is a contradiction
  bool ended = false;        // the worker ended its turn
  int tokens = 0;
};

struct Cases {
  std::string split;              // the case list as written
  std::vector<CaseLine> cases;    // in list order; empty when fewer than two were listed
  std::string answer;             // the final or direct answer; empty when not reached
  double seconds = 0;
  int tokens = 0;                 // list, case texts and answer
  EngineStats engine;             // of the call (call_stats)
};

// The instruction of one case worker.
std::string case_ask(const std::string& assumption);

// Accepts a text whose JSON value (`answer_json`) parses and, when `keys`
// is not empty, is an object holding every key.
std::function<bool(const std::string&)> accept_json(std::vector<std::string> keys);

// "j:" and the member `key` of the text's JSON object: a string trimmed of
// ASCII white space and lower-cased, any other value as compact JSON; empty
// when there is no such object or member.
std::function<std::string(const std::string&)> key_json(std::string key);

}  // namespace kelvo::reason
