// compose.h: a long answer written as a document, one section at a time
// (`Reasoner::compose`), and which of the caller's notes a question needs
// (`Reasoner::relevant`).
//
//   reason::ComposeOptions o;                  // the model plans up to 8 sections
//   reason::Composition c = reason::Reasoner(engine).compose(conversation, o);
//   show(c.document);                          // "## Costs\n\n...\n\n## Risks\n\n..."
//
// The plan is read from "Section:" lines (or free list lines), opening and
// closing sections dropped when two others remain; every section prompt
// shares the conversation and the plan, fed once through one Fan, and the
// sections are written in batches as large as the free sequences allow.
// Fewer than two sections: the answer is written in one piece. A failed
// step ends the call with what was gathered (`document` only when every
// batch was written). Throws the conversation check's error and
// std::runtime_error "compose: the engine has no free sequence"; the Fan's
// errors pass through. Every sequence is released before the call returns.
#pragma once

#include <string>
#include <vector>

#include "engine/base/engine.h"

namespace kelvo::reason {

struct ComposeOptions {
  int max_sections = 8;             // planned sections, clamped to 2..12
  int plan_tokens = 300;            // budget of the planning reply
  int section_tokens = 400;         // budget of one section; twice that in one piece
  std::vector<std::string> plan;    // the caller's plan: "title: covers" or "title | covers"
  Sampling sampling;
};

struct Composition {
  std::string plan_text;             // the planning reply; empty for a caller's plan
  std::vector<std::string> titles;
  std::vector<std::string> covers;   // per title; empty when the line gave none
  std::vector<std::string> sections;  // per title; empty when not written
  std::string document;              // assembled, or the one-piece answer
  double seconds = 0;
  int tokens = 0;                    // plan, sections or the one piece
  EngineStats engine;                // of the call (call_stats)
};

}  // namespace kelvo::reason
