// speech.cpp: see speech.h.
#include "voice/speech/stack/speech.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/protocol/json/unicode.h"
#include "voice/speech/assets.h"
#include "voice/speech/voices.h"

namespace kelvo::speech {

namespace {

// Speech hands each call to the recognition and synthesis back-ends it was built with, so callers
// use the same methods on the processor stack and on the Neural Engine. Both loaders put one
// backend object in both roles, but only load_with also fills the processor part. Failures travel
// up as Result values until transcribe flattens them to an empty string. synthesize works on top
// of synthesize_at: it measures the audio of a first pass and may ask for a second at another
// speed.
constexpr float kLoud = 0.02f;
constexpr double kLettersPerSecond = 13.5;
constexpr std::string_view kDefaultVoiceId = "af_sky";
constexpr std::size_t kLoggedErrorLength = 120;  // characters

// The first line of `text`, cut to at most `limit` characters (code points).
std::string first_line(std::string_view text, std::size_t limit) {
  // Without a newline, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::size_t at = 0;
  // The limit counts code points while `at` counts bytes, so the cut cannot split a character:
  // with a limit of 120, a line of two-byte letters keeps up to 240 bytes.
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    char32_t cp;
    int error;
    at += kelvo::text::utf8_next(text, at, cp, error);
  }
  return std::string(text.substr(0, at));
}

}  // namespace

Result<Transcript> ProcessorBackend::transcribe_detailed(std::span<const float> samples,
                                                         std::string_view hotwords) {
  auto text = stack_->run_recogniser(samples, hotwords);
  if (!text) return text.failure();
  // The span is computed for 16 kHz input; samples at another rate would give wrong seconds.
  // Silence gives 0, not an empty optional.
  return Transcript{std::move(text).value(), static_cast<float>(voiced_span(samples, 16000)),
                    std::nullopt, "processor"};
}

Result<Audio> ProcessorBackend::synthesize_at(std::string_view text, std::string_view voice_id,
                                              float speed) {
  return stack_->speak(text, voice_id, speed);
}

Result<Transcript> NeuralEngineBackend::transcribe_detailed(std::span<const float> samples,
                                                            std::string_view /*hotwords: not used here*/) {
  auto heard = coreml_->transcribe_detailed(samples);
  if (!heard) return heard.failure();
  // The test is whether a duration is present, not its value, so the samples are scanned only when
  // none was given.
  const float seconds = heard->duration ? *heard->duration : static_cast<float>(voiced_span(samples, 16000));
  return Transcript{std::move(heard->text), seconds, heard->confidence, "neural-engine"};
}

const Result<std::shared_ptr<ProcessorStack>>& NeuralEngineBackend::fallback() {
  // Threads that fail at the same time wait here for a single load, and fallback_ is filled before
  // any of them reads it. A failed load is stored like a good one, so it is not tried again.
  std::call_once(fallback_once_, [&] { fallback_.emplace(ProcessorStack::load(voice_folder_, {}, "", options_)); });
  return *fallback_;
}

Result<Audio> NeuralEngineBackend::synthesize_at(std::string_view text, std::string_view voice_id, float speed) {
  const std::string_view voice = find(voice_id) ? voice_id : kDefaultVoiceId;
  auto audio = coreml_->synthesize(text, voice, speed);
  if (audio) return audio;
  // The error is copied out and `audio` left intact, because it is still the result if the stack
  // cannot load.
  std::string line = first_line(audio.error(), kLoggedErrorLength);
  std::fprintf(stderr, "Tevora voice: the Neural Engine could not say a line (%s); the processor says it\n",
               line.c_str());
  const auto& stack = fallback();
  if (!stack) return audio;
  // The stack gets the caller's own voice_id, not the default that may have replaced it above.
  return stack.value()->speak(text, voice_id, speed);
}

Result<std::shared_ptr<Speech>> Speech::load_neural_engine(const std::filesystem::path& voice_folder,
                                                           const StackOptions& options, coreml::Limits limits) {
  if (!packs_installed(voice_folder, options.sets)) return fail(std::string(kNotDownloaded));
  auto coreml = coreml::CoreMl::load(voice_folder, limits);
  if (!coreml) return coreml.failure();
  auto backend = std::make_shared<NeuralEngineBackend>(coreml.value(), voice_folder, options);
  // The processor part stays null even after the backend has loaded its fallback stack, so
  // run_recogniser fails on a Speech made here.
  return std::make_shared<Speech>(
      Parts{backend, backend, nullptr, member_path(voice_folder, kDetectorModelFile), voice_folder});
}

Result<std::shared_ptr<Speech>> Speech::load_with(const std::filesystem::path& voice_folder,
                                                  const ProcessorChoice& choice,
                                                  const std::filesystem::path& gpu_model_folder,
                                                  const StackOptions& options) {
  auto stack = ProcessorStack::load(voice_folder, choice, gpu_model_folder, options);
  if (!stack) return stack.failure();
  auto backend = std::make_shared<ProcessorBackend>(stack.value());
  // The backend and the processor part share one stack, so transcribe_detailed and run_recogniser
  // reach the same recogniser.
  return std::make_shared<Speech>(Parts{backend, backend, stack.value(),
                                        member_path(voice_folder, kDetectorModelFile), voice_folder});
}

std::string Speech::transcribe(std::span<const float> samples) {
  auto text = transcribe_with_vocabulary(samples, "");
  // An empty string can also be a successful result; callers who must tell the two apart need
  // transcribe_with_vocabulary.
  return text ? std::move(text).value() : std::string();
}

Result<std::string> Speech::transcribe_with_vocabulary(std::span<const float> samples,
                                                       std::string_view hotwords) {
  auto t = transcribe_detailed(samples, hotwords);
  if (!t) return t.failure();
  return std::move(t).value().text;
}

Result<Transcript> Speech::transcribe_detailed(std::span<const float> samples, std::string_view hotwords) {
  return parts_.recognition->transcribe_detailed(samples, hotwords);
}

Result<std::string> Speech::run_recogniser(std::span<const float> samples, std::string_view hotwords) {
  if (!parts_.processor) return fail(std::string(kRecognitionUnavailable));
  return parts_.processor->run_recogniser(samples, hotwords);
}

Result<std::unique_ptr<sherpa::VoiceDetector>> Speech::detector() const {
  auto library = sherpa::library();
  if (!library) return fail(std::string(sherpa::kVoiceDetectionFailed));
  return sherpa::VoiceDetector::create(library.value(), detector_settings(parts_.detector_model));
}

Result<Audio> Speech::synthesize_at(std::string_view text, std::string_view voice_id, float speed) {
  return parts_.synthesis->synthesize_at(text, voice_id, speed);
}

Result<Audio> Speech::synthesize(std::string_view text, std::string_view voice_id) {
  // The first pass must run at 1.0 because corrected_speed returns an absolute speed, worked out
  // as if the measured audio was spoken at normal rate. The second pass is not measured, so there
  // are at most two.
  auto first = synthesize_at(text, voice_id, 1.0f);
  if (!first) return first;
  const auto speed = corrected_speed(letters(text), first->samples, first->rate);
  if (!speed) return first;
  return synthesize_at(text, voice_id, *speed);
}

sherpa::DetectorSettings detector_settings(const std::string& model) {
  sherpa::DetectorSettings s;
  s.model = model;
  s.threshold = 0.5f;
  s.min_silence_seconds = 0.9f;
  s.min_speech_seconds = 0.25f;
  s.window_size = 512;
  s.max_speech_seconds = 60;
  s.sample_rate = 16000;
  s.threads = 1;
  s.debug = false;
  // The buffer is longer than the 60 seconds allowed for one stretch of speech.
  s.buffer_seconds = 90;
  return s;
}

double voiced_span(std::span<const float> samples, double rate) {
  // samples.size() is no valid index, so it marks that no loud sample has been found yet.
  std::size_t first = samples.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > kLoud) {
      if (first == samples.size()) first = i;
      last = i;
    }
  }
  // A single loud sample leaves last equal to first and gives 0. Otherwise quiet stretches in
  // between count: loud samples at 1600 and 17600 at 16000 Hz give 1.0 second.
  if (first == samples.size() || last <= first || !(rate > 0)) return 0;
  return static_cast<double>(last - first) / rate;
}

std::size_t letters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp;
    int error;
    at += kelvo::text::utf8_next(text, at, cp, error);
    // `at` has already moved past the malformed bytes, so skipping them cannot stall the loop.
    if (error != kelvo::text::kUtf8Ok) continue;
    const bool ascii_letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (ascii_letter || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) ++n;
  }
  return n;
}

std::optional<float> corrected_speed(std::size_t letter_count, std::span<const float> samples,
                                     double rate) {
  if (letter_count < 8) return std::nullopt;
  const double span = voiced_span(samples, rate);
  // Silent audio has no span to divide by, so the first result stands.
  if (!(span > 0)) return std::nullopt;
  const double ratio = (static_cast<double>(letter_count) / span) / kLettersPerSecond;
  if (ratio >= 0.94 && ratio <= 1.06) return std::nullopt;
  // A ratio above 1 means speech was too fast, so the speed drops. 27 letters in 2.5 seconds are
  // 10.8 a second, ratio 0.8, speed 1.25; 54 letters in 2 seconds give ratio 2, and 0.5 is raised
  // to 0.7.
  return static_cast<float>(std::clamp(1.0 / ratio, 0.7, 1.3));
}

}  // namespace kelvo::speech
