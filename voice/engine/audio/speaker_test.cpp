/*
 * Runs the speaker against a file-backed host on a clock ten times faster than real time, so waits
 * given in seconds pass quickly. Each test configures the host's output, opens a speaker on it,
 * then checks what was queued, played, measured or reported. The device side runs concurrently
 * with the test, so results are either polled with wait_until or made steady by stalling the
 * output. The fixture installs the host before a test and removes it afterwards.
 */
#include "voice/engine/audio/speaker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "voice/engine/audio/test_support.h"

namespace kelvo::audio {
namespace {

using testing::FileHostTest;
namespace pa = platform::audio;

class SpeakerTest : public FileHostTest {
 protected:
  std::unique_ptr<Speaker> open(pa::FileDeviceSpec spec = {},
                                std::optional<echo::ReferenceCallback> ref = std::nullopt) {
    // The output must be set before the open, because the speaker thread asks the host for its
    // default device as soon as it runs.
    host_->set_output(spec);
    OpenedSpeaker s = Speaker::open_with_reference(std::move(ref));
    // EXPECT is used because ASSERT macros need a function returning void. Callers therefore check
    // the returned pointer themselves.
    EXPECT_TRUE(s.speaker) << s.error;
    return std::move(s.speaker);
  }
};

TEST_F(SpeakerTest, QueuedLengthsOfPlayAndPlayExact) {
  struct Row {
    const char* name;
    std::size_t n;
    std::uint32_t rate;
    bool pause;
    // The pause is 48000 / 6 = 8000 samples, so 24000 samples at 24 kHz become 48000 + 8000 =
    // 56000. At 44.1 kHz the ratio is 0.91875, and 441 / 0.91875 = 480.
    std::size_t queued;  // at a 48 kHz speaker
  } rows[] = {
      {"empty play queues only the pause", 0, 48000, true, 8000},
      {"empty play_exact queues nothing", 0, 48000, false, 0},
      {"own rate, unchanged, plus the pause", 1000, 48000, true, 9000},
      {"24 kHz doubles", 24000, 24000, true, 56000},
      {"16 kHz triples, exact", 160, 16000, false, 480},
      {"44.1 kHz: floor(n / r)", 441, 44100, false, 480},
      {"rate 0 is dropped", 1000, 0, true, 0},
  };
  pa::FileDeviceSpec spec;
  spec.config = {48000, 2, pa::SampleFormat::f32, 480};
  auto speaker = open(spec);
  ASSERT_TRUE(speaker);
  host_->stall_output(true);  // nothing drains the queue
  EXPECT_EQ(speaker->rate(), 48000u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    speaker->clear();
    std::vector<float> block(r.n, 0.25f);
    if (r.pause) speaker->play(block, r.rate);
    else speaker->play_exact(block, r.rate);
    // Taking the queue also empties it, which is why is_playing must be false a few lines below.
    auto [queued, rate] = speaker->take_queued();
    EXPECT_EQ(queued.size(), r.queued);
    EXPECT_EQ(rate, 48000u);
    EXPECT_FALSE(speaker->is_playing());
  }
  speaker->play(std::vector<float>(16000, 0.1f), 48000);
  // 16000 samples plus the 8000 of the pause make 24000, or half a second at 48 kHz.
  EXPECT_NEAR(speaker->queued_seconds(), 24000 / 48000.0, 1e-6);
  EXPECT_TRUE(speaker->is_playing());
  auto [queued, rate] = speaker->take_queued();
  ASSERT_EQ(queued.size(), 24000u);
  EXPECT_EQ(queued[15999], 0.1f);
  EXPECT_EQ(queued[16000], 0.0f);  // the pause
}

TEST_F(SpeakerTest, PlaysTheQueueOnEveryChannelInEachFormat) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  for (pa::SampleFormat f :
       {pa::SampleFormat::i16, pa::SampleFormat::u16, pa::SampleFormat::i32, pa::SampleFormat::f32}) {
    SCOPED_TRACE(pa::format_name(f));
    // A new host for each format keeps its record of played samples separate from the previous
    // round's.
    auto host = std::make_shared<pa::FileHost>(clock_);
    pa::install_host(host);
    pa::FileDeviceSpec spec;
    spec.config = {16000, 2, f, 160};
    spec.wav = (dir_ / "out.wav").string();
    host->set_output(spec);
    {
      OpenedSpeaker s = Speaker::open_with_reference();
      ASSERT_TRUE(s.speaker) << s.error;
      // The block has the device's own rate, so no resampling blurs the values. 0.5 and -0.25 are
      // exact in all four formats; NaN and 2.0 exercise the special cases.
      s.speaker->play_exact(std::vector<float>{0.5f, -0.25f, kNaN, 2.0f}, 16000);
      ASSERT_TRUE(wait_until([&] { return !s.speaker->is_playing(); }, 30));
    }  // dropped: the stream closes and writes its file
    std::vector<float> played = host->played();
    // Callbacks may have played silence before the block was queued, so its start has to be
    // searched for.
    auto at = std::find(played.begin(), played.end(), 0.5f);
    ASSERT_NE(at, played.end());
    ASSERT_GE(played.end() - at, 5);
    EXPECT_EQ(at[1], -0.25f);
    EXPECT_EQ(at[2], 0.0f);  // NaN plays as silence
    // Float output passes 2.0 through, while the integer formats clamp it. Read back, the 32-bit
    // maximum rounds to 1.0 and the 16-bit one stays at 32767 / 32768.
    float loud = f == pa::SampleFormat::f32 ? 2.0f : (f == pa::SampleFormat::i32 ? 1.0f : 32767 / 32768.0f);
    EXPECT_FLOAT_EQ(at[3], loud);
    EXPECT_EQ(at[4], 0.0f);  // the queue ran dry
    pa::WavFile w;
    std::string error;
    ASSERT_TRUE(pa::read_wav(spec.wav, w, error)) << error;
    EXPECT_EQ(w.channels, 2);
    std::vector<float> both = pa::wav_floats(w);
    auto first = std::find(both.begin(), both.end(), 0.5f);
    ASSERT_NE(first, both.end());
    // The file's samples are interleaved: first[0] and first[1] are one frame's two channels, and
    // first[2] begins the next frame.
    EXPECT_EQ(first[1], 0.5f);  // the same sample on both channels
    EXPECT_EQ(first[2], -0.25f);
  }
}

TEST_F(SpeakerTest, LevelsAndTheReference) {
  // Filled by the output callback and read by the test, hence the mutex. The reference callback
  // shares ownership, so the data stays valid for as long as the callback exists.
  struct Heard {
    std::mutex mu;
    std::vector<float> samples;
    std::uint32_t rate = 0;
  };
  auto heard = std::make_shared<Heard>();
  echo::ReferenceCallback ref = [heard](std::span<const float> s, std::uint32_t rate) {
    std::lock_guard lock(heard->mu);
    heard->samples.insert(heard->samples.end(), s.begin(), s.end());
    heard->rate = rate;
  };
  pa::FileDeviceSpec spec;
  spec.config = {48000, 1, pa::SampleFormat::i16, 480};
  auto speaker = open(spec, ref);
  ASSERT_TRUE(speaker);
  // An empty queue: silence to the device and the reference, level 0.
  auto heard_some = [&] {
    std::lock_guard lock(heard->mu);
    // 2400 samples are five blocks of 480, enough to show that silence keeps reaching the
    // reference while nothing is queued.
    return heard->samples.size() >= 2400;
  };
  ASSERT_TRUE(wait_until(heard_some, 30));
  EXPECT_EQ(speaker->level(), 0.0f);
  {
    std::lock_guard lock(heard->mu);
    ASSERT_FALSE(heard->samples.empty());
    EXPECT_EQ(heard->rate, 48000u);
    // ASSERT stops at the first wrong sample instead of reporting thousands.
    for (float v : heard->samples) ASSERT_EQ(v, 0.0f);
  }
  struct Row {
    const char* name;
    std::vector<float> signal;
    // Levels follow (rms - 0.006) / 0.16, clamped: the sine's rms of about 0.707 goes past 1,
    // 0.086 gives 0.5, and zeros give a negative value that becomes 0.
    float level;
  } rows[] = {{"full-scale sine", testing::sine(48000, 440, 48000, 1.0f), 1.0f},
              {"rms 0.086", std::vector<float>(48000, 0.086f), 0.5f},
              {"zeros", std::vector<float>(48000, 0.0f), 0.0f}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    speaker->clear();
    speaker->play_exact(r.signal, 48000);
    // Wait for a callback that played only this signal.
    std::uint64_t from = speaker->last_callback();
    // A block of 480 frames lasts 10 ms, so 100 ms moves well past a callback that began before
    // the signal was queued. The signal lasts 1000 ms, so it should still be playing when the
    // level is read.
    ASSERT_TRUE(wait_until([&] { return speaker->last_callback() > from + 100; }, 30));
    EXPECT_NEAR(speaker->level(), r.level, 2e-3);
  }
}

TEST_F(SpeakerTest, AStalledOutputShowsAsALastCallbackThatStopsAdvancing) {
  auto speaker = open();
  ASSERT_TRUE(speaker);
  // Waiting for a stamp above 100 proves that callbacks were running; a stamp still at its initial
  // 0 would also look stalled.
  ASSERT_TRUE(wait_until([&] { return speaker->last_callback() > 100; }, 30));
  host_->stall_output(true);
  clock_->sleep_for(std::chrono::milliseconds(100));  // let a callback in flight finish
  std::uint64_t stalled = speaker->last_callback();
  clock_->sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(speaker->last_callback(), stalled);
  // The stalled stamp is at least 600 ms old by now, which leaves a wide margin over 400.
  EXPECT_GT(speaker->ms_since_open() - stalled, 400u);  // the engine's replacement rule
  host_->stall_output(false);
  // Once the stall is lifted the same speaker must move on by itself, without being reopened.
  EXPECT_TRUE(wait_until([&] { return speaker->last_callback() > stalled + 100; }, 30));
}

TEST_F(SpeakerTest, OpenFailuresAndTheFingerprint) {
  struct Row {
    const char* name;
    // Each row breaks one thing in an otherwise default device, so a failure points to a single
    // stage of the open.
    std::function<void(pa::FileDeviceSpec&)> change;
  } rows[] = {
      {"unreadable configuration", [](pa::FileDeviceSpec& s) { s.unreadable_config = true; }},
      {"a fifth format", [](pa::FileDeviceSpec& s) { s.config.format = pa::SampleFormat::other; }},
      {"build failure", [](pa::FileDeviceSpec& s) { s.build_error = "busy"; }},
      {"start failure", [](pa::FileDeviceSpec& s) { s.start_error = "gone"; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    pa::FileDeviceSpec spec;
    r.change(spec);
    host_->set_output(spec);
    OpenedSpeaker s = Speaker::open_with_reference();
    EXPECT_FALSE(s.speaker);
    // The device's own texts, "busy" and "gone", do not reach the caller; every row ends in the
    // same message.
    EXPECT_EQ(s.error, kNoOutput);
  }
  // With no output device at all, the open fails in the same way and there is no fingerprint.
  host_->set_output(std::nullopt);
  EXPECT_EQ(Speaker::open_with_reference().error, kNoOutput);
  EXPECT_EQ(output_now(), std::nullopt);

  pa::FileDeviceSpec spec;
  spec.name = "Desk speakers";
  spec.config = {44100, 2, pa::SampleFormat::i16, 441};
  auto speaker = open(spec);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->fingerprint(), "Desk speakers|44100|2");
  spec.name = "Headphones";
  // The output is replaced while the first speaker is still open: output_now asks the host afresh,
  // whereas a speaker keeps the fingerprint from its open.
  host_->set_output(spec);
  EXPECT_EQ(output_now(), "Headphones|44100|2");  // the engine sees the switch
  spec.unreadable_config = true;
  host_->set_output(spec);
  // A device that is present but has no readable configuration gives no fingerprint, not a partial
  // one.
  EXPECT_EQ(output_now(), std::nullopt);
}

}  // namespace
}  // namespace kelvo::audio
