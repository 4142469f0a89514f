// Microphone permission on a fake clock with a scripted authorisation
// source: immediate answers, a prompt answered later, one never answered.
#include "voice/engine/permission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace kelvo::permission {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Permission is tested on simulated time, so a two-minute timeout costs no real waiting. In the
// request test the scripted source reads the clock through a pointer to the waiting object's now_,
// which moves only when that object sleeps or waits without finding a message. The dispatch fake
// runs work inline on the caller's thread, so the access request completes before polling begins
// and leaves one message in the channel. Tables of cases then check answers, elapsed time and call
// counts.
const Clock::time_point kStart{};

// A status that changes to `later` once the fake clock reaches `at`.
class ScriptedSource final : public AuthorizationSource {
 public:
  // The clock is held by pointer so that each status() call sees the current time; what it points
  // to must outlive the source.
  ScriptedSource(int first, std::optional<std::pair<std::chrono::milliseconds, int>> change,
                 const Clock::time_point* now, bool media = true)
      : first_(first), change_(change), now_(now), media_(media) {}
  bool media_type_available() override { return media_; }
  // With first 0 and a change of {1000ms, 2}, this gives 0 at 800 ms and 2 from 1000 ms on.
  int status() override { return change_ && *now_ - kStart >= change_->first ? change_->second : first_; }
  void request_access(std::function<void(bool)> done) override {
    ++requests;
    done(false);  // an early message only ends one wait
  }
  int requests = 0;

 private:
  int first_;
  std::optional<std::pair<std::chrono::milliseconds, int>> change_;
  const Clock::time_point* now_;
  bool media_;
};

class FakeWaiting final : public Waiting {
 public:
  Clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds d) override { now_ += d; }
  void wait_message(Channel& channel, std::chrono::milliseconds d) override {
    ++waits;
    // Finding a message costs no time; otherwise the full wait is charged, as if it had timed out.
    if (!channel.take()) now_ += d;
  }
  Clock::time_point now_ = kStart;
  int waits = 0;
};

class CountingDispatch final : public voice::Dispatch {
 public:
  void async(std::function<void()> work) override {
    ++asyncs;
    work();
  }
  void sync(const std::function<void()>& work) override {
    ++syncs;
    work();
  }
  int asyncs = 0;
  int syncs = 0;
};

TEST(MicrophonePermission, TheStatusAnswersWithoutAsking) {
  // This clock never moves and no change is scripted, so each source keeps its first status.
  const Clock::time_point now = kStart;
  struct Case {
    int status;
    bool media;
    Answer answer;
  };
  const Case cases[] = {
      {3, true, Answer::kGranted},      {1, true, Answer::kDenied},        {2, true, Answer::kDenied},
      {0, true, Answer::kUndetermined}, {7, true, Answer::kUndetermined}, {3, false, Answer::kUndetermined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedSource source(c.status, std::nullopt, &now, c.media);
    EXPECT_EQ(microphone_allowed(source), c.answer);
    EXPECT_EQ(source.requests, 0);
  }
  EXPECT_EQ(answer_text(Answer::kGranted), "granted");
  EXPECT_EQ(answer_text(Answer::kDenied), "denied");
  EXPECT_EQ(answer_text(Answer::kUndetermined), "undetermined");
  EXPECT_EQ(microphone_allowed(*system_source()), Answer::kGranted);
}

TEST(MicrophonePermission, ARequestWaitsForTheDecisionOnTheFakeClock) {
  struct Case {
    const char* name;
    int first;
    std::optional<std::pair<std::chrono::milliseconds, int>> change;
    bool media;
    std::optional<bool> granted;  // none: the failure below
    const char* error;
    std::chrono::milliseconds at_least, at_most;
    int asks;
  };
  // The lower time bound is the decision time plus the 50 ms settling sleep; the upper one allows
  // a further 200 ms poll. For the change at 3100 ms, polls land on multiples of 200 ms, so it is
  // seen at 3200 ms and the answer comes at 3250 ms, between 3150 and 3350.
  const Case cases[] = {
      {"authorised", 3, std::nullopt, true, true, nullptr, 0ms, 0ms, 0},
      {"denied", 2, std::nullopt, true, false, nullptr, 0ms, 0ms, 0},
      {"restricted", 1, std::nullopt, true, false, nullptr, 0ms, 0ms, 0},
      {"no media type", 0, std::nullopt, false, std::nullopt, "Microphone media type is unavailable on this Mac.", 0ms,
       0ms, 0},
      {"allowed after 3.1 s", 0, std::pair{3100ms, 3}, true, true, nullptr, 3150ms, 3350ms, 1},
      {"refused after 1 s", 0, std::pair{1000ms, 2}, true, false, nullptr, 1050ms, 1250ms, 1},
      {"never answered", 0, std::nullopt, true, std::nullopt, "Microphone permission did not return in time.",
       120000ms, 120200ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWaiting waiting;
    // Shares the now_ that the request's own waits advance; those waits are what bring the
    // scripted change about.
    auto source = std::make_shared<ScriptedSource>(c.first, c.change, &waiting.now_, c.media);
    CountingDispatch main_queue;
    const auto r = request_microphone(source, main_queue, waiting);
    if (c.granted) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), *c.granted);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    const auto elapsed = waiting.now_ - kStart;
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LE(elapsed, c.at_most);
    EXPECT_EQ(source->requests, c.asks);
    EXPECT_EQ(main_queue.asyncs, c.asks);  // the asking happens on the main queue
    // The synchronous call is made only when the loop sees a decision; immediate answers and the
    // timeout both skip it.
    EXPECT_EQ(main_queue.syncs, c.asks && c.change ? 1 : 0);
    if (c.asks && !c.change) {
      // 120 s in steps of 200 ms is 600 waits that move the clock. The extra one is the first,
      // which takes the handler's message at time zero.
      EXPECT_EQ(waiting.waits, 600 + 1);  // 200 ms polls, one ended early
    }
  }
}

}  // namespace
}  // namespace kelvo::permission
