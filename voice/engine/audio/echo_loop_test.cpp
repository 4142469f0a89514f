// The whole echo path on the sound-file host: espeak-ng speech played by the
// speaker, heard back through the acoustic loop, and cancelled on the capture
// side; and the ALSA host on a machine without a sound card, and on ALSA's
// null device.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "voice/engine/audio/capture.h"
#include "voice/engine/audio/speaker.h"
#include "voice/engine/audio/test_support.h"

namespace kelvo::audio {
namespace {

using testing::FileHostTest;
namespace pa = platform::audio;

// Twice real time: the canceller's delay estimation follows the order in
// which render and capture frames arrive, which a busy machine disturbs the
// more, the faster the clock runs.
class EchoLoopTest : public FileHostTest {
 protected:
  double speed() const override { return 2.0; }
};

double energy(const std::vector<float>& v, std::size_t from) {
  double e = 0;
  for (std::size_t i = from; i < v.size(); ++i) e += static_cast<double>(v[i]) * v[i];
  return e;
}

TEST_F(EchoLoopTest, TheCancellerLowersTheEchoOfSpeechByTenDecibels) {
  std::string speech = (dir_ / "far.wav").string();
  std::string cmd = "espeak-ng -s 150 -w '" + speech +
                    "' 'Good morning. The weather today is mild, with a light wind from the "
                    "west. Later in the afternoon some clouds may gather over the hills.' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "espeak-ng is needed (scripts/packages.txt)";
  pa::WavFile far;
  std::string error;
  ASSERT_TRUE(pa::read_wav(speech, far, error)) << error;
  std::vector<float> samples = pa::wav_floats(far);
  ASSERT_GT(samples.size(), far.rate * 7u);

  pa::FileDeviceSpec out, in;
  out.config = {48000, 1, pa::SampleFormat::f32, 480};
  in.config = {48000, 1, pa::SampleFormat::i16, 480};  // no file: silence plus the loop
  host_->set_output(out);
  ASSERT_EQ(host_->set_input(in), "");
  host_->set_loop(pa::AcousticLoop{});  // 40 ms, gain 0.5, room response

  auto canceller = std::make_shared<echo::SharedCanceller>();
  auto microphone_open = std::make_shared<std::atomic<bool>>(false);
  auto channel = std::make_shared<BlockChannel>(100000);
  auto sink = std::make_shared<CaptureSink>(channel, canceller);
  auto state = std::make_shared<CaptureState>(clock_);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<OpenResult> promise;
  auto opened = promise.get_future();
  Capture capture(stop, std::thread(watch_microphone, sink, std::move(promise), state, stop),
                  state);
  ASSERT_EQ(opened.get(), std::nullopt);
  microphone_open->store(true);
  OpenedSpeaker speaker = Speaker::open_with_reference(echo::make_reference(microphone_open, canceller));
  ASSERT_TRUE(speaker.speaker) << speaker.error;
  speaker.speaker->play(samples, far.rate);

  std::vector<float> cleaned, raw;
  const std::size_t want = samples.size() * 16000 / far.rate;
  while (raw.size() < want) {
    auto pair = channel->receive_for(std::chrono::seconds(5));
    ASSERT_TRUE(pair);
    cleaned.insert(cleaned.end(), pair->cleaned.begin(), pair->cleaned.end());
    raw.insert(raw.end(), pair->raw.begin(), pair->raw.end());
  }
  const std::size_t converged = 3 * 16000;
  double echo = energy(raw, converged), left = energy(cleaned, converged);
  ASSERT_GT(echo, 1.0) << "the loop brought no echo back";
  double erle = 10 * std::log10(echo / std::max(left, 1e-12));
  RecordProperty("erle_db", std::to_string(erle));
  EXPECT_GE(erle, 10.0);
}

TEST(AlsaHost, WithoutASoundCardTheOpensFailWithTheirMessages) {
  pa::install_host(nullptr);
  if (pa::alsa_host()->default_output_device() || pa::alsa_host()->default_input_device())
    GTEST_SKIP() << "this machine has a sound device";
  OpenedSpeaker s = Speaker::open_with_reference();
  EXPECT_FALSE(s.speaker);
  EXPECT_EQ(s.error, kNoOutput);
  EXPECT_EQ(output_now(), std::nullopt);
  auto sink = std::make_shared<CaptureSink>(std::make_shared<BlockChannel>(4),
                                            std::make_shared<echo::SharedCanceller>());
  auto state = std::make_shared<CaptureState>(pa::real_clock());
  EXPECT_EQ(Capture::open(sink, state).error, kNoMicrophone);
}

// ALSA's null device, made the default PCM for this test alone: the ALSA
// streams build, start and run their I/O loops (the null device takes and
// gives silence as fast as it is asked, so nothing here is paced).
TEST(AlsaHost, StreamsRunOnTheNullDevice) {
  pa::install_host(nullptr);
  std::string conf = ::testing::TempDir() + "/alsa-null-" + std::to_string(::getpid()) + ".conf";
  std::ofstream(conf) << "pcm.!default {\n  type null\n}\n";
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  snd_config_update_free_global();  // the next open reads the configuration again
  {
    OpenedSpeaker s = Speaker::open_with_reference();
    ASSERT_TRUE(s.speaker) << s.error;
    EXPECT_EQ(s.speaker->fingerprint(), "default|48000|2");
    s.speaker->play(std::vector<float>(4800, 0.5f), 48000);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.speaker->is_playing() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(s.speaker->is_playing());

    auto channel = std::make_shared<BlockChannel>(16);
    auto sink = std::make_shared<CaptureSink>(channel, std::make_shared<echo::SharedCanceller>());
    auto state = std::make_shared<CaptureState>(pa::real_clock());
    OpenedMicrophone m = Capture::open(sink, state);
    ASSERT_TRUE(m.stream) << m.error;
    EXPECT_EQ(m.device_name, "default");
    auto pair = channel->receive_for(std::chrono::seconds(10));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->raw, std::vector<float>(pair->raw.size(), 0.0f));
  }
  ::unsetenv("ALSA_CONFIG_PATH");
  snd_config_update_free_global();
  std::remove(conf.c_str());
}

}  // namespace
}  // namespace kelvo::audio
