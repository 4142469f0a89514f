// listening.h: the listening session, one user turn from the microphone.
//
// start_listening opens the microphone through the engine's echo canceller
// (8 s at most), then the thread "tevora-listen" runs the loop: 16 kHz block
// pairs (cleaned, raw) arrive on a channel of 1,024 pairs that the capture
// sink never waits on; the loop feeds the voice detector in 512-sample
// chunks, raises levels (every 50 ms) and partials (every 1.5 s, never while
// the engine speaks), asks the end-of-turn model whenever the detector holds
// a finished segment, and in talk mode watches the raw audio with a second
// detector for the user talking over the engine's speech. The turn ends by a
// microphone fault, stop, a closed channel, the end-of-turn model (p > 0.5
// while the user is silent), 120 s in all, 30 s without speech or 6 s after
// the last speech; cancel ends it without a transcript. All timing runs on
// the installed audio host's clock.
//
// Events of a normal turn, in order: "listening" (true), "level"s,
// "partial"s, "turn"s, "listening" (false) from the loop, "transcribing",
// perhaps "warning", then "listening" (false), "level" 0 and "transcript"
// from the thread. Nothing is raised after a cancel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voice/engine/audio/capture.h"
#include "voice/engine/voice_engine.h"
#include "voice/speech/breakable_mutex.h"
#include "voice/speech/stack/speech.h"

namespace kelvo::voice {

enum class ListenMode { talk, dictation };

class Listening final : public ListeningSession {
 public:
  Listening(std::shared_ptr<VoiceEngine> engine, std::string vocabulary);

  bool active() const override { return active_.load(std::memory_order_acquire); }
  void stop() override;    // the stop task (waits for the result)
  void cancel() override;  // without a transcript
  void close_microphone();

  // The session's result once published: transcript text or error.
  // Waits until there is one.
  speech::Result<std::string> wait_result();

 private:
  friend speech::Result<coreml::Done> start_listening(const std::shared_ptr<VoiceEngine>&, ListenMode, EventSink);
  friend class ListenLoop;

  void publish(speech::Result<std::string> result);
  void run(ListenMode mode, std::shared_ptr<audio::BlockChannel> channel, EventSink sink);

  const std::weak_ptr<VoiceEngine> engine_;
  const std::string vocabulary_;
  std::mutex result_mutex_;
  std::condition_variable result_ready_;
  std::optional<speech::Result<std::string>> result_;  // guarded by result_mutex_; published once
  speech::BreakableMutex capture_mutex_;
  std::unique_ptr<audio::Capture> capture_;  // guarded by capture_mutex_
  speech::BreakableMutex details_mutex_;
  std::optional<speech::Transcript> details_;  // guarded by details_mutex_
  std::mutex emit_mutex_;                       // held while an event of the session is raised
  std::atomic<bool> stop_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> active_{true};
};

// Starts a session (see the header comment); the error text is the
// `capture_failed` reply.
speech::Result<coreml::Done> start_listening(const std::shared_ptr<VoiceEngine>& engine, ListenMode mode,
                                             EventSink sink);

// Listening threads running in this process (they end on their own after
// a cancel; tests wait for them before the process's globals go).
int listening_threads();

// The level of the last min(1,024, n) samples: clamp((rms - 0.006) / 0.16,
// 0, 1); 0 for an empty window or a value that is not finite.
float frame_level(std::span<const float> samples);

}  // namespace kelvo::voice
