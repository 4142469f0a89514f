// ple.cpp: the entries of ple_gate, ple_conv and ple_rebuild (ple.h).
#include "engine/models/kernels/ple.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u64 = std::uint64_t;

// Runs a gated signal through a causal convolution whose history lives in per-slot state, and can
// put that state back after a rollback. run_ple_gate scales a row's value once per stream.
// run_ple_conv adds the convolution of the normed result to the streams, then pushes the segment's
// inputs into the slot's state; run_ple_rebuild redoes such a push from taped inputs. Segments are
// taken in listed order, so a second segment of one slot continues from the first. Parts divide
// channels, not segments, and each goes through the whole segment list.
struct Segment {
  std::uint32_t slot, first, rows;
  std::int32_t start;
};

// The largest slot + 1 of the segments.
u64 slot_span(const Segment* segs, u64 n) {
  // The slot is widened before 1 is added, so slot 0xffffffff cannot wrap to 0 and understate the
  // state size asked for. No segments give 0.
  u64 s = 0;
  for (u64 i = 0; i < n; ++i) s = std::max<u64>(s, u64{segs[i].slot} + 1);
  return s;
}

// Appends `count` inputs (input i of channel c at in(i)[c]) to the F frames
// of `state` (frame-major, C channels, oldest first), for channels c0 .. c1 - 1.
template <typename Input>
void push_frames(float* state, u64 F, u64 C, u64 c0, u64 c1, u64 count, Input in) {
  if (F == 0) return;
  // Only the last F inputs matter. With F = 6 and count = 2, keep is 4: frames 2 .. 5 move to 0 ..
  // 3 and inputs 0 and 1 fill frames 4 and 5. With count = 10 nothing is kept and inputs 4 .. 9
  // fill the state.
  const u64 keep = count >= F ? 0 : F - count;
  // Frames move towards the front in ascending order, so each source is read before a later step
  // overwrites it.
  for (u64 f = 0; f < keep; ++f) {
    std::memmove(state + f * C + c0, state + (f + F - keep) * C + c0, (c1 - c0) * 4);
  }
  for (u64 f = keep; f < F; ++f) std::memcpy(state + f * C + c0, in(count - (F - f)) + c0, (c1 - c0) * 4);
}

}  // namespace

int run_ple_gate(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(4, 2);
  const u64 H = k[0], hc = k[1], rows = c.groups(1);
  if (rows == 0 || H == 0 || hc == 0) return 0;
  const u64 W = c.times(hc, H);
  const float* keys = c.buffer<const float>(0, c.times(rows, W));
  const float* queries = c.buffer<const float>(1, c.times(rows, W));
  const float* value = c.buffer<const float>(2, c.times(rows, H));
  float* gated = c.buffer<float>(3, c.times(rows, W));
  const float scale = 1.0f / std::sqrt(static_cast<float>(H));
  // Parts take (row, stream) pairs: a stream's gate reads and writes it alone.
  const Rows part = c.rows(c.times(rows, hc));
  for (u64 u = part.begin; u < part.end; ++u) {
    // With hc = 2, unit 5 is row 2, stream 1.
    const u64 i = u / hc, s = u % hc;
    const float match = routines().fdot(keys + i * W + s * H, queries + i * W + s * H, H) * scale;
    const float g = 1.0f / (1.0f + std::exp(-match));
    float* out = gated + i * W + s * H;
    for (u64 h = 0; h < H; ++h) out[h] = g * value[i * H + h];
  }
  return 0;
}

int run_ple_conv(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(6, 4);
  const u64 C = k[0], pk = k[1], ng = k[2], n = c.groups(1);
  std::int32_t snap;
  std::memcpy(&snap, k + 3, 4);
  if (C == 0 || n == 0) return 0;
  if (pk == 0 || ng == 0 || pk > 16 || ng > 16) fail(c, "width " + std::to_string(pk) + " or span " + std::to_string(ng));
  // The oldest tap reaches F rows back. Width 1 gives F = 0: the convolution then reads no state
  // and push_frames returns at once.
  const u64 F = ng * (pk - 1);
  const auto* segs = c.buffer<const Segment>(5, n);
  u64 rows = 0;
  for (u64 i = 0; i < n; ++i) rows = std::max<u64>(rows, u64{segs[i].first} + segs[i].rows);
  const float* x = c.buffer<const float>(0, c.times(rows, C));
  float* y = c.buffer<float>(1, c.times(rows, C));
  float* streams = c.buffer<float>(2, c.times(rows, C));
  float* state = c.buffer<float>(3, c.times(slot_span(segs, n), c.times(F, C)));
  const auto* w = c.buffer<const std::uint16_t>(4, c.times(C, pk));
  float* snapshot = snap >= 0 ? c.buffer<float>(7, c.times(F, C)) : nullptr;
  const Rows cr = c.rows(C, 16);
  if (cr.size() == 0) return 0;
  // The taps by tap ([j][channel]), so that each tap's products run along
  // the channels; every channel still sums its taps in order.
  const u64 nc = cr.size();
  // Tap j of the part's channel i sits at wf[j * nc + i], i counted from cr.begin.
  std::vector<float> wf(nc * pk);
  for (u64 ch = cr.begin; ch < cr.end; ++ch) {
    for (u64 j = 0; j < pk; ++j) wf[j * nc + (ch - cr.begin)] = widen_bf16(w[ch * pk + j]);
  }
  for (u64 i = 0; i < n; ++i) {
    const Segment& sg = segs[i];
    float* st = state + u64{sg.slot} * F * C;
    // The copy must come before this segment's push, which overwrites the frames a rollback needs.
    if (snapshot != nullptr && static_cast<std::int64_t>(sg.slot) == snap) {
      for (u64 f = 0; f < F; ++f) std::memcpy(snapshot + f * C + cr.begin, st + f * C + cr.begin, cr.size() * 4);
    }
    const float* in = x + u64{sg.first} * C;
    for (u64 t = 0; t < sg.rows; ++t) {
      const u64 r = u64{sg.first} + t;
      float* acc = y + r * C + cr.begin;
      std::fill(acc, acc + nc, 0.0f);
      for (u64 j = 0; j < pk; ++j) {
        // With pk = 3 and ng = 2, F is 4 and the lags are 4, 2, 0. At t = 1 the first two taps
        // read state frames 1 and 3, the last reads row 1 itself. At t = 0 the longest lag reads
        // frame 0, so the index stays in the state.
        const u64 lag = (pk - 1 - j) * ng;
        const float* v = (lag <= t ? in + (t - lag) * C : st + (F - (lag - t)) * C) + cr.begin;
        const float* wj = wf.data() + j * nc;
        for (u64 k = 0; k < nc; ++k) acc[k] = acc[k] + wj[k] * v[k];
      }
      float* s_row = streams + r * C + cr.begin;
      for (u64 k = 0; k < nc; ++k) s_row[k] = s_row[k] + acc[k];
    }
    // Pushed only after the segment's last row, because rows with t < F still read the old frames.
    push_frames(st, F, C, cr.begin, cr.end, sg.rows, [&](u64 t) { return in + t * C; });
  }
  return 0;
}

int run_ple_rebuild(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(5, 4);
  const u64 C = k[0], pk = k[1], ng = k[2], n = c.groups(1);
  const bool from_snapshot = k[3] != 0;
  if (C == 0 || n == 0) return 0;
  if (pk == 0 || ng == 0 || pk > 16 || ng > 16) fail(c, "width " + std::to_string(pk) + " or span " + std::to_string(ng));
  const u64 F = ng * (pk - 1);
  const auto* segs = c.buffer<const Segment>(4, n);
  u64 listed = 0;
  for (u64 i = 0; i < n; ++i) listed = std::max<u64>(listed, u64{segs[i].first} + segs[i].rows);
  const auto* tape_rows = c.buffer<const std::int32_t>(3, listed);
  u64 tape_len = 0;
  for (u64 i = 0; i < listed; ++i) {
    // Checked before the cast, which would turn -1 into a huge row. The whole list is checked
    // before this part changes any state.
    if (tape_rows[i] < 0) fail(c, "a negative tape row");
    tape_len = std::max<u64>(tape_len, static_cast<u64>(tape_rows[i]) + 1);
  }
  float* state = c.buffer<float>(0, c.times(slot_span(segs, n), c.times(F, C)));
  const float* snapshot = from_snapshot ? c.buffer<const float>(1, c.times(F, C)) : nullptr;
  const float* tape = c.buffer<const float>(2, c.times(tape_len, C));
  const Rows cr = c.rows(C, 16);
  if (cr.size() == 0) return 0;
  for (u64 i = 0; i < n; ++i) {
    const Segment& sg = segs[i];
    float* st = state + u64{sg.slot} * F * C;
    // The snapshot holds a single slot's frames, so it replaces the state of the first segment
    // alone, and does so before the taped rows are pushed on top.
    if (from_snapshot && i == 0) {
      for (u64 f = 0; f < F; ++f) std::memcpy(st + f * C + cr.begin, snapshot + f * C + cr.begin, cr.size() * 4);
    }
    const std::int32_t* kept = tape_rows + sg.first;
    push_frames(st, F, C, cr.begin, cr.end, sg.rows, [&](u64 t) { return tape + static_cast<u64>(kept[t]) * C; });
  }
  return 0;
}

}  // namespace kelvo::kernels
