// voice_engine.cpp: see voice_engine.h.
#include "voice/engine/voice_engine.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "voice/engine/listening.h"
#include "voice/engine/voice_log.h"
#include "voice/speech/accelerator.h"
#include "voice/speech/feed/feed.h"
#include "voice/speech/voices.h"

namespace kelvo::voice {

namespace {

// Linux accepts a thread name of at most 16 bytes with its terminator. pthread_setname_np refuses
// a longer one, and its result is not checked here.
constexpr const char* kPrepareThread = "tevora-voice-pr";  // "tevora-voice-prepare" cut to 15 bytes
// The order is the search priority of assets(): the first name whose voice folder exists ends the
// search, complete or not.
constexpr const char* kOtherInstallations[] = {"app.quorilan.desktop", "app.tevora.desktop", "com.quorilan.desktop"};

// The error_code overload does not throw, so a folder that is missing or cannot be examined is
// simply not a folder.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

json::Value capabilities() {
  json::Value c = json::Value::object();
  c.set("projectVocabulary", true);
  c.set("dictation", true);
  c.set("partials", true);
  c.set("talk", true);
  c.set("echoCancellation", true);
  c.set("acousticTurnDetection", true);
  c.set("turnDetection", "smart_turn_v3.2");
  return c;
}

}  // namespace

// The engine keeps only a weak reference to itself, set after construction, so that prepare() and
// start_talk() can hand out owning pointers without a cycle keeping the engine alive for ever.
std::shared_ptr<VoiceEngine> VoiceEngine::create(fs::path voice_folder, EngineOptions options) {
  (void)feed::setting();  // the one-time voice-feed setting (only a notice in this build)
  std::shared_ptr<VoiceEngine> engine(new VoiceEngine(std::move(voice_folder), std::move(options)));
  engine->self_ = engine;
  return engine;
}

VoiceEngine::VoiceEngine(fs::path voice_folder, EngineOptions options)
    : own_(std::move(voice_folder)), options_(std::move(options)) {}

VoiceEngine::~VoiceEngine() {
  cancel();
  stop_speaking();
  cancel_install();
}

// The sets come last, so the stack is built from the same asset records that the installed tests
// use, whatever options_.stack returned.
speech::StackOptions VoiceEngine::stack_options() const {
  speech::StackOptions s = options_.stack ? options_.stack() : speech::StackOptions{};
  s.sets = options_.sets;
  return s;
}

bool VoiceEngine::route(const fs::path& folder) {
  if (coreml::faulted(folder)) return false;
  return coreml::chosen(folder, own_, speech::processor_installed(folder, options_.sets), options_.sets);
}

// One absent file makes the whole set count as not installed.
bool VoiceEngine::set_installed(const fs::path& folder, bool neural_engine) {
  const speech::AssetSet set = neural_engine ? options_.sets.neural_engine : options_.sets.processor;
  for (const speech::VoiceAsset& a : set) {
    if (!a.present(folder)) return false;
  }
  return true;
}

fs::path VoiceEngine::assets() {
  if (set_installed(own_, route(own_))) return own_;
  fs::path candidate;
  if (const char* chosen = std::getenv("TEVORA_VOICE_DIR")) {
    candidate = chosen;
  } else if (const auto data = speech::data_base()) {
    for (const char* name : kOtherInstallations) {
      candidate = *data / name / "voice";
      // Existence alone ends the search. If no folder exists, candidate keeps the path of the last
      // name.
      if (is_folder(candidate)) break;
    }
  } else {
    return own_;
  }
  // The route is worked out again for the candidate, so it may be judged by a different set than
  // the own folder was.
  return set_installed(candidate, route(candidate)) ? candidate : own_;
}

// On true the caller owes the lowering of preparing_. prepare() does that when its thread ends, or
// at once when no thread can start.
bool VoiceEngine::begin_preparing() {
  const fs::path folder = assets();
  if (!route(folder) || !speech::packs_installed(folder, options_.sets)) return false;
  preparing_.store(true);
  return true;
}

void VoiceEngine::prepare() {
  if (!begin_preparing()) return;
  std::shared_ptr<VoiceEngine> self = self_.lock();
  try {
    // The captured shared pointer keeps the engine alive until the load ends, since nobody joins
    // this thread. An exception leaving it would terminate the process, hence the catch-all
    // inside.
    std::thread t([self] {
      try {
        (void)self->models();  // the outcome is the slot's (and the fault record's)
      } catch (...) {
      }
      self->preparing_.store(false);
    });
    ::pthread_setname_np(t.native_handle(), kPrepareThread);
    t.detach();
  } catch (const std::system_error&) {
    preparing_.store(false);
  }
}

// options_.limits reaches only the Neural Engine loader; the stack options go to both.
speech::Result<std::shared_ptr<speech::Speech>> VoiceEngine::load(const fs::path& assets, bool neural_engine) {
  if (options_.load) return options_.load(assets, neural_engine);
  if (neural_engine) return speech::Speech::load_neural_engine(assets, stack_options(), options_.limits);
  return speech::Speech::load_with(assets, {}, "", stack_options());
}

// The lock is held through the load, so callers that arrive together wait and then share one
// stack. A load that merely fails leaves the slot empty and the next call tries again; a loader
// that throws breaks the lock, and each later call fails without loading.
speech::Result<std::shared_ptr<speech::Speech>> VoiceEngine::models() {
  auto held = speech_mutex_.lock();
  if (held.broken()) return speech::fail(std::string(kModelsUnavailable));
  if (speech_) return speech_;
  const fs::path folder = assets();
  const bool processor = speech::processor_installed(folder, options_.sets);
  if (route(folder) && speech::packs_installed(folder, options_.sets)) {
    auto neural = load(folder, true);
    if (neural) {
      speech_ = neural.value();
      return speech_;
    }
    // Recorded before either way out, so the next call's route is the processor's instead of the
    // same failing load. With processor files present, this call goes on to load them.
    coreml::record_fault(own_, neural.error());
    if (!processor) return speech::fail(std::string(kDifferentDownload));
  }
  auto stack = load(folder, false);
  if (!stack) return stack.failure();
  // The own folder is given even when the assets came from a reused one. A stack without this
  // part, such as the tests' empty one, skips the step.
  if (auto& p = stack.value()->parts().processor) p->set_record_folder(own_);
  speech_ = stack.value();
  return speech_;
}

// Each slot is read under its own short lock, one after another, so the record is not one atomic
// snapshot. A slot whose lock is broken reads as off or zero, and the status still answers.
json::Value VoiceEngine::status() {
  const fs::path folder = assets();
  const bool neural = route(folder);
  const bool installed = set_installed(folder, neural);
  bool downloading = false;
  {
    auto held = install_mutex_.lock();
    downloading = !held.broken() && install_ != nullptr;
  }
  bool listening = false;
  {
    auto held = listening_mutex_.lock();
    listening = !held.broken() && listening_ && listening_->active();
  }
  json::Value r = json::Value::object();
  // The first match wins: a complete set that is being loaded reports "preparing", not "ready".
  r.set("phase", downloading              ? "downloading"
                 : preparing_.load()      ? "preparing"
                 : installed              ? "ready"
                                          : "not_installed");
  r.set("installed", installed);
  r.set("listening", listening);
  r.set("speaking", speaking_.load());
  r.set("receivedBytes", downloading ? received_bytes_.load() : speech::received_bytes(folder, options_.sets));
  std::uint64_t total = 0;
  for (const speech::VoiceAsset& a : neural ? options_.sets.neural_engine : options_.sets.processor) total += a.size;
  r.set("totalBytes", total);
  r.set("directory", folder.string());
  r.set("reused", folder != own_);
  r.set("local", true);
  json::Value voices = json::Value::array();
  for (const speech::Voice& v : speech::catalogue()) voices.push(v.serialize());
  r.set("voices", voices);
  std::size_t phrases = 0;
  {
    auto held = vocabulary_mutex_.lock();
    if (!held.broken()) phrases = vocabulary_.size();
  }
  r.set("projectVocabularyPhrases", phrases);
  json::Value processor;
  {
    // models() keeps this lock for a whole load, so waiting here would stall the status just as
    // long. When the lock is taken, the accelerator's own status is used below.
    auto held = speech_mutex_.try_lock();
    if (held.owns() && !held.broken() && speech_ &&
        std::dynamic_pointer_cast<speech::NeuralEngineBackend>(speech_->parts().recognition)) {
      processor = json::Value::object();
      processor.set("recognition", "neural-engine");
      processor.set("synthesis", "neural-engine");
    }
  }
  if (processor.is_null()) {
    if (auto p = accelerator::processor_status()) processor = *p;
  }
  r.set("processor", processor);
  r.set("capabilities", capabilities());
  return r;
}

// The authorization source is dereferenced, so options must not carry a null one.
permission::Answer VoiceEngine::microphone_allowed() {
  return permission::microphone_allowed(*options_.authorization);
}

speech::Result<bool> VoiceEngine::prepare_microphone() {
  auto waiting = options_.waiting();
  return permission::request_microphone(options_.authorization,
                                        options_.main_queue ? *options_.main_queue : MainQueue::main(), *waiting);
}

speech::Result<coreml::Done> VoiceEngine::start_talk(EventSink sink) {
  return start_listening(self_.lock(), ListenMode::talk, std::move(sink));
}

speech::Result<std::shared_ptr<audio::Speaker>> VoiceEngine::speaker() {
  auto held = speaker_mutex_.lock();
  if (held.broken()) return speech::fail(std::string(kSpeakersUnavailable));
  // Read before opening. If a microphone closes meanwhile, say 3 becomes 4, the stored 3 no longer
  // matches and the next idle call opens a new speaker.
  const std::uint64_t generation = output_generation_->load();
  if (speaker_) {
    if (speaker_->is_playing()) return speaker_;
    if (generation == speaker_generation_.load()) {
      const auto now = audio::output_now();
      // An unknown default output keeps the present speaker; only a known, different device
      // replaces it.
      if (!now || *now == speaker_->fingerprint()) return speaker_;
    }
    // Emptied before opening, so after a failed open the slot holds nothing and the next call
    // tries again.
    speaker_.reset();
  }
  audio::OpenedSpeaker opened = audio::Speaker::open_with_reference(echo::make_reference(microphone_open_, canceller_));
  if (!opened.speaker) return speech::fail(opened.error);
  speaker_generation_.store(generation);
  speaker_ = std::shared_ptr<audio::Speaker>(std::move(opened.speaker));
  return speaker_;
}

bool VoiceEngine::needs_new_speaker(audio::Speaker& speaker, platform::audio::Instant& last_check) {
  using namespace std::chrono_literals;
  if (!speaker.is_playing()) return false;
  const auto now = clock()->now();
  if (now - last_check < 250ms) return false;
  // Moved only when a check is really made, so frequent calls cannot keep putting it off.
  last_check = now;
  const std::uint64_t opened = speaker.ms_since_open();
  const std::uint64_t last = speaker.last_callback();
  // A callback between the two reads can make last the larger, and the unsigned difference would
  // wrap. Opened 1000 and last 550 give 450, a stall; last 1002 gives 0.
  const std::uint64_t quiet = opened > last ? opened - last : 0;
  if (speaker.is_playing() && opened > 400 && quiet > 400) return true;  // the output has stalled
  const auto device = audio::output_now();
  return device && *device != speaker.fingerprint();
}

// The session stays in its slot, unlike in cancel(), and is stopped after the lock is released, so
// other users of the slot need not wait for it.
void VoiceEngine::stop_listening() {
  std::shared_ptr<ListeningSession> session;
  {
    auto held = listening_mutex_.lock();
    if (held.broken()) return;
    session = listening_;
  }
  if (session) session->stop();
}

// Only the pointer changes: a session already in the slot is neither stopped nor cancelled here.
bool VoiceEngine::set_listening(std::shared_ptr<ListeningSession> session) {
  auto held = listening_mutex_.lock();
  if (held.broken()) return false;
  listening_ = std::move(session);
  return true;
}

std::string VoiceEngine::vocabulary_text() {
  auto held = vocabulary_mutex_.lock();
  std::string out;
  if (held.broken()) return out;
  for (std::size_t i = 0; i < vocabulary_.size(); ++i) {
    if (i > 0) out += '/';
    out += vocabulary_[i];
  }
  return out;
}

std::string VoiceEngine::saying() {
  auto held = saying_mutex_.lock();
  return held.broken() ? std::string() : saying_;
}

// The lock is held while loading, so two callers cannot load twice. A failed load leaves the slot
// empty for another try.
speech::Result<coreml::Done> VoiceEngine::ensure_turn_detector() {
  auto held = turn_mutex_.lock();
  if (held.broken()) return speech::fail(std::string(kTurnUnavailable));
  if (turn_) return coreml::Done{};
  auto loaded = options_.turn_detector ? options_.turn_detector() : turn::TurnDetector::load();
  if (!loaded) return speech::fail(loaded.error());
  turn_ = std::move(loaded.value());
  return coreml::Done{};
}

// Never loads: ensure_turn_detector() must have succeeded first. The lock lets one caller at a
// time use the detector.
speech::Result<float> VoiceEngine::turn_probability(std::span<const float> samples) {
  auto held = turn_mutex_.lock();
  if (held.broken() || !turn_) return speech::fail(std::string(kTurnUnavailable));
  return turn_->probability(samples);
}

void VoiceEngine::microphone_stored() {
  std::lock_guard lock(microphones_mutex_);
  ++microphones_;
  microphone_open_->store(true);
}

void VoiceEngine::microphone_closed() {
  {
    std::lock_guard lock(microphones_mutex_);
    // Sessions A and B open, count 2; A closes, count 1 and the flag stays on; B closes, count 0
    // and it goes off. An extra close leaves 0.
    if (microphones_ > 0) --microphones_;
    microphone_open_->store(microphones_ > 0);
  }
  output_generation_->fetch_add(1);
}

bool VoiceEngine::talked_over(const EventSink& sink) {
  // The generation is raised and the events are written under the lock: the
  // holder that the raise ends cannot reply in between.
  std::lock_guard events(speaking_events_mutex_);
  // The exchange lets just one caller see true, so two decisions about the same speech raise one
  // pair of events.
  if (!speaking_.exchange(false)) return false;  // it ended, or another decision stopped it
  speak_generation_.fetch_add(1);
  forget_saying();
  {
    auto held = speaker_mutex_.lock();
    if (!held.broken() && speaker_) speaker_->clear();  // stays open in the slot
  }
  log_voice("talked over (words), so speaking stopped");
  json::Value interrupted = json::Value::object();
  interrupted.set("type", "interrupted");
  interrupted.set("by", "words");
  // The sink runs with speaking_events_mutex_ held, which is not recursive, so it must not call
  // back into anything that takes that lock.
  sink(std::move(interrupted));
  json::Value speaking = json::Value::object();
  speaking.set("type", "speaking");
  speaking.set("active", false);
  sink(std::move(speaking));
  return true;
}

std::shared_ptr<platform::audio::Clock> VoiceEngine::clock() const { return platform::audio::host()->clock(); }

// The generation rises even when nothing is speaking; only the log line depends on the flag. No
// event is raised here, unlike in talked_over().
void VoiceEngine::stop_speaking() {
  if (speaking_.load()) {
    log_voice("asked to stop speaking");
  }
  speak_generation_.fetch_add(1);
  speaking_.store(false);
  forget_saying();
  std::shared_ptr<audio::Speaker> old;
  {
    auto held = speaker_mutex_.lock();
    if (held.broken()) return;
    // Taken out under the lock and cleared outside it.
    old.swap(speaker_);
  }
  if (old) old->clear();  // the next speech opens a new speaker
}

void VoiceEngine::cancel() {
  std::shared_ptr<ListeningSession> session;
  {
    auto held = listening_mutex_.lock();
    if (held.broken()) return;
    // The swap empties the slot, so a second cancel finds no session and does nothing.
    session.swap(listening_);
  }
  if (session) session->cancel();
}

// Only raises the shared flag; it neither waits nor empties the slot.
void VoiceEngine::cancel_install() {
  auto held = install_mutex_.lock();
  if (!held.broken() && install_) install_->store(true);
}

void VoiceEngine::forget_saying() {
  auto held = saying_mutex_.lock();
  if (!held.broken()) saying_.clear();
}

}  // namespace kelvo::voice
