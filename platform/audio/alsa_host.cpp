// The ALSA host: the `default` PCM of each direction.
//
// The device takes the PCM's own rate and channel count when it has only one
// of each, else 48,000 Hz (the nearest it takes) and two channels (clamped to
// what it takes); its format is the first of i16, u16, i32, f32 that it
// accepts, else `other`; its buffer is one ALSA period (10 ms asked for). The
// I/O loop of each stream runs on a thread of ours: write (or read) one
// period, call back, repeat; an under- or overrun is recovered in place and
// any other error goes to the error callback and ends the loop. The loop
// waits for the device at most 100 ms at a time and checks its stop flag.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/device.h"

namespace kelvo::platform::audio {
namespace {

// alsa-lib prints its own complaints to standard error (a machine without a
// sound card gets several lines per open); the failures reach our callers as
// values instead.
void quiet(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet); });
}

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::i16: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::u16: return SND_PCM_FORMAT_U16_LE;
    case SampleFormat::i32: return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::f32: return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::other: break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

std::string alsa_error(int err) { return snd_strerror(err); }

struct Pcm {
  snd_pcm_t* pcm = nullptr;
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
};

class AlsaStream final : public Stream {
 public:
  AlsaStream(snd_pcm_t* pcm, StreamConfig config, bool input, InputCallback in,
             OutputCallback out, ErrorCallback error)
      : config_(config), input_(input), in_(std::move(in)), out_(std::move(out)),
        error_(std::move(error)) {
    pcm_.pcm = pcm;
  }
  ~AlsaStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pcm_.pcm) snd_pcm_drop(pcm_.pcm);
  }
  std::string start() override {
    if (thread_.joinable()) return "";
    // A capture stream runs from here; a playback stream starts with its
    // first write.
    if (input_) {
      int err = snd_pcm_start(pcm_.pcm);
      if (err < 0) return alsa_error(err);
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

 private:
  void run() {
    name_thread(input_ ? "alsa-input" : "alsa-output");
    const std::size_t frames = config_.buffer_frames;
    std::vector<std::uint8_t> buf(frames * config_.channels * sample_bytes(config_.format));
    DeviceBuffer b{config_.format, buf.data(), frames, config_.channels};
    while (!stop_) {
      // Wait at most 100 ms for the device, so that a stalled one cannot keep
      // a closing stream's thread.
      int ready = snd_pcm_wait(pcm_.pcm, 100);
      if (ready == 0) continue;
      snd_pcm_sframes_t n;
      if (ready < 0) {
        n = ready;
      } else if (input_) {
        n = snd_pcm_readi(pcm_.pcm, buf.data(), frames);
        if (n > 0) {
          b.frames = static_cast<std::size_t>(n);
          in_(b);
        }
      } else {
        b.frames = frames;
        out_(b);
        n = snd_pcm_writei(pcm_.pcm, buf.data(), frames);
      }
      if (n < 0) {
        int err = snd_pcm_recover(pcm_.pcm, static_cast<int>(n), 1);
        if (err < 0) {
          if (error_) error_(alsa_error(err));
          return;
        }
      }
    }
  }

  Pcm pcm_;
  StreamConfig config_;
  bool input_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlsaDevice final : public Device {
 public:
  explicit AlsaDevice(snd_pcm_stream_t dir) : dir_(dir) {}

  std::optional<std::string> name() override { return "default"; }
  std::optional<StreamConfig> default_input_config() override {
    return dir_ == SND_PCM_STREAM_CAPTURE ? query() : std::nullopt;
  }
  std::optional<StreamConfig> default_output_config() override {
    return dir_ == SND_PCM_STREAM_PLAYBACK ? query() : std::nullopt;
  }
  BuiltStream build_input_stream(const StreamConfig& c, InputCallback data,
                                 ErrorCallback error) override {
    if (dir_ != SND_PCM_STREAM_CAPTURE) return {nullptr, "this device has no input"};
    return build(c, true, std::move(data), nullptr, std::move(error));
  }
  BuiltStream build_output_stream(const StreamConfig& c, OutputCallback data,
                                  ErrorCallback error) override {
    if (dir_ != SND_PCM_STREAM_PLAYBACK) return {nullptr, "this device has no output"};
    return build(c, false, nullptr, std::move(data), std::move(error));
  }

 private:
  std::optional<StreamConfig> query() {
    Pcm p;
    if (snd_pcm_open(&p.pcm, "default", dir_, SND_PCM_NONBLOCK) < 0) return std::nullopt;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(p.pcm, hw) < 0) return std::nullopt;
    StreamConfig c;
    c.format = SampleFormat::other;
    for (SampleFormat f : {SampleFormat::i16, SampleFormat::u16, SampleFormat::i32,
                           SampleFormat::f32}) {
      if (snd_pcm_hw_params_test_format(p.pcm, hw, alsa_format(f)) == 0) {
        c.format = f;
        break;
      }
    }
    unsigned rmin = 0, rmax = 0, cmin = 0, cmax = 0;
    int dir = 0;
    if (snd_pcm_hw_params_get_rate_min(hw, &rmin, &dir) < 0 ||
        snd_pcm_hw_params_get_rate_max(hw, &rmax, &dir) < 0 ||
        snd_pcm_hw_params_get_channels_min(hw, &cmin) < 0 ||
        snd_pcm_hw_params_get_channels_max(hw, &cmax) < 0)
      return std::nullopt;
    unsigned rate = rmin == rmax ? rmin : std::clamp(48000u, rmin, rmax);
    c.rate = rate;
    c.channels = static_cast<std::uint16_t>(cmin == cmax ? cmin : std::clamp(2u, cmin, cmax));
    c.buffer_frames = std::max(1u, rate / 100);
    return c;
  }

  BuiltStream build(const StreamConfig& c, bool input, InputCallback in, OutputCallback out,
                    ErrorCallback error) {
    if (c.format == SampleFormat::other) return {nullptr, "unsupported sample format"};
    Pcm p;
    int err = snd_pcm_open(&p.pcm, "default", dir_, 0);
    if (err < 0) return {nullptr, alsa_error(err)};
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = c.buffer_frames;
    unsigned rate = c.rate;
    if ((err = snd_pcm_hw_params_any(p.pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(p.pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(p.pcm, hw, alsa_format(c.format))) < 0 ||
        (err = snd_pcm_hw_params_set_channels(p.pcm, hw, c.channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_near(p.pcm, hw, &rate, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size_near(p.pcm, hw, &period, nullptr)) < 0 ||
        (err = snd_pcm_hw_params(p.pcm, hw)) < 0 || (err = snd_pcm_prepare(p.pcm)) < 0)
      return {nullptr, alsa_error(err)};
    StreamConfig actual = c;
    actual.rate = rate;
    actual.buffer_frames = static_cast<std::uint32_t>(period);
    snd_pcm_t* raw = p.pcm;
    p.pcm = nullptr;
    return {std::make_unique<AlsaStream>(raw, actual, input, std::move(in), std::move(out),
                                         std::move(error)),
            ""};
  }

  snd_pcm_stream_t dir_;
};

class AlsaHost final : public Host {
 public:
  std::shared_ptr<Device> default_input_device() override {
    return present(SND_PCM_STREAM_CAPTURE);
  }
  std::shared_ptr<Device> default_output_device() override {
    return present(SND_PCM_STREAM_PLAYBACK);
  }
  std::shared_ptr<Clock> clock() override { return real_clock(); }

 private:
  // The device exists when its PCM opens (without waiting for a busy one).
  static std::shared_ptr<Device> present(snd_pcm_stream_t dir) {
    silence_alsa();
    Pcm p;
    int err = snd_pcm_open(&p.pcm, "default", dir, SND_PCM_NONBLOCK);
    if (err < 0 && err != -EBUSY) return nullptr;
    return std::make_shared<AlsaDevice>(dir);
  }
};

}  // namespace

std::shared_ptr<Host> alsa_host() {
  static const std::shared_ptr<Host> h = std::make_shared<AlsaHost>();
  return h;
}

}  // namespace kelvo::platform::audio
