// system_probe.h: the raw facts of the machine, behind one interface, so that
// SystemInfo (system_info.h) and SystemWatcher (system_watcher.h) are tested
// on a fake machine and run on the real one (system_probe_linux.h).
//
// A probe only reports; the rules on top (fallbacks, the first two letters
// of a language, which disk figure counts, when to report a change) are
// SystemInfo's and SystemWatcher's. Every call asks the system again. "Not
// known" is an ordinary answer (0, "", absent, `unknown`); no call throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::app {

enum class MemoryPressure { normal, warning, critical };

// What provides power right now. `unknown` when the machine says nothing that
// settles it (no power-supply information, or only a full battery).
enum class PowerSource { unknown, mains, battery };

// Free space of a volume in bytes. `important` is the space the system would
// make available for an important write; few systems know it (Linux does not).
struct VolumeCapacity {
  std::optional<std::int64_t> important;
  std::optional<std::int64_t> available;
};

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;

  virtual std::uint64_t physicalMemory() const = 0;  // bytes; 0 when not known
  virtual std::string processorName() const = 0;    // "" when not known
  // Of the volume holding `folder`; absent when it cannot be read at all.
  virtual std::optional<VolumeCapacity> volumeCapacity(const std::string& folder) const = 0;
  virtual PowerSource powerSource() const = 0;
  // The user's languages, most preferred first ("pt_BR.UTF-8", "en"); the
  // system's neutral locale appears as "en".
  virtual std::vector<std::string> preferredLanguages() const = 0;
  // The system is set to save energy; false when it cannot tell.
  virtual bool lowPowerMode() const = 0;
  // The memory pressure now (sampled; see the Linux probe for its measure).
  virtual MemoryPressure memoryPressure() const = 0;
};

// The probe of the machine this process runs on (system_probe_linux.h).
// Lives as long as the process; safe to call from any thread.
const SystemProbe& machineProbe();

}  // namespace kelvo::app
