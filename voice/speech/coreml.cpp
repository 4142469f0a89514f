// coreml.cpp: see coreml.h.
#include "voice/speech/coreml.h"

#include <unicode/uchar.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/protocol/json/json.h"
#include "engine/protocol/json/unicode.h"
#include "macos-helper/HelperKit/sample_text.h"
#include "voice/engine/audio/samples.h"
#include "voice/speech/json_line.h"
#include "voice/speech/tevora_helper.h"

namespace kelvo::coreml {

namespace fs = std::filesystem;

// Decides whether speech runs in the macOS helper, and carries out synthesis and recognition by
// sending it JSON requests. chosen() weighs the helper, the fault record, the installed packs and
// the base address. CoreMl::load() builds an object and proves it by speaking a sentence and
// transcribing the result. Both operations go through ask(), which calls ensure_loaded() before
// sending; that compares the number of the running helper with loaded_ and sends speech_load when
// they differ. Failures travel back as text in the Result.
std::atomic<bool> UNREACHABLE{false};

// A file that is missing, unreadable or not valid JSON counts as no fault, so a damaged record
// does not keep the Neural Engine switched off.
bool faulted(const fs::path& folder) {
  std::ifstream in(folder / std::string(kFaultFile), std::ios::binary);
  if (!in) return false;
  const std::string textual{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return false;
  json::Value record;
  if (!json::parse(textual, record)) return false;
  const json::Value& version = record["version"];
  return version.is_string() && version.as_string() == kFaultVersion;
}

bool chosen(const fs::path& assets_folder, const fs::path& fault_folder, bool processor_installed,
            const speech::AssetSets& sets) {
  if (!tevora_helper::Helper::present()) return false;
  if (faulted(fault_folder)) return false;
  const bool packs = speech::packs_installed(assets_folder, sets);
  // Once something is installed the packs alone decide: processor only gives false, packs with or
  // without the processor stack give true. The download questions below are reached only when
  // neither is there.
  if (processor_installed || packs) return packs;
  if (UNREACHABLE.load()) return false;
  return base().has_value();
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An "http://" address is accepted only for this machine: its authority
// (up to the first "/", "?" or "#") is the loopback address or name, with
// at most ":" and a numeric port, and without a user part.
bool loopback_authority(std::string_view rest) {
  // For "localhost:8080/v" the authority is "localhost:8080", the host "localhost" and the port
  // "8080". Without any of the three characters cut is npos and substr keeps the whole text.
  const std::size_t cut = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, cut);
  if (authority.find('@') != std::string_view::npos) return false;
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  // The whole host is compared, not a prefix, so a longer name that merely begins with "localhost"
  // is refused.
  if (host != "127.0.0.1" && host != "localhost") return false;
  // The npos test has to come first: npos + 1 wraps to 0, and the host itself would then be tested
  // for digits. A colon with nothing after it fails because all_digits() refuses empty text.
  return colon == std::string_view::npos || all_digits(authority.substr(colon + 1));
}

}  // namespace

std::optional<std::string> base_of(const char* mirror, const char* account) {
  const char* chosen = nullptr;
  for (const char* value : {mirror, account}) {
    if (value && speech::valid_utf8(value)) {
      chosen = value;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  // White space goes first, since a blank at the end would hide the slashes that the next step
  // strips.
  std::string_view address = speech::trim_white_space(chosen);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (address.starts_with(kHttps)) return std::string(address);
  if (address.starts_with(kHttp) && loopback_authority(address.substr(kHttp.size()))) {
    return std::string(address);
  }
  return std::nullopt;
}

std::optional<std::string> base() {
  return base_of(std::getenv("TEVORA_VOICE_MIRROR"), std::getenv("TEVORA_ACCOUNT_URL"));
}

void record_fault(const fs::path& voice_folder, std::string_view reason) noexcept {
  try {
    json::Value record = json::Value::object();
    record.set("reason", reason);
    record.set("version", kFaultVersion);
    const std::string text = speech::compact_line(record);
    std::error_code ec;
    // The error_code form does not throw. If the folder cannot be made, the stream fails to open
    // and the write below does nothing.
    fs::create_directories(voice_folder, ec);
    std::ofstream out(voice_folder / std::string(kFaultFile), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (...) {
    // Not remembered; the next run tries the Neural Engine again.
  }
}

// ------------------------------------------------------------------ CoreMl ---

namespace {

// The failure codes after which ask() makes its second attempt; with another code the message goes
// straight to the caller.
bool repeatable(const std::string& code) {
  return code == "stopped" || code == "timeout" || code == "not_loaded";
}

// Lower case of UTF-8 text, code point by code point.
std::string lower_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    char32_t cp;
    int error;
    const std::size_t n = text::utf8_next(s, at, cp, error);
    if (error != text::kUtf8Ok) {
      // Malformed bytes are copied unchanged, so a bad sequence does not end the conversion.
      out.append(s.substr(at, n));
    } else {
      text::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    }
    at += n;
  }
  return out;
}

std::optional<float> number_of(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return static_cast<float>(v.as_number(0));
}

}  // namespace

std::shared_ptr<CoreMl> CoreMl::open(const fs::path& voice_folder, Limits limits) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<CoreMl>(new CoreMl(voice_folder / std::string(kPackFolder), limits));
}

speech::Result<std::shared_ptr<CoreMl>> CoreMl::load(const fs::path& voice_folder, Limits limits) {
  std::shared_ptr<CoreMl> coreml = open(voice_folder, limits);
  if (auto loaded = coreml->ensure_loaded(); !loaded) return loaded.failure();
  auto spoken = coreml->synthesize(kRoundTripText, kRoundTripVoice, 1.0f);
  if (!spoken) return spoken.failure();
  // The divisor is a floating-point number so that the ratio keeps its fraction: 24,000 gives 1.5,
  // where integer division would give 1.
  const std::vector<float> at_16k = audio::resample_linear(spoken->samples, spoken->rate / 16000.0);
  auto heard = coreml->transcribe_detailed(at_16k);
  if (!heard) return heard.failure();
  const std::string lower = lower_case(heard->text);
  if (lower.find("welcome") == std::string::npos || lower.find("tevora") == std::string::npos) {
    return speech::fail(std::string(kNoRoundTrip) + "\"" + lower + "\"");
  }
  return coreml;
}

speech::Result<Done> CoreMl::ensure_loaded() {
  // Held during speech_load as well, so threads that arrive together wait for one load and then
  // find it done.
  auto held = load_mutex_.lock();
  if (held.broken()) return speech::fail(std::string(kSpeechUnavailable));
  const std::uint64_t current = helper_.running();
  // Number 0 means that no helper is running. If helper 1 loaded speech and helper 2 now runs, the
  // numbers differ and speech is loaded again.
  if (current != 0 && current == loaded_.load()) return Done{};
  json::Value request = json::Value::object();
  request.set("dir", pack_folder_.string());
  const tevora_helper::CallResult r = helper_.call("speech_load", request, limits_.load);
  if (!r) return speech::fail(r.failure().message);
  // Stores the number of the helper that answered, not current, which was read before the call and
  // is 0 when the call itself started the helper. After a failed load this line is not reached, so
  // the next request tries again.
  loaded_.store(r.helper());  // the reply's `seconds` is not used
  return Done{};
}

speech::Result<json::Value> CoreMl::ask(std::string_view op, const json::Value& request) {
  if (auto loaded = ensure_loaded(); !loaded) return loaded.failure();
  const tevora_helper::CallResult first = helper_.call(op, request, limits_.call);
  if (first) return first.reply();
  if (!repeatable(first.failure().code)) return speech::fail(first.failure().message);
  // The load is checked again because a helper started since the first attempt has no speech yet.
  if (auto loaded = ensure_loaded(); !loaded) return loaded.failure();
  const tevora_helper::CallResult again = helper_.call(op, request, limits_.call);
  if (again) return again.reply();
  return speech::fail(again.failure().message);
}

speech::Result<speech::Audio> CoreMl::synthesize(std::string_view text, std::string_view voice, float speed) {
  json::Value request = json::Value::object();
  request.set("text", text);
  request.set("voice", voice);
  request.set("speed", speed);
  auto reply = ask("synthesize", request);
  if (!reply) return reply.failure();
  const json::Value& samples = reply.value()["samples"];
  const std::optional<std::string> bytes = helper::decode_bytes(samples.is_string() ? samples.as_string() : "");
  if (!bytes) return speech::fail(std::string(kNoSound));
  speech::Audio audio;
  // Integer division drops an incomplete last sample: 10 bytes give 2 samples.
  audio.samples.resize(bytes->size() / 4);
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    std::uint32_t u = 0;
    // Builds the value from the highest byte down, whatever the byte order of the machine: 00 00
    // 80 3F becomes 0x3F800000, which is 1.0. The cast to unsigned char keeps bytes from 80 up
    // from being sign-extended over the others.
    for (int k = 3; k >= 0; --k) u = u << 8 | static_cast<unsigned char>((*bytes)[i * 4 + static_cast<std::size_t>(k)]);
    audio.samples[i] = std::bit_cast<float>(u);
  }
  const json::Value& rate = reply.value()["rate"];
  // A rate of -5 or a fractional one becomes 24,000, while 0 is kept here and refused below.
  audio.rate = rate.is_integral() && rate.as_int(-1) >= 0 ? static_cast<std::uint32_t>(rate.as_int(0))
                                                          : kDefaultRate;
  // Starts as false for no samples, and a single NaN or infinity then rejects the whole sound.
  bool finite = !audio.samples.empty();
  for (const float s : audio.samples) finite = finite && std::isfinite(s);
  // A rate of 0 would reach the resamplers as a zero ratio.
  if (!finite || audio.rate == 0) return speech::fail(std::string(kNotSpoken));
  return audio;
}

speech::Result<Heard> CoreMl::transcribe_detailed(std::span<const float> samples) {
  json::Value request = json::Value::object();
  request.set("samples", helper::encode(samples));
  auto reply = ask("transcribe", request);
  if (!reply) return reply.failure();
  const json::Value& text = reply.value()["text"];
  Heard heard;
  // A reply without a text string gives an empty transcript, not a failure.
  heard.text = std::string(speech::trim_white_space(text.is_string() ? text.as_string() : ""));
  heard.confidence = number_of(reply.value()["confidence"]);
  heard.duration = number_of(reply.value()["duration"]);
  return heard;
}

}  // namespace kelvo::coreml
