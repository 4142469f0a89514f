// decode_gate.cpp: the entry of decode_gate (decode_gate.h).
#include "engine/models/kernels/decode_gate.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/models/kernels/entries.h"

namespace kelvo::kernels {

int run_decode_gate(const Call& c, int) {
  if (c.part() != 0) return 0;
  std::uint32_t* word = c.buffer<std::uint32_t>(0, 1);
  std::uint32_t* token = c.buffer<std::uint32_t>(1, 1);
  const std::uint32_t* k = c.buffer<const std::uint32_t>(2, 2);
  const std::uint32_t epoch = k[0] & 0xFFF;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(k[1]);
  std::atomic_ref<std::uint32_t> gate(*word);
  std::uint32_t seen = gate.load(std::memory_order_seq_cst);
  for (int looks = 0; (seen >> 20) != epoch; ++looks) {
    if (Clock::now() >= deadline) {
      if (gate.compare_exchange_strong(seen, (epoch << 20) | 0xFFFFF, std::memory_order_seq_cst)) {
        *token = 0;
        return 0;
      }
      continue;  // `seen` holds what the host published
    }
    // A few quick looks for a token that is on its way, then short sleeps.
    if (looks < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    seen = gate.load(std::memory_order_seq_cst);
  }
  *token = seen & 0xFFFFF;
  return 0;
}

}  // namespace kelvo::kernels
