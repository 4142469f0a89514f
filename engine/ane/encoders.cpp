// encoders.cpp: the split's GPU encoders: the weight row peaks at
// construction, the staging of a layer's weights, the packing of a pass's
// rows and the join of the Neural Engine's output. What each kernel computes
// and binds is in kernels/split_kernels.h.
#include <array>
#include <stdexcept>
#include <string>

#include "engine/ane/ffn_split_impl.h"
#include "engine/ane/kernels/split_kernels.h"

namespace kelvo::ane {
namespace {

using u64 = std::uint64_t;

// Encodes the GPU side of the split, exchanging data with the Neural Engine through buffers that
// share memory with its surfaces. The peaks of the weight rows are computed once at construction;
// staging reads them while it writes a layer's weights into one of two sets. In a pass, packing
// rotates the rows and spreads them over a lane's input surfaces, and joining waits for that
// lane's done event before it reads the output. Only the peak computation commits and waits; the
// other methods add commands to the caller's command buffer.
constexpr gpu::Size kWide{256, 1, 1};   // threads of the weight and rotation kernels' groups
constexpr gpu::Size kTile{32, 8, 1};    // threads of the packing and join kernels' groups
constexpr std::uint32_t kRowsPerGroup = 8;
constexpr std::uint32_t kTileSide = 32;

// The extra offset is in bytes and is added to the buffer's own, so b may itself be a slice of a
// larger buffer.
void bind(gpu::ComputeEncoder* enc, const metal::GBuf& b, std::uint32_t index, u64 extra = 0) {
  enc->set_buffer(b.buf, b.off + extra, index);
}

// A matrix takes slots 0 to 2, which is why the weight kernels' other arguments start at 3.
void bind(gpu::ComputeEncoder* enc, const Matrix& m) {
  bind(enc, m.weights, 0);
  bind(enc, m.scales, 1);
  bind(enc, m.biases, 2);
}

template <typename T>
void put(gpu::ComputeEncoder* enc, const T& value, std::uint32_t index) {
  // Callers pass temporaries, which relies on the bytes being copied during the call, as Metal
  // does.
  enc->set_bytes(&value, sizeof value, index);
}

}  // namespace

void FfnSplit::Impl::row_scales() {
  const u64 H = hidden, A = ane_channels;
  // A layer's region holds A gate peaks, A up peaks, then H down peaks. With H = 128 and A = 512
  // it is 4608 bytes, with up at 2048 and down at 4096. Staging computes the same offsets, so both
  // must change together.
  const u64 region = (H + 2 * A) * 4;  // bytes of one layer's peaks
  const auto& scale_in = ctx.pipe("ane_w_scale_in");
  const auto& scale_mid = ctx.pipe("ane_w_scale_mid");
  auto cb = ctx.queue->command_buffer();
  gpu::ComputeEncoder* enc = cb->compute_encoder();
  // Gate and up have the intermediate channels as rows, so their slice starts at row gpu_channels;
  // down has them as columns, so its slice starts at that column. The last two fields carry
  // surface strides in staging and are zero here, where no surface is written.
  const SliceParams in{gpu_channels, 0, hidden, hidden / 8, hidden / 64, 0, 0};
  const SliceParams mid{0, gpu_channels, ane_channels, intermediate / 8, intermediate / 64, 0, 0};
  for (u64 l = 0; l < layers.size(); ++l) {
    const Layer& layer = layers[l];
    enc->set_compute_pipeline_state(scale_in);
    const Matrix* both[2] = {&layer.gate, &layer.up};
    for (u64 m = 0; m < 2; ++m) {
      bind(enc, *both[m]);
      bind(enc, row_scales_buf, 3, l * region + m * A * 4);
      bind(enc, signs_buf, 4);
      put(enc, in, 5);
      // One group handles eight rows, so A = 512 gives 64 groups. The division drops a remainder:
      // A, and H for the down matrix, must be multiples of eight.
      enc->dispatch_threadgroups({A / kRowsPerGroup, 1, 1}, kWide);
    }
    enc->set_compute_pipeline_state(scale_mid);
    bind(enc, layer.down);
    bind(enc, row_scales_buf, 3, l * region + 2 * A * 4);
    bind(enc, signs_buf, 4);
    put(enc, mid, 5);
    enc->dispatch_threadgroups({H / kRowsPerGroup, 1, 1}, kWide);
  }
  enc->end_encoding();
  cb->commit();
  // Blocks until the GPU is done, so a GPU error ends construction here and staging finds finished
  // peaks.
  metal::wait_checked(*cb);
}

void FfnSplit::Impl::stage(gpu::ComputeEncoder* enc, int l) {
  const Layer& layer = layers.at(static_cast<std::size_t>(l));  // a negative layer is beyond the list too
  const u64 H = hidden, A = ane_channels, region = (H + 2 * A) * 4, at = static_cast<u64>(l) * region;
  const auto& stage_in = ctx.pipe("ane_w_stage_in");
  const auto& stage_mid = ctx.pipe("ane_w_stage_mid");
  // Neighbouring layers use different sets, so staging layer 2 leaves layer 1's weights alone but
  // overwrites layer 0's. The caller must be done with layer 0 by then.
  Set& set = sets[static_cast<std::size_t>(l % 2)];

  // Gate then up, chunk by chunk, in the hidden rotation.
  enc->set_compute_pipeline_state(stage_in);
  struct Part {
    const Matrix* m;
    const std::array<Surf, 2>* dest;
    const Surf* scale;
    u64 peaks;
  };
  const Part parts[2] = {{&layer.gate, &set.gate, &set.gate_scale, at},
                         {&layer.up, &set.up, &set.up_scale, at + A * 4}};
  for (const Part& p : parts) {
    for (std::uint32_t i = 0; i < chunks; ++i) {
      const Surf& dest = (*p.dest)[i];
      bind(enc, *p.m);
      bind(enc, row_scales_buf, 3, p.peaks);
      bind(enc, dest.mem, 4);
      bind(enc, p.scale->mem, 5);
      bind(enc, signs_buf, 6);
      // The chunk's first hidden column is chunk * i. The destination stride stays in bytes, while
      // the scale stride is halved into two-byte elements.
      put(enc, SliceParams{gpu_channels, chunk * i, chunk, hidden / 8, hidden / 64, dest.row_bytes,
                             p.scale->row_bytes / 2},
            7);
      enc->dispatch_threadgroups({A / kRowsPerGroup, chunk / kHiddenBlock, 1}, kWide);
    }
  }

  // Down, piece by piece, in the program's rotation.
  enc->set_compute_pipeline_state(stage_mid);
  // Pieces may differ in width, so the first column is carried along: with gpu_channels = 1024 and
  // pieces of 512 and 256, they start at 1024 and 1536.
  std::uint32_t first = gpu_channels;
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    const Surf& dest = set.down[j];
    bind(enc, layer.down);
    bind(enc, row_scales_buf, 3, at + 2 * A * 4);
    bind(enc, dest.mem, 4);
    bind(enc, set.down_scale.mem, 5);
    bind(enc, signs_buf, 6);
    put(enc, SliceParams{0, first, pieces[j], intermediate / 8, intermediate / 64, dest.row_bytes,
                           set.down_scale.row_bytes / 2},
          7);
    enc->dispatch_threadgroups({H / kRowsPerGroup, pieces[j] / kMidBlock, 1}, kWide);
    first += pieces[j];
  }
}

// Gives back a lane only if it exists and has a function for this pass; a negative function marks
// a lane that sits out. Callers can then index sizes with it unchecked.
Lane& FfnSplit::Impl::pass_lane(int lane) {
  if (lane < 0 || lane >= lane_count) {
    throw std::logic_error("ANE split: lane " + std::to_string(lane) + " of a split with " +
                           std::to_string(lane_count) + (lane_count == 1 ? " lane" : " lanes"));
  }
  Lane& l = lanes[static_cast<std::size_t>(lane)];
  if (l.function < 0 || static_cast<std::size_t>(l.function) >= sizes.size()) {
    throw std::logic_error("ANE split: lane " + std::to_string(lane) + " takes no part in this pass");
  }
  return l;
}

void FfnSplit::Impl::pack(gpu::ComputeEncoder* enc, const metal::GBuf& hidden_rows, int lane) {
  const Lane& l = pass_lane(lane);
  const std::uint32_t n = sizes[static_cast<std::size_t>(l.function)];
  const auto& rotate = ctx.pipe("ane_rows_rotate");
  const auto& pack_rows = ctx.pipe("ane_rows_pack");
  enc->set_compute_pipeline_state(rotate);
  bind(enc, hidden_rows, 0);
  bind(enc, signs_buf, 1);
  bind(enc, rows_buf, 2);
  bind(enc, l.scale.mem, 3);
  put(enc, std::array<std::uint32_t, 2>{l.rows, hidden}, 4);
  // Runs one group for each row of the fixed pass size, not just the filled rows: 200 rows in a
  // pass of 256 still dispatch 256 groups, and the kernel is given l.rows to tell them apart.
  enc->dispatch_threadgroups({n, 1, 1}, kWide);
  // The packing reads what the rotation wrote.
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  enc->set_compute_pipeline_state(pack_rows);
  for (std::uint32_t i = 0; i < chunks; ++i) {
    bind(enc, rows_buf, 0);
    bind(enc, l.in[i].mem, 1);
    put(enc, std::array<std::uint32_t, 3>{hidden, chunk * i, l.in[i].row_bytes}, 2);
    // Works in tiles of 32 by 32, so 256 rows and a chunk of 128 make 8 by 4 groups. Both sizes
    // must be multiples of 32.
    enc->dispatch_threadgroups({n / kTileSide, chunk / kTileSide, 1}, kTile);
  }
}

void FfnSplit::Impl::join(gpu::CommandBuffer& cb, gpu::ComputeEncoder*& enc, const metal::GBuf& out_rows,
                          int lane) {
  const Lane& l = pass_lane(lane);
  const auto& join_rows = ctx.pipe("ane_join");
  // A wait cannot be encoded while an encoder is open. The caller's encoder is therefore ended and
  // enc replaced by a new one, on which earlier pipeline and buffer settings no longer hold.
  enc->end_encoding();
  cb.encode_wait_for_event(shared->done, l.done);
  // Dispatches on a concurrent encoder may overlap, so later commands that read the joined rows
  // need a barrier first.
  enc = cb.compute_encoder(gpu::DispatchType::kConcurrent);
  enc->set_compute_pipeline_state(join_rows);
  bind(enc, out_rows, 0);
  bind(enc, l.out.mem, 1);
  bind(enc, l.scale.mem, 2);
  bind(enc, status, 3);
  put(enc, std::array<std::uint32_t, 3>{l.rows, hidden, l.out.row_bytes / 2}, 4);
  // Rounds up to cover the real rows only: 200 rows give 7 groups, the last reaching past row 199,
  // and l.rows tells the kernel where the rows end.
  enc->dispatch_threadgroups({(l.rows + kTileSide - 1) / kTileSide, hidden / kTileSide, 1}, kTile);
}

// Stages layer 0 only; the caller stages later layers one by one.
void FfnSplit::begin_encode(gpu::ComputeEncoder* enc) { impl_->stage(enc, 0); }
void FfnSplit::stage(gpu::ComputeEncoder* enc, int layer) { impl_->stage(enc, layer); }
void FfnSplit::pack(gpu::ComputeEncoder* enc, const metal::GBuf& hidden_rows, int lane) {
  impl_->pack(enc, hidden_rows, lane);
}
void FfnSplit::join(gpu::CommandBuffer& cb, gpu::ComputeEncoder*& enc, const metal::GBuf& out_rows, int lane) {
  impl_->join(cb, enc, out_rows, lane);
}

}  // namespace kelvo::ane
