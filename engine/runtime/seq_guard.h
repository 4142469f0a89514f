// seq_guard.h: engine sequences held for the length of a block.
//
//   SeqGuard forks(engine);
//   forks.seqs.push_back(delib.new_seq(line.seq, false, true));
//   ...                        // a throw, StopRun or AnswerNowSignal may leave here
//   forks.release();           // or at the end of the block
//
// Every entry that is not -1 is released once and set to -1, by `release` or
// by the destructor, so no way out of a check or a comparison leaves a fork
// behind.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/engine.h"

namespace kelvo::runtime {

class SeqGuard {
 public:
  explicit SeqGuard(Engine& engine) : engine_(engine) {}
  ~SeqGuard() { release(); }
  SeqGuard(const SeqGuard&) = delete;
  SeqGuard& operator=(const SeqGuard&) = delete;

  void release() {
    for (std::int32_t& s : seqs) {
      if (s >= 0) {
        const std::int32_t held = s;
        s = -1;
        engine_.release(held);
      }
    }
    seqs.clear();
  }

  std::vector<std::int32_t> seqs;  // -1 entries hold nothing

 private:
  Engine& engine_;
};

}  // namespace kelvo::runtime
