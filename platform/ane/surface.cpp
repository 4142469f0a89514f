/*
 * Creation checks the asked properties, takes zeroed aligned memory and wraps it in a Surface,
 * whose destructor frees it. Two atomic counters let tests spoil the next creations. A third
 * follows the surfaces alive: up once the memory is ready, down in the destructor.
 */
#include "platform/ane/surface.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kelvo::platform::ane {
namespace {

constexpr std::uint64_t kAlign = 16384;
std::atomic<int> failures{0};
std::atomic<int> misreports{0};
std::atomic<long> live{0};

// Takes one from a fault counter when it is above 0.
bool take(std::atomic<int>& n) {
  int v = n.load();
  while (v > 0) {
    // A failed exchange reloads v, so the loop tests the fresh count again.
    if (n.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

}  // namespace

Surface::~Surface() {
  std::free(base_);
  --live;
}

std::shared_ptr<Surface> create_surface(const SurfaceProperties& asked) {
  if (take(failures)) return nullptr;
  const std::uint32_t elem = asked.pixel_format == kPixelL008 ? 1 : asked.pixel_format == kPixelL00h ? 2 : 0;
  if (elem == 0 || asked.bytes_per_element != elem || asked.width == 0 || asked.height == 0 ||
      asked.bytes_per_row < std::uint64_t{asked.width} * elem ||
      asked.alloc_size < std::uint64_t{asked.bytes_per_row} * asked.height) {
    return nullptr;
  }
  SurfaceProperties p = asked;
  if (take(misreports)) p.bytes_per_row += 64;
  // Rounds up to whole alignment units, as aligned_alloc expects: 16385 becomes 32768, while
  // alloc_size() still reports 16385.
  const std::uint64_t bytes = (p.alloc_size + kAlign - 1) / kAlign * kAlign;
  void* base = std::aligned_alloc(kAlign, bytes);
  if (base == nullptr) return nullptr;
  std::memset(base, 0, bytes);
  ++live;
  return std::shared_ptr<Surface>(new Surface(p, base));
}

void fail_surface_creations(int n) { failures = n; }
void misreport_surface_rows(int n) { misreports = n; }
long live_surfaces() { return live.load(); }

}  // namespace kelvo::platform::ane
