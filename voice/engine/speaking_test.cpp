// The speaking pipeline on the sound-file device and a fast clock, with a
// scripted synthesiser whose every sentence is a block of one constant
// sample value: the output device's recording then tells which sentences
// played, in which order, and whether the stream had a gap.
#include "voice/engine/speaking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "voice/engine/audio/speaker.h"
#include "voice/engine/audio/test_support.h"
#include "voice/engine/voice_engine.h"
#include "voice/speech/asset_testing.h"

namespace kelvo::voice {
namespace {

namespace pa = platform::audio;

constexpr std::uint32_t kRate = 24000;
constexpr std::size_t kPause = kRate / 6;  // the speaker's pause after each block

// ---- Sentence splitting ----

TEST(Sentences, SplitAfterClosingMarksAndBefore360Bytes) {
  const std::string word400(400, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"Hello there. How are you?", {"Hello there.", "How are you?"}},
      {"Version 2.5 is out", {"Version 2.5 is out"}},
      {"Wait... what?", {"Wait...", "what?"}},
      {"Really?! Yes.", {"Really?!", "Yes."}},
      {"  one\t\n two  ", {"one two"}},
      {"one\u2003two.\u3000three", {"one two.", "three"}},  // Unicode white space
      {" \t\n\u2003 ", {}},
      {"", {}},
      {"a " + word400 + " b", {"a", word400, "b"}},  // never cut, stands alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(sentences(c.text), c.want);
  }
}

TEST(Sentences, AHundredFourLetterWordsSplitAs72And28) {
  std::string text;
  for (int i = 0; i < 100; ++i) text.append(i ? " " : "").append("word");
  const auto got = sentences(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 359u);  // 72 words; one more would make 360 + 4 letters
  EXPECT_EQ(got[1], text.substr(360));
  EXPECT_EQ(std::count(got[1].begin(), got[1].end(), ' '), 27);
}

// ---- The pipeline ----

// A sentence says a block of one value, new for each new text; the blocks
// are kSeconds long unless `seconds` names the text. `fail` texts cannot
// be said; a `held` text waits until release().
class ScriptedSynthesis final : public speech::Synthesis {
 public:
  speech::Result<speech::Audio> synthesize_at(std::string_view text, std::string_view voice, float speed) override {
    std::unique_lock lock(mutex_);
    const std::string t(text);
    if (speed == 1.0f) calls_.push_back({t, std::string(voice)});
    if (t == held && !released_) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    if (fail.count(t)) return speech::fail("that sentence has no sound");
    float& value = values_[t];
    if (value == 0) value = 0.01f * static_cast<float>(values_.size());
    const auto s = seconds.find(t);
    const double length = s == seconds.end() ? kSeconds : s->second;
    return speech::Audio{std::vector<float>(static_cast<std::size_t>(length * kRate), value), kRate};
  }

  struct Call {
    std::string text, voice;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string text_of(float value) {
    std::lock_guard lock(mutex_);
    for (const auto& [t, v] : values_)
      if (std::abs(v - value) < 1e-5f) return t;
    return "?";
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  static constexpr double kSeconds = 0.5;
  std::set<std::string> fail;
  std::map<std::string, double> seconds;
  std::string held;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::map<std::string, float> values_;
  bool holding_ = false;
  bool released_ = false;
};

// A run of one nonzero value in the output, with the zeros before it.
struct Block {
  std::string text;
  std::size_t samples;
  std::size_t zeros_before;
};

class SpeakingTest : public audio::testing::FileHostTest {
 protected:
  // A busy machine can starve the device threads for a while; at 2x a
  // starved stream is rarely taken for a stalled one.
  double speed() const override { return 2.0; }

  void SetUp() override {
    FileHostTest::SetUp();
    store_->clock = clock_;
    host_->set_output(output("Desk speakers"));
  }

  void TearDown() override {
    if (engine_) engine_->stop_speaking();
    synthesis_->release();
    for (auto& f : running_) f.wait();
    engine_.reset();
    FileHostTest::TearDown();
  }

  static pa::FileDeviceSpec output(const std::string& name) {
    pa::FileDeviceSpec spec;
    spec.name = name;
    spec.config = {kRate, 1, pa::SampleFormat::f32, 240};
    return spec;
  }

  VoiceEngine& engine() {
    if (!engine_) {
      EngineOptions options;
      options.sets = small_.sets();
      auto synthesis = synthesis_;
      options.load = [synthesis](const fs::path&, bool) -> speech::Result<std::shared_ptr<speech::Speech>> {
        speech::Speech::Parts parts;
        parts.synthesis = synthesis;
        return std::make_shared<speech::Speech>(parts);
      };
      options.idle_ended = idle_ended_;
      engine_ = VoiceEngine::create(dir_ / "voice", options);
    }
    return *engine_;
  }

  // speak() on a thread of its own, as each request runs.
  std::shared_future<speech::Result<coreml::Done>> speak(const std::string& text,
                                                         std::optional<std::string> voice = std::nullopt) {
    VoiceEngine& e = engine();
    auto f = std::async(std::launch::async, [this, &e, text, voice] {
               auto result = e.speak(text, voice, sink());
               std::lock_guard lock(replies_mutex_);
               replies_.push_back(text);
               return result;
             }).share();
    running_.push_back(f);
    return f;
  }
  static bool ready(const std::shared_future<speech::Result<coreml::Done>>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  bool finish(const std::shared_future<speech::Result<coreml::Done>>& f, double limit = 30) {
    return wait_until([&] { return ready(f); }, limit);
  }

  struct Event {
    double at;
    json::Value value;
  };
  struct Store {
    std::shared_ptr<pa::Clock> clock;
    std::mutex mutex;
    std::vector<Event> events;
    std::function<void(const json::Value&)> on_event;  // called under the lock
  };
  EventSink sink() {
    return [store = store_](json::Value e) {
      std::lock_guard lock(store->mutex);
      if (store->on_event) store->on_event(e);
      store->events.push_back({std::chrono::duration<double>(store->clock->now()).count(), std::move(e)});
    };
  }
  // "speaking on" / "speaking off" / "interrupted", in order; levels left out.
  std::vector<std::string> marks() {
    std::lock_guard lock(store_->mutex);
    std::vector<std::string> out;
    for (const Event& e : store_->events) {
      const std::string type = e.value["type"].as_string();
      if (type == "speaking") out.push_back(e.value["active"].as_bool(false) ? "speaking on" : "speaking off");
      if (type == "interrupted") out.push_back("interrupted");
    }
    return out;
  }
  std::vector<Event> events() {
    std::lock_guard lock(store_->mutex);
    return store_->events;
  }

  std::vector<Block> blocks() {
    const std::vector<float> played = host_->played();
    std::vector<Block> out;
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < played.size();) {
      if (played[i] == 0.0f) {
        ++zeros;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < played.size() && played[j] == played[i]) ++j;
      out.push_back({synthesis_->text_of(played[i]), j - i, zeros});
      zeros = 0;
      i = j;
    }
    return out;
  }
  std::vector<std::string> played_texts() {
    std::vector<std::string> out;
    for (const Block& b : blocks()) out.push_back(b.text);
    return out;
  }
  // Whether every block after the first follows the one before it after
  // no more than the speaker's pause.
  bool without_gaps(const std::vector<Block>& b) {
    for (std::size_t i = 1; i < b.size(); ++i)
      if (b[i].zeros_before > kPause) return false;
    return true;
  }

  speech::testing::SmallSets small_;
  std::shared_ptr<ScriptedSynthesis> synthesis_ = std::make_shared<ScriptedSynthesis>();
  std::function<void()> idle_ended_;
  std::shared_ptr<VoiceEngine> engine_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::vector<std::shared_future<speech::Result<coreml::Done>>> running_;
  std::mutex replies_mutex_;
  std::vector<std::string> replies_;  // guarded by replies_mutex_: texts in the order speak() returned
};

TEST_F(SpeakingTest, ALinePlaysItsSentencesInOrderAndRepliesWhenTheyHavePlayed) {
  auto line = speak("One is here. Two is here! Three is here?");
  ASSERT_TRUE(finish(line));
  ASSERT_TRUE(line.get().ok()) << line.get().error();
  const auto b = blocks();
  EXPECT_EQ(played_texts(), (std::vector<std::string>{"One is here.", "Two is here!", "Three is here?"}));
  EXPECT_TRUE(without_gaps(b));
  for (const Block& x : b) EXPECT_EQ(x.samples, static_cast<std::size_t>(ScriptedSynthesis::kSeconds * kRate));
  EXPECT_EQ(marks(), (std::vector<std::string>{"speaking on", "speaking off"}));
  // Speaker levels while it plays; the last level is 0, just before the
  // speaking flag goes off.
  const auto all = events();
  ASSERT_GE(all.size(), 4u);
  const json::Value& last_level = all[all.size() - 2].value;
  EXPECT_EQ(last_level["source"].as_string(), "speaker");
  EXPECT_EQ(last_level["level"].as_number(-1), 0.0);
  const auto levels = std::count_if(all.begin(), all.end(), [](const Event& e) {
    return e.value["type"].as_string() == "level" && e.value["level"].as_number(0) > 0;
  });
  EXPECT_GT(levels, 5);  // 1.5 s of audio with a level every 40 ms
  EXPECT_FALSE(engine().speaking());
  EXPECT_EQ(engine().saying(), "");
}

TEST_F(SpeakingTest, TheRequestedVoiceSpeaksWhenTheCatalogueKnowsItElseAfSky) {
  struct Case {
    std::optional<std::string> voice;
    const char* spoken;
  } cases[] = {{std::nullopt, "af_sky"}, {"am_adam", "am_adam"}, {"zz_nobody", "af_sky"}, {"", "af_sky"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voice.value_or("(none)"));
    auto line = speak("Line number " + std::to_string(++n) + ".", c.voice);
    ASSERT_TRUE(finish(line));
    ASSERT_TRUE(line.get().ok());
    EXPECT_EQ(synthesis_->calls().back().voice, c.spoken);
  }
}

TEST_F(SpeakingTest, ASentenceThatCannotBeSaidIsPassedOverAndTheNextPlays) {
  synthesis_->fail = {"Broken here."};
  ::testing::internal::CaptureStderr();
  auto line = speak("First one. Broken here. Last one.");
  const bool done = finish(line);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_TRUE(line.get().ok());
  EXPECT_EQ(played_texts(), (std::vector<std::string>{"First one.", "Last one."}));
  EXPECT_NE(log.find(" Tevora voice: a sentence could not be said and was passed over: that sentence has no sound\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" Tevora voice: plays 0.50 s\n"), std::string::npos) << log;
}

TEST_F(SpeakingTest, AnEmptyLineStillOpensTheVoiceAndEndsAfterTheIdleWait) {
  const double start = seconds();
  auto line = speak("   ");
  ASSERT_TRUE(finish(line));
  EXPECT_TRUE(line.get().ok());
  EXPECT_EQ(marks(), (std::vector<std::string>{"speaking on", "speaking off"}));
  const auto all = events();
  EXPECT_GE(all.back().at - all.front().at, 0.2);  // the idle wait
  EXPECT_LT(all.back().at - start, 5.0);
  EXPECT_EQ(all[all.size() - 2].value["level"].as_number(-1), 0.0);
  EXPECT_EQ(host_->streams_built(false), 1u);  // the speaker was opened
  EXPECT_TRUE(played_texts().empty());
}

TEST_F(SpeakingTest, AnAppendedLineContinuesTheStreamInTheFirstVoiceAndRepliesFirst) {
  auto first = speak("First line one. First line two. First line three.", "am_adam");
  ASSERT_TRUE(wait_until([&] { return engine().speaking(); }, 10));
  auto second = speak("Second line.", "bf_emma");
  ASSERT_TRUE(finish(second));
  ASSERT_TRUE(finish(first));
  {
    std::lock_guard lock(replies_mutex_);
    EXPECT_EQ(replies_, (std::vector<std::string>{"Second line.", "First line one. First line two. First line three."}));
  }
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(played_texts(),
            (std::vector<std::string>{"First line one.", "First line two.", "First line three.", "Second line."}));
  EXPECT_TRUE(without_gaps(blocks()));
  EXPECT_EQ(marks(), (std::vector<std::string>{"speaking on", "speaking off"}));
  for (const auto& c : synthesis_->calls()) EXPECT_EQ(c.voice, "am_adam") << c.text;
}

TEST_F(SpeakingTest, ALineThatDoesNotAppendStopsTheFirstWithinAPollAndSpeaksItself) {
  synthesis_->seconds = {{"Long first.", 3.0}};
  auto first = speak("Long first. Never said.");
  ASSERT_TRUE(wait_until([&] { return !blocks().empty(); }, 10));
  const double stopped = seconds();
  engine().stop_speaking();  // what the protocol does for a request without append
  auto second = speak("Second alone.");
  ASSERT_TRUE(finish(first));
  EXPECT_LT(seconds() - stopped, 0.5);
  EXPECT_TRUE(first.get().ok());
  ASSERT_TRUE(finish(second));
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(marks(), (std::vector<std::string>{"speaking on", "speaking on", "speaking off"}));
  const auto b = blocks();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].text, "Long first.");
  EXPECT_LT(b[0].samples, static_cast<std::size_t>(3.0 * kRate));  // cut short
  EXPECT_EQ(b[1].text, "Second alone.");
  for (const auto& c : synthesis_->calls()) EXPECT_NE(c.text, "Never said.");
}

TEST_F(SpeakingTest, TalkedOverTheHolderFinishesSilentlyAndSucceedsAfterTheDecisionsEvents) {
  synthesis_->seconds = {{"Talked over.", 3.0}};
  auto line = speak("Talked over. Not reached.");
  ASSERT_TRUE(wait_until([&] { return !blocks().empty(); }, 10));
  // The decision's events are held up, as on a loaded machine whose
  // listening thread is descheduled: the holder it ended sees the stop at
  // its next poll, yet must not reply before them.
  bool replied_early = false;
  const EventSink held_up = [&, base = sink()](json::Value e) {
    if (e["type"].as_string() == "interrupted") finish(line, 1.0);  // time for a reply that does not wait
    replied_early = replied_early || ready(line);
    base(std::move(e));
  };
  EXPECT_TRUE(engine().talked_over(held_up));
  EXPECT_FALSE(replied_early);
  ASSERT_TRUE(finish(line));
  EXPECT_TRUE(line.get().ok());
  EXPECT_FALSE(engine().talked_over(sink()));  // nothing speaks any more: no second stop, no events
  EXPECT_EQ(marks(), (std::vector<std::string>{"speaking on", "interrupted", "speaking off"}));
  EXPECT_EQ(played_texts(), (std::vector<std::string>{"Talked over."}));
  EXPECT_FALSE(engine().speaking());
}

TEST_F(SpeakingTest, ARemovedOutputMovesTheQueuedAudioToTheNewDefault) {
  synthesis_->seconds = {{"Moved along.", 2.5}};
  ::testing::internal::CaptureStderr();
  auto line = speak("Moved along.");
  const bool began = wait_until([&] { return !blocks().empty(); }, 10);
  host_->set_output(output("Headphones"));  // the desk speakers are gone
  const bool done = finish(line);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(began);
  ASSERT_TRUE(done);
  EXPECT_TRUE(line.get().ok());
  EXPECT_GE(host_->streams_built(false), 2u);  // a starved stream may look stalled once more
  const std::string said = " Tevora voice: the output stalled or changed; ";
  const auto at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  const double moved = std::stod(log.substr(at + said.size()));
  EXPECT_GT(moved, 0.5);  // most of the 2.5 s and the pause
  EXPECT_LT(moved, 2.5 + 1.0 / 6 + 0.01);
  EXPECT_NE(log.find(" s of the line go on in a new stream\n", at), std::string::npos);
  // Nothing was lost or said twice: the samples of both streams add up to
  // the block.
  std::size_t total = 0;
  for (const Block& b : blocks()) {
    EXPECT_EQ(b.text, "Moved along.");
    total += b.samples;
  }
  EXPECT_EQ(total, static_cast<std::size_t>(2.5 * kRate));
}

// A line appended after the holder's idle wait ran out, but before it
// finished, is played by the next holder: its reply never comes unplayed.
TEST_F(SpeakingTest, ALineAppendedAsTheIdleWaitEndsIsPlayedByTheNextHolder) {
  std::promise<void> appended;
  auto gate = appended.get_future().share();
  std::atomic<int> idle_ends{0};
  idle_ended_ = [&, gate] {
    if (idle_ends++ == 0) gate.wait();
  };
  auto first = speak("Early line.");
  ASSERT_TRUE(wait_until([&] { return idle_ends.load() == 1; }, 20));
  auto late = speak("Late line.");
  ASSERT_TRUE(wait_until([&] { return engine().saying() == "Early line. Late line."; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the late request waits on its job
  EXPECT_FALSE(ready(late));
  appended.set_value();
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(finish(late));
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(late.get().ok());
  EXPECT_EQ(played_texts(), (std::vector<std::string>{"Early line.", "Late line."}));
}

// The speaker cannot be reopened while the holder plays another request's
// line: the holder fails; the two appended lines are played by the next
// holders once the output is back, and neither is answered unplayed.
TEST_F(SpeakingTest, AfterASpeakerFailureTheQueuedLinesPlayOrFailNeverOkUnplayed) {
  synthesis_->held = "Second one.";
  auto first = speak("First one.");
  ASSERT_TRUE(wait_until([&] { return engine().speaking(); }, 10));
  auto second = speak("Second one. Second two.");
  ASSERT_TRUE(wait_until([&] { return synthesis_->holding(); }, 10));
  auto third = speak("Third one.");
  // The first line has played out; the output changes to a device that
  // cannot open, so the holder must reopen the speaker and fails.
  ASSERT_TRUE(wait_until([&] { return !engine().speaker().value()->is_playing(); }, 10));
  auto broken = output("Broken speakers");
  broken.build_error = "The device is gone.";
  host_->set_output(broken);
  {
    // The desk speakers come back as the failed holder finishes, before it
    // lets the next request hold.
    std::lock_guard lock(store_->mutex);
    store_->on_event = [host = host_](const json::Value& e) {
      if (e["type"].as_string() == "speaking" && !e["active"].as_bool(true)) host->set_output(output("Desk speakers"));
    };
  }
  synthesis_->release();
  ASSERT_TRUE(finish(first));
  ASSERT_FALSE(first.get().ok());
  EXPECT_EQ(first.get().error(), audio::kNoOutput);
  ASSERT_TRUE(finish(second));
  ASSERT_TRUE(finish(third));
  EXPECT_TRUE(second.get().ok()) << second.get().error();
  EXPECT_TRUE(third.get().ok()) << third.get().error();
  EXPECT_EQ(played_texts(), (std::vector<std::string>{"First one.", "Second one.", "Second two.", "Third one."}));
}

}  // namespace
}  // namespace kelvo::voice
