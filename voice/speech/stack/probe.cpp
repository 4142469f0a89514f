// probe.cpp: see probe.h.
#include "voice/speech/stack/probe.h"

#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"
#include "voice/engine/audio/samples.h"
#include "voice/speech/accelerator.h"
#include "voice/speech/stack/speech.h"

namespace kelvo::speech {

// Strictly more than a second: at a rate of 24000, 24000 samples fail and 24001 pass. Empty audio
// fails at any rate.
bool long_enough(const Audio& audio) { return audio.samples.size() > audio.rate; }

int run_speech_probe(const std::filesystem::path& voice_folder, const std::filesystem::path& gpu_model_folder,
                     const StackOptions& options, std::FILE* out) {
  json::Value report = json::Value::object();
  for (const char* word : {"cpu", "directml"}) {
    json::Value entry = json::Value::object();
    // Recognition stays on "cpu" in both rounds and only synthesis changes. A stack that does not
    // load becomes an "error" entry, and the loop goes on.
    auto loaded = Speech::load_with(voice_folder, {"cpu", word}, gpu_model_folder, options);
    if (!loaded) {
      entry.set("error", loaded.error());
    } else {
      Speech& speech = *loaded.value();
      std::optional<std::vector<float>> kept;
      const auto transcript_passes = [&speech](const std::vector<float>& block) {
        auto text = speech.transcribe_with_vocabulary(block, "");
        return text && accelerator::transcript_passes(text.value());
      };
      accelerator::TestResult synthesis = accelerator::measure([&] {
        auto audio = speech.synthesize(kProbeSentence, kProbeVoice);
        if (!audio || !long_enough(audio.value())) return false;
        // Each successful run replaces the kept audio, brought to the 16000 Hz that recognition
        // takes. The ratio is source over target, so 24000 gives 1.5.
        kept = audio->rate == 16000 ? std::move(audio->samples)
                                    : audio::resample_linear(audio->samples, audio->rate / 16000.0);
        return true;
      });
      // The transcript is checked outside measure(), so recognition time does not count towards
      // the synthesis time.
      if (!kept || !transcript_passes(*kept)) synthesis.ok = false;
      if (std::string(word) == "cpu") {
        const accelerator::TestResult recognition =
            kept ? accelerator::measure([&] { return transcript_passes(*kept); }) : accelerator::TestResult{};
        entry.set("recognition", recognition.to_json());
      }
      entry.set("synthesis", synthesis.to_json());
    }
    report.set(word, entry);
    const std::string line = report.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    // Flushed in each round, so the "cpu" line is already out if the process dies during
    // "directml".
    std::fflush(out);
  }
  return 0;
}

}  // namespace kelvo::speech
