// speaker.h: the speaker: mono blocks queued for the default output device.
//
// open_with_reference starts the speaker thread ("speaker"), which builds and
// starts the output stream and then idles (15 ms steps) until the speaker is
// dropped; the device's output callback drains the queue one sample per
// frame (every channel gets the same sample, an empty queue plays 0), stamps
// the last callback, measures the level and hands every played block to the
// optional echo reference. A stalled or lost output shows only as a last
// callback that stops advancing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/device.h"
#include "voice/engine/audio/echo.h"

namespace kelvo::audio {

inline constexpr const char* kNoOutput = "No audio output was found on this device.";

// Shared by the Speaker handle and the output callback.
struct SpeakerState {
  explicit SpeakerState(std::shared_ptr<platform::audio::Clock> clock);

  const std::shared_ptr<platform::audio::Clock> clock;
  const platform::audio::Instant origin;  // when the speaker was opened
  std::mutex queue_mutex;
  std::deque<float> queue;                      // guarded by queue_mutex: one sample per frame
  std::atomic<std::uint64_t> last_callback{0};  // ms from origin to the latest output callback
  std::atomic<float> level{0.0f};               // of the latest output callback, 0 … 1

  std::uint64_t ms_now() const;
};

class Speaker;

struct OpenedSpeaker {
  std::unique_ptr<Speaker> speaker;  // null on failure
  std::string error;                 // kNoOutput or the thread's message
};

class Speaker {
 public:
  // Opens the default output device of the installed host; waits at most 8 s.
  static OpenedSpeaker open_with_reference(
      std::optional<echo::ReferenceCallback> reference = std::nullopt);
  ~Speaker();  // sets the stop flag and joins the speaker thread
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // Queues a block and then rate() / 6 zeros; resampled to rate() when the
  // rates differ and the block is not empty. A block of rate 0 is dropped.
  void play(std::span<const float> samples, std::uint32_t rate);
  // The same without the pause.
  void play_exact(std::span<const float> samples, std::uint32_t rate);
  // Everything queued (pauses included), removed, with rate().
  std::pair<std::vector<float>, std::uint32_t> take_queued();
  float queued_seconds();
  bool is_playing();
  void clear();
  float level() const;

  std::uint32_t rate() const { return rate_; }
  const std::string& fingerprint() const { return fingerprint_; }
  // Ms from the open to the latest output callback (0 before the first), and
  // to now, on the speaker's clock.
  std::uint64_t last_callback() const;
  std::uint64_t ms_since_open() const;

 private:
  Speaker(std::shared_ptr<SpeakerState> state, std::shared_ptr<std::atomic<bool>> stop,
          std::thread thread, std::uint32_t rate, std::string fingerprint);
  void queue(std::span<const float> samples, std::uint32_t rate, bool pause);

  std::string fingerprint_;
  std::shared_ptr<SpeakerState> state_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  std::uint32_t rate_;
};

// The default output device's fingerprint: name (empty when unreadable),
// rate and channel count joined by "|"; nothing without a device or a
// readable default configuration.
std::optional<std::string> output_now();

}  // namespace kelvo::audio
