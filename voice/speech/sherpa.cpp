// sherpa.cpp: see sherpa.h; the C declarations are in sherpa_api.h.
#include "voice/speech/sherpa.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/protocol/json/json.h"
#include "voice/speech/onnx_runtime.h"
#include "voice/speech/sherpa_api.h"

#ifndef KELVO_SHERPA_VERSION
#error "KELVO_SHERPA_VERSION must name the pinned sherpa-onnx release"
#endif

namespace kelvo::sherpa {

using namespace c_api;
using speech::fail;
using speech::Result;

// The function table of one loaded library and the release it reported. open_library() builds it
// only once every name was found and the release matched, so users call through f() without
// testing for null. It does not hold the dlopen handle, so destroying a Library unloads nothing.
class Library {
 public:
  Library(Functions f, std::string version) : f_(f), version_(std::move(version)) {}
  const Functions& f() const { return f_; }
  const std::string& version() const { return version_; }

 private:
  Functions f_;
  std::string version_;
};

std::string_view pinned_version() { return KELVO_SHERPA_VERSION; }

// Library's body is in this source file, so code elsewhere reads the version through this
// function.
std::string library_version(const Library& library) { return library.version(); }

// Loads, looks up every function, then compares the release, and makes a Library only if all three
// succeed. RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL
// keeps the library's symbols from resolving references in libraries loaded later.
Result<std::shared_ptr<const Library>> open_library(const std::string& path) {
  ::dlerror();
  // Never closed: the library's threads and static objects live to the end
  // of the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror() clears its message when read, so it is called once and the result kept. The path
    // stands in when there is no message.
    const char* why = ::dlerror();
    return fail("sherpa-onnx could not be loaded: " + std::string(why ? why : path));
  }
  Functions f;
  std::string missing;
// The lookup goes on after a miss, but only the first missing name is kept for the message.
#define KELVO_SHERPA_LOOKUP(name, type)                               \
  f.name = reinterpret_cast<Functions::name##_type>(::dlsym(handle, #name)); \
  if (!f.name && missing.empty()) missing = #name;
  KELVO_SHERPA_FUNCTIONS(KELVO_SHERPA_LOOKUP)
#undef KELVO_SHERPA_LOOKUP
  if (!missing.empty()) {
    ::dlclose(handle);
    return fail(path + " is not the sherpa-onnx C library: it has no " + missing + ".");
  }
  // This call must follow the check for missing functions. A null report becomes an empty string,
  // because a std::string cannot be built from null.
  const char* reported = f.SherpaOnnxGetVersionStr();
  const std::string version = reported ? reported : "";
  // The config structs are passed by memory layout, which another release may change, so the
  // version text must match exactly.
  if (version != pinned_version()) {
    ::dlclose(handle);
    return fail("sherpa-onnx " + version + " at " + path + " is not the release " +
                std::string(pinned_version()) + " this program was built for.");
  }
  return std::shared_ptr<const Library>(std::make_shared<Library>(f, version));
}

Result<std::shared_ptr<const Library>> library() {
  // Initialised once, even when several threads arrive together. The outcome is kept for the life
  // of the process, so a failed load is not tried again; the object is never deleted, so no
  // destructor runs on it at exit.
  static const auto* const process = new Result<std::shared_ptr<const Library>>(
      []() -> Result<std::shared_ptr<const Library>> {
        // ONNX Runtime first: sherpa-onnx needs libonnxruntime.so by its
        // soname and must find the one copy the voice process uses.
        auto rt = onnx::runtime();
        if (!rt) return rt.failure();
        const std::string beside = onnx::library_folder() + "/libsherpa-onnx-c-api.so";
        // A copy beside ONNX Runtime takes precedence. If it exists but fails to open or match,
        // that failure is returned and the loader's search path is not tried.
        if (::access(beside.c_str(), F_OK) == 0) return open_library(beside);
        // A name without a slash leaves the search to the dynamic loader.
        return open_library("libsherpa-onnx-c-api.so");
      }());
  // Callers get a copy of the Result, and on success all the copies share one Library.
  return *process;
}

namespace {

// The library takes at most 2^31 - 1 samples a call: `give` gets them in
// blocks.
template <class Give>
void in_blocks(std::span<const float> samples, Give give) {
  // 2^30 fits in an int32_t, so the cast below loses nothing. 2.5 * 2^30 samples go out as blocks
  // of 2^30, 2^30 and 2^29; an empty span makes no call.
  constexpr std::size_t kMaxBlock = 1u << 30;
  for (std::size_t at = 0; at < samples.size(); at += kMaxBlock) {
    const std::size_t n = std::min(kMaxBlock, samples.size() - at);
    give(samples.data() + at, static_cast<std::int32_t>(n));
  }
}

// The pointer refers into `s`, so the settings string must stay alive and unchanged while the
// library reads the config.
const char* text_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

// ---- Recogniser ----

struct Recogniser::Handle {
  std::shared_ptr<const Library> library;
  const SherpaOnnxOfflineRecognizer* recognizer = nullptr;
  // The destructor body runs before the members are destroyed, so the library reference is still
  // valid here. A null recognizer means creation failed and there is nothing to release.
  ~Handle() {
    if (recognizer) library->f().SherpaOnnxDestroyOfflineRecognizer(recognizer);
  }
};

Recogniser::Recogniser(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Recogniser::Recogniser(Recogniser&&) noexcept = default;
Recogniser& Recogniser::operator=(Recogniser&&) noexcept = default;
// Defaulted here, where Handle is complete, because unique_ptr needs the full type to delete it.
Recogniser::~Recogniser() = default;

Result<Recogniser> Recogniser::create(std::shared_ptr<const Library> library,
                                      const RecogniserSettings& s) {
  SherpaOnnxOfflineRecognizerConfig c;
  // Zeroing first gives every field not set below a null or zero value instead of stack contents.
  std::memset(&c, 0, sizeof c);
  c.feat_config.sample_rate = s.sample_rate;
  c.feat_config.feature_dim = s.feature_dim;
  c.model_config.transducer.encoder = text_or_null(s.encoder);
  c.model_config.transducer.decoder = text_or_null(s.decoder);
  c.model_config.transducer.joiner = text_or_null(s.joiner);
  c.model_config.tokens = text_or_null(s.tokens);
  c.model_config.num_threads = s.threads;
  c.model_config.debug = s.debug ? 1 : 0;
  c.model_config.provider = text_or_null(s.provider);
  c.model_config.model_type = text_or_null(s.model_type);
  c.model_config.modeling_unit = text_or_null(s.modeling_unit);
  c.model_config.bpe_vocab = text_or_null(s.bpe_vocab);
  c.lm_config.scale = s.lm_scale;
  c.decoding_method = text_or_null(s.decoding_method);
  c.max_active_paths = s.max_active_paths;
  c.hotwords_score = s.hotwords_score;

  auto handle = std::make_unique<Handle>();
  handle->library = std::move(library);
  try {
    // The library's C++ core may throw through its C functions (a model
    // file the runtime cannot read).
    handle->recognizer = handle->library->f().SherpaOnnxCreateOfflineRecognizer(&c);
  } catch (const std::exception&) {
    // A throw and a null return both end in the one check below.
    handle->recognizer = nullptr;
  }
  if (!handle->recognizer) return fail("The speech recogniser could not be created.");
  return Recogniser(std::move(handle));
}

// Each call opens its own stream, feeds it the samples, decodes and reads the text from the JSON
// result. The recogniser is reused between calls.
Result<std::string> Recogniser::recognise(std::span<const float> samples,
                                          std::int32_t sample_rate, std::string_view hotwords,
                                          const std::function<void(bool)>& around_decode) const {
  const Functions& f = handle_->library->f();
  // A string_view need not end in a zero byte, so the hotwords are copied to get a C string.
  const std::string words(hotwords);
  const SherpaOnnxOfflineStream* stream = nullptr;
  try {
    stream = words.empty()
                 ? f.SherpaOnnxCreateOfflineStream(handle_->recognizer)
                 : f.SherpaOnnxCreateOfflineStreamWithHotwords(handle_->recognizer, words.c_str());
  } catch (const std::exception&) {
    stream = nullptr;
  }
  if (!stream) return fail("The speech recogniser could not open a stream.");
  // Declared only after the null check, this destroys the stream on every way out below, including
  // the failure return from the catch block.
  struct Release {
    const Functions& f;
    const SherpaOnnxOfflineStream* s;
    ~Release() { f.SherpaOnnxDestroyOfflineStream(s); }
  } release{f, stream};

  try {
    in_blocks(samples, [&](const float* p, std::int32_t n) {
      f.SherpaOnnxAcceptWaveformOffline(stream, sample_rate, p, n);
    });
    // Called after the samples are in, so the time spent feeding them falls outside it. Calling an
    // empty std::function would throw, hence the test.
    if (around_decode) around_decode(true);
    f.SherpaOnnxDecodeOfflineStream(handle_->recognizer, stream);
    if (around_decode) around_decode(false);
  } catch (const std::exception& e) {
    return fail(std::string("Speech recognition failed: ") + e.what());
  }
  const char* json_text = f.SherpaOnnxGetOfflineStreamResultAsJson(stream);
  // No result text counts as nothing recognised, not as a failure.
  if (!json_text) return std::string();
  const json::Value result = json::parse_or_null(json_text);
  // The text belongs to the library and goes back through its own function, after the parsing that
  // reads it.
  f.SherpaOnnxDestroyOfflineStreamResultJson(json_text);
  return result["text"].as_string();
}

// ---- Voice detector ----

struct VoiceDetector::Handle {
  std::shared_ptr<const Library> library;
  const SherpaOnnxVoiceActivityDetector* detector = nullptr;
  // As in the recogniser's handle, the detector is released while the library reference is still
  // held.
  ~Handle() {
    if (detector) library->f().SherpaOnnxDestroyVoiceActivityDetector(detector);
  }
};

VoiceDetector::VoiceDetector(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
VoiceDetector::~VoiceDetector() = default;

Result<std::unique_ptr<VoiceDetector>> VoiceDetector::create(std::shared_ptr<const Library> library,
                                                             const DetectorSettings& s) {
  SherpaOnnxVadModelConfig c;
  std::memset(&c, 0, sizeof c);
  c.silero_vad.model = text_or_null(s.model);
  c.silero_vad.threshold = s.threshold;
  c.silero_vad.min_silence_duration = s.min_silence_seconds;
  c.silero_vad.min_speech_duration = s.min_speech_seconds;
  c.silero_vad.window_size = s.window_size;
  c.silero_vad.max_speech_duration = s.max_speech_seconds;
  c.sample_rate = s.sample_rate;
  c.num_threads = s.threads;
  c.provider = text_or_null(s.provider);
  c.debug = s.debug ? 1 : 0;

  auto handle = std::make_unique<Handle>();
  handle->library = std::move(library);
  try {
    // The buffer length is an argument of its own, not a field of the config.
    handle->detector = handle->library->f().SherpaOnnxCreateVoiceActivityDetector(&c, s.buffer_seconds);
  } catch (const std::exception&) {
    handle->detector = nullptr;
  }
  if (!handle->detector) return fail(std::string(kVoiceDetectionFailed));
  return std::unique_ptr<VoiceDetector>(new VoiceDetector(std::move(handle)));
}

// Finished segments queue up in the detector; callers drain them with empty(), front() and pop().
void VoiceDetector::accept_waveform(std::span<const float> samples) {
  in_blocks(samples, [this](const float* p, std::int32_t n) {
    handle_->library->f().SherpaOnnxVoiceActivityDetectorAcceptWaveform(handle_->detector, p, n);
  });
}

bool VoiceDetector::detected() const {
  return handle_->library->f().SherpaOnnxVoiceActivityDetectorDetected(handle_->detector) != 0;
}

bool VoiceDetector::empty() const {
  return handle_->library->f().SherpaOnnxVoiceActivityDetectorEmpty(handle_->detector) != 0;
}

// Copies the oldest segment without removing it; pop() does that. The result owns its samples, so
// it stays valid after pop() or clear().
SpeechSegment VoiceDetector::front() const {
  const Functions& f = handle_->library->f();
  SpeechSegment out;
  // With nothing queued the caller gets a default segment, and the library is not asked for a
  // front.
  if (empty()) return out;
  const SherpaOnnxSpeechSegment* s = f.SherpaOnnxVoiceActivityDetectorFront(handle_->detector);
  if (!s) return out;
  out.start = s->start;
  // A null pointer or a count of zero or less leaves the samples empty but keeps the start.
  if (s->samples && s->n > 0) out.samples.assign(s->samples, s->samples + s->n);
  f.SherpaOnnxDestroySpeechSegment(s);
  return out;
}

// Makes no empty() test of its own, unlike front(), so callers check for a waiting segment first.
void VoiceDetector::pop() { handle_->library->f().SherpaOnnxVoiceActivityDetectorPop(handle_->detector); }

void VoiceDetector::clear() {
  handle_->library->f().SherpaOnnxVoiceActivityDetectorClear(handle_->detector);
}

}  // namespace kelvo::sherpa
