// sherpa_api.h: our declarations of the sherpa-onnx C interface the voice
// process calls: the offline recogniser and its streams, the voice-activity
// detector, and the version string. The library comes as a shared object
// without headers (npm package sherpa-onnx-linux-x64, pinned in
// scripts/npm-packages.txt), so the functions are looked up by name with
// dlsym and the configuration structs are written out here, field by field
// in declaration order, from the public C API reference of the pinned
// release.
//
// The structs are the risk: the library reads them by its own layout, and a
// field we leave out shifts every later one. Every field the voice process
// sets is read back by sherpa_test.cpp from the library's own printout of the
// configuration it understood, and the recogniser and detector run on real
// graphs; the library is refused unless SherpaOnnxGetVersionStr() reports the
// pinned release.
//
// Conventions of the C interface: a configuration is zero-filled and only the
// fields in use are set (a null text or a 0 number takes the library's
// default); objects are returned as const pointers and released by their
// Destroy* function; a creation that fails returns null.
//
// Only voice/speech/sherpa.cpp and its test include this header.
#pragma once

#include <cstdint>

namespace kelvo::sherpa::c_api {

extern "C" {

struct SherpaOnnxFeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

// A model family configured by one model file.
struct SherpaOnnxOneModelConfig {
  const char* model;
};
using SherpaOnnxOfflineParaformerModelConfig = SherpaOnnxOneModelConfig;
using SherpaOnnxOfflineNemoEncDecCtcModelConfig = SherpaOnnxOneModelConfig;
using SherpaOnnxOfflineTdnnModelConfig = SherpaOnnxOneModelConfig;
using SherpaOnnxOfflineDolphinModelConfig = SherpaOnnxOneModelConfig;
using SherpaOnnxOfflineZipformerCtcModelConfig = SherpaOnnxOneModelConfig;
using SherpaOnnxOfflineWenetCtcModelConfig = SherpaOnnxOneModelConfig;
using SherpaOnnxOfflineOmnilingualAsrCtcModelConfig = SherpaOnnxOneModelConfig;
using SherpaOnnxOfflineMedAsrCtcModelConfig = SherpaOnnxOneModelConfig;
using SherpaOnnxOfflineFireRedAsrCtcModelConfig = SherpaOnnxOneModelConfig;

struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};
struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  std::int32_t use_itn;
};
struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};
// An encoder and a decoder.
struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};
struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  std::int32_t use_pnc;
};
struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* language;
  std::int32_t itn;
  const char* hotwords;
};
struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  std::int32_t max_total_len;
  std::int32_t max_new_tokens;
  float temperature;
  float top_p;
  std::int32_t seed;
  const char* hotwords;
};
struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  std::int32_t use_punct;
  std::int32_t use_itn;
};

struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
};

struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
};

struct SherpaOnnxSileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  std::int32_t window_size;
  float max_speech_duration;
};
// The TEN detector's settings have the Silero detector's fields.
using SherpaOnnxTenVadModelConfig = SherpaOnnxSileroVadModelConfig;
struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  std::int32_t sample_rate;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
};

// A detected span: its first sample's index in everything the detector was
// given, and its samples (owned by the segment).
struct SherpaOnnxSpeechSegment {
  std::int32_t start;
  float* samples;
  std::int32_t n;
};

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;
struct SherpaOnnxVoiceActivityDetector;

}  // extern "C"

// The functions by their exported names, with their types.
#define KELVO_SHERPA_FUNCTIONS(X)                                                                  \
  X(SherpaOnnxGetVersionStr, const char* (*)())                                                    \
  X(SherpaOnnxCreateOfflineRecognizer,                                                             \
    const SherpaOnnxOfflineRecognizer* (*)(const SherpaOnnxOfflineRecognizerConfig*))              \
  X(SherpaOnnxDestroyOfflineRecognizer, void (*)(const SherpaOnnxOfflineRecognizer*))              \
  X(SherpaOnnxCreateOfflineStream,                                                                 \
    const SherpaOnnxOfflineStream* (*)(const SherpaOnnxOfflineRecognizer*))                        \
  X(SherpaOnnxCreateOfflineStreamWithHotwords,                                                     \
    const SherpaOnnxOfflineStream* (*)(const SherpaOnnxOfflineRecognizer*, const char* hotwords))  \
  X(SherpaOnnxAcceptWaveformOffline,                                                               \
    void (*)(const SherpaOnnxOfflineStream*, std::int32_t sample_rate, const float* samples,       \
             std::int32_t n))                                                                      \
  X(SherpaOnnxDecodeOfflineStream,                                                                 \
    void (*)(const SherpaOnnxOfflineRecognizer*, const SherpaOnnxOfflineStream*))                  \
  X(SherpaOnnxGetOfflineStreamResultAsJson, const char* (*)(const SherpaOnnxOfflineStream*))       \
  X(SherpaOnnxDestroyOfflineStreamResultJson, void (*)(const char*))                               \
  X(SherpaOnnxDestroyOfflineStream, void (*)(const SherpaOnnxOfflineStream*))                      \
  X(SherpaOnnxCreateVoiceActivityDetector,                                                         \
    const SherpaOnnxVoiceActivityDetector* (*)(const SherpaOnnxVadModelConfig*,                    \
                                               float buffer_size_in_seconds))                      \
  X(SherpaOnnxDestroyVoiceActivityDetector, void (*)(const SherpaOnnxVoiceActivityDetector*))      \
  X(SherpaOnnxVoiceActivityDetectorAcceptWaveform,                                                 \
    void (*)(const SherpaOnnxVoiceActivityDetector*, const float* samples, std::int32_t n))        \
  X(SherpaOnnxVoiceActivityDetectorEmpty, std::int32_t (*)(const SherpaOnnxVoiceActivityDetector*)) \
  X(SherpaOnnxVoiceActivityDetectorDetected,                                                       \
    std::int32_t (*)(const SherpaOnnxVoiceActivityDetector*))                                      \
  X(SherpaOnnxVoiceActivityDetectorFront,                                                          \
    const SherpaOnnxSpeechSegment* (*)(const SherpaOnnxVoiceActivityDetector*))                    \
  X(SherpaOnnxDestroySpeechSegment, void (*)(const SherpaOnnxSpeechSegment*))                      \
  X(SherpaOnnxVoiceActivityDetectorPop, void (*)(const SherpaOnnxVoiceActivityDetector*))          \
  X(SherpaOnnxVoiceActivityDetectorClear, void (*)(const SherpaOnnxVoiceActivityDetector*))

// The looked-up functions of one loaded library.
struct Functions {
#define KELVO_SHERPA_MEMBER(name, type) \
  using name##_type = type;             \
  name##_type name = nullptr;
  KELVO_SHERPA_FUNCTIONS(KELVO_SHERPA_MEMBER)
#undef KELVO_SHERPA_MEMBER
};

}  // namespace kelvo::sherpa::c_api
