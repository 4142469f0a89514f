/*
 * Runs the microphone thread on a simulated input device, on a clock faster than real time, and
 * checks what it delivers and how it recovers. The fixture's start() wires channel, sink, state
 * and stop flag together, launches watch_microphone and blocks until the open result arrives.
 * Captured blocks then reach the tests through the channel, and a lasting failure through the
 * Capture's fault. Tests choose the host's input before start(), and some stall, fail or swap it
 * while the thread runs. Reopens are counted from the messages on stderr and from the number of
 * streams built.
 */
#include "voice/engine/audio/capture.h"

#include <gtest/gtest.h>

#include <regex>

#include "voice/engine/audio/test_support.h"

namespace kelvo::audio {
namespace {

using testing::FileHostTest;
namespace pa = platform::audio;

// Five times real time: the watch's timing checks keep some slack on a busy
// machine.
class MicrophoneTest : public FileHostTest {
 protected:
  double speed() const override { return 5.0; }
  // Starts the microphone thread as a listening session would.
  void start() {
    // Roomy, because the channel drops blocks once it is full and a test may read long after the
    // stream has started.
    channel_ = std::make_shared<BlockChannel>(100000);
    auto sink = std::make_shared<CaptureSink>(channel_, std::make_shared<echo::SharedCanceller>());
    state_ = std::make_shared<CaptureState>(clock_);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<OpenResult> promise;
    // Taken before the promise moves into the thread; a moved-from promise has no shared state
    // left to give a future.
    std::future<OpenResult> opened = promise.get_future();
    std::thread thread(watch_microphone, sink, std::move(promise), state_, stop);
    // Blocks until the thread has reported its open, so a test does not read result_ or disturb
    // the device while it is still being opened.
    result_ = opened.get();
    capture_ = std::make_unique<Capture>(stop, std::move(thread), state_);
  }

  // The raw 16 kHz stream, `n` samples of it (fewer when it stops coming).
  std::vector<float> raw(std::size_t n) {
    std::vector<float> out;
    while (out.size() < n) {
      auto pair = channel_->receive_for(std::chrono::seconds(5));
      // No block came within 5 s of real time. The short result makes the caller's comparison fail
      // instead of hanging the test.
      if (!pair) break;
      EXPECT_EQ(pair->cleaned.size(), pair->raw.size());
      out.insert(out.end(), pair->raw.begin(), pair->raw.end());
    }
    // The surplus of the last block is lost, as it has already left the channel; a later call goes
    // on with the next block.
    out.resize(std::min(out.size(), n));
    return out;
  }

  // The count includes the first stream, so n = 2 waits for one successful reopen.
  bool wait_for_streams(std::size_t n, double limit) {
    return wait_until([&] { return host_->streams_built(true) >= n; }, limit);
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search moves on by one character after a match, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

  std::shared_ptr<BlockChannel> channel_;
  std::shared_ptr<CaptureState> state_;
  // Owns the microphone thread. Declared after channel_ and state_, so it is destroyed before
  // them.
  std::unique_ptr<Capture> capture_;
  // Empty when the open succeeded, else the error text; meaningful once start() has returned.
  OpenResult result_;
};

TEST_F(MicrophoneTest, FilesOfEachFormatRateAndChannelCountArriveAsSixteenKilohertzMono) {
  struct Row {
    pa::SampleFormat file;
    bool as_u16;
    std::uint16_t channels;
    std::uint32_t rate;
  } rows[] = {{pa::SampleFormat::i16, false, 1, 16000}, {pa::SampleFormat::i16, true, 2, 48000},
              {pa::SampleFormat::i32, false, 2, 8000},  {pa::SampleFormat::f32, false, 1, 48000},
              {pa::SampleFormat::f32, false, 2, 44100}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(pa::format_name(r.file)) + (r.as_u16 ? " as u16 " : " ") +
                 std::to_string(r.channels) + " " + std::to_string(r.rate));
    // Frames of exact 16-bit values: channel 0 a ramp, channel 1 its half.
    std::size_t frames = r.rate / 4;
    std::vector<float> interleaved, mono;
    for (std::size_t f = 0; f < frames; ++f) {
      // f % 2000 - 1000 runs from -1000 to 999. A value k / 2048 equals 16k / 32768, and its half
      // 8k / 32768, so both channels fit a 16-bit sample without rounding.
      float a = static_cast<float>(static_cast<int>(f % 2000) - 1000) / 2048.0f;
      interleaved.push_back(a);
      if (r.channels == 2) interleaved.push_back(a / 2);
      mono.push_back(r.channels == 2 ? (a + a / 2) / 2 : a);
    }
    pa::FileDeviceSpec spec;
    spec.wav = wav("in.wav", interleaved, r.channels, r.rate, r.file);
    // The file keeps its signed 16-bit samples; what changes is the format the device delivers.
    if (r.as_u16) spec.config.format = pa::SampleFormat::u16;
    ASSERT_EQ(host_->set_input(spec), "");
    start();
    ASSERT_EQ(result_, std::nullopt);
    echo::Resampler resampler;
    // One push of the whole signal can stand for the device's many callbacks, because block size
    // does not affect the resampler's output beyond rounding.
    std::vector<float> want = resampler.push(mono, r.rate);
    // Capture hands out whole 160-sample frames. At 8000 Hz, 2000 input samples give 3998 outputs,
    // which are cut to 24 frames, or 3840 samples.
    want.resize(want.size() / 160 * 160);
    std::vector<float> got = raw(want.size());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << i;
    // Ends this row's thread before the next row replaces the input, so that it cannot react to
    // the change.
    capture_.reset();
  }
}

TEST_F(MicrophoneTest, OpenFailures) {
  struct Row {
    const char* name;
    std::function<void(pa::FileDeviceSpec&)> change;
    std::string error;
  } rows[] = {
      {"unreadable configuration", [](pa::FileDeviceSpec& s) { s.unreadable_config = true; },
       kMicrophoneNotOpened},
      {"a fifth format", [](pa::FileDeviceSpec& s) { s.config.format = pa::SampleFormat::other; },
       kMicrophoneNotOpened},
      {"build failure", [](pa::FileDeviceSpec& s) { s.build_error = "device busy"; },
       std::string(kMicrophoneNotOpened) + " (device busy)"},
      {"start failure", [](pa::FileDeviceSpec& s) { s.start_error = "it vanished"; },
       std::string(kMicrophoneNotOpened) + " (it vanished)"},
  };
  auto sink = std::make_shared<CaptureSink>(std::make_shared<BlockChannel>(4),
                                            std::make_shared<echo::SharedCanceller>());
  auto state = std::make_shared<CaptureState>(clock_);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    pa::FileDeviceSpec spec;
    r.change(spec);
    // The host accepts a faulty device; the error has to come from Capture::open.
    ASSERT_EQ(host_->set_input(spec), "");
    OpenedMicrophone m = Capture::open(sink, state);
    EXPECT_FALSE(m.stream);
    EXPECT_EQ(m.error, r.error);
  }
  host_->set_input(std::nullopt);
  EXPECT_EQ(Capture::open(sink, state).error, kNoMicrophone);
  // The thread reports the failure and ends.
  start();
  EXPECT_EQ(result_, std::optional<std::string>(kNoMicrophone));
  // A failed first open is reported through the promise and leaves the fault empty.
  EXPECT_EQ(capture_->fault(), std::nullopt);
}

TEST_F(MicrophoneTest, ReopensWhenItGoesQuietJustAfterThreeSeconds) {
  ASSERT_EQ(host_->set_input(pa::FileDeviceSpec{}), "");
  ::testing::internal::CaptureStderr();
  start();
  ASSERT_EQ(result_, std::nullopt);
  ASSERT_TRUE(wait_until([&] { return host_->input_callbacks() > 5; }, 30));
  host_->stall_input(true);
  double stalled = seconds();
  // The second stream is the reopened one; the first was built by start().
  ASSERT_TRUE(wait_for_streams(2, 10));
  double after = seconds() - stalled;
  host_->stall_input(false);
  clock_->sleep_for(std::chrono::seconds(1));
  // Ends the thread before stderr is collected, so that no message can come too late to be
  // counted.
  capture_.reset();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(after, 2.8);
  EXPECT_LT(after, 4.5);
  EXPECT_EQ(count(err, "Tevora voice: the microphone is opened again (it went quiet)\n"), 1) << err;
}

TEST_F(MicrophoneTest, ReopensOnANewDefaultInputAndOnAStreamError) {
  pa::FileDeviceSpec built_in;
  built_in.name = "Built-in microphone";
  // The two constant levels tell the devices apart, and both are exact binary fractions, so the
  // samples can be compared for equality.
  built_in.wav = wav("a.wav", std::vector<float>(160000, 0.5f), 1, 16000);
  pa::FileDeviceSpec headset;
  headset.name = "Headset";
  headset.wav = wav("b.wav", std::vector<float>(160000, -0.25f), 1, 16000);
  ASSERT_EQ(host_->set_input(built_in), "");
  ::testing::internal::CaptureStderr();
  start();
  ASSERT_EQ(result_, std::nullopt);
  EXPECT_EQ(raw(320), std::vector<float>(320, 0.5f));
  ASSERT_EQ(host_->set_input(headset), "");
  double switched = seconds();
  ASSERT_TRUE(wait_for_streams(2, 30));
  double after = seconds() - switched;
  // The new device's samples follow what the old one gave.
  clock_->sleep_for(std::chrono::milliseconds(300));
  while (channel_->size() > 0) channel_->receive_for(std::chrono::milliseconds(0));
  EXPECT_EQ(raw(320), std::vector<float>(320, -0.25f));

  host_->fail_input("the device reported an error");
  ASSERT_TRUE(wait_for_streams(3, 30));
  capture_.reset();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Well below the 3 s of silence that would also cause a reopen, so the change itself must have
  // been noticed.
  EXPECT_LT(after, 1.0);
  EXPECT_EQ(count(err, "(the default input changed)\n"), 1) << err;
  EXPECT_EQ(count(err, "(it failed)\n"), 1) << err;
  // Leaves out the reason, so a further reopen for some other cause would show up here.
  EXPECT_EQ(count(err, "Tevora voice: the microphone is opened again"), 2) << err;
}

TEST_F(MicrophoneTest, GivesUpWithTheFaultAfterFiveReopens) {
  ASSERT_EQ(host_->set_input(pa::FileDeviceSpec{}), "");
  ::testing::internal::CaptureStderr();
  start();
  ASSERT_EQ(result_, std::nullopt);
  ASSERT_TRUE(wait_until([&] { return host_->input_callbacks() > 5; }, 30));
  host_->stall_input(true);  // every stream on the device stays silent
  double stalled = seconds();
  bool faulted = wait_until([&] { return capture_->fault().has_value(); }, 40);
  double after = seconds() - stalled;
  // Collected before the assertion, which may leave the test; the redirection of stderr then ends
  // either way.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(faulted);
  EXPECT_EQ(capture_->fault(), std::optional<std::string>(kMicrophoneLost));
  EXPECT_EQ(count(err, "Tevora voice: the microphone is opened again (it went quiet)\n"), 5)
      << err;
  // The first stream plus five reopened ones. Each goes silent for about 3 s before it is given
  // up, which puts the fault between 17.8 s and 24 s after the stall.
  EXPECT_EQ(host_->streams_built(true), 6u);
  EXPECT_GT(after, 6 * 3.0 - 0.2);  // the last callback came just before the stall
  EXPECT_LT(after, 6 * 3.5 + 3);
  capture_.reset();  // the thread has ended; the drop still joins cleanly
}

TEST_F(MicrophoneTest, AnUnpluggedMicrophoneFaultsAfterFourFailedReopens) {
  ASSERT_EQ(host_->set_input(pa::FileDeviceSpec{}), "");
  ::testing::internal::CaptureStderr();
  start();
  ASSERT_EQ(result_, std::nullopt);
  ASSERT_TRUE(wait_until([&] { return host_->input_callbacks() > 5; }, 30));
  host_->set_input(std::nullopt);
  double unplugged = seconds();
  bool faulted = wait_until([&] { return capture_->fault().has_value(); }, 20);
  double after = seconds() - unplugged;
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(faulted);
  EXPECT_EQ(capture_->fault(), std::optional<std::string>(kMicrophoneLost));
  // The silence triggers the first attempt after 3 s; attempts every 0.5 s.
  EXPECT_EQ(count(err, "Tevora voice: the microphone is opened again"), 4) << err;
  // The message is printed for failed attempts too, but without a device none of them builds a
  // stream. The bounds below come to 5 s and 7.5 s.
  EXPECT_EQ(host_->streams_built(true), 1u);
  EXPECT_GT(after, 3.0 + 4 * 0.5);
  EXPECT_LT(after, 3.5 + 4 * 0.5 + 2);
}

}  // namespace
}  // namespace kelvo::audio
