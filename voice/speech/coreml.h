// coreml.h: the pure decisions of the Neural Engine speech path: whether the
// voice process should use it (chosen), whether an earlier attempt failed
// for this build (faulted), and the base address below which its voice
// packs would be downloaded (base).
//
// The fault record, coreml-fault.json in the folder the caller names: one
// compact JSON object {"reason": <error text>, "version": "0.3.0"}; only
// the version this build writes counts.
//
// Thread safety: every function may be called from any thread; the
// environment and the disk are read at each call.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "voice/speech/assets.h"

namespace kelvo::coreml {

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
