// voice_engine.h: VoiceEngine, the voice process's one engine and the state
// that the protocol, listening and speaking share: the voice folder, the
// loaded speech stack, the listening session, the speaker, the flags of the
// status record, and the operations that prepare models and stop speech.
//
// Route of a folder F: coreml::chosen(F, own voice folder, processor files
// present in F), and never the Neural Engine while a fault record lies in F
// or in the own voice folder (faults are written to the own folder; a
// reused folder may hold one of its own). A true route selects the Neural
// Engine set, a false one the processor set.
//
// Voice folder search (assets(), nothing cached): the own folder when the
// route's set is installed there; else the candidate TEVORA_VOICE_DIR (when
// set, even empty), or the first existing folder of
// <data>/{app.quorilan.desktop,app.tevora.desktop,com.quorilan.desktop}/voice
// (the last when none exists; <data> is speech::data_base(), without it the
// own folder), when the route's set is installed there; else the own folder.
//
// Status record keys: phase ("downloading" | "preparing" | "ready" |
// "not_installed"), installed, listening, speaking, receivedBytes,
// totalBytes, directory, reused, local, voices, projectVocabularyPhrases,
// processor, capabilities.
//
// Locks: each slot has its own BreakableMutex; a holder that threw marks it
// broken, and each operation says what it then does. models() holds the
// speech slot's lock while a stack loads; status() only tries it.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"
#include "voice/engine/audio/echo.h"
#include "voice/engine/audio/speaker.h"
#include "voice/engine/main_queue.h"
#include "voice/engine/permission.h"
#include "voice/engine/speaking.h"
#include "voice/speech/assets.h"
#include "voice/speech/breakable_mutex.h"
#include "voice/speech/coreml.h"
#include "voice/speech/result.h"
#include "voice/speech/stack/speech.h"
#include "voice/speech/text/speakable.h"
#include "voice/speech/turn_detector.h"

namespace kelvo::voice {

namespace fs = std::filesystem;

inline constexpr std::string_view kModelsUnavailable = "Voice models are unavailable.";
inline constexpr std::string_view kDifferentDownload =
    "Voice needs a different download on this Mac. Open Settings to download it.";
inline constexpr std::string_view kSpeakersUnavailable = "The speakers are unavailable.";
inline constexpr std::string_view kTurnUnavailable = "Turn detection is unavailable.";

// A voice engine event goes to a sink (the protocol forwards it).
using EventSink = std::function<void(json::Value event)>;

// A listening session as the engine holds it (its behaviour is the
// listening session's).
class ListeningSession {
 public:
  virtual ~ListeningSession() = default;
  virtual bool active() const = 0;
  virtual void stop() = 0;    // ends the turn; its transcript follows
  virtual void cancel() = 0;  // ends it without a transcript
};

struct EngineOptions {
  speech::AssetSets sets;                          // the asset records of the installed test
  std::function<speech::StackOptions()> stack;     // processor stack options (sets replaced by `sets`)
  coreml::Limits limits;                           // helper call limits
  std::shared_ptr<permission::AuthorizationSource> authorization = permission::system_source();
  Dispatch* main_queue = nullptr;                  // MainQueue::main() when null
  std::function<std::unique_ptr<permission::Waiting>()> waiting = permission::real_waiting;
  // Loads a stack from the assets folder (tests give slow or throwing
  // ones); null: Speech::load_neural_engine / Speech::load_with.
  std::function<speech::Result<std::shared_ptr<speech::Speech>>(const fs::path& assets, bool neural_engine)> load;
  // Loads the end-of-turn detector (tests give fixture graphs); null:
  // turn::TurnDetector::load().
  std::function<speech::Result<std::unique_ptr<turn::TurnDetector>>()> turn_detector;
  // Called by a speaking holder whose 200 ms idle wait ran out, just before
  // it finishes (tests hold it there); null: nothing.
  std::function<void()> idle_ended;
};

class VoiceEngine {
 public:
  static std::shared_ptr<VoiceEngine> create(fs::path voice_folder, EngineOptions options = {});
  ~VoiceEngine();  // cancel, stop_speaking, cancel_install

  const fs::path& voice_folder() const { return own_; }

  void prepare();
  json::Value status();
  permission::Answer microphone_allowed();
  speech::Result<bool> prepare_microphone();
  // Listening in talk mode with `sink` (the listening session's).
  speech::Result<coreml::Done> start_talk(EventSink sink);
  void stop_listening();
  // The speaking pipeline (speaking.h) with the text, the voice (none or
  // unknown: "af_sky") and `sink`. Returns when the text's sentences have
  // been played or skipped: a holder after its audio has played and its
  // idle wait, a request whose job another holder played once its last
  // sentence is queued. Raises "speaking" (active) and "level" (source
  // "speaker") events; fails with the models' or speakers' message.
  speech::Result<coreml::Done> speak(const std::string& text, const std::optional<std::string>& voice,
                                              EventSink sink);
  void stop_speaking();
  void cancel();
  void cancel_install();

  fs::path assets();
  bool begin_preparing();
  speech::Result<std::shared_ptr<speech::Speech>> models();
  // The speaker to play on: the one in the slot while it plays, or while no
  // microphone has closed since it opened and the default output is the
  // same device; else a new one (its opener's message on failure).
  speech::Result<std::shared_ptr<audio::Speaker>> speaker();
  // Whether a playing `speaker` must be replaced: its output stalled (more
  // than 400 ms open and no callback for 400 ms) or the default output
  // changed; looked at most every 250 ms (`last_check` is updated).
  // The times are the audio clock's.
  bool needs_new_speaker(audio::Speaker& speaker, platform::audio::Instant& last_check);
  void forget_saying();
  // Takes the speaker out of its slot and opens a new one; on failure the
  // old one goes back into the slot and the result is null (null too when
  // the slot's lock is broken).
  std::shared_ptr<audio::Speaker> replace_speaker();

  // Raised each time a listening session closes its microphone.
  const std::shared_ptr<std::atomic<std::uint64_t>>& output_generation() const { return output_generation_; }
  const std::shared_ptr<std::atomic<bool>>& microphone_open() const { return microphone_open_; }
  const std::shared_ptr<echo::SharedCanceller>& canceller() const { return canceller_; }

  // For the listening session.
  // Puts `session` in the listening slot; false when its lock is broken.
  bool set_listening(std::shared_ptr<ListeningSession> session);
  std::string vocabulary_text();  // the phrases joined with "/"
  std::string saying();           // a copy; empty when its lock is broken
  // Loads the end-of-turn detector into its slot when empty.
  speech::Result<coreml::Done> ensure_turn_detector();
  speech::Result<float> turn_probability(std::span<const float> samples);
  // A session stored an open microphone / closed it. The echo reference is
  // fed while any microphone is open (a count, so that a late-closing
  // earlier session cannot switch it off under a newer one); each close
  // raises the output generation.
  void microphone_stored();
  void microphone_closed();
  // Stops speech after a talked-over decision (keeps the speaker open) and
  // raises "interrupted" and "speaking" off; false, raising nothing, when
  // nothing was speaking any more. No speak request returns before those
  // events have been raised.
  bool talked_over(const EventSink& sink);
  // The speaking flag as the speaking pipeline sets it.
  void set_speaking(bool on) { speaking_.store(on); }
  std::shared_ptr<platform::audio::Clock> clock() const;

  bool route(const fs::path& folder);
  bool set_installed(const fs::path& folder, bool neural_engine);

  std::uint64_t speak_generation() const { return speak_generation_.load(); }
  bool speaking() const { return speaking_.load(); }
  bool preparing() const { return preparing_.load(); }

 private:
  VoiceEngine(fs::path voice_folder, EngineOptions options);

  speech::Result<std::shared_ptr<speech::Speech>> load(const fs::path& assets, bool neural_engine);
  speech::StackOptions stack_options() const;

  // The speaking pipeline's parts (speaking.cpp).
  speech::Result<coreml::Done> hold(std::uint64_t generation, const std::shared_ptr<DoneState>& own,
                                    const std::optional<std::string>& requested_voice, const EventSink& sink);
  bool play_job(SpeechJob& job, const std::shared_ptr<DoneState>& own, speech::Speech& models,
                const std::string& voice, std::shared_ptr<audio::Speaker>& speaker,
                platform::audio::Instant& last_check, std::optional<std::string>& pending, std::uint64_t generation,
                const EventSink& sink);
  void push_front(SpeechJob job);
  void wake();
  bool wait_wake(std::chrono::milliseconds limit);  // true when woken within the limit
  void release_permit();
  bool stopped_since(std::uint64_t generation) const;

  std::weak_ptr<VoiceEngine> self_;
  const fs::path own_;
  const EngineOptions options_;

  speech::BreakableMutex speech_mutex_;
  std::shared_ptr<speech::Speech> speech_;  // guarded by speech_mutex_
  speech::BreakableMutex listening_mutex_;
  std::shared_ptr<ListeningSession> listening_;  // guarded by listening_mutex_
  speech::BreakableMutex install_mutex_;
  std::shared_ptr<std::atomic<bool>> install_;  // guarded by install_mutex_; never filled in this build
  speech::BreakableMutex vocabulary_mutex_;
  std::vector<std::string> vocabulary_;  // guarded by vocabulary_mutex_
  speech::BreakableMutex speaker_mutex_;
  std::shared_ptr<audio::Speaker> speaker_;  // guarded by speaker_mutex_
  std::atomic<std::uint64_t> speaker_generation_{0};
  const std::shared_ptr<std::atomic<std::uint64_t>> output_generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::shared_ptr<std::atomic<bool>> microphone_open_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<echo::SharedCanceller> canceller_ = std::make_shared<echo::SharedCanceller>();
  std::mutex microphones_mutex_;
  int microphones_ = 0;  // guarded by microphones_mutex_; open microphones of all sessions
  speech::BreakableMutex turn_mutex_;
  std::unique_ptr<turn::TurnDetector> turn_;  // guarded by turn_mutex_
  speech::BreakableMutex saying_mutex_;
  std::string saying_;  // guarded by saying_mutex_
  speech::BreakableMutex said_mutex_;
  names::Said said_;  // guarded by said_mutex_; the word table (empty in this build)
  speech::BreakableMutex queue_mutex_;
  std::deque<SpeechJob> queue_;  // guarded by queue_mutex_: the speak queue
  const std::shared_ptr<SpeakSignals> signals_ = std::make_shared<SpeakSignals>();
  // Held while the speaking flag goes on or off together with the events
  // that say so (a holder's start and finish, a talked-over decision): one
  // of them alone raises "speaking" off, and every speak request passes
  // through it before it returns, so a request that a decision ended
  // replies only after the decision's events. Taken with no other lock held.
  std::mutex speaking_events_mutex_;

  std::atomic<std::uint64_t> speak_generation_{0};
  std::atomic<std::uint64_t> received_bytes_{0};
  std::atomic<bool> speaking_{false};
  std::atomic<bool> preparing_{false};
};

}  // namespace kelvo::voice
