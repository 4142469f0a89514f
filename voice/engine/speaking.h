// speaking.h: the speaking pipeline's parts outside the engine: sentence
// splitting, the speech jobs of the engine's speak queue with their done
// signals, and the output refresh. VoiceEngine::speak (speaking.cpp) runs
// the pipeline.
//
// A request pushes one speech job and waits until its done signal fires
// (another request, the holder, played or skipped it) or the one-speak
// permit is free; the request holding the permit plays every job of its
// generation in queue order as one stream, keeping about 3 s of audio
// queued on the speaker, and stays 200 ms after its audio has ended so that
// an appended line continues the stream. A raised speak generation (a stop
// or a talked-over decision) ends the holder at its next check; jobs older
// than the current generation are then skipped.
//
// Invariants kept beyond the plain loop:
//   - a job's done signal fires only when its sentences were played or the
//     speech it belongs to was stopped; at a holder's finish, jobs of the
//     current generation stay queued for the next holder (they were
//     appended after the holder's last look at the queue);
//   - when the speaker cannot be reopened in the middle of another
//     request's job, the unplayed rest of that job goes back to the front of
//     the queue, its done signal unfired, so that its request plays it as
//     the next holder or fails itself;
//   - a request whose speech a talked-over decision ended returns only
//     after the decision's "interrupted" and "speaking" off events, and
//     only one of the decision and the holder's finish raises "speaking"
//     off.
//
// Thread safety: the signals are shared by all requests of one engine and
// lock for themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/clock.h"

namespace kelvo::audio {
class Speaker;
}

namespace kelvo::voice {

class VoiceEngine;

// Sentences of `text`: words split at Unicode white space; a sentence ends
// after a word whose last character is ".", "!" or "?", and before a word
// that would take it past 360 bytes (the joining space not counted). A
// longer word stands alone; it is never cut.
std::vector<std::string> sentences(std::string_view text);

// The one-speak permit, the queue's wake-up signal and the done signals of
// one engine, behind one lock and one condition.
struct SpeakSignals {
  std::mutex mutex;
  std::condition_variable changed;  // notified on every change below
  bool permit_free = true;          // guarded by mutex
  bool woken = false;               // guarded by mutex: a wake-up kept until a wait takes it
};

enum class DoneState { waiting, fired, dropped };

// The sending end of a job's done signal: fire() once, or dropped unfired
// when it is destroyed first. A moved-from sender does nothing.
class DoneSender {
 public:
  DoneSender(std::shared_ptr<SpeakSignals> signals, std::shared_ptr<DoneState> state)
      : signals_(std::move(signals)), state_(std::move(state)) {}
  DoneSender(DoneSender&&) noexcept = default;
  DoneSender& operator=(DoneSender&&) = delete;
  ~DoneSender() { settle(DoneState::dropped); }

  void fire() { settle(DoneState::fired); }
  bool sends_to(const std::shared_ptr<DoneState>& receiver) const { return state_ == receiver; }

 private:
  void settle(DoneState to);

  std::shared_ptr<SpeakSignals> signals_;
  std::shared_ptr<DoneState> state_;  // guarded by signals_->mutex
};

struct SpeechJob {
  std::vector<std::string> sentences;
  std::uint64_t generation = 0;  // the speak generation when its request began
  DoneSender done;
};

// When the engine says a playing `speaker` must be replaced (stalled, or
// the default output changed; looked at most every 250 ms of the audio
// clock), opens a new speaker through the engine, moves everything queued
// on `speaker` onto it unchanged and logs how many seconds moved. The new
// speaker, or null when nothing changed.
std::shared_ptr<audio::Speaker> refresh_output(VoiceEngine& engine, audio::Speaker& speaker,
                                               platform::audio::Instant& last_check);

}  // namespace kelvo::voice
