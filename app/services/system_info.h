// system_info.h: what the application asks about the machine on demand.
//
//   SystemInfo::memoryBytes();              // physical memory in bytes
//   SystemInfo::chip();                     // "AMD EPYC 7B13 64-Core Processor"
//   SystemInfo::diskFree();                 // free bytes of the support folder's volume
//   SystemInfo::onBattery();                // runs on battery now
//   SystemInfo::language();                 // "pt" for pt_BR; "en" when nothing is set
//   SystemInfo::lowPowerMode();             // set to save energy
//
// Nothing is cached: every call asks the probe (system_probe.h), the
// machine's own unless a test passes another. No query fails; each has a
// fallback: memory 0, processor kUnknownChip, free space 0 (which stands for
// an unknown amount), not on battery, language "en", no low-power mode.
#pragma once

#include <cstdint>
#include <string>

#include "app/services/system_probe.h"

namespace kelvo::app::SystemInfo {

// The processor name when the machine does not give one.
inline constexpr const char* kUnknownChip = "Unknown processor";

std::uint64_t memoryBytes(const SystemProbe& probe = machineProbe());
std::string chip(const SystemProbe& probe = machineProbe());
// Of the volume that holds `folder` (the support folder when empty): the
// important-usage figure when known and at least 1, else the available
// space, else 0.
std::int64_t diskFree(const std::string& folder = "", const SystemProbe& probe = machineProbe());
bool onBattery(const SystemProbe& probe = machineProbe());
// The first two characters of the first preferred language.
std::string language(const SystemProbe& probe = machineProbe());
bool lowPowerMode(const SystemProbe& probe = machineProbe());

}  // namespace kelvo::app::SystemInfo
