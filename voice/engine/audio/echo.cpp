/*
 * Turns microphone and speaker audio of varying rates into 160-sample frames at 16 kHz and feeds
 * them to a WebRTC processor, which takes the speaker's echo out of the microphone signal. Each
 * side has its own resampler and framing buffer in the Canceller, but both use the same processor,
 * so both run under one mutex. Capture returns cleaned and raw frames, while render returns
 * nothing and just shows the processor what the speaker plays. make_reference wraps the render
 * side in a callback gated by the microphone flag.
 */
#include "voice/engine/audio/echo.h"

#include <cmath>

#include "webrtc/modules/audio_processing/include/audio_processing.h"

namespace kelvo::echo {

std::vector<float> Resampler::push(std::span<const float> samples, std::uint32_t rate) {
  if (rate == kRate) return {samples.begin(), samples.end()};
  if (rate == 0) return {};
  // rate_ starts at 0 and a rate of 0 has returned above, so the first block to be resampled also
  // comes through here. The old position counts samples of the old rate and means nothing at the
  // new one.
  if (rate != rate_) {
    rate_ = rate;
    pending_.clear();
    position_ = 0;
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const double step = static_cast<double>(rate) / kRate;
  std::vector<float> out;
  // Interpolation reads pending_[i + 1], so the position must lie before the last sample.
  while (position_ + 1 < static_cast<double>(pending_.size())) {
    auto i = static_cast<std::size_t>(std::floor(position_));
    auto f = static_cast<float>(position_ - static_cast<double>(i));
    out.push_back((1.0f - f) * pending_[i] + f * pending_[i + 1]);
    position_ += step;
  }
  // When downsampling, the position can pass the end of the buffer. Two samples at 48 kHz give one
  // output and position 3; both are erased, and the remaining position 1 skips one sample of the
  // next block.
  auto k = std::min(pending_.size(), static_cast<std::size_t>(std::floor(position_)));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
  position_ -= static_cast<double>(k);
  return out;
}

namespace {

class WebrtcProcessor final : public Processor {
 public:
  // Takes ownership of apm.
  explicit WebrtcProcessor(webrtc::AudioProcessing* apm) : apm_(apm) {}

  bool capture(const float* in, float* out) override {
    // This version of the library wants the stream delay before every capture
    // frame; 0 leaves the echo path to its delay estimation.
    apm_->set_stream_delay_ms(0);
    const float* src[1] = {in};
    float* dst[1] = {out};
    return apm_->ProcessStream(src, config_, config_, dst) == webrtc::AudioProcessing::kNoError;
  }

  bool render(const float* in) override {
    const float* src[1] = {in};
    // The library also writes out the reverse stream; that output is not used.
    float* dst[1] = {scratch_};
    return apm_->ProcessReverseStream(src, config_, config_, dst) ==
           webrtc::AudioProcessing::kNoError;
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig config_{static_cast<int>(kRate), 1};
  float scratch_[kFrame];
};

}  // namespace

std::unique_ptr<Processor> make_webrtc_processor() {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm) return nullptr;
  webrtc::ProcessingConfig streams;
  for (int i = 0; i < webrtc::ProcessingConfig::kNumStreamNames; ++i)
    streams.streams[i] = webrtc::StreamConfig(static_cast<int>(kRate), 1);
  using AP = webrtc::AudioProcessing;
  // The chain stops at the first call that fails, and the unique_ptr then frees the
  // half-configured processor.
  if (apm->Initialize(streams) != AP::kNoError ||
      apm->echo_cancellation()->enable_drift_compensation(false) != AP::kNoError ||
      apm->echo_cancellation()->Enable(true) != AP::kNoError ||
      apm->high_pass_filter()->Enable(true) != AP::kNoError ||
      apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate) != AP::kNoError ||
      apm->noise_suppression()->Enable(true) != AP::kNoError ||
      apm->gain_control()->Enable(false) != AP::kNoError ||
      apm->set_stream_delay_ms(0) != AP::kNoError)
    return nullptr;
  return std::make_unique<WebrtcProcessor>(apm.release());
}

Canceller::Canceller() : Canceller(make_webrtc_processor()) {}

Canceller::Canceller(std::unique_ptr<Processor> processor) : processor_(std::move(processor)) {}

Blocks Canceller::capture(std::span<const float> samples, std::uint32_t rate) {
  std::vector<float> r = capture_resampler_.push(samples, rate);
  capture_buffer_.insert(capture_buffer_.end(), r.begin(), r.end());
  const std::size_t n = capture_buffer_.size() / kFrame;
  Blocks b;
  b.raw.assign(capture_buffer_.begin(),
               capture_buffer_.begin() + static_cast<std::ptrdiff_t>(n * kFrame));
  // Sized before the loop, so the frame pointers into it stay valid.
  b.cleaned.resize(n * kFrame);
  for (std::size_t i = 0; i < n; ++i) {
    const float* in = b.raw.data() + i * kFrame;
    float* out = b.cleaned.data() + i * kFrame;
    // Without a usable result the raw frame overwrites whatever the processor left in out, which
    // keeps both blocks equally long.
    if (!processor_ || !processor_->capture(in, out)) std::copy(in, in + kFrame, out);
  }
  capture_buffer_.erase(capture_buffer_.begin(),
                        capture_buffer_.begin() + static_cast<std::ptrdiff_t>(n * kFrame));
  return b;
}

void Canceller::render(SharedCanceller& shared, std::span<const float> samples,
                       std::uint32_t rate) {
  std::unique_lock lock(shared.mutex, std::try_to_lock);
  // The dropped block does not reach the resampler either, so the next one is joined directly to
  // the last one accepted.
  if (!lock.owns_lock()) return;
  Canceller& c = shared.canceller;
  std::vector<float> r = c.render_resampler_.push(samples, rate);
  c.render_buffer_.insert(c.render_buffer_.end(), r.begin(), r.end());
  const std::size_t n = c.render_buffer_.size() / kFrame;
  for (std::size_t i = 0; i < n; ++i)
    if (c.processor_) c.processor_->render(c.render_buffer_.data() + i * kFrame);
  c.render_buffer_.erase(c.render_buffer_.begin(),
                         c.render_buffer_.begin() + static_cast<std::ptrdiff_t>(n * kFrame));
}

ReferenceCallback make_reference(std::shared_ptr<const std::atomic<bool>> microphone_open,
                                 std::shared_ptr<SharedCanceller> canceller) {
  // The closure shares ownership of the flag and the canceller, so both live as long as the
  // callback does.
  return [open = std::move(microphone_open), c = std::move(canceller)](
             std::span<const float> samples, std::uint32_t rate) {
    if (!open->load(std::memory_order_acquire)) return;
    Canceller::render(*c, samples, rate);
  };
}

}  // namespace kelvo::echo
