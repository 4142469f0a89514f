// vision.cpp: Qwen35Vision: the tower's checks, weight binding, release and
// picture encoding (kernels: engine/models/kernels/vision.h).
#include "engine/models/vision.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using Shape = std::vector<i64>;

// Tried in this order by open; the first prefix under which the patch weight exists is used for
// the rest of the tower's tensors.
constexpr const char* kPrefixes[] = {"vision_tower.", "model.visual.", "visual.", "model.vision_tower."};
// The order is a contract: block_expected picks sizes by index, and bind pairs entry j with the
// j-th view of a block. Change the three together.
constexpr const char* kBlockNames[] = {"norm1.weight",          "norm1.bias",           "norm2.weight",
                                       "norm2.bias",            "attn.qkv.weight",      "attn.qkv.bias",
                                       "attn.proj.weight",      "attn.proj.bias",       "mlp.linear_fc1.weight",
                                       "mlp.linear_fc1.bias",   "mlp.linear_fc2.weight", "mlp.linear_fc2.bias"};
// Paired by index with tower_expected and with bind's merger list, in the same way as the block
// names.
constexpr const char* kMergerNames[] = {"merger.norm.weight",      "merger.norm.bias",
                                        "merger.linear_fc1.weight", "merger.linear_fc1.bias",
                                        "merger.linear_fc2.weight", "merger.linear_fc2.bias"};

// Being noreturn, it lets bind end its last layout branch here without giving channels_first a
// value.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// a x b, or -1 when either is negative or the product passes 64 bits.
i64 mul(i64 a, i64 b) {
  // The division tests for overflow before multiplying, since signed overflow is undefined. A
  // result of -1 fed into another mul gives -1 again, so chained products need one check at the
  // end.
  if (a < 0 || b < 0 || (b != 0 && a > std::numeric_limits<i64>::max() / b)) return -1;
  return a * b;
}

i64 elements(const TensorRef& t) {
  // A tensor with an empty shape counts as one element; a product that overflows stays -1 through
  // the remaining dimensions.
  i64 n = 1;
  for (i64 d : t.shape) n = mul(n, d);
  return n;
}

// A BF16 tensor of exactly `count` elements (and `shape` when given).
bool usable(const TensorRef* t, i64 count, const Shape* shape = nullptr) {
  // The test for a negative count comes first because elements can also return -1; otherwise two
  // overflowed products would compare as equal.
  if (count < 0 || t == nullptr || t->dtype != "BF16" || elements(*t) != count) return false;
  // BF16 takes two bytes per element. The unsigned type matters: twice the largest i64 still fits
  // in 64 bits.
  if (t->nbytes != static_cast<u64>(count) * 2) return false;
  return shape == nullptr || t->shape == *shape;
}

// The widths every table tensor is read with.
struct Widths {
  i64 H = 0, I = 0, O = 0, f = 0, positions = 0;
};

Widths widths(const VisionConfig& c) {
  Widths w;
  w.H = c.hidden_size;
  w.I = c.intermediate_size;
  w.O = c.out_hidden_size;
  // The number of values in one flattened patch: with temporal patch 2, 3 channels and patch size
  // 16 it is 2 * 3 * 16 * 16 = 1536.
  w.f = mul(mul(mul(c.temporal_patch_size, c.in_channels), c.patch_size), c.patch_size);
  w.positions = c.num_position_embeddings;
  return w;
}

// Every tensor of the table but the patch weight: {name, element count, shape
// or none}. Block names for block `i` only when i >= 0.
struct Expected {
  // The name is given without the tower's prefix, which open puts in front.
  std::string name;
  i64 count;
  Shape shape;  // empty: count only
};

std::vector<Expected> block_expected(const Widths& w, int i) {
  // Weight shapes are output width by input width, so the qkv weight is {3H, H}. Products that
  // overflow arrive as -1, which usable refuses. Entries with an empty shape accept any
  // arrangement of the right count, such as {1, H} for a bias.
  const std::string b = "blocks." + std::to_string(i) + ".";
  const i64 H = w.H, I = w.I;
  return {{b + kBlockNames[0], H, {H}},
          {b + kBlockNames[1], H, {}},
          {b + kBlockNames[2], H, {}},
          {b + kBlockNames[3], H, {}},
          {b + kBlockNames[4], mul(3 * H, H), {3 * H, H}},
          {b + kBlockNames[5], 3 * H, {}},
          {b + kBlockNames[6], mul(H, H), {H, H}},
          {b + kBlockNames[7], H, {}},
          {b + kBlockNames[8], mul(I, H), {I, H}},
          {b + kBlockNames[9], I, {}},
          {b + kBlockNames[10], mul(H, I), {H, I}},
          {b + kBlockNames[11], H, {}}};
}

std::vector<Expected> tower_expected(const Widths& w) {
  // M is four patch widths, because the merger joins a 2 x 2 window of patches into one row. Its
  // norm still runs on single patches, hence width H there.
  const i64 H = w.H, M = 4 * w.H, O = w.O;
  return {{"patch_embed.proj.bias", H, {}},
          {"pos_embed.weight", mul(w.positions, H), {w.positions, H}},
          {kMergerNames[0], H, {H}},
          {kMergerNames[1], H, {}},
          {kMergerNames[2], mul(M, M), {M, M}},
          {kMergerNames[3], M, {}},
          {kMergerNames[4], mul(O, M), {O, M}},
          {kMergerNames[5], O, {}}};
}

bool perfect_square(i64 n) {
  // Rounding to the nearest integer absorbs the error of the floating-point root, and the integer
  // product then decides exactly: 2304 gives 48 and passes; 2300 also rounds to 48, but 48 * 48 is
  // 2304, so it fails.
  const i64 s = std::llround(std::sqrt(static_cast<double>(n)));
  return s * s == n;
}

// encode uses a concurrent encoder, where dispatches may overlap. A step that reads what an
// earlier one wrote therefore needs this barrier between them.
void barrier(gpu::ComputeEncoder* enc) { enc->memory_barrier(gpu::BarrierScope::kBuffers); }

// Sets the kernel and binds `buffers` at indexes 0, 1, ...
void kernel(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, const char* name,
            std::initializer_list<metal::GBuf> buffers) {
  enc->set_compute_pipeline_state(ctx.pipe(name));
  // The position in the list is the buffer index the kernel sees, so callers put their constants
  // at the first index after the list.
  u32 i = 0;
  for (const metal::GBuf& b : buffers) encode::bind(enc, b, i++);
}

// One product makes M rows of N values with inner length K. The ld fields are the steps between
// rows and the s fields the steps between batch entries, counted in elements; encode uses one
// batch entry per head. `accumulate` adds to C instead of replacing it, which is how the block's
// residual sums are made.
struct Gemm {
  u32 M, N, K, lda, ldb, ldc;
  u32 sa = 0, sb = 0, sc = 0;
  u32 act = 0;
  bool accumulate = false;
  u32 batch = 1;
};

// C = act(A B^T (+ bias)) (+ C); B the bf16 weights or, with `f32`, floats.
void gemm(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, bool f32, const metal::GBuf& a, const metal::GBuf& b,
          const metal::GBuf& bias, const metal::GBuf& c, const Gemm& g) {
  // Without a bias the slot at index 2 is filled with `b`, so that it is bound to something; the
  // has-bias constant is then 0.
  kernel(ctx, enc, f32 ? "vgemmh_f32" : "vgemmh_bf16", {a, b, bias.buf ? bias : b, c});
  encode::constants(enc,
                    {g.M, g.N, g.K, g.lda, g.ldb, g.ldc, g.sa, g.sb, g.sc, g.act, g.accumulate ? 1u : 0u,
                     bias.buf ? 1u : 0u, encode::f32_bits(1.0f)},
                    4);
  // The third grid dimension is the batch, so the heads of a chunk run in one dispatch.
  enc->dispatch_threadgroups({encode::up(g.N, 64), encode::up(g.M, 64), g.batch}, {128, 1, 1});
}

void layernorm(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, const metal::GBuf& in, const metal::GBuf& weight,
               const metal::GBuf& bias, const metal::GBuf& out, u32 hidden, u32 rows) {
  kernel(ctx, enc, "v_layernorm", {in, weight, bias, out});
  encode::constants(enc, {hidden, rows}, 4);
  encode::constants(enc, {0x358637BDu}, 5);  // 1e-6
  enc->dispatch_threadgroups({rows, 1, 1}, {256, 1, 1});
}

// The offset counts 4-byte floats, so this suits the float work buffers but not the two-byte
// weights: at(q, 10) moves 40 bytes.
metal::GBuf at(const metal::GBuf& b, u64 floats) { return {b.buf, b.off + floats * 4}; }

}  // namespace

Qwen35Vision::Qwen35Vision(metal::MetalCtx& context, SafeTensors& st, const std::vector<metal::GBuf>& files,
                           const VisionConfig& c, std::string p)
    : ctx(context), tensors(st), file_bufs(files), config(c), prefix(std::move(p)) {}

Qwen35Vision::~Qwen35Vision() = default;

// A tower that fails a check gives null instead of an error. The weights are judged by type, shape
// and size here and bound later, by bind. For a five-dimensional patch weight just the first
// dimension is compared here; bind decides its layout and throws when it knows none.
std::unique_ptr<Qwen35Vision> Qwen35Vision::open(metal::MetalCtx& ctx, SafeTensors& tensors,
                                                 const std::vector<metal::GBuf>& file_bufs,
                                                 const json::Value& config_json, std::int32_t text_hidden) {
  const VisionConfig c = VisionConfig::from_json(config_json);
  // Beyond the layout's own conditions, the sizes encode divides by or
  // subtracts from must be at least 1.
  const bool ok = c.depth > 0 && c.hidden_size > 0 && c.deepstack_layers == 0 && c.out_hidden_size == text_hidden &&
                  c.image_token_id >= 0 && c.vision_start_token_id >= 0 && c.vision_end_token_id >= 0 &&
                  c.num_heads > 0 && c.hidden_size % c.num_heads == 0 && (c.hidden_size / c.num_heads) % 4 == 0 &&
                  c.in_channels == 3 && c.spatial_merge_size == 2 && c.num_position_embeddings >= 1 &&
                  perfect_square(c.num_position_embeddings) && c.patch_size >= 1 && c.temporal_patch_size >= 1 &&
                  c.intermediate_size >= 1;
  // Later code relies on these conditions: prepare reads 3 bytes per pixel, walks 2 x 2 windows
  // and indexes the position table as a square, and encode divides the hidden size by the heads.
  // For example, 1024 over 16 heads gives 64 per head, a multiple of 4, and passes.
  if (!ok) return nullptr;
  std::string prefix;
  for (const char* p : kPrefixes) {
    if (tensors.find(std::string(p) + "patch_embed.proj.weight") != nullptr) {
      prefix = p;
      break;
    }
  }
  if (prefix.empty()) return nullptr;

  const Widths w = widths(c);
  // Not null: the loop above chose the prefix by finding this very tensor.
  const TensorRef* patch = tensors.find(prefix + "patch_embed.proj.weight");
  const bool patch_ok = patch->dtype == "BF16" && !patch->shape.empty() && patch->shape[0] == w.H &&
                        w.f > 0 &&
                        (patch->shape.size() == 5 || (patch->shape.size() == 2 && patch->shape[1] == w.f));
  if (!patch_ok) return nullptr;
  std::vector<Expected> all = tower_expected(w);
  for (int i = 0; i < c.depth; ++i) {
    std::vector<Expected> b = block_expected(w, i);
    all.insert(all.end(), b.begin(), b.end());
  }
  // One missing or misshapen tensor turns the whole tower down, so bind is not reached with an
  // incomplete table.
  for (const Expected& e : all) {
    if (!usable(tensors.find(prefix + e.name), e.count, e.shape.empty() ? nullptr : &e.shape)) return nullptr;
  }
  return std::unique_ptr<Qwen35Vision>(new Qwen35Vision(ctx, tensors, file_bufs, c, prefix));
}

// Returns a view into the mapped file's buffer when it can, else a copy in a buffer of its own.
// Either way the bytes join weight_bytes; copied_bytes counts the copied part.
metal::GBuf Qwen35Vision::tensor(const std::string& name, const char* dtype) {
  const std::string full = prefix + name;
  const TensorRef& t = tensors.get(full);
  if (t.dtype != dtype) fail("Unsupported vision weight type (" + t.dtype + ") in " + full);
  weight_bytes += t.nbytes;
  const auto f = static_cast<std::size_t>(t.file);
  // A view needs an offset divisible by 4 and a device buffer for the file. Offset 4098 leaves a
  // remainder of 2, so that tensor is copied.
  if (t.offset % 4 == 0 && f < file_bufs.size() && file_bufs[f].buf != nullptr) return {file_bufs[f].buf, t.offset};
  metal::GBuf copy = scratch(t.nbytes);
  std::memcpy(copy.ptr(), tensors.data(t), t.nbytes);
  copied_bytes += t.nbytes;
  return copy;
}

metal::GBuf Qwen35Vision::scratch(u64 bytes) {
  // The minimum of 16 bytes keeps a request for zero bytes from asking the device for an empty
  // buffer.
  auto buf = ctx.device->new_buffer(std::max<u64>(bytes, 16));
  // The shift rounds down to whole megabytes, so a failed request below 1 MB reads as 0 MB.
  if (buf == nullptr) fail("Out of GPU memory for the picture (" + std::to_string(bytes >> 20) + " MB).");
  return {std::move(buf), 0};
}

// Does its work once and returns at once afterwards, so encode can call it for each picture. After
// a failure `bound` is still false and the next call starts over.
void Qwen35Vision::bind() {
  if (bound) return;
  const Widths w = widths(config);
  const TensorRef& t = tensors.get(prefix + "patch_embed.proj.weight");
  const Shape& s = t.shape;
  const i64 T = config.temporal_patch_size, C = config.in_channels, P = config.patch_size;
  constexpr const char* kLayout = "Unsupported vision patch embedding layout.";
  if (s.empty() || s[0] != w.H) fail(kLayout);
  bool channels_first;
  // The layout decides how prepare must order the values of a patch. With T = 2, C = 3 and P = 16,
  // {H, 2, 16, 16, 3} is channels last and {H, 3, 2, 16, 16} channels first; a flattened {H, 1536}
  // is taken as channels first.
  if (s.size() == 2 && s[1] == w.f) {
    channels_first = true;
  } else if (s.size() == 5 && s[1] == T && s[2] == P && s[3] == P && s[4] == C) {
    channels_first = false;
  } else if (s.size() == 5 && s[1] == C && s[2] == T) {
    channels_first = true;
  } else {
    fail(kLayout);
  }
  // The channels-first branch does not compare the last two dimensions, so the byte count has to
  // confirm the patch size: f = 1536 and H = 1024 need 3145728 bytes.
  const i64 bytes = mul(mul(w.f, w.H), 2);
  if (bytes < 0 || t.nbytes != static_cast<u64>(bytes)) {
    fail("Unsupported vision patch embedding size.");
  }
  try {
    patch_channels_first = channels_first;
    patch_weight = tensor("patch_embed.proj.weight", "BF16");
    patch_bias = tensor("patch_embed.proj.bias", "BF16");
    pos_embed = tensor("pos_embed.weight", "BF16");
    blocks.assign(static_cast<std::size_t>(config.depth), Block{});
    for (int i = 0; i < config.depth; ++i) {
      Block& b = blocks[static_cast<std::size_t>(i)];
      // Must follow the order of kBlockNames. Swapping two entries of equal size, such as the two
      // norms, would pass the size checks and give wrong features.
      metal::GBuf* views[] = {&b.norm1_weight, &b.norm1_bias, &b.norm2_weight, &b.norm2_bias,
                              &b.qkv_weight,   &b.qkv_bias,   &b.proj_weight,  &b.proj_bias,
                              &b.fc1_weight,   &b.fc1_bias,   &b.fc2_weight,   &b.fc2_bias};
      for (int j = 0; j < 12; ++j) *views[j] = tensor("blocks." + std::to_string(i) + "." + kBlockNames[j], "BF16");
    }
    metal::GBuf* merger[] = {&merger_norm_weight, &merger_norm_bias, &merger_fc1_weight,
                             &merger_fc1_bias,    &merger_fc2_weight, &merger_fc2_bias};
    for (int j = 0; j < 6; ++j) *merger[j] = tensor(kMergerNames[j], "BF16");
  } catch (...) {
    release();  // nothing half-bound stays, and the counters start again
    throw;
  }
  // Set last, so that a true value means the whole table is bound.
  bound = true;
}

// Drops the tower's hold on its weight buffers and zeroes the counters; the next encode binds
// again. It also cleans up after a bind that failed halfway.
void Qwen35Vision::release() {
  blocks.clear();
  for (metal::GBuf* b : {&patch_weight, &patch_bias, &pos_embed, &merger_norm_weight, &merger_norm_bias,
                         &merger_fc1_weight, &merger_fc1_bias, &merger_fc2_weight, &merger_fc2_bias}) {
    *b = {};
  }
  bound = false;
  weight_bytes = 0;
  copied_bytes = 0;
}

// --- Encoding --------------------------------------------------------------------

void Qwen35Vision::prepare(const RgbImage& img, const VisionConfig& c, bool channels_first, float* patches,
                           u32* positions, std::int32_t* indices, float* weights) {
  const u64 P = static_cast<u64>(c.patch_size), T = static_cast<u64>(c.temporal_patch_size);
  const u64 C = static_cast<u64>(c.in_channels);
  const u64 rows = static_cast<u64>(img.height) / P, cols = static_cast<u64>(img.width) / P;
  const u64 f = T * C * P * P, W = static_cast<u64>(img.width);
  // The position table is a square grid of s x s entries; open has checked that the root is exact.
  const i64 s = std::llround(std::sqrt(static_cast<double>(c.num_position_embeddings)));
  const float scale = 0.003921569f;  // 1 / 255
  u64 p = 0;
  // Patches are written window by window, not line by line, so four rows in succession form one
  // output token. With 4 columns, p = 0 to 3 are (0,0), (0,1), (1,0), (1,1), and p = 4 is (0,2).
  // The merger in encode depends on this order.
  for (u64 wr = 0; wr < rows / 2; ++wr) {
    for (u64 wc = 0; wc < cols / 2; ++wc) {
      for (u64 dy = 0; dy < 2; ++dy) {
        for (u64 dx = 0; dx < 2; ++dx, ++p) {
          const u64 r = 2 * wr + dy, col = 2 * wc + dx;
          float* out = patches + p * f;
          for (u64 py = 0; py < P; ++py) {
            for (u64 px = 0; px < P; ++px) {
              // Three bytes per pixel, rows without padding. For W = 64, P = 16, r = 1, col = 2
              // the patch starts at (16 * 64 + 32) * 3 = 3168.
              const std::uint8_t* rgb = img.pixels.data() + ((r * P + py) * W + col * P + px) * 3;
              for (u64 ch = 0; ch < C; ++ch) {
                // Maps a byte to about -1 .. 1: 0 becomes -1 and 255 becomes 1 within rounding.
                const float v = (static_cast<float>(rgb[ch]) * scale - 0.5f) * 2.0f;
                // A still picture has one frame, so its value is repeated for each of the T frames
                // of the patch.
                for (u64 t = 0; t < T; ++t) {
                  // The order must match the patch weight's. For T = 2, P = 16, C = 3 and ch = 1,
                  // t = 0, py = 0, px = 2, the index is 514 channels first and 7 channels last.
                  const u64 i = channels_first ? ((ch * T + t) * P + py) * P + px : ((t * P + py) * P + px) * C + ch;
                  out[i] = v;
                }
              }
            }
          }
          positions[p * 2] = static_cast<u32>(r);
          positions[p * 2 + 1] = static_cast<u32>(col);
          // Stretches the picture's patch grid over the table, first patch on 0 and last on s - 1.
          // With s = 48 and 16 rows, r = 5 gives 5 * 47 / 15 = 15.67, between table rows 15 and
          // 16.
          const double y = rows > 1 ? static_cast<double>(r) * static_cast<double>(s - 1) / static_cast<double>(rows - 1) : 0.0;
          const double x = cols > 1 ? static_cast<double>(col) * static_cast<double>(s - 1) / static_cast<double>(cols - 1) : 0.0;
          const i64 y0 = static_cast<i64>(std::floor(y)), x0 = static_cast<i64>(std::floor(x));
          // The clamp keeps the last patch inside the table: y = 47 would ask for row 48, but gets
          // 47 again, with weight 0.
          const i64 y1 = std::min(y0 + 1, s - 1), x1 = std::min(x0 + 1, s - 1);
          const double dy_ = y - static_cast<double>(y0), dx_ = x - static_cast<double>(x0);
          std::int32_t* idx = indices + p * 4;
          idx[0] = static_cast<std::int32_t>(y0 * s + x0);
          idx[1] = static_cast<std::int32_t>(y0 * s + x1);
          idx[2] = static_cast<std::int32_t>(y1 * s + x0);
          idx[3] = static_cast<std::int32_t>(y1 * s + x1);
          float* wt = weights + p * 4;
          // Bilinear weights in the order of the four indices; they sum to 1. For y = 15.67 the
          // lower row counts 0.67 and the upper 0.33.
          wt[0] = static_cast<float>((1 - dy_) * (1 - dx_));
          wt[1] = static_cast<float>((1 - dy_) * dx_);
          wt[2] = static_cast<float>(dy_ * (1 - dx_));
          wt[3] = static_cast<float>(dy_ * dx_);
        }
      }
    }
  }
}

// Splits the attention scores, N x N floats per head, into pieces for a byte limit. If one head
// fits, whole heads are grouped; otherwise each head is cut into strips of rows. The zero check
// also prevents a division by zero below.
std::vector<Qwen35Vision::Chunk> Qwen35Vision::chunks(u64 N, u32 heads, u64 limit) {
  std::vector<Chunk> out;
  if (N == 0 || heads == 0) return out;
  const u64 square = N * N * 4;
  if (square <= limit) {
    // With N = 1024 a head takes 4 MiB; a 10 MiB limit gives 2 heads per chunk, so 16 heads make 8
    // chunks.
    const u32 per = static_cast<u32>(std::min<u64>(heads, limit / square));
    for (u32 h = 0; h < heads; h += per) out.push_back({h, std::min(per, heads - h), 0, static_cast<u32>(N)});
  } else {
    // At least 64 rows per strip, even if that passes the limit. N = 1024 with a 1 MiB limit gives
    // 256 rows, so 4 strips per head.
    const u64 rows = std::max<u64>(64, limit / (N * 4));
    for (u32 h = 0; h < heads; ++h) {
      for (u64 r = 0; r < N; r += rows) {
        out.push_back({h, 1, static_cast<u32>(r), static_cast<u32>(std::min(rows, N - r))});
      }
    }
  }
  return out;
}

// Fills the inputs on the CPU, records the whole tower into one command buffer, waits, and returns
// the features. The reported seconds include binding the weights when this call is the one that
// does it.
Qwen35Vision::Encoded Qwen35Vision::encode(const RgbImage& img) {
  const auto start = std::chrono::steady_clock::now();
  const u64 P = static_cast<u64>(config.patch_size), side = P * static_cast<u64>(config.spatial_merge_size);
  const bool sized = img.width >= 1 && img.height >= 1 && static_cast<u64>(img.width) % side == 0 &&
                     static_cast<u64>(img.height) % side == 0 &&
                     img.pixels.size() == static_cast<u64>(img.width) * static_cast<u64>(img.height) * 3;
  if (!sized) fail("encode: the picture must be resized to multiples of 32 pixels first.");
  bind();

  const Widths w = widths(config);
  const u64 rows = static_cast<u64>(img.height) / P, cols = static_cast<u64>(img.width) / P;
  // A picture of 448 x 640 pixels with patch size 16 has 28 x 40 = 1120 patches and yields 280
  // tokens.
  const u64 N = rows * cols, tokens = N / 4;
  const u64 H = static_cast<u64>(w.H), I = static_cast<u64>(w.I), O = static_cast<u64>(w.O);
  const u64 f = static_cast<u64>(w.f);
  const u32 heads = static_cast<u32>(config.num_heads), hd = static_cast<u32>(H / heads);

  metal::GBuf patches = scratch(N * f * 4), positions = scratch(N * 8), indices = scratch(N * 16),
              weights = scratch(N * 16);
  prepare(img, config, patch_channels_first, patches.ptr<float>(), positions.ptr<u32>(),
          indices.ptr<std::int32_t>(), weights.ptr<float>());
  const std::vector<Chunk> plan = chunks(N, heads, score_limit);
  // The chunks share one score buffer, sized for the largest of them, so they have to run one
  // after another.
  u64 score_floats = 0;
  for (const Chunk& c : plan) score_floats = std::max<u64>(score_floats, u64{c.heads} * c.rows * N);
  metal::GBuf x = scratch(N * H * 4), hn = scratch(N * H * 4), qkv = scratch(N * 3 * H * 4);
  metal::GBuf q = scratch(N * H * 4), k = scratch(N * H * 4), v = scratch(N * H * 4), att = scratch(N * H * 4);
  metal::GBuf mlp = scratch(N * I * 4), scores = scratch(score_floats * 4);
  metal::GBuf merged = scratch(tokens * 4 * H * 4), out = scratch(tokens * O * 4);

  const u32 n = static_cast<u32>(N), h32 = static_cast<u32>(H), i32 = static_cast<u32>(I);
  // The command buffer does not keep its buffers alive. The local buffers and the bound weights
  // must therefore stay until the wait below has returned.
  auto cb = ctx.queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  gemm(ctx, enc, false, patches, patch_weight, patch_bias, x, {n, h32, static_cast<u32>(f), static_cast<u32>(f),
                                                               static_cast<u32>(f), h32});
  barrier(enc);
  kernel(ctx, enc, "v_posadd", {x, pos_embed, indices, weights});
  encode::constants(enc, {h32}, 4);
  enc->dispatch_threads({H, N, 1}, {std::min<u64>(H, 256), 1, 1});
  barrier(enc);
  for (const Block& b : blocks) {
    // The normed copy goes to hn and x stays as it was, because the attention result is added to x
    // further down.
    layernorm(ctx, enc, x, b.norm1_weight, b.norm1_bias, hn, h32, n);
    barrier(enc);
    gemm(ctx, enc, false, hn, b.qkv_weight, b.qkv_bias, qkv, {n, 3 * h32, h32, h32, h32, 3 * h32});
    barrier(enc);
    // Separates the 3H-wide rows into q, k and v, stored head after head. The attention scale 1 /
    // sqrt(hd), 0.125 for hd = 64, is passed here; the score product gets no scale of its own.
    kernel(ctx, enc, "v_qkv_split", {qkv, positions, q, k, v});
    encode::constants(enc, {n, heads, hd, encode::f32_bits(0.0f)}, 5);
    encode::constants(enc, {encode::f32_bits(1.0f / std::sqrt(static_cast<float>(hd)))}, 6);
    enc->dispatch_threads({hd, N, heads}, {hd, 1, 1});
    barrier(enc);
    const u32 per_head = n * hd;
    for (const Chunk& c : plan) {
      // Scores of this chunk's rows of q against all N keys. The strip is written packed, so heads
      // follow each other after c.rows * n floats.
      Gemm s{c.rows, n, hd, hd, hd, n};
      s.sa = s.sb = per_head;
      s.sc = c.rows * n;
      s.batch = c.heads;
      gemm(ctx, enc, true, at(q, u64{c.h0} * per_head + u64{c.r0} * hd), at(k, u64{c.h0} * per_head), {}, scores, s);
      barrier(enc);
      kernel(ctx, enc, "v_softmax", {scores});
      encode::constants(enc, {n}, 1);
      enc->dispatch_threadgroups({u64{c.heads} * c.rows, 1, 1}, {256, 1, 1});
      barrier(enc);
      // The product transposes its second operand, so v is read as hd rows of n floats per head,
      // hence ldb = n where q and k use hd.
      Gemm o{c.rows, hd, n, n, n, h32};
      o.sa = c.rows * n;
      o.sb = per_head;
      // Heads are hd floats apart inside rows of H, so they land side by side and need no joining
      // step: with hd = 64, head 3 starts at column 192.
      o.sc = hd;
      o.batch = c.heads;
      gemm(ctx, enc, true, scores, at(v, u64{c.h0} * per_head), {}, at(att, u64{c.r0} * H + u64{c.h0} * hd), o);
      barrier(enc);
    }
    Gemm proj{n, h32, h32, h32, h32, h32};
    // Accumulating adds the projected attention to x, the block's first residual sum; fc2 below
    // does the same for the second.
    proj.accumulate = true;
    gemm(ctx, enc, false, att, b.proj_weight, b.proj_bias, x, proj);
    barrier(enc);
    layernorm(ctx, enc, x, b.norm2_weight, b.norm2_bias, hn, h32, n);
    barrier(enc);
    Gemm fc1{n, i32, h32, h32, h32, i32};
    fc1.act = 1;
    gemm(ctx, enc, false, hn, b.fc1_weight, b.fc1_bias, mlp, fc1);
    barrier(enc);
    Gemm fc2{n, h32, i32, i32, i32, h32};
    fc2.accumulate = true;
    gemm(ctx, enc, false, mlp, b.fc2_weight, b.fc2_bias, x, fc2);
    barrier(enc);
  }
  layernorm(ctx, enc, x, merger_norm_weight, merger_norm_bias, hn, h32, n);
  barrier(enc);
  const u32 t32 = static_cast<u32>(tokens), m4 = 4 * h32, o32 = static_cast<u32>(O);
  // Reads four successive rows of hn as one row of 4H values. That is the whole 2 x 2 merge, and
  // it works because prepare wrote the patches window by window.
  Gemm m1{t32, m4, m4, m4, m4, m4};
  m1.act = 2;
  gemm(ctx, enc, false, hn, merger_fc1_weight, merger_fc1_bias, merged, m1);
  barrier(enc);
  gemm(ctx, enc, false, merged, merger_fc2_weight, merger_fc2_bias, out, {t32, o32, m4, m4, m4, o32});
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);

  Encoded e;
  e.features = out;
  e.rows = static_cast<std::int32_t>(tokens);
  // The grid is counted in tokens, half the patches each way: 28 x 40 patches give 14 x 20, which
  // is the 280 of `rows`.
  e.grid_h = static_cast<std::int32_t>(rows / 2);
  e.grid_w = static_cast<std::int32_t>(cols / 2);
  e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return e;
}

}  // namespace kelvo
