/*
 * Runs a listening session from opening the microphone to publishing its result. start_listening
 * opens the capture on one thread, then starts a detached thread whose loop takes pairs of raw and
 * cleaned audio from a channel. The loop feeds the voice detectors, raises levels and partials,
 * notices the user talking over the engine, and returns a text or an error, which run() raises as
 * events and then publishes. stop() and cancel() work from other threads through atomic flags that
 * the loop polls, and they close the microphone themselves. The capture, the result and the
 * raising of the loop's events each have their own mutex.
 */
#include "voice/engine/listening.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <system_error>
#include <thread>

#include "platform/audio/device.h"
#include "voice/engine/heard_words.h"
#include "voice/engine/voice_log.h"

namespace kelvo::voice {
namespace {

using namespace std::chrono_literals;
using platform::audio::Instant;

constexpr std::string_view kVoicePackFirst = "Download the optional local voice pack first.";
constexpr std::string_view kMicrophoneUnavailable = "The microphone is unavailable.";
constexpr std::string_view kCancelled = "Listening cancelled.";
constexpr std::size_t kChannelPairs = 1024;
constexpr std::size_t kChunk = 512;           // detector window
// Lengths are in samples at 16000 a second: 4000 / 16000 is 0.25 s and 640000 / 16000 is 40 s.
constexpr std::size_t kMinimumTurn = 4000;    // 0.25 s
constexpr std::size_t kPartialLimit = 640000; // 40 s

// Detached listening threads: counted up before a thread is created and down as the last statement
// of its body.
std::atomic<int> g_threads{0};

void log_line(const std::string& message) { log_voice(message); }

json::Value event(const char* type) {
  json::Value e = json::Value::object();
  e.set("type", type);
  return e;
}

// talk is sent only when given: the event that opens a session carries it, the closing ones do
// not.
void raise_listening(const EventSink& sink, bool active, std::optional<bool> talk = std::nullopt) {
  json::Value e = event("listening");
  e.set("active", active);
  if (talk) e.set("talk", *talk);
  sink(std::move(e));
}

void raise_level(const EventSink& sink, float level) {
  json::Value e = event("level");
  e.set("source", "microphone");
  e.set("level", static_cast<double>(level));
  sink(std::move(e));
}

void raise_partial(const EventSink& sink, const std::string& text, bool talk) {
  json::Value e = event("partial");
  e.set("text", text);
  e.set("final", false);
  e.set("talk", talk);
  sink(std::move(e));
}

void raise_text(const EventSink& sink, const char* type, const char* key, const std::string& text) {
  json::Value e = event(type);
  e.set(key, text);
  sink(std::move(e));
}

using Detector = std::unique_ptr<sherpa::VoiceDetector>;

// All audio of the turn and its voice detector.
struct Utterance {
  // What gets transcribed: cleaned audio at first, raw audio once restart() has switched modes.
  std::vector<float> samples;
  std::vector<float> feed;  // not yet given to the detector; < 512 after feed_detector
  // Raw audio of the whole session, kept in both modes, so that restart() can go back to samples
  // from before the talking over was noticed.
  std::vector<float> raw_history;
  Detector detector;
  bool raw_mode = false;

  void append(const audio::BlockPair& pair) {
    raw_history.insert(raw_history.end(), pair.raw.begin(), pair.raw.end());
    const auto& block = raw_mode ? pair.raw : pair.cleaned;
    samples.insert(samples.end(), block.begin(), block.end());
    feed.insert(feed.end(), block.begin(), block.end());
  }
  // Gives the detector whole windows only and keeps the rest for the next call: of 1300 samples,
  // 1024 go in and 276 stay.
  void feed_detector() {
    std::size_t at = 0;
    for (; feed.size() - at >= kChunk; at += kChunk)
      detector->accept_waveform(std::span<const float>(feed).subspan(at, kChunk));
    feed.erase(feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Starts the turn again from raw_history[start], which must not lie past its end. The fresh
  // detector has to be in place before feeding, and feed is replaced so that no cleaned samples
  // left over are mixed with raw ones.
  void restart(std::size_t start, Detector fresh) {
    raw_mode = true;
    detector = std::move(fresh);
    samples.assign(raw_history.begin() + static_cast<std::ptrdiff_t>(start), raw_history.end());
    feed = samples;
    feed_detector();
  }
  // Counts a waiting segment as well as speech at this moment, so a word that ended within the
  // last block is not missed.
  bool voiced() const { return detector->detected() || !detector->empty(); }
};

// A pair waiting in the channel, or nothing, without waiting.
std::optional<audio::BlockPair> take_now(audio::BlockChannel& channel) { return channel.receive_for(0ns); }

}  // namespace

int listening_threads() { return g_threads.load(); }

float frame_level(std::span<const float> samples) {
  const std::size_t n = std::min<std::size_t>(1024, samples.size());
  if (n == 0) return 0;
  double sum = 0;
  for (float x : samples.subspan(samples.size() - n)) sum += static_cast<double>(x) * x;
  const double r = std::sqrt(sum / static_cast<double>(n));
  const double level = std::clamp((r - 0.006) / 0.16, 0.0, 1.0);
  // A NaN sample passes through clamp unchanged, so it is turned into 0 here.
  return std::isfinite(level) ? static_cast<float>(level) : 0.0f;
}

// The engine is held weakly; each use locks it and allows for its being gone.
Listening::Listening(std::shared_ptr<VoiceEngine> engine, std::string vocabulary)
    : engine_(std::move(engine)), vocabulary_(std::move(vocabulary)) {}

// The first result wins: after a cancel has published, whatever the loop returns later is dropped.
void Listening::publish(speech::Result<std::string> result) {
  {
    std::lock_guard lock(result_mutex_);
    if (result_) return;  // published once
    result_ = std::move(result);
  }
  result_ready_.notify_all();
}

// Blocks until publish() has run. The result is copied out, so several callers can wait for it.
speech::Result<std::string> Listening::wait_result() {
  std::unique_lock lock(result_mutex_);
  result_ready_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

// The capture is taken out under the lock, so of several callers just one closes it and tells the
// engine. The lock is held through the join, so a second caller returns only when the microphone
// is down.
void Listening::close_microphone() {
  std::unique_ptr<audio::Capture> capture;
  auto held = capture_mutex_.lock();
  if (held.broken()) return;
  capture.swap(capture_);
  if (!capture) return;
  capture.reset();  // stops and joins the microphone thread
  if (auto engine = engine_.lock()) engine->microphone_closed();
}

// The flag is set before the microphone closes, so the loop takes in the audio still queued and
// finishes the turn. It must not be called from the session's event sink: the listening thread
// would wait for its own result.
void Listening::stop() {
  stop_.store(true);
  close_microphone();
  (void)wait_result();  // the transcript reaches the application as the thread's event
}

// Must not be called from within an event of the loop, whose thread already holds emit_mutex_.
void Listening::cancel() {
  cancel_.store(true);
  { std::lock_guard<std::mutex> raising(emit_mutex_); }  // the event being raised, if any, has gone out
  active_.store(false);
  close_microphone();
  // Releases a waiting stop() at once, without waiting for the loop to see the flag.
  publish(speech::fail(std::string(kCancelled)));
}

// The loop of one session (listen_loop and Finish).
class ListenLoop {
 public:
  ListenLoop(VoiceEngine& engine, Listening& session, ListenMode mode, audio::BlockChannel& channel,
             const EventSink& sink)
      : engine_(engine), session_(session), talk_(mode == ListenMode::talk), channel_(channel), sink_(sink),
        clock_(engine.clock()) {}

  // Loads the models, then repeats: check for a fault, check for a stop, take at most one pair, do
  // the timed work. Cancel is checked after the slow steps, so a cancelled session ends soon.
  speech::Result<std::string> run() {
    auto models = engine_.models();
    if (!models) return speech::fail(models.error());
    speech_ = models.value();
    if (talk_) {
      if (auto loaded = engine_.ensure_turn_detector(); !loaded) return speech::fail(loaded.error());
    }
    if (cancelled()) return speech::fail(std::string(kCancelled));
    auto detector = speech_->detector();
    if (!detector) return speech::fail(detector.error());
    u_.detector = std::move(detector.value());
    // Talk mode has a second detector, fed with raw audio while the engine speaks, so that its
    // state stays apart from the turn's own detector.
    if (talk_) {
      auto barge = speech_->detector();
      if (!barge) return speech::fail(barge.error());
      barge_in_ = std::move(barge.value());
    }
    // Set after the models have loaded, so loading time does not count towards the turn's limits.
    started_ = last_level_ = last_partial_ = last_voice_ = last_barge_in_ = clock_->now();
    if (cancelled()) return speech::fail(std::string(kCancelled));

    for (;;) {
      {
        std::optional<std::string> fault;
        if (auto held = session_.capture_mutex_.lock(); !held.broken() && session_.capture_)
          fault = session_.capture_->fault();
        if (fault) return speech::fail(*fault);
      }
      // Everything queued joins the turn before it finishes. A rest of fewer than 512 samples
      // skips the detector but is still in the audio to be transcribed.
      if (session_.stop_.load(std::memory_order_acquire)) {
        while (auto pair = take_now(channel_)) u_.append(*pair);
        u_.feed_detector();
        heard_ = heard_ || u_.voiced();
        return finish();
      }
      if (auto pair = receive()) {
        auto step = frame(*pair);
        if (!step) return speech::fail(step.error());
        if (step.value()) return finish();
        if (cancelled()) return speech::fail(std::string(kCancelled));
      }
      // Runs even when no pair arrived, so the time limits also hold while the channel is quiet.
      if (auto step = periodic(); step) return finish();
      if (cancelled()) return speech::fail(std::string(kCancelled));
    }
  }

 private:
  bool cancelled() const { return session_.cancel_.load(std::memory_order_acquire); }
  double since(Instant t) const { return std::chrono::duration<double>(clock_->now() - t).count(); }

  // A pair within 40 ms of the clock; the wait ends as soon as one arrives.
  std::optional<audio::BlockPair> receive() { return channel_.receive_for(clock_->real_span(40ms)); }

  // One pair; true when the turn is over (the end-of-turn model said so).
  speech::Result<bool> frame(const audio::BlockPair& pair) {
    u_.append(pair);
    const float level = frame_level(u_.samples);
    u_.feed_detector();
    const bool voiced = u_.voiced();
    // Only speech at this moment moves last_voice_; a waiting segment sets heard_ but does not put
    // off the silence limit.
    if (u_.detector->detected()) last_voice_ = clock_->now();
    heard_ = heard_ || voiced;

    // The position in raw_history up to which the barge-in detector has been fed; a rest shorter
    // than a window waits for the next frame.
    std::size_t next_raw = raw_fed_;
    if (barge_in_) {
      if (u_.raw_mode || !engine_.speaking()) {
        next_raw = u_.raw_history.size();  // audio heard while nothing is spoken never reaches it
      } else {
        for (; u_.raw_history.size() - next_raw >= kChunk; next_raw += kChunk)
          barge_in_->accept_waveform(std::span<const float>(u_.raw_history).subspan(next_raw, kChunk));
        // Only detected() matters for this detector, so its finished segments are thrown away.
        barge_in_->clear();
        if (barge_in_->detected() && since(last_barge_in_) >= 0.4) {
          if (auto step = talked_over_check(); !step) return speech::fail(step.error());
          if (cancelled()) return false;  // raises nothing more: the loop ends after this frame
          if (u_.raw_mode) next_raw = u_.raw_history.size();
        }
      }
    }
    // The highest level since the last event, so a short peak between two level events still
    // shows.
    peak_ = std::max(peak_, level);
    // A finished segment is the moment to ask the end-of-turn model, over all the audio of the
    // turn so far.
    if (talk_ && !u_.detector->empty()) {
      auto p = engine_.turn_probability(u_.samples);
      if (!p) return speech::fail(p.error());
      json::Value turn = event("turn");
      turn.set("probability", static_cast<double>(p.value()));
      sink_(std::move(turn));
      while (auto more = take_now(channel_)) u_.append(*more);
      // Audio that came in while the model ran is fed first. If the user has started speaking
      // again by then, even a high probability does not end the turn.
      u_.feed_detector();
      if (p.value() > 0.5f && !u_.detector->detected()) return true;
    }
    // Without this an old segment would make the end-of-turn model run again on every frame.
    u_.detector->clear();
    raw_fed_ = next_raw;
    return false;
  }

  // Transcribes the latest raw audio and compares it with what the engine is saying. Only a result
  // of 2, together with speech that was really stopped, changes the turn.
  speech::Result<coreml::Done> talked_over_check() {
    last_barge_in_ = clock_->now();
    // 3 s, or 1.5 s once an echo has been recognised. With 60000 raw samples the window starts at
    // 12000 or at 36000; with fewer samples than the window it starts at 0.
    const std::size_t window = suspicious_ ? 24000 : 48000;
    const std::size_t start = u_.raw_history.size() > window ? u_.raw_history.size() - window : 0;
    const std::string heard = speech_->transcribe(std::span<const float>(u_.raw_history).subspan(start));
    // Read before talked_over() stops the speech, because the line is needed afterwards to strip
    // the echo.
    const std::string said = engine_.saying();
    const int c = classify_heard(heard, said, suspicious_);
    // Stays set for the rest of the session: later windows are shorter and a lone heard word is
    // ignored.
    if (c == 1) suspicious_ = true;
    // A cancel that came while the window was transcribed raises nothing
    // more; the loop ends at its cancel check.
    if (c != 2 || cancelled()) return coreml::Done{};
    // The speech may have ended (or been stopped) while the window was
    // transcribed: its saying is then cleared, and any two words would pass
    // for the user's. Only a decision that stopped the speech starts the turn
    // again from the raw window; otherwise the turn goes on as it was.
    if (!engine_.talked_over(sink_)) return coreml::Done{};
    const std::string text = strip_echo(heard, said);
    raise_partial(sink_, text, talk_);
    // Recorded as if periodic() had raised it, so the same text is not sent twice and the next
    // partial is at least 1.5 s away.
    last_partial_text_ = text;
    last_partial_ = clock_->now();
    // Kept for later partials and the final text, since the restarted raw audio can still begin
    // with the echo.
    said_ = said;
    auto fresh = speech_->detector();
    if (!fresh) return speech::fail(fresh.error());
    u_.restart(start, std::move(fresh.value()));
    last_voice_ = clock_->now();
    heard_ = true;
    return coreml::Done{};
  }

  // Levels, partials and limits; true when a limit ends the turn.
  bool periodic() {
    if (since(last_level_) >= 0.05) {
      raise_level(sink_, peak_);
      last_level_ = clock_->now();
      peak_ = 0;
    }
    // Each partial transcribes the whole turn again, hence the pause between them and the 40 s
    // limit. A longer turn gets no more partials, but its final text still covers all of it.
    if (heard_ && !engine_.speaking() && since(last_partial_) >= 1.5 && u_.samples.size() < kPartialLimit) {
      std::string text;
      auto with_words = speech_->transcribe_with_vocabulary(u_.samples, session_.vocabulary_);
      if (with_words) {
        text = with_words.value();
      } else {
        raise_text(sink_, "warning", "message", with_words.error());
        text = speech_->transcribe(u_.samples);
      }
      text = strip_echo(text, said_);
      if (!cancelled() && text != last_partial_text_) {
        raise_partial(sink_, text, talk_);
        last_partial_text_ = text;
      }
      // Taken after the transcription, so a slow one is not followed at once by the next.
      last_partial_ = clock_->now();
    }
    // 120 s ends a turn in both modes. Talk mode also ends after 30 s without any voice, or 6 s
    // after the last; dictation does not end on silence.
    if (since(started_) > 120) return true;
    if (talk_ && !heard_ && since(started_) > 30) return true;
    if (talk_ && heard_ && since(last_voice_) > 6) return true;
    return false;
  }

  // Closes the microphone and reports the end of listening before the slow final transcription.
  speech::Result<std::string> finish() {
    session_.close_microphone();
    session_.active_.store(false);
    raise_listening(sink_, false);
    if (cancelled()) return speech::fail(std::string(kCancelled));
    // Too little audio is a success with an empty text, not an error: 3999 samples give an empty
    // transcript, 4000 are transcribed.
    if (!heard_ || u_.samples.size() < kMinimumTurn) return std::string();
    sink_(event("transcribing"));
    std::string text;
    auto detailed = speech_->transcribe_detailed(u_.samples, session_.vocabulary_);
    if (!detailed) {
      raise_text(sink_, "warning", "message", detailed.error());
      text = speech_->transcribe(u_.samples);
    } else {
      text = detailed.value().text;
      // Left for run(), which adds the route, length and confidence to the transcript event.
      if (auto held = session_.details_mutex_.lock(); !held.broken()) session_.details_ = detailed.value();
    }
    return strip_echo(text, said_);
  }

  VoiceEngine& engine_;
  Listening& session_;
  const bool talk_;
  audio::BlockChannel& channel_;
  // Refers to the wrapper in run(), which is declared before the loop there and so outlives it.
  const EventSink& sink_;
  const std::shared_ptr<platform::audio::Clock> clock_;
  std::shared_ptr<speech::Speech> speech_;
  Utterance u_;
  // Null in dictation, which is how frame() knows to skip the talking-over check.
  Detector barge_in_;
  bool heard_ = false;
  Instant started_{}, last_level_{}, last_partial_{}, last_voice_{}, last_barge_in_{};
  float peak_ = 0;
  std::string last_partial_text_, said_;
  bool suspicious_ = false;
  std::size_t raw_fed_ = 0;
};

void Listening::run(ListenMode mode, std::shared_ptr<audio::BlockChannel> channel, EventSink raw_sink) {
  // Each event is raised under emit_mutex_ and only before a cancel, which
  // takes the mutex once its flag is set: when cancel() returns, nothing of
  // this session is being raised and nothing follows. (The loop checks the
  // flag between steps, but a cancel can land between a check and a level.)
  const EventSink sink = [this, &raw_sink](json::Value event) {
    std::lock_guard<std::mutex> raising(emit_mutex_);
    if (!cancel_.load(std::memory_order_acquire)) raw_sink(std::move(event));
  };
  auto engine = engine_.lock();
  speech::Result<std::string> r = speech::fail(std::string(kModelsUnavailable));
  // The loop's detectors take milliseconds to tear down: they go once the
  // result is out, when this function returns.
  std::optional<ListenLoop> loop;
  if (engine) r = loop.emplace(*engine, *this, mode, *channel, sink).run();
  // Needed when the loop ended with an error; after finish() the capture is already gone and this
  // does nothing.
  close_microphone();
  active_.store(false);
  // cancel() publishes the result itself, so nothing is left to raise or publish.
  if (cancel_.load(std::memory_order_acquire)) return;
  // A turn that went through finish() has raised this already, so a receiver must accept it twice.
  raise_listening(sink, false);
  raise_level(sink, 0);
  if (!r) {
    raise_text(sink, "error", "error", r.error());
  } else {
    json::Value t = event("transcript");
    t.set("text", r.value());
    t.set("final", true);
    t.set("talk", mode == ListenMode::talk);
    std::optional<speech::Transcript> details;
    if (auto held = details_mutex_.lock(); !held.broken()) details = details_;
    // Absent when the turn was too short or the plain transcription was used; the event then
    // carries the text alone.
    if (details) {
      t.set("route", details->route);
      t.set("audioSeconds", details->seconds ? json::Value(static_cast<double>(*details->seconds)) : json::Value());
      t.set("confidence", details->confidence ? json::Value(static_cast<double>(*details->confidence)) : json::Value());
    }
    sink(std::move(t));
  }
  // Published after the events, so the transcript has gone out by the time stop() returns from its
  // wait.
  publish(std::move(r));
}

// Opens the microphone and starts the listening thread. Success means only that listening has
// begun; the text comes later as an event. A missing voice pack is reported before anything
// running is touched.
speech::Result<coreml::Done> start_listening(const std::shared_ptr<VoiceEngine>& engine, ListenMode mode,
                                             EventSink sink) {
  const fs::path folder = engine->assets();
  if (!engine->set_installed(folder, engine->route(folder))) return speech::fail(std::string(kVoicePackFirst));
  engine->cancel();
  const bool talk = mode == ListenMode::talk;
  log_line(std::string("listening starts (") + (talk ? "talk" : "dictation") + ")");
  // Talk mode lets the speech go on, because the user may talk over it.
  if (!talk) engine->stop_speaking();
  auto session = std::make_shared<Listening>(engine, engine->vocabulary_text());
  auto channel = std::make_shared<audio::BlockChannel>(kChannelPairs);
  if (!engine->set_listening(session)) return speech::fail(std::string(kMicrophoneUnavailable));
  raise_listening(sink, true, talk);

  // Shared with the microphone thread, which may outlive this function when it is detached below.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto state = std::make_shared<audio::CaptureState>(engine->clock());
  auto capture_sink = std::make_shared<audio::CaptureSink>(channel, engine->canceller());
  std::promise<audio::OpenResult> promise;
  auto opened = promise.get_future();
  std::thread microphone(audio::watch_microphone, capture_sink, std::move(promise), state, stop);
  std::optional<std::string> failure;
  if (opened.wait_for(8s) != std::future_status::ready) {
    failure = audio::kMicrophoneNotOpened;
  } else {
    try {
      // An empty optional means the microphone opened; a value is the reason it did not.
      failure = opened.get();
    } catch (const std::future_error&) {  // the thread ended without a result
      failure = audio::kMicrophoneNotOpened;
    }
  }
  if (failure) {
    stop->store(true);
    microphone.detach();  // ends by itself once it sees the stop flag
    session->active_.store(false);
    // Wakes a stop() that is already waiting on this session, which will have no listening thread.
    session->publish(speech::fail(*failure));
    raise_listening(sink, false);
    raise_text(sink, "error", "error", *failure);
    return speech::fail(*failure);
  }
  auto capture = std::make_unique<audio::Capture>(stop, std::move(microphone), state);
  {
    auto held = session->capture_mutex_.lock();
    if (held.broken()) return speech::fail(std::string(kMicrophoneUnavailable));  // drops (joins) the capture
    session->capture_ = std::move(capture);
    engine->microphone_stored();
  }
  // A stop or cancel during opening found no capture to close. Both set their flag before they try
  // to close, so either they find the stored capture or this check sees the flag.
  if (session->stop_.load() || session->cancel_.load()) session->close_microphone();

  try {
    g_threads.fetch_add(1);
    // The closure owns the session and the channel, so both live until the thread ends, whatever
    // the caller releases.
    std::thread listen([session, mode, channel, sink] {
      pthread_setname_np(pthread_self(), "tevora-listen");
      session->run(mode, channel, sink);
      g_threads.fetch_sub(1);
    });
    listen.detach();
  } catch (const std::system_error& e) {
    // Takes back the count added above, since no thread started to do it.
    g_threads.fetch_sub(1);
    // Closes the stored microphone and publishes a result, so that no one waits on a session
    // without a thread.
    session->cancel();
    raise_listening(sink, false);
    return speech::fail(std::string("Listening could not start: ") + e.what());
  }
  return coreml::Done{};
}

}  // namespace kelvo::voice
