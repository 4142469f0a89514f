// probe.h: the speech-processor probe. For each processor word of
// synthesis, "cpu" then "directml", it loads the processor stack (recognition
// "cpu", no record folder), times a sample sentence through synthesis and,
// for "cpu", recognition, and prints the report so far as one line of
// compact JSON (keys sorted) on its output:
//
//   {"cpu":{"recognition":{"ms":...,"ok":true},"synthesis":{"ms":...,"ok":true}}}
//   {"cpu":{...},"directml":{"error":"<why the stack did not load>"}}
//
// A test result's "ms" is the faster of two timed runs after an untimed one,
// present when all three succeeded; a synthesis whose audio does not
// transcribe to a text holding "retrieval" and "articles" has "ok" false.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>

#include "voice/speech/stack/processor_stack.h"

namespace kelvo::speech {

inline constexpr std::string_view kProbeSentence =
    "Start with retrieval over your help centre articles, and measure the fifty most common questions first.";
inline constexpr std::string_view kProbeVoice = "af_heart";

// Runs the probe; the exit code (0).
int run_speech_probe(const std::filesystem::path& voice_folder, const std::filesystem::path& gpu_model_folder,
                     const StackOptions& options = {}, std::FILE* out = stdout);

// The synthesis test's verdict on a result: more than one second of audio.
bool long_enough(const Audio& audio);

}  // namespace kelvo::speech
