// sizing.cpp: the suggested share of the Neural Engine and the GPU's core
// count it is sized by.
#include <algorithm>
#include <cmath>

#include "engine/ane/ffn_split.h"
#include "platform/ane/registry.h"

namespace kelvo::ane {
namespace {

// The core count the formulas use: an unknown count counts as 40.
double cores_or_default(int cores) { return cores > 0 ? cores : 40; }

// n rounded to the nearest integer (halves away from zero), kept within
// 1 and units.
unsigned within_share(double n, unsigned units) {
  const double r = std::round(n);
  if (r <= 0) return 1;
  if (r > units) return units;
  return static_cast<unsigned>(r);
}

}  // namespace

unsigned FfnSplit::default_units(unsigned units, int cores) {
  const double x = 5.36 / cores_or_default(cores);
  return within_share(units * x / (x + 0.11), units);
}

unsigned FfnSplit::default_wave_units(unsigned units, int cores) {
  const double f = std::min(1.7 / (1 + 1.03 * cores_or_default(cores) / 40), 1.0);
  return within_share(f * units, units);
}

int gpu_cores() {
  auto service = platform::ane::first_matching_service("AGXAccelerator");
  if (service == nullptr) return 0;
  auto p = service->property("gpu-core-count");
  if (!p) return 0;
  const std::int64_t* n = std::get_if<std::int64_t>(&*p);
  // Read as a 32-bit integer, as the registry's number conversion does.
  return n == nullptr ? 0 : static_cast<std::int32_t>(*n);
}

}  // namespace kelvo::ane
