// pass_test.cpp: the pass protocol and job queue of the split, played as
// the model code plays it on the compute device with the soft Neural Engine,
// over the layers of a tiny checkpoint whose own feed-forward block gives
// the GPU's share: outputs against a float64 dense SwiGLU of the same 4-bit
// weights, the
// queue's limit, every retire reason from a fault of the service, timeouts on
// an injected clock, a failing command buffer, time_job and misuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "engine/ane/split_testing.h"
#include "engine/models/qwen35_test_model.h"
#include "platform/ane/soft/soft_engine.h"

namespace kelvo::ane {
namespace {

namespace fs = std::filesystem;
namespace soft = platform::ane::soft;
using testing::Rig;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Clock = std::chrono::steady_clock;

// The soft Neural Engine's connection, counting the calls that compile,
// load and evaluate. With `intercept` set, evaluations go to it instead of
// the service (the queue's tests complete them by hand: the program's
// results do not matter there).
class CountingClient : public platform::ane::Client {
 public:
  explicit CountingClient(std::shared_ptr<platform::ane::Client> inner) : inner_(std::move(inner)) {}
  bool compile_model(platform::ane::Model& m, const platform::ane::PlistDict& o, std::uint32_t q,
                     platform::ane::Error* e) override {
    ++compiles;
    return inner_->compile_model(m, o, q, e);
  }
  bool compiled_model_exists_for(platform::ane::Model& m) override { return inner_->compiled_model_exists_for(m); }
  void purge_compiled_model(platform::ane::Model& m) override { inner_->purge_compiled_model(m); }
  bool load_model(platform::ane::Model& m, const platform::ane::PlistDict& o, std::uint32_t q,
                  platform::ane::Error* e) override {
    ++loads;
    return inner_->load_model(m, o, q, e);
  }
  bool unload_model(platform::ane::Model& m, const platform::ane::PlistDict& o, std::uint32_t q,
                    platform::ane::Error* e) override {
    return inner_->unload_model(m, o, q, e);
  }
  bool evaluate(platform::ane::Model& m, const platform::ane::PlistDict& o,
                const std::shared_ptr<platform::ane::Request>& r, std::uint32_t q, platform::ane::Error* e) override {
    ++evaluations;
    if (intercept) return intercept(r);
    return inner_->evaluate(m, o, r, q, e);
  }
  std::atomic<int> compiles{0}, loads{0}, evaluations{0};
  std::function<bool(const std::shared_ptr<platform::ane::Request>&)> intercept;  // set while no job runs

 private:
  std::shared_ptr<platform::ane::Client> inner_;
};

// Which factory of the service answers null (a missing object).
enum class Missing { kNone, kSignal, kWait, kSharedEvents, kRequest };

class Engine : public soft::SoftEngine {
 public:
  std::shared_ptr<platform::ane::Client> shared_connection() override {
    if (counting == nullptr) counting = std::make_shared<CountingClient>(SoftEngine::shared_connection());
    return counting;
  }
  std::shared_ptr<platform::ane::SurfaceObject> surface_object(
      const std::shared_ptr<platform::ane::Surface>& s) override {
    ++surface_objects;
    return SoftEngine::surface_object(s);
  }
  std::shared_ptr<platform::ane::Request> request(std::vector<std::shared_ptr<platform::ane::SurfaceObject>> in,
                                                  std::vector<std::uint64_t> in_idx,
                                                  std::vector<std::shared_ptr<platform::ane::SurfaceObject>> out,
                                                  std::vector<std::uint64_t> out_idx, std::uint64_t proc,
                                                  std::shared_ptr<platform::ane::SharedEvents> ev) override {
    if (missing == Missing::kRequest) return nullptr;
    // Without its output the job fails inside the service, before it
    // signals anything.
    if (unbound_output) out_idx.assign(out_idx.size(), 99);
    return SoftEngine::request(std::move(in), std::move(in_idx), std::move(out), std::move(out_idx), proc,
                               std::move(ev));
  }
  std::shared_ptr<platform::ane::WaitEvent> wait_event(std::uint64_t v, std::shared_ptr<gpu::SharedEvent> e,
                                                       std::uint64_t t) override {
    return missing == Missing::kWait ? nullptr : SoftEngine::wait_event(v, std::move(e), t);
  }
  std::shared_ptr<platform::ane::SignalEvent> signal_event(std::uint64_t v, std::uint32_t i, std::int64_t t,
                                                           std::shared_ptr<gpu::SharedEvent> e) override {
    return missing == Missing::kSignal ? nullptr : SoftEngine::signal_event(v, i, t, std::move(e));
  }
  std::shared_ptr<platform::ane::SharedEvents> shared_events(
      std::vector<std::shared_ptr<platform::ane::SignalEvent>> s,
      std::vector<std::shared_ptr<platform::ane::WaitEvent>> w) override {
    return missing == Missing::kSharedEvents ? nullptr : SoftEngine::shared_events(std::move(s), std::move(w));
  }

  std::shared_ptr<CountingClient> counting;
  std::atomic<int> surface_objects{0};
  std::atomic<Missing> missing{Missing::kNone};
  std::atomic<bool> unbound_output{false};
};

// The layers' weights dequantised once, in float64, for the reference's
// two shares.
struct Dense {
  u32 H = 0, I = 0;
  std::vector<std::vector<double>> gate, up, down;  // per layer: I x H, I x H, H x I

  explicit Dense(const Rig& rig) {
    const Layer& l0 = rig.layer_list.front();
    H = l0.gate.cols;
    I = l0.gate.rows;
    for (std::size_t l = 0; l < rig.layer_list.size(); ++l) {
      std::vector<double> g(std::size_t{I} * H), u(g.size()), d(g.size());
      for (u32 i = 0; i < I; ++i) {
        for (u32 k = 0; k < H; ++k) {
          g[std::size_t{i} * H + k] = rig.weight(static_cast<int>(l), 0, i, k);
          u[std::size_t{i} * H + k] = rig.weight(static_cast<int>(l), 1, i, k);
          d[std::size_t{k} * I + i] = rig.weight(static_cast<int>(l), 2, k, i);
        }
      }
      gate.push_back(std::move(g));
      up.push_back(std::move(u));
      down.push_back(std::move(d));
    }
  }

  // Row `r` of x (H floats a row) through channels [first, last) of layer
  // l's feed-forward: down x (silu(gate x) * up x), added to `out` (H).
  // Optimised even in debug builds: the reference is most of the tests' work.
  __attribute__((optimize("O2"))) void ffn(int l, const float* x, u32 first, u32 last, double* out) const {
    const double* g = gate[static_cast<std::size_t>(l)].data();
    const double* u = up[static_cast<std::size_t>(l)].data();
    const double* d = down[static_cast<std::size_t>(l)].data();
    for (u32 i = first; i < last; ++i) {
      double a = 0, b = 0;
      for (u32 k = 0; k < H; ++k) a += g[std::size_t{i} * H + k] * x[k], b += u[std::size_t{i} * H + k] * x[k];
      const double h = a / (1 + std::exp(-a)) * b;
      for (u32 k = 0; k < H; ++k) out[k] += d[std::size_t{k} * I + i] * h;
    }
  }
};

std::vector<float> random_rows(u64 rows, u64 width, std::uint64_t seed) {
  fixtures::Rng g(seed);
  std::vector<float> v(rows * width);
  for (float& x : v) x = g.uniform(-2.0f, 2.0f);
  return v;
}

// The model the split serves, for the GPU's share: a tiny checkpoint of
// three dense Qwen3.5 layers (hidden 512, feed-forward 1024, weights
// quantised from evenly spread rows) written by the model-folder writer and
// constructed on a compute device of its own, once per test binary. The
// split's layer l is the checkpoint's layer l cut to its first 128 hidden
// channels (gate and up: their first 128 columns, down: its first 128
// rows); the GPU's share of it is the model's own feed-forward block
// (encode_mlp_L) on that layer cut further to its first gpu_channels
// feed-forward channels. The cuts are copies of the checkpoint's codes,
// scales and biases; their widths are off the 512-column tiling of the
// tuned products, so they take the model's generic 4-bit product, as the
// loader marks such matrices.
class Checkpoint {
 public:
  static constexpr u32 kHidden = 128;  // the split's hidden width

  static Checkpoint& get() {
    static Checkpoint c;
    return c;
  }

  // The split's layer l: gate, up and down.
  std::array<fixtures::Quantized, 3> weights(int l) const {
    const Qwen35::Layer& layer = model_->q->layers.at(static_cast<std::size_t>(l));
    const u32 I = static_cast<u32>(layer.gate_proj.out_dim);
    return {block(layer.gate_proj, I, kHidden), block(layer.up_proj, I, kHidden),
            block(layer.down_proj, kHidden, I)};
  }

  // Layer l's feed-forward over its first `channels` channels for `rows`
  // rows of x (kHidden floats a row), run by the model on its device: the
  // rows go into the first columns of "hn", "x" starts at zero and takes the
  // block's sum.
  std::vector<float> gpu_share(int l, u32 channels, const std::vector<float>& x, u32 rows) {
    kelvo::testing::TestQwen35& q = *model_->q;
    const auto H = static_cast<std::size_t>(q.config.hidden_size);
    std::memset(q.x.ptr<float>(), 0, rows * H * sizeof(float));
    for (u32 r = 0; r < rows; ++r)
      std::memcpy(q.hn.ptr<float>() + r * H, &x[std::size_t{r} * kHidden], kHidden * sizeof(float));
    q.table_owner = {};
    q.table_owner2.reset();
    auto cb = model_->ctx->queue->command_buffer();
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    q.encode_mlp_L(enc, cut(l, channels), rows);
    enc->end_encoding();
    cb->commit();
    metal::wait_checked(*cb);
    std::vector<float> out(std::size_t{rows} * kHidden);
    for (u32 r = 0; r < rows; ++r)
      std::memcpy(&out[std::size_t{r} * kHidden], q.x.ptr<float>() + r * H, kHidden * sizeof(float));
    return out;
  }

 private:
  Checkpoint() {
    fixtures::ModelSpec folder;
    folder.hidden = 512;
    folder.ffn = 1024;
    folder.layers = 3;
    folder.full_attention_interval = 2;
    model_ = kelvo::testing::load_test_model(folder, 2);
    model_->q->allocate(1, 16, 384);
  }

  // The first n rows and k columns of the 4-bit matrix m (k a multiple of
  // 64: whole groups).
  static fixtures::Quantized block(const QLinear& m, u32 n, u32 k) {
    if (m.bits != 4 || n > static_cast<u32>(m.out_dim) || k > static_cast<u32>(m.in_dim) || k % 64 != 0)
      throw std::invalid_argument("a block of " + std::to_string(n) + " x " + std::to_string(k));
    fixtures::Quantized q;
    q.rows = n;
    q.cols = k;
    const std::size_t words = static_cast<std::size_t>(m.in_dim) / 8, groups = static_cast<std::size_t>(m.in_dim) / 64;
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint32_t* w = m.weight.ptr<std::uint32_t>() + r * words;
      const std::uint16_t* sc = m.scales.ptr<std::uint16_t>() + r * groups;
      const std::uint16_t* bi = m.biases.ptr<std::uint16_t>() + r * groups;
      q.words.insert(q.words.end(), w, w + k / 8);
      q.scales.insert(q.scales.end(), sc, sc + k / 64);
      q.biases.insert(q.biases.end(), bi, bi + k / 64);
    }
    return q;
  }

  // `q` on the model's device, in its matrix form.
  QLinear matrix(const fixtures::Quantized& q) const {
    QLinear m;
    m.out_dim = static_cast<std::int32_t>(q.rows);
    m.in_dim = static_cast<std::int32_t>(q.cols);
    m.bits = 4;
    m.generic = q.cols % 512 != 0;
    auto put = [this](const auto& v) {
      metal::GBuf b = model_->ctx->alloc(v.size() * sizeof(v[0]));
      std::memcpy(b.ptr(), v.data(), v.size() * sizeof(v[0]));
      return b;
    };
    m.weight = put(q.words);
    m.scales = put(q.scales);
    m.biases = put(q.biases);
    return m;
  }

  // The split's layer l cut to its first `channels` feed-forward channels
  // (made once per layer and width).
  const Qwen35::Layer& cut(int l, u32 channels) {
    auto& slot = cuts_[{l, channels}];
    if (slot) return *slot;
    const Qwen35::Layer& full = model_->q->layers.at(static_cast<std::size_t>(l));
    auto layer = std::make_unique<Qwen35::Layer>(full);
    layer->gate_proj = matrix(block(full.gate_proj, channels, kHidden));
    layer->up_proj = matrix(block(full.up_proj, channels, kHidden));
    layer->down_proj = matrix(block(full.down_proj, kHidden, channels));
    slot = std::move(layer);
    return *slot;
  }

  std::unique_ptr<kelvo::testing::TestModel> model_;
  std::map<std::pair<int, u32>, std::unique_ptr<Qwen35::Layer>> cuts_;
};

// One pass's buffers: per layer its input rows and its output rows, the
// output holding the GPU's share (the model's feed-forward over the first
// gpu_channels channels) before commit; and the float64 shares of the
// reference.
struct PassData {
  std::vector<std::vector<double>> gpu, ane;  // per layer, rows x H
  std::vector<metal::GBuf> in, out;
};

PassData pass_data(Rig& rig, const Dense& w, u32 rows, u32 gpu_channels, std::uint64_t seed) {
  PassData p;
  for (std::size_t l = 0; l < rig.layer_list.size(); ++l) {
    const std::vector<float> x = random_rows(rows, w.H, seed + l);
    std::vector<double> gpu(std::size_t{rows} * w.H, 0.0), ane(gpu.size(), 0.0);
    for (u32 r = 0; r < rows; ++r) {
      w.ffn(static_cast<int>(l), &x[std::size_t{r} * w.H], 0, gpu_channels, &gpu[std::size_t{r} * w.H]);
      w.ffn(static_cast<int>(l), &x[std::size_t{r} * w.H], gpu_channels, w.I, &ane[std::size_t{r} * w.H]);
    }
    p.in.push_back(rig.copy(x));
    p.out.push_back(rig.copy(Checkpoint::get().gpu_share(static_cast<int>(l), gpu_channels, x, rows)));
    p.gpu.push_back(std::move(gpu));
    p.ane.push_back(std::move(ane));
  }
  return p;
}

metal::GBuf rows_from(const metal::GBuf& b, u64 first_row, u32 H) { return {b.buf, b.off + first_row * H * 4}; }

// One lane of R rows, in the model code's order: per layer stage(0) first,
// pack, launch, the GPU's share (already in the output rows), stage(l + 1),
// join, a barrier. Returns the committed command buffer.
std::shared_ptr<gpu::CommandBuffer> play_one_lane(Rig& rig, FfnSplit& split, const PassData& p, u32 rows) {
  split.begin_pass(rows, 0);
  auto cb = rig.ctx->queue->command_buffer();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  const int layers = static_cast<int>(p.in.size());
  for (int l = 0; l < layers; ++l) {
    if (l == 0) split.stage(enc, 0);
    split.pack(enc, p.in[static_cast<std::size_t>(l)], 0);
    split.launch(*cb, enc, l, 0);
    if (l + 1 < layers) split.stage(enc, l + 1);
    split.join(*cb, enc, p.out[static_cast<std::size_t>(l)], 0);
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
  }
  enc->end_encoding();
  cb->commit();
  return cb;
}

// Two lanes: lane 0 takes (R / 128) x 64 rows, lane 1 the rest; stage(0),
// then per layer lane 0's pack and launch, lane 0's GPU share, lane 1's join
// of the layer before, lane 1's pack and launch, stage(l + 1), lane 0's join,
// lane 1's GPU share; lane 1's last join after the last layer.
std::shared_ptr<gpu::CommandBuffer> play_two_lanes(Rig& rig, FfnSplit& split, const PassData& p, u32 rows) {
  const u32 a = rows / 128 * 64, H = rig.layer_list.front().gate.cols;
  split.begin_pass(a, rows - a);
  auto cb = rig.ctx->queue->command_buffer();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  const int layers = static_cast<int>(p.in.size());
  split.stage(enc, 0);
  for (int l = 0; l < layers; ++l) {
    const auto i = static_cast<std::size_t>(l);
    split.pack(enc, p.in[i], 0);
    split.launch(*cb, enc, l, 0);
    if (l > 0) {
      split.join(*cb, enc, rows_from(p.out[i - 1], a, H), 1);
      enc->memory_barrier(gpu::BarrierScope::kBuffers);
    }
    split.pack(enc, rows_from(p.in[i], a, H), 1);
    split.launch(*cb, enc, l, 1);
    if (l + 1 < layers) split.stage(enc, l + 1);
    split.join(*cb, enc, p.out[i], 0);
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
  }
  split.join(*cb, enc, rows_from(p.out.back(), a, H), 1);
  enc->end_encoding();
  cb->commit();
  return cb;
}

// Every row of every layer's output against the float64 feed-forward of all
// channels. The Neural Engine's share passes four 8-bit stages (the rows,
// the gate and up rows, the intermediate, the down rows), each value within
// half a step of peak / 127: with a row's peak within 5 times its RMS (far
// more than random rows reach after the rotations), each stage adds a
// relative RMS error of at most 5 / (127 x sqrt(12)), and the program's half
// precision (some twenty roundings of 2^-11) adds 1%. A stale or wrong weight
// set, or another row, gives an error about the size of the share itself.
void expect_dense(const PassData& p, u32 rows, u32 H) {
  const double bound = 4 * 5 / (127 * std::sqrt(12.0)) + 0.01;
  double worst = 0;
  for (std::size_t l = 0; l < p.in.size(); ++l) {
    const float* got = p.out[l].ptr<float>();
    for (u32 r = 0; r < rows; ++r) {
      double error2 = 0, share2 = 0;
      for (u32 k = 0; k < H; ++k) {
        const std::size_t i = std::size_t{r} * H + k;
        const double e = got[i] - (p.gpu[l][i] + p.ane[l][i]);
        error2 += e * e;
        share2 += p.ane[l][i] * p.ane[l][i];
      }
      const double relative = std::sqrt(error2 / share2);
      worst = std::max(worst, relative);
      ASSERT_LE(relative, bound) << "layer " << l << ", row " << r;
    }
  }
  ::testing::Test::RecordProperty("worst_relative_rms_" + std::to_string(rows), std::to_string(worst));
}


// Polls `done` for up to 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The first n layers of the checkpoint, no record.
Rig::Options layers(int n) {
  Rig::Options o;
  o.record = false;
  for (int l = 0; l < n; ++l) o.given.push_back(Checkpoint::get().weights(l));
  return o;
}

// Nothing is compiled, loaded or bound while the passes run.
struct Calls {
  int compiles, loads, surfaces;
  explicit Calls(const Engine& e)
      : compiles(e.counting->compiles), loads(e.counting->loads), surfaces(e.surface_objects) {}
  bool operator==(const Calls& o) const {
    return compiles == o.compiles && loads == o.loads && surfaces == o.surfaces;
  }
};

class SplitPass : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = fs::temp_directory_path() / ("kelvo-ane-pass-" + std::to_string(getpid()));
    fs::remove_all(cache_);
    setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    engine_ = std::make_shared<Engine>();
    platform::ane::install_backend(engine_);
  }
  void TearDown() override {
    engine_->hold(false);
    platform::ane::install_backend(nullptr);
    fs::remove_all(cache_);
  }

  // A split built through construction, with its record at hand.
  std::unique_ptr<FfnSplit> build(Rig& rig, const testing::Shape& s, FfnSplit::Impl** record) {
    auto impl = std::make_unique<FfnSplit::Impl>(*rig.ctx, rig.layer_list);
    *record = impl.get();
    impl->build(s.units, s.min_rows, s.max_rows, s.lanes);
    return std::make_unique<FfnSplit>(std::move(impl));
  }

  // Passes of `rows` rows, one after another on one split of `shape` over
  // three layers, each against the dense feed-forward.
  void expect_passes_dense(const testing::Shape& shape, std::initializer_list<u32> passes) {
    Rig rig(shape, layers(3));
    const Dense w(rig);
    FfnSplit::Impl* r = nullptr;
    auto split = build(rig, shape, &r);
    const Calls built(*engine_);
    for (u32 rows : passes) {
      SCOPED_TRACE(std::to_string(rows) + " rows in " + std::to_string(shape.lanes) + " lane(s)");
      const PassData p = pass_data(rig, w, rows, split->gpu_channels(), rows);
      auto cb = shape.lanes == 2 ? play_two_lanes(rig, *split, p, rows) : play_one_lane(rig, *split, p, rows);
      int launched = -1;
      ASSERT_TRUE(split->finish_pass(*cb, 30, &launched)) << split->reason();
      EXPECT_EQ(launched, 3 * shape.lanes);
      expect_dense(p, rows, 128);
    }
    EXPECT_EQ(engine_->counting->evaluations, 3 * shape.lanes * static_cast<int>(passes.size()));
    EXPECT_TRUE(Calls(*engine_) == built);
    EXPECT_FALSE(split->retired());
  }

  fs::path cache_;
  std::shared_ptr<Engine> engine_;
};


const testing::Shape kOneLane{128, 1024, 1, 128, 384};  // passes of 128, 256, 384 rows
const testing::Shape kTwoLanes{128, 1024, 1, 128, 128, 2};
const testing::Shape kSmall{128, 1024, 1, 128, 128};

TEST_F(SplitPass, OneLanePassesMatchTheDenseFeedForward) {
  // 128 rows, then 300 rows (the 384-row function) on the same split.
  expect_passes_dense(kOneLane, {128, 300});
}

TEST_F(SplitPass, TwoLanesMatchTheDenseFeedForward) {
  // 256 rows: 128 in each lane.
  expect_passes_dense(kTwoLanes, {256});
}

TEST_F(SplitPass, BeginPassChoosesEachLanesFunction) {
  // Pass sizes 256 to 2048 (the record is planned, not compiled).
  Rig rig({128, 1024, 1, 256, 2048, 1}, Rig::bare(1));
  FfnSplit& split = *rig.split;
  FfnSplit::Impl& s = *rig.impl;
  ASSERT_EQ(s.sizes.front(), 256u);
  ASSERT_EQ(s.sizes.back(), 2048u);
  *s.status.ptr<u32>() = 7;
  s.launched = 9;
  s.shared->stop = true;
  split.begin_pass(300, 0);
  EXPECT_EQ(s.sizes[static_cast<std::size_t>(s.lanes[0].function)], 384u);
  EXPECT_EQ(s.lanes[0].rows, 300u);
  EXPECT_EQ(s.lanes[1].function, -1);
  EXPECT_EQ(*s.status.ptr<u32>(), 0u);
  EXPECT_EQ(s.launched, 0u);
  EXPECT_FALSE(s.shared->stop.load());
  split.begin_pass(2048, 0);
  EXPECT_EQ(s.lanes[0].function, static_cast<std::int32_t>(s.sizes.size() - 1));
  split.begin_pass(1, 0);
  EXPECT_EQ(s.lanes[0].function, 0);

  // (0, 0): no lane takes part.
  split.begin_pass(0, 0);
  EXPECT_EQ(s.lanes[0].function, -1);
  EXPECT_EQ(s.lanes[0].rows, 0u);

  struct Case {
    unsigned a, b;
    const char* error;
  };
  const Case cases[] = {
      {2049, 0, "ANE split: pass too long"},
      {100, 100, "ANE split: one lane"},
      {0, 1, "ANE split: one lane"},
  };
  split.begin_pass(300, 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.a) + ", " + std::to_string(k.b));
    EXPECT_EQ(testing::error_of<std::logic_error>([&] { split.begin_pass(k.a, k.b); }), k.error);
    EXPECT_EQ(s.lanes[0].rows, 300u);  // a refused pass changes no lane
  }

  // On two lanes, the second lane's rows are checked too, before either
  // lane changes.
  Rig two({128, 1024, 1, 128, 256, 2}, Rig::bare(1));
  two.split->begin_pass(100, 256);
  EXPECT_EQ(two.impl->lanes[0].function, 0);
  EXPECT_EQ(two.impl->lanes[1].function, 1);
  EXPECT_EQ(testing::error_of<std::logic_error>([&] { two.split->begin_pass(128, 257); }), "ANE split: pass too long");
  EXPECT_EQ(two.impl->lanes[0].rows, 100u);
}

TEST_F(SplitPass, LaunchRefusesALayerOrLaneOutsideThePass) {
  Rig rig({128, 1024, 1, 128, 128, 1}, Rig::bare(2));
  FfnSplit& split = *rig.split;
  FfnSplit::Impl& s = *rig.impl;
  struct Case {
    int layer, lane;
    unsigned rows;
    const char* error;
  };
  const Case cases[] = {
      {2, 0, 100, "ANE split: layer 2 of a split with 2 layers"},
      {-1, 0, 100, "ANE split: layer -1 of a split with 2 layers"},
      {0, 1, 100, "ANE split: lane 1 of a split with 1 lane"},
      {0, -1, 100, "ANE split: lane -1 of a split with 1 lane"},
      {0, 0, 0, "ANE split: lane 0 takes no part in this pass"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    split.begin_pass(k.rows, 0);
    auto cb = rig.ctx->queue->command_buffer();
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    gpu::ComputeEncoder* opened = enc;
    EXPECT_EQ(testing::error_of<std::logic_error>([&] { split.launch(*cb, enc, k.layer, k.lane); }), k.error);
    EXPECT_EQ(enc, opened);
    EXPECT_EQ(s.shared->ready_value.load(), 0u);
    EXPECT_EQ(s.shared->done_value.load(), 0u);
    EXPECT_EQ(s.launched, 0u);
    enc->end_encoding();
  }
  EXPECT_EQ(testing::error_of<std::logic_error>([&] { split.pack(nullptr, s.rows_buf, 0); }),
            "ANE split: lane 0 takes no part in this pass");
}

TEST_F(SplitPass, APassWithNoLaneIsGood) {
  Rig rig(kSmall, layers(3));
  FfnSplit::Impl* r = nullptr;
  auto split = build(rig, kSmall, &r);
  split->begin_pass(0, 0);
  auto cb = rig.ctx->queue->command_buffer();
  cb->commit();
  int launched = -1;
  EXPECT_TRUE(split->finish_pass(*cb, 30, &launched));
  EXPECT_EQ(launched, 0);
  EXPECT_TRUE(split->finish_pass(*cb, 30, nullptr));
}

TEST_F(SplitPass, AtMost24EvaluationsAreInFlight) {
  Rig rig(kSmall, layers(3));
  FfnSplit::Impl* r = nullptr;
  auto split = build(rig, kSmall, &r);
  // The service keeps every request until the test completes it.
  std::mutex mu;
  std::vector<std::shared_ptr<platform::ane::Request>> requests;  // guarded by mu
  engine_->counting->intercept = [&](const std::shared_ptr<platform::ane::Request>& q) {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(q);
    return true;
  };
  auto complete = [&](std::size_t i) {
    std::shared_ptr<platform::ane::Request> q;
    {
      std::lock_guard<std::mutex> lock(mu);
      q = requests.at(i);
    }
    q->completion(true, {});
  };
  split->begin_pass(128, 0);
  auto cb = rig.ctx->queue->command_buffer();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  for (int i = 0; i < 25; ++i) split->launch(*cb, enc, i % 3, 0);
  enc->end_encoding();
  cb->commit();
  r->queue->sync([] {});
  EXPECT_EQ(engine_->counting->evaluations, 24);
  EXPECT_EQ(r->shared->in_flight.load(), 24);
  {
    std::lock_guard<std::mutex> lock(r->shared->jobs_mu);
    EXPECT_EQ(r->shared->pending.size(), 1u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(engine_->counting->evaluations, 24);  // nothing completed, nothing more submitted

  // The first completion lets the twenty-fifth job through, with its own
  // wait and signal values.
  complete(3);
  r->queue->sync([] {});
  EXPECT_EQ(engine_->counting->evaluations, 25);
  EXPECT_EQ(r->shared->in_flight.load(), 24);
  {
    std::lock_guard<std::mutex> lock(mu);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      ASSERT_EQ(requests[i]->shared_events->waits.at(0)->value, i + 1);
      ASSERT_EQ(requests[i]->shared_events->signals.at(0)->value, i + 1);
    }
  }
  for (std::size_t i = 0; i < 25; ++i) {
    if (i != 3) complete(i);
  }
  EXPECT_EQ(r->shared->in_flight.load(), 0);
  int launched = -1;
  EXPECT_TRUE(split->finish_pass(*cb, 30, &launched));
  EXPECT_EQ(launched, 25);
}

TEST_F(SplitPass, AFailedJobStopsThePassAtOnce) {
  Rig rig(kSmall, layers(3));
  const Dense w(rig);
  FfnSplit::Impl* r = nullptr;
  auto split = build(rig, kSmall, &r);
  const PassData p = pass_data(rig, w, 128, split->gpu_channels(), 5);
  engine_->unbound_output = true;  // the job fails in the service and signals nothing

  split->begin_pass(128, 0);
  auto cb = rig.ctx->queue->command_buffer();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  split->stage(enc, 0);
  split->pack(enc, p.in[0], 0);
  split->launch(*cb, enc, 0, 0);
  r->shared->ready->set_signaled_value(1);  // as the GPU will once it gets there
  ASSERT_TRUE(eventually([&] { return split->retired(); }));
  EXPECT_EQ(split->reason(), "a Neural Engine job failed");
  EXPECT_FALSE(split->takes(128));
  EXPECT_GE(r->shared->done->signaled_value(), 1u);  // the GPU's wait for the job is released

  // Later launches of the pass enqueue nothing; the GPU runs to the end.
  split->stage(enc, 1);
  split->join(*cb, enc, p.out[0], 0);
  for (int l = 1; l < 3; ++l) {
    split->pack(enc, p.in[static_cast<std::size_t>(l)], 0);
    split->launch(*cb, enc, l, 0);
    if (l < 2) split->stage(enc, l + 1);
    split->join(*cb, enc, p.out[static_cast<std::size_t>(l)], 0);
  }
  enc->end_encoding();
  cb->commit();
  const auto start = Clock::now();
  int launched = -1;
  EXPECT_FALSE(split->finish_pass(*cb, 30, &launched));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(launched, 3);
  EXPECT_EQ(engine_->counting->evaluations, 1);
  EXPECT_EQ(cb->status(), gpu::Status::kCompleted);
  EXPECT_EQ(split->reason(), "a Neural Engine job failed");

  // A retired split refuses every later pass.
  EXPECT_EQ(testing::error_of<std::logic_error>([&] { split->begin_pass(128, 0); }), "ANE split: retired");
}

TEST_F(SplitPass, EachFaultRetiresWithItsReason) {
  Rig rig(kSmall, layers(1));
  const Dense w(rig);
  struct Case {
    const char* name;
    Missing missing;
    soft::Faults faults;
    const char* reason;
  };
  auto faults = [](int soft::Faults::*f, int n) {
    soft::Faults x;
    x.*f = n;
    return x;
  };
  const Case cases[] = {
      {"no signal event", Missing::kSignal, {}, "a Neural Engine request could not be made"},
      {"no wait event", Missing::kWait, {}, "a Neural Engine request could not be made"},
      {"no shared events", Missing::kSharedEvents, {}, "a Neural Engine request could not be made"},
      {"no request", Missing::kRequest, {}, "a Neural Engine request could not be made"},
      {"the evaluation refused", Missing::kNone, faults(&soft::Faults::evaluate_failures, 1),
       "a Neural Engine job did not start: the evaluation was refused (injected fault)"},
      {"a failing completion", Missing::kNone, faults(&soft::Faults::completion_failures, 1),
       "a Neural Engine job failed"},
      {"a non-finite output", Missing::kNone, faults(&soft::Faults::non_finite_outputs, 1),
       "the Neural Engine's output was not finite"},
      // The first reason stays: the job fails, and its NaN shows in the
      // join afterwards.
      {"a failing completion with a NaN", Missing::kNone,
       [] {
         soft::Faults x;
         x.completion_failures = 1;
         x.non_finite_outputs = 3;
         return x;
       }(),
       "a Neural Engine job failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FfnSplit::Impl* r = nullptr;
    auto split = build(rig, kSmall, &r);
    engine_->missing = k.missing;
    engine_->set_faults(k.faults);
    const PassData p = pass_data(rig, w, 100, split->gpu_channels(), 9);
    auto cb = play_one_lane(rig, *split, p, 100);
    const auto start = Clock::now();
    EXPECT_FALSE(split->finish_pass(*cb, 30, nullptr));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(cb->status(), gpu::Status::kCompleted);
    EXPECT_TRUE(split->retired());
    EXPECT_EQ(split->reason(), k.reason);
    engine_->missing = Missing::kNone;
    engine_->set_faults({});
    ASSERT_TRUE(eventually([&] { return r->shared->in_flight.load() == 0; }));
  }
}

TEST_F(SplitPass, APassOverTheLimitTimesOut) {
  Rig rig(kSmall, layers(1));
  const Dense w(rig);
  struct Case {
    double limit;
    const char* reason;
  };
  const Case cases[] = {{30, "the Neural Engine did not finish a pass within 30 s"},
                        {2.5, "the Neural Engine did not finish a pass within 2 s"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    FfnSplit::Impl* r = nullptr;
    auto split = build(rig, kSmall, &r);
    // Every look at the clock is a second later than the one before.
    auto now = std::make_shared<Clock::time_point>(Clock::now());
    r->clock = [now] { return *now += std::chrono::seconds(1); };
    engine_->hold(true);
    const PassData p = pass_data(rig, w, 100, split->gpu_channels(), 3);
    auto cb = play_one_lane(rig, *split, p, 100);
    EXPECT_FALSE(split->finish_pass(*cb, k.limit, nullptr));
    EXPECT_EQ(cb->status(), gpu::Status::kCompleted);  // the released waits let the GPU through
    EXPECT_EQ(split->reason(), k.reason);
    engine_->hold(false);
    ASSERT_TRUE(eventually([&] { return r->shared->in_flight.load() == 0; }));
  }
}

TEST_F(SplitPass, AFailingCommandBufferThrowsAfterTheCleanUp) {
  Rig rig(kSmall, layers(1));
  const Dense w(rig);
  FfnSplit::Impl* r = nullptr;
  auto split = build(rig, kSmall, &r);
  const PassData p = pass_data(rig, w, 100, split->gpu_channels(), 4);
  rig.ctx->device->fail_next_command_buffer("the pass broke");
  auto cb = play_one_lane(rig, *split, p, 100);
  int launched = -1;
  EXPECT_EQ(testing::error_of([&] { split->finish_pass(*cb, 30, &launched); }), "GPU error: the pass broke");
  EXPECT_EQ(launched, 1);
  EXPECT_EQ(r->lanes[0].function, -1);
  EXPECT_FALSE(split->retired());  // the fault is the GPU's
  ASSERT_TRUE(eventually([&] { return r->shared->in_flight.load() == 0; }));

  // The split takes the next pass, and computes it right.
  const PassData q = pass_data(rig, w, 128, split->gpu_channels(), 8);
  auto again = play_one_lane(rig, *split, q, 128);
  ASSERT_TRUE(split->finish_pass(*again, 30, nullptr)) << split->reason();
  expect_dense(q, 128, 128);
}

TEST_F(SplitPass, TimeJobGivesTheUpperMedian) {
  Rig rig(kOneLane, layers(1));
  FfnSplit::Impl* r = nullptr;
  auto split = build(rig, kOneLane, &r);
  // Completed at once: only the clock matters to the median.
  engine_->counting->intercept = [](const std::shared_ptr<platform::ane::Request>& q) {
    EXPECT_EQ(q->shared_events, nullptr);
    EXPECT_EQ(q->procedure_index, 2u);  // the function of 384 rows
    q->completion(true, {});
    return true;
  };
  // The clock is read at each run's start and, for measured runs, its end:
  // durations 5, 2, 9 and 7 ms after a warm-up.
  auto script = [r](std::vector<int> ms) {
    auto at = std::make_shared<std::vector<Clock::time_point>>();
    Clock::time_point t{};
    at->push_back(t);  // the warm-up's start
    for (int d : ms) {
      at->push_back(t += std::chrono::seconds(1));
      at->push_back(t += std::chrono::milliseconds(d));
    }
    auto next = std::make_shared<std::size_t>(0);
    r->clock = [at, next] { return (*at)[(*next)++]; };
  };
  const int before = engine_->counting->evaluations;
  script({5, 2, 9, 7});
  EXPECT_DOUBLE_EQ(split->time_job(300, 4), 7.0);
  EXPECT_EQ(engine_->counting->evaluations - before, 5);
  script({3});
  EXPECT_DOUBLE_EQ(split->time_job(257, 0), 3.0);
  EXPECT_EQ(engine_->counting->evaluations - before, 7);
  r->clock = [] { return Clock::now(); };
  engine_->counting->intercept = nullptr;

  EXPECT_EQ(testing::error_of<std::logic_error>([&] { split->time_job(385, 1); }), "ANE split: no function of that many rows");
  soft::Faults f;
  f.evaluate_failures = 1;
  engine_->set_faults(f);
  EXPECT_EQ(testing::error_of([&] { split->time_job(128, 1); }),
            "a Neural Engine evaluation failed: the evaluation was refused (injected fault)");

  // A wait that runs out is an error; the late completion signals a
  // semaphore its handler still holds.
  r->job_wait = std::chrono::milliseconds(100);
  engine_->hold(true);
  EXPECT_EQ(testing::error_of([&] { split->time_job(128, 1); }),
            "a Neural Engine evaluation did not finish within 0.1 s");
  const int finished = engine_->finished();
  engine_->hold(false);
  ASSERT_TRUE(eventually([&] { return engine_->finished() == finished + 1; }));
  EXPECT_FALSE(split->retired());  // time_job never retires the split
}

}  // namespace
}  // namespace kelvo::ane
