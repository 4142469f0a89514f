/*
 * Opens the default microphone, feeds its sound through the echo canceller into a bounded channel,
 * and reopens the device when it stops working. The stream's callbacks don't repair anything
 * themselves: they stamp the time or raise a flag in CaptureState, and the watch loop on the
 * microphone thread reads these and acts. A Capture handle owns that thread and ends it through
 * the shared stop flag. The flag must be set before wake is called, or the sleeping thread finds
 * nothing changed and goes on waiting.
 */
#include "voice/engine/audio/capture.h"

#include <cstdio>

#include "voice/engine/audio/samples.h"

namespace kelvo::audio {

namespace pa = platform::audio;

// `clock` is declared before `origin`, so it is already set when `origin` reads the time from it;
// swapping the two members would break this.
CaptureState::CaptureState(std::shared_ptr<pa::Clock> c) : clock(std::move(c)), origin(clock->now()) {}

std::uint64_t CaptureState::ms_now() const { return pa::whole_ms(origin, clock->now()); }

// The predicate is tested before sleeping and after each wake-up, so a flag already set returns at
// once and a spurious wake-up doesn't shorten the wait.
void CaptureState::pause(std::chrono::nanoseconds d, const std::atomic<bool>& stop) {
  std::unique_lock lock(wake_mutex_);
  woken_.wait_for(lock, clock->real_span(d), [&] { return stop.load(); });
}

void CaptureState::wake() {
  { std::lock_guard lock(wake_mutex_); }  // a waiter has either seen the stop flag or is waiting
  woken_.notify_all();
}

std::optional<std::string> CaptureState::fault() const {
  std::lock_guard lock(fault_mutex_);
  return fault_;
}

void CaptureState::set_fault(std::string text) {
  std::lock_guard lock(fault_mutex_);
  fault_ = std::move(text);
}

CaptureSink::CaptureSink(std::shared_ptr<BlockChannel> channel,
                         std::shared_ptr<echo::SharedCanceller> canceller)
    : channel_(std::move(channel)), canceller_(std::move(canceller)) {}

void CaptureSink::offer(std::span<const float> samples, std::uint32_t rate) {
  // Held until the pair is sent, so that pairs enter the channel in the order they were processed.
  // The canceller's lock covers only the processing.
  std::lock_guard sink_lock(mutex_);
  echo::Blocks b;
  {
    std::lock_guard lock(canceller_->mutex);
    b = canceller_->canceller.capture(samples, rate);
  }
  if (!b.cleaned.empty()) channel_->try_send(BlockPair{std::move(b.cleaned), std::move(b.raw)});
}

OpenedMicrophone Capture::open(const std::shared_ptr<CaptureSink>& sink,
                               const std::shared_ptr<CaptureState>& state,
                               std::shared_ptr<pa::Host> host) {
  if (!host) host = pa::host();
  OpenedMicrophone out;
  std::shared_ptr<pa::Device> device = host->default_input_device();
  if (!device) {
    out.error = kNoMicrophone;
    return out;
  }
  out.device_name = device->name().value_or("");
  std::optional<pa::StreamConfig> config = device->default_input_config();
  if (!config || !accepted_format(config->format)) {
    out.error = kMicrophoneNotOpened;
    return out;
  }
  // The callback shares ownership of state and sink, so both outlive the stream. `mono` lives in
  // the closure from one callback to the next, which is why the lambda is mutable.
  auto on_data = [state, sink, rate = config->rate,
                  mono = std::vector<float>()](const pa::DeviceBuffer& b) mutable {
    state->last_callback.store(state->ms_now());
    mix_to_mono(b, mono);
    sink->offer(mono, rate);
  };
  auto on_error = [state](const std::string&) { state->failed.store(true); };
  pa::BuiltStream built = device->build_input_stream(*config, on_data, on_error);
  std::string error = built.error;
  if (built.stream) error = built.stream->start();
  // Covers a stream that wasn't built and one that was built but didn't start. In the second case
  // `built` destroys it on return and out.stream stays null.
  if (!built.stream || !error.empty()) {
    out.error = std::string(kMicrophoneNotOpened) + " (" + error + ")";
    return out;
  }
  out.stream = std::move(built.stream);
  return out;
}

Capture::Capture(std::shared_ptr<std::atomic<bool>> stop, std::thread thread,
                 std::shared_ptr<CaptureState> state)
    : stop_(std::move(stop)), thread_(std::move(thread)), state_(std::move(state)) {}

// The order matters: flag, wake, join. Joining first would wait on a loop that was never told to
// end. A voice feed has no state, so there is nothing to wake.
Capture::~Capture() {
  if (stop_) stop_->store(true);
  if (state_) state_->wake();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> Capture::fault() const {
  return state_ ? state_->fault() : std::nullopt;
}

void watch_microphone(std::shared_ptr<CaptureSink> sink, std::promise<OpenResult> result,
                      std::shared_ptr<CaptureState> state,
                      std::shared_ptr<std::atomic<bool>> stop) {
  using namespace std::chrono_literals;
  pa::name_thread("microphone");
  std::shared_ptr<pa::Host> host = pa::host();
  const pa::Clock& clock = *state->clock;
  OpenedMicrophone opened = Capture::open(sink, state, host);
  // A failure of the first open is reported and ends the thread; only a microphone that has opened
  // once is retried.
  if (!opened.stream) {
    result.set_value(opened.error);
    return;
  }
  result.set_value(std::nullopt);
  std::unique_ptr<pa::Stream> stream = std::move(opened.stream);
  std::string name = opened.device_name;
  int reopens = 0, failures = 0;
  pa::Instant last_check = clock.now();
  while (!stop->load()) {
    state->pause(15ms, *stop);
    if (stop->load()) break;
    pa::Instant now = clock.now();
    // The loop steps every 15 ms to notice a stop, but looks at the device only once 500 ms have
    // passed.
    if (now - last_check < 500ms) continue;
    last_check = now;
    const bool failed = state->failed.load();
    bool changed = false;
    // A missing device or name doesn't count as a change; the other tests must then find the
    // problem.
    if (std::shared_ptr<pa::Device> d = host->default_input_device())
      if (std::optional<std::string> n = d->name()) changed = *n != name;
    const std::uint64_t ms = state->ms_now(), last = state->last_callback.load();
    // A callback may stamp between the two reads, leaving last at 4001 and ms at 4000. The
    // comparison yields 0 there, where unsigned subtraction would wrap to a huge silence.
    const bool quiet = (ms > last ? ms - last : 0) > 3000;
    if (!failed && !changed && !quiet && stream) continue;

    stream.reset();
    // `reopens` counts successes and is never reset, so the sixth problem is final. `failures`
    // returns to 0 after a success.
    if (reopens == 5 || failures == 4) {
      state->set_fault(kMicrophoneLost);
      return;
    }
    const char* reason = failed ? "it failed" : changed ? "the default input changed" : "it went quiet";
    std::string line = std::string("Tevora voice: the microphone is opened again (") + reason + ")\n";
    std::fputs(line.c_str(), stderr);
    // Cleared before opening, so an error from the new stream isn't wiped out; the fresh stamp
    // gives that stream its own 3 s before it counts as quiet.
    state->failed.store(false);
    state->last_callback.store(state->ms_now());
    OpenedMicrophone again = Capture::open(sink, state, host);
    if (again.stream) {
      stream = std::move(again.stream);
      name = again.device_name;
      failures = 0;
      ++reopens;
    } else {
      ++failures;
    }
  }
  stream.reset();
}

}  // namespace kelvo::audio
