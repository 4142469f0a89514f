// release_pair.h: the two forks of a lettered choice, given back on every way
// out.
//
//   std::int32_t first = -1, second = -1;
//   ReleasePair release_pair(engine, first, second);
//   first = delib.new_seq(trunk, false, true);
//   second = delib.new_seq(trunk, false, true);
//   ...                  // a throw, StopRun or AnswerNowSignal may leave here
//   release_pair();      // or when the guard goes out of scope
//
// The guard holds references to the caller's two slots (-1: none). Invoking it
// releases the first slot's sequence, then the second's, each only when it is
// not -1, and sets both to -1; so invoking it again, or its destructor after
// an invocation, releases nothing twice. A slot cleared by the caller is
// simply skipped.
#pragma once

#include <cstdint>

#include "engine/base/engine.h"

namespace kelvo::runtime {

class ReleasePair {
 public:
  ReleasePair(Engine& engine, std::int32_t& first, std::int32_t& second)
      : engine_(engine), first_(first), second_(second) {}
  ~ReleasePair() { (*this)(); }
  ReleasePair(const ReleasePair&) = delete;
  ReleasePair& operator=(const ReleasePair&) = delete;

  void operator()() {
    for (std::int32_t* slot : {&first_, &second_}) {
      if (*slot < 0) continue;
      const std::int32_t held = *slot;
      *slot = -1;  // before the call: a throwing release is never repeated
      engine_.release(held);
    }
  }

 private:
  Engine& engine_;
  std::int32_t& first_;
  std::int32_t& second_;
};

}  // namespace kelvo::runtime
