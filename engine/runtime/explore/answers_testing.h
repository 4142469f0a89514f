// answers_testing.h: the fixture of the answer tests (direct answers, the
// final ranking; test code only): the ranking fixture with short answer
// limits, the run registered as the current run (so stop and answer-now
// requests land), and helpers that read the answer's events and the bans
// each decode step used.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/explore/ranking_testing.h"
#include "engine/runtime/run_signals.h"

namespace kelvo::runtime {

class AnswersFixture : public RankingFixture {
 protected:
  void SetUp() override { make_answers(); }

  // Answer limits of 20 tokens keep the filler-written answers short.
  void make_answers(Options options = short_limits()) {
    make(true, true, std::move(options));
    events_.clear();
    DeliberatorPeer::set_current_run(*delib_, run_->request.run);
  }
  static Options short_limits() {
    Options o;
    o.answer_ceiling = 20;
    o.clarify_tokens = 20;
    return o;
  }

  // Every `reflect.delta` text, concatenated.
  std::string streamed() const {
    std::string out;
    for (const json::Value& e : events_of("reflect.delta")) out += e["text"].as_string();
    return out;
  }
  // The event types in emission order.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const json::Value& e : events_) out.push_back(e["type"].as_string());
    return out;
  }
  // `finish` ends with a RuntimeError of this code and message.
  void expect_finish_error(const char* code, const char* message) {
    try {
      delib_->finish(ctx_);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.code, code);
      EXPECT_STREQ(e.what(), message);
    }
  }
  // The banned set of every decode step of `seq`, in order.
  std::vector<TokenIdList> step_bans(std::int32_t seq) const {
    std::vector<TokenIdList> out;
    for (const FakeEngine::Call& c : fake_->log) {
      for (std::size_t i = 0; i < c.seqs.size() && i < c.sampling.size(); ++i) {
        if (c.seqs[i] == seq) out.push_back(c.sampling[i].banned);
      }
    }
    return out;
  }
};

}  // namespace kelvo::runtime
