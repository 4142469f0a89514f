// echo.h: the echo canceller between the speaker and the microphone.
//
// One Canceller per voice engine, shared behind one mutex (SharedCanceller).
// It works at 16,000 Hz mono in 10 ms frames of 160 samples:
//
//   capture side  microphone audio at any rate → Resampler → framing buffer
//                 → one processor capture call per whole frame → (cleaned, raw)
//   render side   speaker audio at any rate → Resampler → framing buffer
//                 → one processor render call per whole frame (the reference)
//
// Lock discipline: capture() runs with the mutex held, taken with waiting
// (from the microphone's input callback through the capture sink, or from the
// voice-feed thread). render() only tries the mutex and drops its block when
// the capture side holds it, so the speaker's output callback never waits for
// capture processing; the price is a lost reference block now and then. The
// processor's delay estimation relates the two sides, which are not aligned in
// time.
//
// Nothing resets the canceller between listening sessions: a resampler
// resets itself when its input rate changes, and the framing buffers carry
// partial frames from one call to the next.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kelvo::echo {

inline constexpr std::uint32_t kRate = 16000;
inline constexpr std::size_t kFrame = 160;  // 10 ms at kRate

// Stream resampler to 16,000 Hz by linear interpolation. The newest input
// sample waits for its successor and the fractional phase carries over, so a
// stream cut into blocks of any size gives the output of one long block.
class Resampler {
 public:
  // The 16,000 Hz samples that the new input completes. A 16,000 Hz block is
  // returned as it is (the state untouched); a block of rate 0 is dropped; a
  // new rate drops the pending samples of the old one.
  std::vector<float> push(std::span<const float> samples, std::uint32_t rate);

 private:
  std::vector<float> pending_;  // input not yet consumed
  double position_ = 0;         // fractional read position into pending_
  std::uint32_t rate_ = 0;      // input rate of the state; 0 before first use
};

// One echo-cancelling processor at 16,000 Hz mono, one 160-sample frame per
// call. Returns false when the frame could not be processed.
class Processor {
 public:
  virtual ~Processor() = default;
  virtual bool capture(const float* in, float* out) = 0;
  virtual bool render(const float* in) = 0;
};

// The configured WebRTC processor: echo cancellation (delay-agnostic,
// extended filter, no drift compensation) with its high-pass filter, noise
// suppression at its second of four levels, no gain control, stream delay 0.
// Null when the library cannot create it.
std::unique_ptr<Processor> make_webrtc_processor();

struct Blocks {
  std::vector<float> cleaned;  // echo-cancelled, kFrame multiple at kRate
  std::vector<float> raw;      // the same frames unprocessed; as long as cleaned
};

struct SharedCanceller;

class Canceller {
 public:
  Canceller();  // with make_webrtc_processor()
  explicit Canceller(std::unique_ptr<Processor> processor);

  // REQUIRES: the SharedCanceller's mutex is held. A mono block at any rate
  // (rate 0: dropped). Both blocks are empty while less than a frame has
  // gathered. A frame the processor fails passes unprocessed into cleaned.
  Blocks capture(std::span<const float> samples, std::uint32_t rate);

  // The speaker side: tries the mutex without waiting; when it is busy the
  // block is not given to the canceller.
  static void render(SharedCanceller& shared, std::span<const float> samples,
                     std::uint32_t rate);

 private:
  std::unique_ptr<Processor> processor_;  // null: every frame fails
  Resampler capture_resampler_;
  Resampler render_resampler_;
  std::vector<float> capture_buffer_;  // 16 kHz samples short of a whole frame
  std::vector<float> render_buffer_;
};

struct SharedCanceller {
  std::mutex mutex;
  Canceller canceller;  // guarded by mutex

  SharedCanceller() = default;
  explicit SharedCanceller(std::unique_ptr<Processor> p) : canceller(std::move(p)) {}
};

// The speaker's echo reference: (mono block, rate).
using ReferenceCallback = std::function<void(std::span<const float>, std::uint32_t)>;

// A reference that does nothing while `microphone_open` reads false (acquire
// load), else hands the block to Canceller::render.
ReferenceCallback make_reference(std::shared_ptr<const std::atomic<bool>> microphone_open,
                                 std::shared_ptr<SharedCanceller> canceller);

}  // namespace kelvo::echo
