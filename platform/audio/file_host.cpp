#include "platform/audio/file_host.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio/riff.h"

namespace kelvo::platform::audio {
namespace {

// The device's own codec: round to nearest and clamp (a converter in the
// device, not the voice process's conversion).
double decode(SampleFormat f, const std::uint8_t* p) {
  switch (f) {
    case SampleFormat::i16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return v / 32768.0;
    }
    case SampleFormat::u16: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return (static_cast<double>(v) - 32768.0) / 32768.0;
    }
    case SampleFormat::i32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v / 2147483648.0;
    }
    case SampleFormat::f32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleFormat::other: return 0;
  }
  return 0;
}

void encode(SampleFormat f, double s, std::uint8_t* p) {
  if (!std::isfinite(s)) s = 0;
  switch (f) {
    case SampleFormat::i16:
    case SampleFormat::u16: {
      long v = std::clamp(std::lround(std::clamp(s, -2.0, 2.0) * 32768.0), -32768L, 32767L);
      if (f == SampleFormat::u16) {
        auto u = static_cast<std::uint16_t>(v + 32768);
        std::memcpy(p, &u, 2);
      } else {
        auto i = static_cast<std::int16_t>(v);
        std::memcpy(p, &i, 2);
      }
      return;
    }
    case SampleFormat::i32: {
      long long v = std::clamp(std::llround(std::clamp(s, -2.0, 2.0) * 2147483648.0),
                               -2147483648LL, 2147483647LL);
      auto i = static_cast<std::int32_t>(v);
      std::memcpy(p, &i, 4);
      return;
    }
    case SampleFormat::f32: {
      float v = static_cast<float>(s);
      std::memcpy(p, &v, 4);
      return;
    }
    case SampleFormat::other: return;
  }
}

constexpr std::size_t kRingSize = 1 << 18;  // echo samples kept: over 5 s at 48 kHz

std::int64_t sample_index(Instant t, std::uint32_t rate) {
  return static_cast<std::int64_t>(static_cast<long double>(t.count()) * rate / 1e9L);
}

}  // namespace

// State shared by the host and its devices and streams.
struct FileHost::Core {
  std::shared_ptr<Clock> clock;
  mutable std::mutex mu;
  std::shared_ptr<FileDevice> input, output;  // guarded by mu; null: none
  std::optional<AcousticLoop> loop;           // guarded by mu
  std::vector<float> played;                  // guarded by mu
  std::size_t input_callbacks = 0;            // guarded by mu
  std::size_t built[2] = {0, 0};              // guarded by mu: output, input
  // Echo ring at loop_rate, indexed by absolute sample index on the clock:
  // ring[i % size] holds the echo heard at index i when stamp says so.
  std::uint32_t loop_rate = 0;  // guarded by mu; 0: no output stream fed it yet
  std::vector<float> ring;      // guarded by mu
  std::vector<std::int64_t> stamp;
  // Per running output stream: its rate and the absolute index (at that
  // rate) up to which its echo is in the ring. A microphone stream reads an
  // instant only once every stream of its rate has played up to it, so a
  // speaker thread that runs late on a busy machine delays the microphone
  // instead of losing its echo. `progress` is signalled on every change.
  struct Played {
    std::uint32_t rate;
    std::int64_t until;
  };
  std::map<const void*, Played> fed;  // guarded by mu
  std::condition_variable progress;
};

class FileHost::FileDevice final : public Device,
                                   public std::enable_shared_from_this<FileDevice> {
 public:
  FileDevice(std::shared_ptr<Core> core, FileDeviceSpec spec, bool input, WavFile wav)
      : core_(std::move(core)), spec_(std::move(spec)), input_(input), wav_(std::move(wav)) {
    config_ = spec_.config;
    if (input_ && !spec_.wav.empty()) {
      config_.rate = wav_.rate;
      config_.channels = wav_.channels;
      config_.buffer_frames = 0;  // 10 ms of the file's rate, below
      bool as_u16 = wav_.format == SampleFormat::i16 && spec_.config.format == SampleFormat::u16;
      config_.format = spec_.config.format == SampleFormat::other ? SampleFormat::other
                       : as_u16                                    ? SampleFormat::u16
                                                                   : wav_.format;
    }
    if (config_.buffer_frames == 0) config_.buffer_frames = std::max(1u, config_.rate / 100);
  }

  std::optional<std::string> name() override { return spec_.name; }
  std::optional<StreamConfig> default_input_config() override {
    if (!input_ || spec_.unreadable_config) return std::nullopt;
    return config_;
  }
  std::optional<StreamConfig> default_output_config() override {
    if (input_ || spec_.unreadable_config) return std::nullopt;
    return config_;
  }
  BuiltStream build_input_stream(const StreamConfig& config, InputCallback data,
                                 ErrorCallback error) override;
  BuiltStream build_output_stream(const StreamConfig& config, OutputCallback data,
                                  ErrorCallback error) override;

  std::atomic<bool> stalled{false};
  std::atomic<bool> present{true};
  std::mutex errors_mu;
  std::vector<std::string> errors;  // guarded by errors_mu: for every stream of the device

  const std::shared_ptr<Core> core_;
  const FileDeviceSpec spec_;
  const bool input_;
  const WavFile wav_;  // input: the file's samples as they stand (i16, i32 or f32)
  StreamConfig config_;
};

namespace {

class FileStream final : public Stream {
 public:
  FileStream(std::shared_ptr<FileHost::FileDevice> device, StreamConfig config,
             InputCallback in, OutputCallback out, ErrorCallback error)
      : device_(std::move(device)), config_(config), in_(std::move(in)), out_(std::move(out)),
        error_(std::move(error)) {
    if (config_.buffer_frames == 0) config_.buffer_frames = std::max(1u, config_.rate / 100);
  }

  ~FileStream() override {
    stop_ = true;
    {
      std::lock_guard lock(device_->core_->mu);  // a microphone waiting on the speaker ends
    }
    device_->core_->progress.notify_all();
    if (thread_.joinable()) thread_.join();
    set_played(std::nullopt);
    if (!device_->input_ && !device_->spec_.wav.empty()) {
      WavFile w;
      w.format = config_.format == SampleFormat::u16 ? SampleFormat::i16 : config_.format;
      w.channels = config_.channels;
      w.rate = config_.rate;
      w.data = std::move(recorded_);
      std::string ignored;
      write_wav(device_->spec_.wav, w, ignored);
    }
  }

  std::string start() override {
    if (!device_->spec_.start_error.empty()) return device_->spec_.start_error;
    if (thread_.joinable()) return "";
    thread_ = std::thread([this] { run(); });
    return "";
  }

 private:
  void run() {
    name_thread(device_->input_ ? "file-input" : "file-output");
    const Clock& clock = *device_->core_->clock;
    const std::size_t bytes = sample_bytes(config_.format);
    const std::size_t frames = config_.buffer_frames;
    std::vector<std::uint8_t> buf(frames * config_.channels * bytes);
    std::vector<float> mono(frames);
    std::optional<Room> room;
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 * static_cast<double>(frames) / config_.rate));
    const Instant base = clock.now();
    const std::int64_t base_index = sample_index(base, config_.rate);
    if (!device_->input_) {  // nothing before its first buffer (plus the path) will sound
      std::optional<FileHost::Core::Played> start;
      {
        std::lock_guard lock(device_->core_->mu);
        if (device_->core_->loop)
          start = FileHost::Core::Played{
              config_.rate, base_index + std::llround(std::max(0.0, device_->core_->loop->delay_seconds) *
                                                      config_.rate)};
      }
      if (start) set_played(start);
    }
    std::size_t wav_frame = 0;
    bool unplugged = false;
    for (std::int64_t k = 0; !stop_; ++k) {
      // Sleep in short steps so that a closing stream ends soon.
      Instant due = base + (k + 1) * period;
      for (Instant now = clock.now(); now < due && !stop_; now = clock.now())
        clock.sleep_for(std::min<std::chrono::nanoseconds>(due - now, std::chrono::milliseconds(5)));
      if (stop_) break;
      // More than four buffers late, the thread has missed them, as a device
      // over- or underruns: it goes on with the buffer due now, so that late
      // callbacks never come in a burst (the file plays on without a gap).
      if (Instant now = clock.now(); now - due > 4 * period) {
        k = (now - base) / period - 1;
        continue;
      }
      deliver_errors();
      if (!device_->present) unplugged = true;  // an unplugged device never comes back
      if (unplugged || device_->stalled) {
        if (!device_->input_) set_played(std::nullopt);  // it plays nothing: nobody waits on it
        continue;
      }
      DeviceBuffer b{config_.format, buf.data(), frames, config_.channels};
      const std::int64_t first = base_index + k * static_cast<std::int64_t>(frames);
      if (device_->input_) {
        fill_input(buf.data(), frames, wav_frame, first);
        in_(b);
        std::lock_guard lock(device_->core_->mu);
        ++device_->core_->input_callbacks;
      } else {
        for (std::size_t i = 0; i < frames * config_.channels; ++i)
          encode(config_.format, 0.0, buf.data() + i * bytes);
        out_(b);
        for (std::size_t f = 0; f < frames; ++f) {
          double sum = 0;
          for (std::size_t c = 0; c < config_.channels; ++c)
            sum += decode(config_.format, buf.data() + (f * config_.channels + c) * bytes);
          mono[f] = static_cast<float>(sum / config_.channels);
        }
        if (!device_->spec_.wav.empty()) {
          if (config_.format == SampleFormat::u16) {  // recorded as 16-bit signed
            for (std::size_t i = 0; i < frames * config_.channels; ++i)
              encode(SampleFormat::i16, decode(SampleFormat::u16, buf.data() + 2 * i),
                     buf.data() + 2 * i);
          }
          recorded_.insert(recorded_.end(), buf.begin(), buf.end());
        }
        feed_loop(mono, first, room);
      }
    }
  }

  void deliver_errors() {
    std::vector<std::string> errors;
    {
      std::lock_guard lock(device_->errors_mu);
      errors.swap(device_->errors);
    }
    for (const std::string& e : errors)
      if (error_) error_(e);
  }

  // The file's next frames (then silence), plus the echo at the same
  // absolute sample indices.
  void fill_input(std::uint8_t* out, std::size_t frames, std::size_t& wav_frame,
                  std::int64_t first) {
    const WavFile& wav = device_->wav_;
    const std::size_t channels = config_.channels;
    const std::size_t bytes = sample_bytes(config_.format);
    const std::size_t wav_bytes = sample_bytes(wav.format);
    const std::size_t wav_frames =
        wav_bytes && wav.channels ? wav.data.size() / (wav_bytes * wav.channels) : 0;
    FileHost::Core& core = *device_->core_;
    std::unique_lock lock(core.mu);
    if (core.loop) {
      // Bounded, so that a speaker thread that never comes back cannot hold
      // the microphone for good (well below the quiet spell after which a
      // microphone is opened again).
      const std::int64_t last = first + static_cast<std::int64_t>(frames);
      core.progress.wait_for(lock, core.clock->real_span(std::chrono::milliseconds(500)), [&] {
        if (stop_ || !core.loop) return true;
        for (const auto& [stream, p] : core.fed)
          if (p.rate == config_.rate && p.until < last) return false;
        return true;
      });
    }
    bool echo = core.loop && core.loop_rate == config_.rate && !core.ring.empty();
    for (std::size_t f = 0; f < frames; ++f, ++wav_frame) {
      double e = 0;
      if (echo) {
        std::int64_t i = first + static_cast<std::int64_t>(f);
        std::size_t slot = static_cast<std::size_t>(i) % kRingSize;
        if (core.stamp[slot] == i) e = core.ring[slot];
      }
      for (std::size_t c = 0; c < channels; ++c) {
        double s = 0;
        if (wav_frame < wav_frames && c < wav.channels)
          s = decode(wav.format, wav.data.data() + (wav_frame * wav.channels + c) * wav_bytes);
        if (e == 0 && config_.format != SampleFormat::u16 && config_.format == wav.format &&
            wav_frame < wav_frames && c < wav.channels) {
          std::memcpy(out + (f * channels + c) * bytes,
                      wav.data.data() + (wav_frame * wav.channels + c) * wav_bytes, bytes);
        } else {
          encode(config_.format, s + e, out + (f * channels + c) * bytes);
        }
      }
    }
  }

  void feed_loop(const std::vector<float>& mono, std::int64_t first, std::optional<Room>& room) {
    FileHost::Core& core = *device_->core_;
    std::lock_guard lock(core.mu);
    core.played.insert(core.played.end(), mono.begin(), mono.end());
    if (!core.loop) return;
    if (!room) room.emplace(*core.loop, config_.rate);
    if (core.loop_rate != config_.rate) {
      core.loop_rate = config_.rate;
      core.ring.assign(kRingSize, 0.0f);
      core.stamp.assign(kRingSize, -1);
    }
    std::int64_t d = static_cast<std::int64_t>(room->delay_samples());
    core.fed[this] = {config_.rate, first + static_cast<std::int64_t>(mono.size()) + d};
    core.progress.notify_all();
    for (std::size_t f = 0; f < mono.size(); ++f) {
      std::int64_t i = first + static_cast<std::int64_t>(f) + d;
      std::size_t slot = static_cast<std::size_t>(i) % kRingSize;
      // Every open output stream sounds in the one room: what they play for
      // the same instant adds up.
      const float echo = room->shape(mono[f]);
      if (core.stamp[slot] == i) {
        core.ring[slot] += echo;
      } else {
        core.ring[slot] = echo;
        core.stamp[slot] = i;
      }
    }
  }

  // Output: where this stream's echo stands for waiting microphones; none
  // when it plays nothing.
  void set_played(std::optional<FileHost::Core::Played> p) {
    FileHost::Core& core = *device_->core_;
    {
      std::lock_guard lock(core.mu);
      if (p)
        core.fed[this] = *p;
      else if (core.fed.erase(this) == 0)
        return;
    }
    core.progress.notify_all();
  }

  std::shared_ptr<FileHost::FileDevice> device_;
  StreamConfig config_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::uint8_t> recorded_;  // output with a WAV: the device samples played
};

BuiltStream build(const std::shared_ptr<FileHost::FileDevice>& device, bool input,
                  const StreamConfig& config, InputCallback in, OutputCallback out,
                  ErrorCallback error) {
  if (device->input_ != input)
    return {nullptr, input ? "this device has no input" : "this device has no output"};
  if (!device->spec_.build_error.empty()) return {nullptr, device->spec_.build_error};
  if (config.format == SampleFormat::other || config.rate == 0 || config.channels == 0)
    return {nullptr, "the stream configuration is not supported"};
  {
    std::lock_guard lock(device->core_->mu);
    ++device->core_->built[input ? 1 : 0];
  }
  return {std::make_unique<FileStream>(device, config, std::move(in), std::move(out),
                                       std::move(error)),
          ""};
}

}  // namespace

BuiltStream FileHost::FileDevice::build_input_stream(const StreamConfig& config,
                                                     InputCallback data, ErrorCallback error) {
  return build(shared_from_this(), true, config, std::move(data), nullptr, std::move(error));
}

BuiltStream FileHost::FileDevice::build_output_stream(const StreamConfig& config,
                                                      OutputCallback data, ErrorCallback error) {
  return build(shared_from_this(), false, config, nullptr, std::move(data), std::move(error));
}

FileHost::FileHost(std::shared_ptr<Clock> clock) : core_(std::make_shared<Core>()) {
  core_->clock = std::move(clock);
}

// Devices hold the core; the core's hold on them ends here, so nothing leaks.
FileHost::~FileHost() {
  std::lock_guard lock(core_->mu);
  core_->input.reset();
  core_->output.reset();
}

std::string FileHost::set_input(std::optional<FileDeviceSpec> spec) {
  std::shared_ptr<FileDevice> device;
  if (spec) {
    WavFile wav;
    if (!spec->wav.empty()) {
      std::string error;
      if (!read_wav(spec->wav, wav, error)) return spec->wav + ": " + error;
    }
    device = std::make_shared<FileDevice>(core_, std::move(*spec), true, std::move(wav));
  }
  std::lock_guard lock(core_->mu);
  if (core_->input && !device) core_->input->present = false;
  core_->input = std::move(device);
  return "";
}

void FileHost::set_output(std::optional<FileDeviceSpec> spec) {
  std::shared_ptr<FileDevice> device;
  if (spec) device = std::make_shared<FileDevice>(core_, std::move(*spec), false, WavFile{});
  std::lock_guard lock(core_->mu);
  if (core_->output && !device) core_->output->present = false;
  core_->output = std::move(device);
}

void FileHost::set_loop(std::optional<AcousticLoop> loop) {
  std::lock_guard lock(core_->mu);
  core_->loop = loop;
  core_->loop_rate = 0;
}

void FileHost::stall_input(bool on) {
  std::lock_guard lock(core_->mu);
  if (core_->input) core_->input->stalled = on;
}

void FileHost::stall_output(bool on) {
  std::lock_guard lock(core_->mu);
  if (core_->output) core_->output->stalled = on;
}

namespace {
void queue_error(const std::shared_ptr<FileHost::FileDevice>& d, const std::string& text) {
  if (!d) return;
  std::lock_guard lock(d->errors_mu);
  d->errors.push_back(text);
}
}  // namespace

void FileHost::fail_input(const std::string& text) {
  std::lock_guard lock(core_->mu);
  queue_error(core_->input, text);
}

void FileHost::fail_output(const std::string& text) {
  std::lock_guard lock(core_->mu);
  queue_error(core_->output, text);
}

std::vector<float> FileHost::played() const {
  std::lock_guard lock(core_->mu);
  return core_->played;
}

std::size_t FileHost::input_callbacks() const {
  std::lock_guard lock(core_->mu);
  return core_->input_callbacks;
}

std::size_t FileHost::streams_built(bool input) const {
  std::lock_guard lock(core_->mu);
  return core_->built[input ? 1 : 0];
}

std::shared_ptr<Device> FileHost::default_input_device() {
  std::lock_guard lock(core_->mu);
  return core_->input;
}

std::shared_ptr<Device> FileHost::default_output_device() {
  std::lock_guard lock(core_->mu);
  return core_->output;
}

std::shared_ptr<Clock> FileHost::clock() { return core_->clock; }

}  // namespace kelvo::platform::audio
