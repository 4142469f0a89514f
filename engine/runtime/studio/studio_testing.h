// studio_testing.h: what the studio's tests share (test code only): a
// vocabulary that can write the critics' format and a few words, scripts
// handed to sequences in the order they appear, and the events of one call.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/protocol/json/json.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/fake_engine_testing.h"
#include "engine/runtime/studio/studio_request.h"

namespace kelvo::runtime {

// The small vocabulary (deliberator_testing.h) and then these pieces.
inline std::vector<std::string> studio_vocab() {
  std::vector<std::string> v = small_vocab();
  for (const char* p : {"Find:", "Replace:", "Why:", "Done", "The", " cat", "cat", " sat", " con",
                        " dog", " A", "A", " better", " x", "(DELETE)", "\"\"", " Intro", " hi",
                        "\n\n", ".\n"}) {
    v.push_back(p);
  }
  return v;
}

class StudioTest : public ::testing::Test {
 protected:
  StudioTest() : tok_(studio_vocab()), fake_(tok_) {
    fake_.filler = kA;
    fake_.on_call = [this](int) { hand_out_scripts(); };
  }
  void SetUp() override { make(); }
  void make(Options options = {}) {
    delib_.reset();
    delib_ = std::make_unique<Deliberator>(fake_, std::move(options));
  }
  void TearDown() override {
    delib_.reset();
    EXPECT_TRUE(fake_.errors.empty()) << fake_.errors.front();
    EXPECT_TRUE(fake_.live().empty()) << "sequences left behind";
  }

  std::int32_t id(const std::string& piece) const {
    const std::int32_t t = tok_.single_token(piece);
    EXPECT_GE(t, 0) << piece;
    return t;
  }
  std::vector<std::int32_t> ids(const std::vector<std::string>& pieces) const {
    std::vector<std::int32_t> out;
    for (const std::string& p : pieces) out.push_back(id(p));
    return out;
  }

  // The next sequence that appears (forks and fresh ones, in id order within
  // one engine call) draws `tokens`; a sequence beyond the queued scripts
  // draws the filler.
  void queue_script(std::vector<std::int32_t> tokens) { scripts_.push_back(std::move(tokens)); }
  // The shared prompt's sequence appears first: it draws nothing.
  void skip_script() { scripts_.emplace_back(); }

  std::vector<json::Value> run(const StudioRequest& r) {
    std::vector<json::Value> events;
    const Deliberator::Sink sink = [&events](const json::Value& ev) { events.push_back(ev); };
    delib_->studio(r, sink);
    EXPECT_EQ(delib_->stage.load(), Deliberator::kStageIdle);
    EXPECT_EQ(delib_->current_run(), "");
    return events;
  }

  static StudioRequest request(const std::string& op, std::size_t voices = 1) {
    StudioRequest r;
    r.run = "r1";
    r.op = op;
    r.brief = "a cat";
    r.document = "The cat sat.";
    r.target = "cat";
    r.instruction = "be brief";
    for (std::size_t i = 0; i < voices; ++i) {
      const std::string n = std::to_string(i + 1);
      r.voices.push_back({std::string("v").append(n), std::string("Voice ").append(n), ""});
    }
    return r;
  }

  static std::vector<std::string> types(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const json::Value& e : events) out.push_back(e["type"].as_string());
    return out;
  }
  static std::vector<json::Value> of_type(const std::vector<json::Value>& events,
                                          const std::string& type) {
    std::vector<json::Value> out;
    for (const json::Value& e : events) {
      if (e["type"].as_string() == type) out.push_back(e);
    }
    return out;
  }

  FakeTokenizer tok_;
  FakeEngine fake_;
  std::unique_ptr<Deliberator> delib_;

 private:
  // A sequence is new when its id was not live at the previous call, or
  // when it holds fewer tokens than then (released and made again since).
  void hand_out_scripts() {
    std::map<std::int32_t, std::size_t> now;
    for (std::int32_t s : fake_.live()) {
      now[s] = fake_.held(s).size();
      auto it = known_.find(s);
      if (it != known_.end() && it->second <= now[s]) continue;
      if (!scripts_.empty()) {
        fake_.script(s, scripts_.front());
        scripts_.pop_front();
      }
    }
    known_ = std::move(now);
  }

  std::deque<std::vector<std::int32_t>> scripts_;
  std::map<std::int32_t, std::size_t> known_;  // live id -> tokens held at the last call
};

}  // namespace kelvo::runtime
