/*
 * Plays mono float blocks on the default output device through a queue shared by two sides.
 * Callers append to the queue at the device's rate, and the device's output callback pops one
 * sample per frame. A dedicated thread builds, starts and finally closes the stream, and reports
 * the rate or an error to the opener through a promise. The queue is guarded by queue_mutex, while
 * the level and the callback time are atomics that can be read without it.
 */
#include "voice/engine/audio/speaker.h"

#include <chrono>
#include <future>
#include <variant>

#include "voice/engine/audio/samples.h"

namespace kelvo::audio {

namespace pa = platform::audio;

// Here clock is the member, since the parameter c has already been moved from. This relies on
// clock being declared before origin in the struct.
SpeakerState::SpeakerState(std::shared_ptr<pa::Clock> c) : clock(std::move(c)), origin(clock->now()) {}

std::uint64_t SpeakerState::ms_now() const { return pa::whole_ms(origin, clock->now()); }

namespace {

// What the speaker thread tells the opener: the device rate, or a failure.
using Started = std::variant<std::uint32_t, std::string>;

// Owns the device and stream for the speaker's whole life. The shared pointers are taken by value,
// so the thread can outlive an opener that stopped waiting.
void speaker_thread(std::shared_ptr<pa::Host> host, std::shared_ptr<SpeakerState> state,
                    std::shared_ptr<std::atomic<bool>> stop,
                    std::optional<echo::ReferenceCallback> reference,
                    std::promise<Started> started) {
  using namespace std::chrono_literals;
  pa::name_thread("speaker");
  std::shared_ptr<pa::Device> device = host->default_output_device();
  std::optional<pa::StreamConfig> config;
  if (device) config = device->default_output_config();
  if (!config || !accepted_format(config->format)) {
    started.set_value(std::string(kNoOutput));
    return;
  }
  const std::uint32_t rate = config->rate;
  std::vector<float> mono;
  mono.reserve(config->buffer_frames);
  auto on_data = [state, rate, reference, mono = std::move(mono)](pa::DeviceBuffer& b) mutable {
    // Stamped even when the queue is empty, so a value that stands still means missing callbacks,
    // not silence.
    state->last_callback.store(state->ms_now());
    mono.clear();
    double sum = 0;
    {
      // The lock covers only the drain. The level and the reference callback come after it, so a
      // slow reference does not block callers that are queueing samples.
      std::lock_guard lock(state->queue_mutex);
      for (std::size_t f = 0; f < b.frames; ++f) {
        float s = 0.0f;
        if (!state->queue.empty()) {
          s = state->queue.front();
          state->queue.pop_front();
        }
        for (std::size_t c = 0; c < b.channels; ++c) put_sample(b, f * b.channels + c, s);
        // The reference and the level see the queued float as it was before put_sample converts or
        // clamps it.
        mono.push_back(s);
        sum += static_cast<double>(s) * s;
      }
    }
    state->level.store(output_level(sum, mono.size()));
    if (reference) (*reference)(mono, rate);
  };
  pa::BuiltStream built = device->build_output_stream(*config, on_data, [](const std::string&) {});
  // start() returns an empty string on success. Its message and any build error are replaced by
  // kNoOutput.
  if (!built.stream || !built.stream->start().empty()) {
    started.set_value(std::string(kNoOutput));
    return;
  }
  // Sent after the stream has started, so a Speaker is handed out only for a running output.
  started.set_value(rate);
  while (!stop->load()) state->clock->sleep_for(15ms);
  // Closes the stream on the thread that built it; the join in ~Speaker therefore returns after
  // the stream is released.
  built.stream.reset();
}

}  // namespace

OpenedSpeaker Speaker::open_with_reference(std::optional<echo::ReferenceCallback> reference) {
  std::shared_ptr<pa::Host> host = pa::host();
  // Created before the thread, so times counted from origin include the device's start-up.
  auto state = std::make_shared<SpeakerState>(host->clock());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<Started> promise;
  std::future<Started> started = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread(speaker_thread, host, state, stop, std::move(reference),
                         std::move(promise));
  } catch (const std::system_error&) {
    return {nullptr, kNoOutput};
  }
  // A thread gone without a message leaves a broken promise.
  std::optional<Started> message;
  // This wait runs in real time, not on the host's clock, which may be scaled.
  if (started.wait_for(std::chrono::seconds(8)) == std::future_status::ready) {
    try {
      message = started.get();
    } catch (const std::future_error&) {
    }
  }
  if (!message) {
    // A thread stuck in the device may end late; it sees the flag and ends
    // by itself.
    stop->store(true);
    // A timeout and a broken promise both end here. Joining could block for as long as the device
    // does, and destroying a joinable std::thread would terminate the process.
    thread.detach();
    return {nullptr, kNoOutput};
  }
  if (std::holds_alternative<std::string>(*message)) {
    thread.join();  // it has ended or is about to
    return {nullptr, std::get<std::string>(*message)};
  }
  std::string fingerprint = output_now().value_or("");
  // The constructor is private, so std::make_unique could not call it.
  return {std::unique_ptr<Speaker>(new Speaker(state, stop, std::move(thread),
                                               std::get<std::uint32_t>(*message),
                                               std::move(fingerprint))),
          ""};
}

Speaker::Speaker(std::shared_ptr<SpeakerState> state, std::shared_ptr<std::atomic<bool>> stop,
                 std::thread thread, std::uint32_t rate, std::string fingerprint)
    : fingerprint_(std::move(fingerprint)), state_(std::move(state)), stop_(std::move(stop)),
      thread_(std::move(thread)), rate_(rate) {}

Speaker::~Speaker() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

void Speaker::queue(std::span<const float> samples, std::uint32_t rate, bool pause) {
  if (rate == 0) return;  // no rate, no length: nothing to play
  std::vector<float> resampled;
  // Resampling happens before the lock is taken, so the output callback is not held up by it. For
  // example, 24000 samples at 24 kHz for a 48 kHz device use ratio 0.5 and become 48000.
  if (rate != rate_ && !samples.empty()) {
    resampled = resample_linear(samples, static_cast<double>(rate) / rate_);
    // The span now points into resampled, which is declared outside this block so that it lives
    // until the insert below.
    samples = resampled;
  }
  std::lock_guard lock(state_->queue_mutex);
  state_->queue.insert(state_->queue.end(), samples.begin(), samples.end());
  // At 48 kHz this adds 8000 zeros, a sixth of a second, under the same lock as the block, so no
  // other block can slip in between.
  if (pause) state_->queue.insert(state_->queue.end(), rate_ / 6, 0.0f);
}

void Speaker::play(std::span<const float> samples, std::uint32_t rate) {
  queue(samples, rate, true);
}

void Speaker::play_exact(std::span<const float> samples, std::uint32_t rate) {
  queue(samples, rate, false);
}

std::pair<std::vector<float>, std::uint32_t> Speaker::take_queued() {
  // One lock spans the copy and the clear; otherwise the callback could play samples that are also
  // returned.
  std::lock_guard lock(state_->queue_mutex);
  std::vector<float> out(state_->queue.begin(), state_->queue.end());
  state_->queue.clear();
  return {std::move(out), rate_};
}

float Speaker::queued_seconds() {
  std::lock_guard lock(state_->queue_mutex);
  return static_cast<float>(state_->queue.size()) / static_cast<float>(rate_);
}

bool Speaker::is_playing() {
  std::lock_guard lock(state_->queue_mutex);
  // Pause zeros count as playing, and the answer turns false once the callback has taken the last
  // sample.
  return !state_->queue.empty();
}

void Speaker::clear() {
  std::lock_guard lock(state_->queue_mutex);
  state_->queue.clear();
}

float Speaker::level() const { return state_->level.load(); }

std::uint64_t Speaker::last_callback() const { return state_->last_callback.load(); }

std::uint64_t Speaker::ms_since_open() const { return state_->ms_now(); }

std::optional<std::string> output_now() {
  std::shared_ptr<pa::Device> device = pa::host()->default_output_device();
  if (!device) return std::nullopt;
  std::optional<pa::StreamConfig> config = device->default_output_config();
  if (!config) return std::nullopt;
  // A device without a readable name still gives a fingerprint, such as "|44100|2".
  return device->name().value_or("") + "|" + std::to_string(config->rate) + "|" +
         std::to_string(config->channels);
}

}  // namespace kelvo::audio
