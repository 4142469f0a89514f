// capture.h: the microphone, and the watch that keeps it open.
//
// The listening session creates a CaptureState and a CaptureSink and starts
// the microphone thread (watch_microphone, thread name "microphone"), which
// opens the default input device, sends one open result and then watches the
// device until stopped:
//
//   opening ──ok──▶ watching ──problem──▶ reopen ──▶ watching ...
//      │                │                    │
//      └─fails─▶ ended  └─stop─▶ ended       └─5 reopens used, or 4 failed
//                                              in a row─▶ fault slot set, ended
//
// Every 0.5 s (polling the stop flag every 15 ms) the watch looks for a
// problem: the stream's error callback fired, the default input device now
// has another name, no input callback for more than 3 s, or no stream is open
// (the previous reopen failed). All times come from the host's clock.
//
// Input callback: last callback stamp, frames to mono, then the sink (sink
// mutex, then canceller mutex: nothing takes them in the other order).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/device.h"
#include "voice/engine/audio/channel.h"
#include "voice/engine/audio/echo.h"

namespace kelvo::audio {

inline constexpr const char* kNoMicrophone =
    "No microphone was found. Connect one, or check System Settings → Privacy & Security → "
    "Microphone.";
inline constexpr const char* kMicrophoneNotOpened =
    "The microphone could not be opened. Allow Tevora in System Settings → Privacy & Security "
    "→ Microphone.";
inline constexpr const char* kMicrophoneLost =
    "I can’t hear the microphone. Check that it is connected and chosen as the input in System "
    "Settings → Sound, then try again.";

// Shared by the Capture handle, the microphone thread and the input callbacks.
struct CaptureState {
  explicit CaptureState(std::shared_ptr<platform::audio::Clock> clock);

  const std::shared_ptr<platform::audio::Clock> clock;
  const platform::audio::Instant origin;     // when the listening session created it
  std::atomic<std::uint64_t> last_callback{0};  // ms from origin to the latest input callback
  std::atomic<bool> failed{false};           // set by the input stream's error callback

  std::uint64_t ms_now() const;  // whole ms from origin to now
  std::optional<std::string> fault() const;
  void set_fault(std::string text);

  // The microphone thread's wait between its looks at the device: `d` on
  // the clock, over at once when `stop` is set and wake() called (a dropped
  // capture does both, so that closing the microphone does not wait out the
  // step).
  void pause(std::chrono::nanoseconds d, const std::atomic<bool>& stop);
  void wake();

 private:
  mutable std::mutex fault_mutex_;
  std::optional<std::string> fault_;  // guarded by fault_mutex_
  std::mutex wake_mutex_;
  std::condition_variable woken_;
};

// The cleaned and the raw 16,000 Hz block of the capture side, equally long.
struct BlockPair {
  std::vector<float> cleaned;
  std::vector<float> raw;
};
using BlockChannel = BoundedChannel<BlockPair>;

// The listening session's end of the capture path: its block channel and the
// engine's canceller. Thread-safe.
class CaptureSink {
 public:
  CaptureSink(std::shared_ptr<BlockChannel> channel,
              std::shared_ptr<echo::SharedCanceller> canceller);

  // Takes the sink's mutex, then the canceller's (both waiting), runs the
  // capture side and offers a non-empty pair to the channel without waiting
  // (a full channel drops it).
  void offer(std::span<const float> samples, std::uint32_t rate);

 private:
  std::mutex mutex_;
  std::shared_ptr<BlockChannel> channel_;
  std::shared_ptr<echo::SharedCanceller> canceller_;
};

struct OpenedMicrophone {
  std::unique_ptr<platform::audio::Stream> stream;  // running; null on failure
  std::string device_name;
  std::string error;  // the user's message when stream is null
};

// Open result sent by the microphone thread: nothing when the microphone
// opened, else the failure message.
using OpenResult = std::optional<std::string>;

class Capture {
 public:
  // Opens and starts the default input device of `host` (the installed host
  // when null). Called only on the microphone thread.
  static OpenedMicrophone open(const std::shared_ptr<CaptureSink>& sink,
                               const std::shared_ptr<CaptureState>& state,
                               std::shared_ptr<platform::audio::Host> host = nullptr);

  // The handle of a running microphone (state present) or voice feed (state
  // null) thread.
  Capture(std::shared_ptr<std::atomic<bool>> stop, std::thread thread,
          std::shared_ptr<CaptureState> state);
  ~Capture();  // sets the stop flag and joins the thread
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The fault the microphone thread left; nothing without a state or fault.
  std::optional<std::string> fault() const;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  std::shared_ptr<CaptureState> state_;
};

// The microphone thread's body. Sends exactly one open result; after a
// success watches the device until `stop` is set (header comment).
void watch_microphone(std::shared_ptr<CaptureSink> sink, std::promise<OpenResult> result,
                      std::shared_ptr<CaptureState> state,
                      std::shared_ptr<std::atomic<bool>> stop);

}  // namespace kelvo::audio
