// coreml.h: the Neural Engine speech path, which runs recognition and
// synthesis in the macOS helper (tevora_helper.h), and its decisions:
// whether the voice process should use it (chosen), whether an earlier
// attempt failed for this build (faulted, record_fault), and the base
// address below which its voice packs would be downloaded (base).
//
// CoreMl owns one Helper. load() sends `speech_load` {"dir": the voice
// folder's "coreml"} and proves the pair works with a spoken round trip:
// "Hello, and welcome to Tevora." in af_sky at speed 1.0, resampled to
// 16 kHz (linear), transcribed; the lower-cased transcript must contain
// "welcome" and "tevora".
//
// Speech is loaded into each helper once: ensure_loaded sends `speech_load`
// unless the helper running now is the one that loaded it (a helper that
// timed out, stopped or was replaced has none). ask() repeats a call once
// after "stopped", "timeout" or "not_loaded", loading speech into the new
// helper first; `speech_load` itself is never repeated.
//
// Wire: samples both ways are sample text (standard base64 of little-endian
// 32-bit floats). A `synthesize` reply's `rate` counts when it is a
// non-negative integer (its low 32 bits; integers beyond 2^63 - 1 do not
// count), else 24,000; a rate of 0, no samples or a sample that is not
// finite is refused ("That could not be spoken."), and 1 to 3 bytes left
// over after the last whole sample are ignored.
//
// The fault record, coreml-fault.json in the folder the caller names: one
// compact JSON object {"reason": <error text>, "version": "0.3.0"} with no
// line break; only the version this build writes counts.
//
// Thread safety: synthesize and transcribe_detailed may run on several
// threads at once (the helper matches replies by id); the load check and
// `speech_load` run under one lock. The free functions may be called from
// any thread; the environment and the disk are read at each call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"
#include "voice/speech/assets.h"
#include "voice/speech/breakable_mutex.h"
#include "voice/speech/result.h"
#include "voice/speech/sound.h"
#include "voice/speech/tevora_helper.h"

namespace kelvo::coreml {

inline constexpr std::string_view kPackFolder = "coreml";
inline constexpr std::string_view kRoundTripText = "Hello, and welcome to Tevora.";
inline constexpr std::string_view kRoundTripVoice = "af_sky";
inline constexpr std::string_view kSpeechUnavailable = "Speech is unavailable.";
inline constexpr std::string_view kNoSound = "The voice returned no sound.";
inline constexpr std::string_view kNotSpoken = "That could not be spoken.";
inline constexpr std::string_view kNoRoundTrip = "Core ML speech did not round-trip: heard ";
inline constexpr std::uint32_t kDefaultRate = 24000;

// The time limits of the helper calls (tests shorten them).
struct Limits {
  std::chrono::nanoseconds load = std::chrono::seconds(300);  // each speech_load
  std::chrono::nanoseconds call = std::chrono::seconds(60);   // each other call
};

// A transcription: text trimmed at both ends, and what the helper adds.
struct Heard {
  std::string text;
  std::optional<float> confidence;
  std::optional<float> duration;  // seconds
};

struct Done {};

class CoreMl {
 public:
  // A CoreMl over `voice_folder`'s pack whose round trip passed, with its
  // helper running and speech loaded; or the error text. Blocking.
  static speech::Result<std::shared_ptr<CoreMl>> load(const std::filesystem::path& voice_folder,
                                                      Limits limits = {});
  // A CoreMl over `voice_folder`'s pack that has not been proved: its
  // helper starts with the first request. load() is open() with the round
  // trip; tests use open() for single operations.
  static std::shared_ptr<CoreMl> open(const std::filesystem::path& voice_folder, Limits limits = {});

  CoreMl(const CoreMl&) = delete;
  CoreMl& operator=(const CoreMl&) = delete;

  speech::Result<speech::Audio> synthesize(std::string_view text, std::string_view voice, float speed);
  // `samples`: mono at 16,000 a second.
  speech::Result<Heard> transcribe_detailed(std::span<const float> samples);
  speech::Result<Done> ensure_loaded();
  // The reply object of `op` with `request`, repeated once as said above.
  speech::Result<json::Value> ask(std::string_view op, const json::Value& request);

  tevora_helper::Helper& helper() { return helper_; }

 private:
  CoreMl(std::filesystem::path pack_folder, Limits limits)
      : pack_folder_(std::move(pack_folder)), limits_(limits) {}

  const std::filesystem::path pack_folder_;
  const Limits limits_;
  tevora_helper::Helper helper_;
  std::atomic<std::uint64_t> loaded_{0};  // start number of the helper that loaded speech
  speech::BreakableMutex load_mutex_;
};

// Writes the fault record {"reason": reason, "version": "0.3.0"} into
// `voice_folder` (made with its parents), replacing an old one. Errors are
// ignored: a fault that cannot be written is not remembered.
void record_fault(const std::filesystem::path& voice_folder, std::string_view reason) noexcept;

// The fault-record version this build writes and honours.
inline constexpr std::string_view kFaultVersion = "0.3.0";
inline constexpr std::string_view kFaultFile = "coreml-fault.json";

// Set when a Neural Engine download is known to be impossible; consulted by
// chosen(), set by nothing in this system. False at start.
extern std::atomic<bool> UNREACHABLE;

// Whether speech runs on the Neural Engine:
//   1. no helper executable (tevora_helper::Helper::present) → false;
//   2. a fault record of this build in `fault_folder` → false;
//   3. when the processor stack is installed or both packs are installed in
//      `assets_folder`: whether the packs are installed;
//   4. nothing installed: false when UNREACHABLE is set, else whether base()
//      gives an address (a download would be possible).
bool chosen(const std::filesystem::path& assets_folder, const std::filesystem::path& fault_folder,
            bool processor_installed, const speech::AssetSets& sets = {});

// `folder` holds a coreml-fault.json whose whole text is one JSON value with
// "version" the text "0.3.0".
bool faulted(const std::filesystem::path& folder);

// The pack base address: TEVORA_VOICE_MIRROR when it is set to valid UTF-8,
// else TEVORA_ACCOUNT_URL under the same test (the first one that passes is
// the only one used); white space trimmed at both ends and every trailing
// "/" removed; accepted when it begins with "https://", or when it is an
// "http://" address whose authority is exactly the loopback host
// ("127.0.0.1" or "localhost") with at most a numeric port.
std::optional<std::string> base();

// base() over given values (a null pointer is an unset variable).
std::optional<std::string> base_of(const char* mirror, const char* account);

}  // namespace kelvo::coreml
