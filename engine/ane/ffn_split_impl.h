// ffn_split_impl.h: the split's record, its plan and the program it writes.
//
// Glossary: H hidden size; I intermediate channels; A = units x 512 Neural
// Engine channels; G = I - A GPU channels; C chunk size (hidden columns per
// input chunk, chunk count 1 or 2); pieces: A cut into 2560, 2560, ... and
// the rest (the down projection is done piece by piece); pass sizes: the
// ascending multiples of 128 for which the program has a function.
//
// Invariants once planned: H <= 5120 and a multiple of 128; chunks x C = H;
// A + G = I; the pieces add up to A and all but the last are 2560; the pass
// sizes are non-empty, ascending by 128, at most 2048, and max_rows is the
// last; min_rows >= 128. Lanes at or beyond the lane count, and input
// surfaces at or beyond the chunk count, stay empty.
//
// Plan failures, checked in this order (std::runtime_error):
//   "one or two lanes"                            set_lanes
//   "no layers"                                   plan
//   "the layers' feed-forwards differ in shape"
//   "hidden size " + H + " not supported"
//   "the share is not whole units"
//   "no pass size to split"
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ane/api.h"
#include "engine/ane/ffn_split.h"
#include "engine/ane/surface.h"
#include "platform/ane/neural_engine.h"
#include "platform/dispatch/serial_queue.h"

namespace kelvo::ane {

inline constexpr std::uint32_t kUnitChannels = 512;  // channels per unit of the share
inline constexpr std::uint32_t kPieceChannels = 2560;
inline constexpr std::uint32_t kRowStep = 128;        // pass sizes are multiples of it
inline constexpr std::uint32_t kMaxPass = 2048;
inline constexpr std::uint32_t kMaxHidden = 5120;

// The input and output of one Neural Engine job per layer.
struct Lane {
  std::array<Surf, 2> in;  // per hidden chunk, narrow, C x max_rows: "x0", "x1"
  Surf scale;              // wide, 1 x max_rows: "ts", one scale per row
  Surf out;                // wide, (H + 1) x max_rows: "y"
  std::uint32_t rows = 0;  // rows of the current pass; 0: lane unused
  std::int32_t function = -1;  // pass-size index of this pass's function; -1: none
  std::uint64_t done = 0;  // done value the GPU waits for before joining
};

struct FfnSplit::Impl {
  // The Neural Engine's copy of one layer's share of the weights; layer l
  // uses set l mod 2, refilled by the GPU for every layer of every pass.
  struct Set {
    std::array<Surf, 2> gate;  // per chunk, narrow, A x C: "wg0", "wg1"
    std::array<Surf, 2> up;    // per chunk, narrow, A x C: "wu0", "wu1"
    Surf gate_scale;           // wide, A x 1: "sg"
    Surf up_scale;             // wide, A x 1: "su"
    Surf down_scale;           // wide, H x 1: "sd"
    std::vector<Surf> down;    // per piece, narrow, H x P_j: "wd0", "wd1", ...
  };

  // One request's description, prepared by compile for a weight set, a lane
  // and a pass size; a submission makes a new request from it. Empty (no
  // references) until compile fills it.
  struct Bind {
    std::vector<std::shared_ptr<platform::ane::SurfaceObject>> inputs;  // in the procedure's input order
    std::vector<std::uint64_t> input_indices;
    std::vector<std::shared_ptr<platform::ane::SurfaceObject>> outputs;  // the lane's output surface
    std::vector<std::uint64_t> output_indices;                           // the procedure's one output
    std::uint64_t procedure = 0;                                         // the procedure's identifier
    bool empty() const { return outputs.empty(); }
  };

  // A job of the pass protocol: the Bind to submit (owned by the record),
  // the ready value it waits for and the done value it signals.
  struct Job {
    const Bind* bind = nullptr;
    std::uint64_t ready = 0;
    std::uint64_t done = 0;
  };

  // What a submitted job and its completion handler touch, owned jointly by
  // the record and by every job: a completion that arrives after teardown
  // gave up waiting (2 s) still finds it. The surfaces a request reads and
  // writes are held by its surface objects, the events by its shared-events
  // object.
  struct Shared {
    std::shared_ptr<gpu::SharedEvent> ready;  // signalled by the GPU, waited for by the Neural Engine
    std::shared_ptr<gpu::SharedEvent> done;   // signalled by the Neural Engine, waited for by the GPU
    std::atomic<std::uint64_t> ready_value{0};  // last value handed out for the ready event
    std::atomic<std::uint64_t> done_value{0};   // last value handed out for the done event
    std::atomic<std::int32_t> in_flight{0};     // jobs in flight
    std::atomic<bool> stop{false};
    mutable std::mutex state_mu;  // guards reason and retired
    std::string reason;           // why the split retired; guarded by state_mu
    bool retired = false;         // guarded by state_mu
    std::mutex jobs_mu;           // guards pending and queue
    std::deque<Job> pending;      // first in, first out
    // The record's submit queue while the record lives; null once teardown
    // has fenced it, so a late completion queues nothing.
    platform::SerialQueue* queue = nullptr;

    // Keeps the first reason and marks the split retired.
    void retire(const std::string& why);
    // Raises each event's signaled value to its counter when lower, so that
    // no wait of a pass blocks for ever (when both events exist).
    void release_events();
    // Queues `task` on the submit queue while there is one; false when not.
    bool post(platform::SerialQueue::Task task);
  };

  // Step 1 of construction: the record with every surface empty, lane
  // functions -1, counters 0, and the submit queue.
  Impl(metal::MetalCtx& ctx, std::vector<Layer> layers);
  // Teardown: stop, release the events, drop pending jobs, fence the queue,
  // wait up to 2 s for jobs in flight, fence again, unload the model, then
  // release surfaces, queue, events, binds, model, buffers and layers.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Construction steps 2 to 14 (build.cpp); throws std::runtime_error.
  void build(unsigned units, unsigned min_rows, unsigned max_rows, int lanes);
  // Makes the surface `s` (laid out) and its GPU buffer, zeroed; adds its
  // allocation to bytes. "IOSurfaceCreate failed", "an IOSurface took
  // another layout".
  void make(Surf& s);
  // Steps 6 and 7: every surface of the layout, in the Part's order (lanes in
  // use: inputs per chunk, row scales, output; each set: gate and up per
  // chunk, down per piece, gate, up and down scales).
  void make_surfaces();
  // Steps 8 and 9: the four buffers, the signs copied in, the status zeroed.
  void make_buffers();
  // Compiles (or finds compiled), loads and binds the program (compile.cpp).
  void compile(const std::string& text, const std::vector<std::uint8_t>& weights);

  // Checks and records the lane count: 1 or 2, else "one or two lanes".
  void set_lanes(int lanes);
  // The rest of the plan from the layers and the arguments, before anything
  // is allocated: shapes, hidden chunks, the share and its pieces, the pass
  // sizes. Arithmetic is 64-bit, so no argument wraps (a max_rows of
  // 4294967295 plans passes up to 2048). Throws the texts above.
  void plan(unsigned units, unsigned min_rows, unsigned max_rows);
  // Gives every surface of the lanes below the lane count and of both weight
  // sets its layout (Surf::narrow / Surf::wide) from the plan; makes nothing.
  void lay_out();

  // The program function for `rows` rows (a pass size), and the whole
  // program: "program(1.3)\n{\n", a function per pass size ascending, "}\n".
  // Strides come from lane 0 and weight set 0, which must be laid out.
  std::string function(std::uint32_t rows) const;
  std::string program() const;
  // The weights file: a 128-byte header and the rotation matrix made from
  // `signs` (see program.cpp for the layout).
  std::vector<std::uint8_t> weights() const;

  // Keeps the first reason and marks the split retired (shared->retire).
  void retire(const std::string& why);

  // The GPU encoders (encoders.cpp; kernels in kernels/split_kernels.h).
  // row_scales: every layer's weight row peaks into "ane row scales", in one
  // command buffer of its own, waited for with metal::wait_checked (throws
  // "GPU error: ..."). The others as FfnSplit's of the same names.
  void row_scales();
  void stage(gpu::ComputeEncoder* enc, int layer);
  void pack(gpu::ComputeEncoder* enc, const metal::GBuf& hidden_rows, int lane);
  void join(gpu::CommandBuffer& cb, gpu::ComputeEncoder*& enc, const metal::GBuf& out_rows, int lane);
  // The lane `lane` of a per-pass call, which must be below the lane count
  // and have a function this pass; std::logic_error "ANE split: ..." else.
  Lane& pass_lane(int lane);

  // The pass protocol and its job queue (pass.cpp); see FfnSplit's calls of
  // the same names. function_for: the position of the first pass size of at
  // least `rows`, -1 when there is none. enqueue appends a job and queues a
  // drain; drain (on the submit queue) submits pending jobs while fewer than
  // kMaxInFlight are in flight, dropping those taken while stopped; submit
  // makes the job's request and evaluates it.
  std::int32_t function_for(std::uint32_t rows) const;
  void begin_pass(unsigned lane0_rows, unsigned lane1_rows);
  void launch(gpu::CommandBuffer& cb, gpu::ComputeEncoder*& enc, int layer, int lane);
  bool finish_pass(gpu::CommandBuffer& cb, double limit_seconds, int* launched_out);
  double time_job(unsigned rows, int runs);
  void enqueue(const Bind* bind, std::uint64_t ready, std::uint64_t done);
  void drain();
  void submit(const Job& job);
  // Sets stop (release order) and retires with `why`.
  void fail_pass(const std::string& why);

  metal::MetalCtx& ctx;               // not owned
  std::vector<Layer> layers;
  std::uint32_t hidden = 0;
  std::uint32_t intermediate = 0;
  std::uint32_t units = 0;            // the Neural Engine's share in units of 512 channels
  std::uint32_t ane_channels = 0;     // units x 512
  std::uint32_t gpu_channels = 0;     // intermediate - ane_channels
  std::uint32_t chunk = 0;            // hidden columns per input chunk
  std::uint32_t chunks = 0;           // 1 or 2
  std::uint32_t min_rows = 0;
  std::uint32_t max_rows = 0;         // the largest pass size
  std::vector<std::uint32_t> sizes;   // pass sizes, one program function each
  std::vector<std::uint32_t> pieces;  // the Neural Engine channels in pieces of at most 2560
  std::array<Lane, 2> lanes;
  std::int32_t lane_count = 0;        // 1 or 2
  std::array<Set, 2> sets;
  metal::GBuf rows_buf;               // "ane rows": max_rows x H x 2 bytes
  metal::GBuf signs_buf;              // "ane signs": the 512 signs as 32-bit floats
  metal::GBuf row_scales_buf;         // "ane row scales": layers x (H + 2A) x 4 bytes
  metal::GBuf status;                 // "ane status": 16 bytes; the first u32 is the status word
  std::vector<float> signs;           // 512 of +1 or -1 (split_signs)
  std::uint64_t bytes = 0;            // memory the split holds
  std::string note;                   // a one-line description
  std::shared_ptr<platform::ane::Model> model;  // the Neural Engine model object; null until opened
  bool loaded = false;                // the model is loaded on the Neural Engine
  std::array<std::array<std::vector<Bind>, 2>, 2> binds;  // by weight set, then lane (compile)
  std::shared_ptr<Shared> shared;     // events, counters, retire state, pending jobs
  std::uint32_t launched = 0;         // jobs launched in the current pass
  std::unique_ptr<platform::SerialQueue> queue;  // "kelvo.ane.submit"
  std::shared_ptr<const Api> api;     // the Neural Engine interface, once asked
  // The pass clock: finish_pass's limit and time_job's measurements read it,
  // so tests can make time pass without waiting.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  // How long time_job waits for one evaluation's completion.
  std::chrono::milliseconds job_wait{5000};
};

inline constexpr std::int32_t kMaxInFlight = 24;  // Neural Engine evaluations in flight at most

// The split's 512 signs: std::mt19937 seeded the standard way with
// kSignSeed, 512 draws in order; sign k is +1 when the low bit of draw k is
// 0, else -1. Every split uses the same signs: the signs buffer and the
// rotation rows of the weights file are made from them, and the program
// cache key follows from the weights file.
inline constexpr std::uint32_t kSignSeed = 0x6B656C76;  // "kelv"
std::vector<float> split_signs();

}  // namespace kelvo::ane
