// ranking_testing.h: the fixture of the ranking and comparison tests (test
// code only): a FakeEngine over a small vocabulary with, or without, the
// single-token option letters "A".."H" and the Yes/No words; a run state with
// a trunk of 8 tokens; lines with ids 1..n; and helpers that script the
// letter and Yes/No probabilities the engine reads per sequence.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/fake_engine_testing.h"
#include "engine/runtime/explore/line_compare.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {

inline constexpr std::uint64_t kState = 0x0123456789abcdefull;

// A vocabulary with the single-token letters "A".."H" (or without them).
// Without `yes_no`, the Yes/No words become pieces of other bytes, so that no
// single token spells them.
inline std::vector<std::string> vocab(bool letters, bool yes_no = true) {
  std::vector<std::string> v = small_vocab();
  if (!yes_no) {
    v[kYes] = "Yz";
    v[kNo] = "Nz";
    v[kSpaceYes] = " Yz";
    v[kSpaceNo] = " Nz";
  }
  if (letters) {
    for (char c = 'A'; c <= 'H'; ++c) v.push_back(std::string(1, c));
  }
  for (const char* w : {"rain", "umbrella", "tomorrow", "bring"}) v.push_back(w);
  return v;
}

using Line = Deliberator::Line;
using Ranking = Deliberator::Ranking;

class RankingFixture : public ::testing::Test {
 protected:
  void SetUp() override { make(true); }

  void make(bool letters, bool yes_no = true, Options options = {}) {
    delib_.reset();
    fake_.reset();
    tok_ = std::make_unique<FakeTokenizer>(vocab(letters, yes_no));
    fake_ = std::make_unique<FakeEngine>(*tok_);
    fake_->filler = kA;
    delib_ = std::make_unique<Deliberator>(*fake_, std::move(options));
    delib_->rng = kState;
    run_ = std::make_unique<Deliberator::RunState>();
    run_->start = std::chrono::steady_clock::now();
    run_->request.run = "r1";
    run_->request.message = "Should I bring an umbrella tomorrow?";
    run_->trunk = fake_->create();
    fake_->set_length(run_->trunk, 8);
    run_->prompt_tokens.assign(8, kA);
    ctx_.state = run_.get();
    ctx_.sink = &sink_;
  }

  void TearDown() override {
    EXPECT_EQ(fake_->live(), held());
    delib_.reset();
    EXPECT_TRUE(fake_->errors.empty()) << fake_->errors.front();
  }

  // n lines with ids 1..n, live; with `seqs` each holds a sequence of 12
  // tokens (made after the trunk, so line i holds sequence i).
  void add_lines(int n, bool seqs = false) {
    for (int i = 1; i <= n; ++i) {
      Line line;
      line.seed = {i, "way-" + std::to_string(i), "idea", "model"};
      line.text = "a b c " + std::string(std::size_t(i), 'd');
      line.live = true;
      if (seqs) {
        line.seq = fake_->create();
        fake_->set_length(line.seq, 12);
      }
      run_->lines.push_back(std::move(line));
    }
  }
  // The sequences the run holds: the trunk and the lines'.
  std::set<std::int32_t> held() const {
    std::set<std::int32_t> out = {run_->trunk};
    for (const Line& l : run_->lines) {
      if (l.seq >= 0) out.insert(l.seq);
    }
    return out;
  }
  std::vector<Line*> lines() {
    std::vector<Line*> out;
    for (Line& l : run_->lines) out.push_back(&l);
    return out;
  }
  // The two display orders the next comparison of n lines uses, as line ids.
  std::vector<std::vector<std::int32_t>> next_orders(std::size_t n) const {
    std::uint64_t state = delib_->rng;
    std::vector<std::size_t> second;
    std::vector<std::size_t> first = compare_orders(state, n, &second);
    std::vector<std::vector<std::int32_t>> out(2);
    for (std::size_t k = 0; k < n; ++k) {
      out[0].push_back(run_->lines[first[k]].seed.id);
      out[1].push_back(run_->lines[second[k]].seed.id);
    }
    return out;
  }
  // Forks are made in order after the trunk (id 0): 1 reads the first order,
  // 2 the second.
  void set_letter_logits(std::int32_t fork, const std::vector<float>& logits) {
    for (std::size_t k = 0; k < logits.size(); ++k) {
      fake_->set_logit(fork, delib_->letter_tokens[k], logits[k]);
    }
  }
  // P(Yes) read on `seq` from now on.
  void set_yes(std::int32_t seq, double p_yes) {
    fake_->set_logit(seq, kYes, float(std::log(p_yes)));
    fake_->set_logit(seq, kNo, float(std::log(1 - p_yes)));
  }
  std::vector<json::Value> events_of(const std::string& type) const {
    std::vector<json::Value> out;
    for (const json::Value& e : events_) {
      if (e["type"].as_string() == type) out.push_back(e);
    }
    return out;
  }
  std::vector<json::Value> warnings() const {
    std::vector<json::Value> out;
    for (const json::Value& e : events_) {
      if (e["type"].as_string() == "warning") out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<FakeTokenizer> tok_;
  std::unique_ptr<FakeEngine> fake_;
  std::unique_ptr<Deliberator> delib_;
  std::unique_ptr<Deliberator::RunState> run_;
  std::vector<json::Value> events_;
  Deliberator::Sink sink_ = [this](const json::Value& e) { events_.push_back(e); };
  Deliberator::Ctx ctx_;
};

}  // namespace kelvo::runtime
