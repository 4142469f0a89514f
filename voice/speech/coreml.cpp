// coreml.cpp: see coreml.h.
#include "voice/speech/coreml.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/protocol/json/json.h"
#include "engine/protocol/json/unicode.h"
#include "voice/speech/tevora_helper.h"

namespace kelvo::coreml {

namespace fs = std::filesystem;

std::atomic<bool> UNREACHABLE{false};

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
  if (processor_installed || packs) return packs;
  if (UNREACHABLE.load()) return false;
  return base().has_value();
}

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    char32_t cp;
    int error;
    at += text::utf8_next(s, at, cp, error);
    if (error != text::kUtf8Ok) return false;
  }
  return true;
}

// `s` without Unicode white space at either end (`s` is valid UTF-8).
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool any = false;
  for (std::size_t at = 0; at < s.size();) {
    char32_t cp;
    int error;
    const std::size_t n = text::utf8_next(s, at, cp, error);
    if (!(text::char_flags(cp) & text::kFlagWhiteSpace)) {
      if (!any) begin = at;
      any = true;
      end = at + n;
    }
    at += n;
  }
  return any ? s.substr(begin, end - begin) : std::string_view();
}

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
  const std::size_t cut = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, cut);
  if (authority.find('@') != std::string_view::npos) return false;
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  return colon == std::string_view::npos || all_digits(authority.substr(colon + 1));
}

}  // namespace

std::optional<std::string> base_of(const char* mirror, const char* account) {
  const char* chosen = nullptr;
  for (const char* value : {mirror, account}) {
    if (value && valid_utf8(value)) {
      chosen = value;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  std::string_view address = trim_white_space(chosen);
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

}  // namespace kelvo::coreml
