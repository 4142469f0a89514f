/*
 * Drives a FileHost through its Host, Device and Stream calls and checks what its callbacks
 * deliver, what it records and the WAV it writes. Each fixture test sets up devices, opens
 * streams, waits on the clock that also paces those streams, and then compares. Stream threads
 * append to a Collected under its mutex, and the test thread takes the same mutex to read it.
 * Closing a stream joins its thread, and only then does an output's WAV exist on disk. The Room
 * test feeds an impulse straight to a Room, with no host or thread.
 */
#include "platform/audio/file_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/audio/riff.h"

namespace kelvo::platform::audio {
namespace {

class FileHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that share a temp directory from
    // overwriting each other's WAV.
    path_ = ::testing::TempDir() + "/file_host_test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Polls done() every 5 ms until it holds or the deadline passes, and returns false on a timeout.
  // The deadline and the sleeps are both in clock_'s time, like the stream schedule, so a timeout
  // spans the same number of buffers whatever the clock's scale. done() runs on the test thread
  // and has to do its own locking.
  bool wait(const std::function<bool()>& done, double seconds = 30) {
    Instant end = clock_->now() + std::chrono::duration_cast<Instant>(std::chrono::duration<double>(seconds));
    while (!done()) {
      if (clock_->now() > end) return false;
      clock_->sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Declared before host_, because members are initialised in declaration order and host_ is built
  // from this clock.
  std::shared_ptr<Clock> clock_ = scaled_clock(10);
  FileHost host_{clock_};
  std::string path_;
};

// Collects what an input stream delivers.
struct Collected {
  std::mutex mu;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> errors;
  std::size_t callbacks = 0;
};

// Opens and starts a stream on the current default input, appending its raw bytes and error texts
// to c. The callbacks hold c by value, so the collector lives as long as the stream can call them.
// Returns null when there is no device, no readable configuration or no built stream; the last
// also fails the test.
std::unique_ptr<Stream> open_input(FileHost& host, const std::shared_ptr<Collected>& c,
                                   StreamConfig* config_out = nullptr) {
  auto device = host.default_input_device();
  if (!device) return nullptr;
  auto config = device->default_input_config();
  if (!config) return nullptr;
  if (config_out) *config_out = *config;
  BuiltStream b = device->build_input_stream(
      *config,
      [c](const DeviceBuffer& buf) {
        std::lock_guard lock(c->mu);
        const auto* p = static_cast<const std::uint8_t*>(buf.data);
        c->bytes.insert(c->bytes.end(), p, p + buf.samples() * sample_bytes(buf.format));
        ++c->callbacks;
      },
      [c](const std::string& e) {
        std::lock_guard lock(c->mu);
        c->errors.push_back(e);
      });
  EXPECT_TRUE(b.stream) << b.error;
  if (b.stream) {
    EXPECT_EQ(b.stream->start(), "");
  }
  return std::move(b.stream);
}

TEST_F(FileHostTest, InputPresentsItsFileAsItStandsThenSilence) {
  std::vector<float> v = {0.5f, -0.25f, 0.125f, -1.0f};
  // One row per case: the format in the file, the format the spec asks for, and the one the device
  // must report. The request counts only for u16 over a 16-bit file; an f32 file asked for as i16
  // stays f32.
  struct Row {
    SampleFormat file;
    SampleFormat asked;
    SampleFormat presented;
  } rows[] = {{SampleFormat::i16, SampleFormat::f32, SampleFormat::i16},
              {SampleFormat::i16, SampleFormat::u16, SampleFormat::u16},
              {SampleFormat::i32, SampleFormat::f32, SampleFormat::i32},
              {SampleFormat::f32, SampleFormat::i16, SampleFormat::f32}};
  for (const Row& r : rows) {
    SCOPED_TRACE(format_name(r.presented));
    WavFile w = make_wav(v, 2, 8000, r.file);
    std::string error;
    ASSERT_TRUE(write_wav(path_, w, error));
    FileDeviceSpec spec;
    spec.wav = path_;
    spec.config.format = r.asked;
    ASSERT_EQ(host_.set_input(spec), "");
    auto c = std::make_shared<Collected>();
    StreamConfig config;
    auto stream = open_input(host_, c, &config);
    EXPECT_EQ(config.rate, 8000u);
    EXPECT_EQ(config.channels, 2);
    EXPECT_EQ(config.format, r.presented);
    // 10 ms at the file's rate: 8000 / 100 = 80 frames, in place of the spec's default 480.
    EXPECT_EQ(config.buffer_frames, 80u);
    ASSERT_TRUE(wait([&] { std::lock_guard l(c->mu); return c->callbacks >= 2; }));
    stream.reset();
    std::vector<std::uint8_t> want = w.data;
    if (r.presented == SampleFormat::u16)
      for (std::size_t i = 0; i < want.size(); i += 2) {
        std::uint16_t s;
        std::memcpy(&s, &want[i], 2);
        // Signed to offset binary, modulo 65536: a stored -8192 reads as 57344, and adding 32768
        // wraps it to 24576, which is what the device encodes for -0.25.
        s = static_cast<std::uint16_t>(s + 32768);
        std::memcpy(&want[i], &s, 2);
      }
    std::lock_guard l(c->mu);
    ASSERT_GE(c->bytes.size(), want.size() * 2);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c->bytes.begin()));
    // After the file: the format's silence.
    std::size_t bytes = sample_bytes(r.presented);
    for (std::size_t i = want.size(); i < c->bytes.size(); i += bytes) {
      double s;
      // Silence in u16 is the midpoint 32768, not zero bytes, so it is shifted to 0 first. In the
      // other formats s becomes 1 if any byte of the sample is set.
      if (r.presented == SampleFormat::u16) {
        std::uint16_t u;
        std::memcpy(&u, &c->bytes[i], 2);
        s = u - 32768.0;
      } else {
        s = std::any_of(&c->bytes[i], &c->bytes[i] + bytes, [](std::uint8_t b) { return b != 0; });
      }
      ASSERT_EQ(s, 0.0) << i;
    }
  }
}

TEST_F(FileHostTest, OutputIsRecordedAndWrittenAndTheLoopBringsItBack) {
  FileDeviceSpec out;
  out.config = {16000, 2, SampleFormat::u16, 160};
  out.wav = path_;
  host_.set_output(out);
  FileDeviceSpec in;
  in.config = {16000, 1, SampleFormat::f32, 160};
  ASSERT_EQ(host_.set_input(in), "");
  // The echo reaches the microphone only because both devices run at 16000; with different rates
  // fill_input() would add none.
  host_.set_loop(AcousticLoop{});
  auto c = std::make_shared<Collected>();
  auto input = open_input(host_, c);
  auto device = host_.default_output_device();
  auto config = device->default_output_config();
  ASSERT_TRUE(config);
  BuiltStream b = device->build_output_stream(
      *config,
      [](DeviceBuffer& buf) {
        auto* s = buf.as<std::uint16_t>();
        for (std::size_t i = 0; i < buf.samples(); ++i) s[i] = 32768 + 8192;  // 0.25
      },
      nullptr);
  ASSERT_TRUE(b.stream);
  ASSERT_EQ(b.stream->start(), "");
  // The microphone hears the speaker: gain × (1 + reflections) × 0.25 once
  // the room has filled.
  auto loudest = [&] {
    std::lock_guard l(c->mu);
    float m = 0;
    // The input is f32, so samples are 4 bytes apart. Writing the bound as i + 4 also copes with
    // an empty buffer, where size() - 4 would wrap around.
    for (std::size_t i = 0; i + 4 <= c->bytes.size(); i += 4) {
      float v;
      std::memcpy(&v, &c->bytes[i], 4);
      m = std::max(m, std::fabs(v));
    }
    return m;
  };
  ASSERT_TRUE(wait([&] { return host_.played().size() >= 3200; }));
  EXPECT_TRUE(wait([&] { return loudest() > 0.05f; }));
  // The stream's destructor writes the WAV, so the output has to be closed before read_wav()
  // below.
  b.stream.reset();
  input.reset();
  for (float v : host_.played()) ASSERT_EQ(v, 0.25f);
  WavFile w;
  std::string error;
  ASSERT_TRUE(read_wav(path_, w, error)) << error;
  EXPECT_EQ(w.format, SampleFormat::i16);  // unsigned samples are stored signed
  EXPECT_EQ(w.channels, 2);
  for (float v : wav_floats(w)) ASSERT_EQ(v, 0.25f);
}

// Two speakers in one room: the microphone hears their sum, not whichever
// wrote last.
TEST_F(FileHostTest, TheLoopAddsWhatEveryOutputStreamPlays) {
  FileDeviceSpec out;
  out.config = {16000, 1, SampleFormat::f32, 160};
  host_.set_output(out);
  FileDeviceSpec in;
  in.config = {16000, 1, SampleFormat::f32, 160};
  ASSERT_EQ(host_.set_input(in), "");
  // With unit gain and no reflections the echo is the played sample itself, merely delayed, so the
  // expected sum is exact up to float rounding.
  AcousticLoop dry;
  dry.gain = 1.0f;
  dry.reflections = 0;
  host_.set_loop(dry);
  auto c = std::make_shared<Collected>();
  auto input = open_input(host_, c);
  auto device = host_.default_output_device();
  auto config = device->default_output_config();
  ASSERT_TRUE(config);
  std::vector<std::unique_ptr<Stream>> speakers;
  for (float level : {0.1f, 0.15f}) {
    BuiltStream b = device->build_output_stream(
        *config,
        [level](DeviceBuffer& buf) {
          auto* s = buf.as<float>();
          for (std::size_t i = 0; i < buf.samples(); ++i) s[i] = level;
        },
        nullptr);
    ASSERT_TRUE(b.stream);
    ASSERT_EQ(b.stream->start(), "");
    // Keeps the stream open past this iteration; otherwise b would close the first speaker before
    // the second one started.
    speakers.push_back(std::move(b.stream));
  }
  auto heard_sum = [&] {
    std::lock_guard l(c->mu);
    for (std::size_t i = 0; i + 4 <= c->bytes.size(); i += 4) {
      float v;
      std::memcpy(&v, &c->bytes[i], 4);
      // 0.1 + 0.15 = 0.25, and neither level alone comes within the tolerance, so a match proves
      // that both streams landed on the same ring slot.
      if (std::fabs(v - 0.25f) < 1e-6f) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait(heard_sum));
  speakers.clear();
  input.reset();
}

TEST_F(FileHostTest, FaultsOnCue) {
  ASSERT_EQ(host_.set_input(FileDeviceSpec{}), "");
  auto c = std::make_shared<Collected>();
  auto stream = open_input(host_, c);
  auto count = [&] {
    std::lock_guard l(c->mu);
    return c->callbacks;
  };
  ASSERT_TRUE(wait([&] { return count() >= 3; }));
  host_.stall_input(true);
  // Lets a callback already under way finish before the count is taken. The default buffer is 480
  // frames at 48000, or 10 ms, so the 200 ms that follow would otherwise bring about 20 more
  // callbacks.
  clock_->sleep_for(std::chrono::milliseconds(50));
  std::size_t stalled = count();
  clock_->sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count(), stalled);
  host_.stall_input(false);
  ASSERT_TRUE(wait([&] { return count() > stalled; }));

  host_.fail_input("the device reported an error");
  ASSERT_TRUE(wait([&] { std::lock_guard l(c->mu); return !c->errors.empty(); }));
  EXPECT_EQ(c->errors[0], "the device reported an error");

  // Unplugged: no default device, and the open stream goes silent for good.
  host_.set_input(std::nullopt);
  EXPECT_FALSE(host_.default_input_device());
  clock_->sleep_for(std::chrono::milliseconds(50));
  std::size_t unplugged = count();
  // Plugs in a new device. The open stream still belongs to the old one, whose `present` stays
  // false, so its count must not move.
  ASSERT_EQ(host_.set_input(FileDeviceSpec{}), "");
  clock_->sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count(), unplugged);

  // `config` tells whether the default configuration can be read, `built` whether a stream can be
  // built from it. An unreadable device never gets as far as building, while format `other` is
  // reported normally and refused only at the build.
  struct Row {
    const char* name;
    std::function<void(FileDeviceSpec&)> change;
    bool config, built;
  } rows[] = {{"unreadable", [](FileDeviceSpec& s) { s.unreadable_config = true; }, false, false},
              {"build error", [](FileDeviceSpec& s) { s.build_error = "busy"; }, true, false},
              {"other format", [](FileDeviceSpec& s) { s.config.format = SampleFormat::other; }, true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FileDeviceSpec s;
    r.change(s);
    host_.set_output(s);
    auto d = host_.default_output_device();
    EXPECT_EQ(d->name(), "File device");
    auto config = d->default_output_config();
    EXPECT_EQ(config.has_value(), r.config);
    EXPECT_FALSE(d->default_input_config());  // an output device has no input side
    if (config) {
      BuiltStream b = d->build_output_stream(*config, [](DeviceBuffer&) {}, nullptr);
      EXPECT_EQ(b.stream != nullptr, r.built);
      EXPECT_FALSE(b.error.empty());
    }
  }
  FileDeviceSpec missing;
  missing.wav = "/nonexistent.wav";
  // set_input() returns before it touches the current device, so a file that can't be read leaves
  // the earlier input in place. The text is the path followed by the reader's own message.
  EXPECT_EQ(host_.set_input(missing),
            "/nonexistent.wav: it could not be read (No such file or directory)");
}

TEST(Room, DelayGainAndADecayingResponse) {
  AcousticLoop loop;
  loop.delay_seconds = 0.010;
  loop.gain = 0.5f;
  loop.room_seconds = 0.005;
  Room room(loop, 16000);
  // 0.010 s × 16000 = 160 samples, so the impulse at index 0 is first heard at index 160, scaled
  // by the gain of 0.5.
  EXPECT_EQ(room.delay_samples(), 160u);
  std::vector<float> impulse(1000, 0.0f);
  impulse[0] = 1.0f;
  std::vector<float> heard = room.run(impulse);
  for (std::size_t i = 0; i < 160; ++i) ASSERT_EQ(heard[i], 0.0f);
  EXPECT_EQ(heard[160], 0.5f);  // the direct path
  // The room lasts 0.005 s × 16000 = 80 samples after the direct path, so index 240 is the last
  // that may sound. The early part has 39 samples and the late part 41, so early can't win by
  // being longer.
  double early = 0, late = 0, after = 0;
  for (std::size_t i = 161; i < 200; ++i) early += std::fabs(heard[i]);
  for (std::size_t i = 200; i < 241; ++i) late += std::fabs(heard[i]);
  for (std::size_t i = 241; i < heard.size(); ++i) after += std::fabs(heard[i]);
  EXPECT_GT(early, late);      // reflections decay
  EXPECT_GT(late, 0.0);
  EXPECT_EQ(after, 0.0);       // nothing past the room's length
  // The same seed is the same room.
  Room again(loop, 16000);
  EXPECT_EQ(again.run(impulse), heard);
}

}  // namespace
}  // namespace kelvo::platform::audio
