// seed.h: one approach of a line of thought.
//
// A run starts one line per seed. Seeds come from the request (an advisor's or
// a playbook's), from the model's opening reply, or from the fallback list of
// `grammar::synthesise_seeds`. Prompt builders show `name` and `idea`; `id`
// and `origin` only travel with the run.
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::runtime {

struct Seed {
  std::int32_t id = 0;  // 0 until the run numbers it
  std::string name;     // short lower-case hyphenated words
  std::string idea;     // one or more sentences
  std::string origin;   // "model", "playbook" or "advisor"
};

}  // namespace kelvo::runtime
