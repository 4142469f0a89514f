// speaking.cpp: see speaking.h; VoiceEngine::speak and its holder.
#include "voice/engine/speaking.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "voice/engine/heard_words.h"
#include "voice/engine/voice_engine.h"
#include "voice/engine/voice_log.h"
#include "voice/speech/voices.h"

namespace kelvo::voice {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSentenceBytes = 360;
constexpr double kQueuedAhead = 3.0;  // seconds of audio kept queued on the speaker
constexpr auto kPoll = 40ms;
constexpr auto kIdle = 200ms;
constexpr std::string_view kDefaultVoice = "af_sky";

bool closes_sentence(const std::string& word) {
  const char last = word.back();
  return last == '.' || last == '!' || last == '?';
}

// A blocking job's result; a job that throws gives `failed`.
template <class F>
auto blocking(F&& job, std::string_view failed) -> decltype(job()) {
  try {
    return job();
  } catch (...) {
    return speech::fail(std::string(failed));
  }
}

std::string seconds_text(std::size_t samples, std::uint32_t rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(samples) / std::max<std::uint32_t>(rate, 1));
  return text;
}

void raise_speaking(const EventSink& sink, bool active) {
  json::Value e = json::Value::object();
  e.set("type", "speaking");
  e.set("active", active);
  sink(std::move(e));
}

void raise_level(const EventSink& sink, float level) {
  json::Value e = json::Value::object();
  e.set("type", "level");
  e.set("source", "speaker");
  e.set("level", static_cast<double>(level));
  sink(std::move(e));
}

}  // namespace

std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::string previous;
  for (std::string& word : white_space_words(text)) {
    if (!current.empty()) {
      if (closes_sentence(previous) || current.size() + word.size() > kSentenceBytes) {
        out.push_back(std::move(current));
        current.clear();
      } else {
        current += ' ';
      }
    }
    current += word;
    previous = std::move(word);
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

void DoneSender::settle(DoneState to) {
  if (!signals_) return;
  {
    std::lock_guard lock(signals_->mutex);
    if (*state_ != DoneState::waiting) return;
    *state_ = to;
  }
  signals_->changed.notify_all();
}

std::shared_ptr<audio::Speaker> refresh_output(VoiceEngine& engine, audio::Speaker& speaker,
                                               platform::audio::Instant& last_check) {
  if (!engine.needs_new_speaker(speaker, last_check)) return nullptr;
  std::shared_ptr<audio::Speaker> fresh;
  try {
    fresh = engine.replace_speaker();
  } catch (...) {
    return nullptr;  // a failed replacement changes nothing
  }
  if (!fresh) return nullptr;
  auto [samples, rate] = speaker.take_queued();
  log_voice("the output stalled or changed; " + seconds_text(samples.size(), rate) +
            " s of the line go on in a new stream");
  fresh->play_exact(samples, rate);
  return fresh;
}

std::shared_ptr<audio::Speaker> VoiceEngine::replace_speaker() {
  std::shared_ptr<audio::Speaker> old;
  {
    auto held = speaker_mutex_.lock();
    if (held.broken()) return nullptr;
    old.swap(speaker_);
  }
  auto fresh = speaker();
  if (fresh) return fresh.value();
  if (old) {
    auto held = speaker_mutex_.lock();
    if (!held.broken()) speaker_ = std::move(old);
  }
  return nullptr;
}

bool VoiceEngine::stopped_since(std::uint64_t generation) const {
  return speak_generation_.load(std::memory_order_acquire) != generation;
}

void VoiceEngine::wake() {
  {
    std::lock_guard lock(signals_->mutex);
    signals_->woken = true;
  }
  signals_->changed.notify_all();
}

bool VoiceEngine::wait_wake(std::chrono::milliseconds limit) {
  const auto audio_clock = clock();
  const platform::audio::Instant end = audio_clock->now() + limit;
  std::unique_lock lock(signals_->mutex);
  // The limit runs on the audio clock, which may be faster than real time:
  // the condition is looked at in short real steps.
  while (!signals_->woken) {
    if (audio_clock->now() >= end) return false;
    signals_->changed.wait_for(lock, 1ms);
  }
  signals_->woken = false;
  return true;
}

void VoiceEngine::release_permit() {
  {
    std::lock_guard lock(signals_->mutex);
    signals_->permit_free = true;
  }
  signals_->changed.notify_all();
}

void VoiceEngine::push_front(SpeechJob job) {
  auto held = queue_mutex_.lock();
  if (!held.broken()) queue_.push_front(std::move(job));
}

speech::Result<coreml::Done> VoiceEngine::speak(const std::string& request_text,
                                                const std::optional<std::string>& voice, EventSink sink) {
  const std::uint64_t generation = speak_generation_.load(std::memory_order_acquire);
  std::string text = speech::speakable(request_text);
  {
    auto held = said_mutex_.lock();
    if (!held.broken()) text = said_.apply(text);
  }
  if (!text.empty()) {
    auto held = saying_mutex_.lock();
    if (!held.broken()) {
      if (!saying_.empty()) saying_ += ' ';
      saying_ += text;
    }
  }
  auto own = std::make_shared<DoneState>(DoneState::waiting);
  {
    DoneSender sender(signals_, own);  // dropped unfired when the push is skipped
    auto held = queue_mutex_.lock();
    if (!held.broken()) queue_.push_back(SpeechJob{sentences(text), generation, std::move(sender)});
  }
  wake();
  // A talked-over decision that ended this request's speech raises its
  // events under the lock: passing through it orders the reply after them.
  const auto after_speaking_events = [this] { std::lock_guard events(speaking_events_mutex_); };
  bool played_by_another = false;
  {
    std::unique_lock lock(signals_->mutex);
    signals_->changed.wait(lock, [&] { return *own == DoneState::fired || signals_->permit_free; });
    played_by_another = *own == DoneState::fired;
    if (!played_by_another) signals_->permit_free = false;
  }
  if (played_by_another) {
    after_speaking_events();
    return coreml::Done{};
  }
  speech::Result<coreml::Done> result = speech::fail(std::string(kSpeakersUnavailable));
  try {
    result = hold(generation, own, voice, sink);
  } catch (...) {
    release_permit();
    throw;
  }
  release_permit();
  after_speaking_events();
  return result;
}

speech::Result<coreml::Done> VoiceEngine::hold(std::uint64_t generation, const std::shared_ptr<DoneState>& own,
                                               const std::optional<std::string>& requested_voice,
                                               const EventSink& sink) {
  if (stopped_since(generation)) {
    log_voice("a line was dropped: speaking was stopped before it began");
    return coreml::Done{};
  }
  const std::string voice(requested_voice && speech::find(*requested_voice) ? std::string_view(*requested_voice)
                                                                           : kDefaultVoice);
  auto models = blocking([&] { return this->models(); }, "The voice models could not start.");
  if (!models) {
    log_voice("the voice models could not be used: " + models.error());
    return models.failure();
  }
  auto opened = blocking([&] { return this->speaker(); }, "The speakers could not start.");
  if (!opened) {
    log_voice("the speakers could not be opened: " + opened.error());
    return opened.failure();
  }
  std::shared_ptr<audio::Speaker> speaker = opened.value();
  if (stopped_since(generation)) {
    log_voice("a line was dropped: speaking was stopped while the voice got ready");
    return coreml::Done{};
  }
  {
    // A decision sees the flag on only once "speaking" on has been raised.
    std::lock_guard events(speaking_events_mutex_);
    speaking_.store(true);
    // A stop that came after the check above has already turned the flag
    // off, and this store would leave it on with nothing to speak (the
    // finish below turns it off only for speech not stopped). Both sides
    // write, then read the other's word (sequentially consistent): either
    // this load sees the stop's raise, or the stop's flag store comes after
    // this one.
    if (speak_generation_.load() != generation) {
      speaking_.store(false);
      log_voice("a line was dropped: speaking was stopped as it began");
      return coreml::Done{};
    }
    raise_speaking(sink, true);
  }
  platform::audio::Instant last_check = clock()->now();
  const auto refresh = [&] {
    if (auto fresh = refresh_output(*this, *speaker, last_check)) speaker = std::move(fresh);
  };

  // The job loop.
  std::optional<std::string> pending;
  bool idle_out = false;
  while (!stopped_since(generation)) {
    std::optional<SpeechJob> job;
    {
      auto held = queue_mutex_.lock();
      if (!held.broken() && !queue_.empty()) {
        job.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (job) {
      if (job->generation == generation) {
        if (!play_job(*job, own, *models.value(), voice, speaker, last_check, pending, generation, sink)) break;
        job->done.fire();
        continue;
      }
      if (job->generation < generation) {
        job->done.fire();
        continue;
      }
      push_front(std::move(*job));  // speech was stopped after this holder's last check
      break;
    }
    if (speaker->is_playing() && !stopped_since(generation)) {
      refresh();
      if (!wait_wake(kPoll)) raise_level(sink, speaker->level());
      continue;
    }
    if (!wait_wake(kIdle)) {
      idle_out = true;
      break;
    }
  }
  if (idle_out && options_.idle_ended) options_.idle_ended();

  // The drain wait (not after a speaker failure).
  while (!pending && speaker->is_playing() && !stopped_since(generation)) {
    refresh();
    raise_level(sink, speaker->level());
    clock()->sleep_for(kPoll);
  }

  // Finish.
  if (pending) {
    log_voice("a line could not be spoken: " + *pending);
    speaker->clear();
  }
  bool kept = false;
  {
    auto held = queue_mutex_.lock();
    if (!held.broken()) {
      // Jobs of the current generation were pushed after this holder's last
      // look at the queue (or put back after a speaker failure): the next
      // holder plays them. Older ones belong to stopped speech.
      const std::uint64_t current = speak_generation_.load(std::memory_order_acquire);
      std::deque<SpeechJob> keep;
      for (SpeechJob& j : queue_) {
        if (j.generation < current) {
          j.done.fire();
        } else {
          keep.push_back(std::move(j));
        }
      }
      queue_.swap(keep);
      kept = !queue_.empty();
    }
  }
  {
    // Either this finish or a talked-over decision turns the flag off and
    // raises "speaking" off, never both.
    std::lock_guard events(speaking_events_mutex_);
    if (!stopped_since(generation)) {
      speaking_.store(false);
      if (!kept) forget_saying();  // the kept lines are still to be said
      raise_level(sink, 0.0f);
      raise_speaking(sink, false);
    }
  }
  if (pending) return speech::fail(*pending);
  return coreml::Done{};
}

bool VoiceEngine::play_job(SpeechJob& job, const std::shared_ptr<DoneState>& own, speech::Speech& models,
                           const std::string& voice, std::shared_ptr<audio::Speaker>& speaker,
                           platform::audio::Instant& last_check, std::optional<std::string>& pending,
                           std::uint64_t generation, const EventSink& sink) {
  for (std::size_t i = 0; i < job.sentences.size(); ++i) {
    if (stopped_since(generation)) return true;
    auto audio = blocking([&] { return models.synthesize(job.sentences[i], voice); }, "That could not be spoken.");
    if (!audio) {
      log_voice("a sentence could not be said and was passed over: " + audio.error());
      continue;
    }
    if (stopped_since(generation)) return true;
    if (!speaker->is_playing()) {
      auto reopened = blocking([&] { return this->speaker(); }, "The speakers could not start.");
      if (!reopened) {
        pending = reopened.error();
        if (!job.done.sends_to(own)) {
          // Another request's line: its unplayed rest waits for that request.
          job.sentences.erase(job.sentences.begin(), job.sentences.begin() + static_cast<std::ptrdiff_t>(i));
          push_front(std::move(job));
        }
        return false;
      }
      speaker = reopened.value();
    }
    const speech::Audio& a = audio.value();
    log_voice("plays " + seconds_text(a.samples.size(), a.rate) + " s");
    speaker->play(a.samples, a.rate);
    while (speaker->queued_seconds() > kQueuedAhead && !stopped_since(generation)) {
      if (auto fresh = refresh_output(*this, *speaker, last_check)) speaker = std::move(fresh);
      raise_level(sink, speaker->level());
      clock()->sleep_for(kPoll);
    }
  }
  return true;
}

}  // namespace kelvo::voice
