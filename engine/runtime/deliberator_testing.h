// deliberator_testing.h: what the Deliberator's tests share (test code only):
// a small vocabulary, access to the run id guarded inside the Deliberator, and
// a fixture that makes a FakeEngine and a Deliberator over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/deliberator.h"
#include "engine/runtime/fake_engine_testing.h"

namespace kelvo::runtime {

// The run entry sets the run id under the Deliberator's mutex; tests do it
// here.
struct DeliberatorPeer {
  static void set_current_run(Deliberator& d, const std::string& run) {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.current_run_ = run;
  }
  // Makes the run entry call `hooks` instead of the exploration stages (null:
  // the stages again). The hooks must outlive the runs that use them.
  static void set_stage_hooks(Deliberator& d, const Deliberator::StageHooks* hooks) {
    d.stage_hooks_ = hooks;
  }
  // Whether some thread holds the Deliberator's mutex. Call it from a thread
  // that does not.
  static bool mutex_held(Deliberator& d) {
    if (!d.mutex.try_lock()) return true;
    d.mutex.unlock();
    return false;
  }
};

// Ids of the small vocabulary.
enum SmallId : std::int32_t {
  kImStart = 0, kImEnd, kEndOfText, kThinkOpen, kThinkClose,
  kSpace, kA, kB, kC, kD, kE, kF, kG, kDot, kNewline,
  kEuroHead,   // "\xE2\x82": the first two bytes of U+20AC
  kEuroTail,   // "\xAC"
  kEAcute,     // "é"
  kNichi,      // "日"
  kYes, kNo, kSpaceYes, kSpaceNo,
  kTag,        // "[ANSWER]"
  kSmallVocab
};

inline std::vector<std::string> small_vocab() {
  return {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<think>", "</think>",
          " ", "a", "b", "c", "d", "e", "f", "g", ".", "\n",
          "\xE2\x82", "\xAC", "\xC3\xA9", "\xE6\x97\xA5",
          "Yes", "No", " Yes", " No", "[ANSWER]"};
}

// A FakeEngine over the small vocabulary and a Deliberator over it; checks
// after each test that the engine saw no misuse.
class FakeDeliberatorTest : public ::testing::Test {
 protected:
  FakeDeliberatorTest() : tok_(small_vocab()), fake_(tok_) { fake_.filler = kA; }

  void make(Options options = {}) {
    delib_.reset();
    delib_ = std::make_unique<Deliberator>(fake_, std::move(options));
  }
  void TearDown() override {
    delib_.reset();
    EXPECT_TRUE(fake_.errors.empty()) << fake_.errors.front();
  }
  // A sequence holding `n` prompt tokens.
  std::int32_t prompt(std::int32_t n = 4) {
    std::int32_t s = fake_.create();
    EXPECT_GE(s, 0);
    fake_.set_length(s, n);
    return s;
  }

  FakeTokenizer tok_;
  FakeEngine fake_;
  std::unique_ptr<Deliberator> delib_;
};

}  // namespace kelvo::runtime
