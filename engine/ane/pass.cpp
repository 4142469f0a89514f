// pass.cpp: the pass protocol of the split (begin_pass, launch, finish_pass),
// the job queue that hands each layer's job to the Neural Engine, and
// time_job.
//
// Threads: the encoding thread runs begin_pass, launch and finish_pass; the
// submit queue runs drain and submit (one drain at a time, since enqueue and
// every completion queue it there); completion handlers run on the Neural
// Engine service's threads and touch only the shared state, which they own
// jointly with the record. Stop is written with release and read with
// acquire ordering everywhere; the queue mutex and the state mutex are never
// held together.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "engine/ane/ffn_split_impl.h"

namespace kelvo::ane {
namespace {

constexpr std::uint32_t kQos = 21;            // quality of service of every evaluation
constexpr int kInFlightPolls = 1000;          // finish_pass waits at most this many ms for jobs
constexpr auto kLook = std::chrono::microseconds(50);  // between looks at the command buffer

std::string error_text(const platform::ane::Error& e) { return e.value_or("no reason given"); }

bool finished(gpu::Status s) { return s == gpu::Status::kCompleted || s == gpu::Status::kError; }

}  // namespace

std::int32_t FfnSplit::Impl::function_for(std::uint32_t rows) const {
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] >= rows) return static_cast<std::int32_t>(i);
  }
  return -1;
}

void FfnSplit::Impl::fail_pass(const std::string& why) {
  shared->stop.store(true, std::memory_order_release);
  shared->retire(why);
}

void FfnSplit::Impl::begin_pass(unsigned a, unsigned b) {
  // A retired split refuses every later pass: otherwise a late handler of
  // the failed pass could stop this one, and a hung job still write a lane.
  {
    std::lock_guard<std::mutex> lock(shared->state_mu);
    if (shared->retired) throw std::logic_error("ANE split: retired");
  }
  if (b != 0 && lane_count == 1) throw std::logic_error("ANE split: one lane");
  const unsigned rows[2] = {a, b};
  std::int32_t functions[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    if (rows[i] == 0) continue;
    functions[i] = function_for(rows[i]);
    if (functions[i] < 0) throw std::logic_error("ANE split: pass too long");
  }
  // Both lanes are checked before either changes.
  for (int i = 0; i < 2; ++i) {
    lanes[i].rows = rows[i];
    lanes[i].done = 0;
    lanes[i].function = functions[i];
  }
  launched = 0;
  shared->stop.store(false, std::memory_order_release);
  *status.ptr<std::uint32_t>() = 0;
}

void FfnSplit::Impl::launch(gpu::CommandBuffer& cb, gpu::ComputeEncoder*& enc, int layer, int lane) {
  if (layer < 0 || static_cast<std::size_t>(layer) >= layers.size()) {
    throw std::out_of_range("ANE split: layer " + std::to_string(layer) + " of a split with " +
                            std::to_string(layers.size()) + (layers.size() == 1 ? " layer" : " layers"));
  }
  Lane& l = pass_lane(lane);
  Shared& s = *shared;
  const std::uint64_t r = s.ready_value.fetch_add(1) + 1;
  const std::uint64_t d = s.done_value.fetch_add(1) + 1;
  if (!s.stop.load(std::memory_order_acquire)) {
    const auto& by_size = binds[static_cast<std::size_t>(layer % 2)][static_cast<std::size_t>(lane)];
    enqueue(&by_size[static_cast<std::size_t>(l.function)], r, d);
  }
  ++launched;
  l.done = d;
  enc->end_encoding();
  cb.encode_signal_event(s.ready, r);
  enc = cb.compute_encoder(gpu::DispatchType::kConcurrent);
}

void FfnSplit::Impl::enqueue(const Bind* bind, std::uint64_t ready, std::uint64_t done) {
  {
    std::lock_guard<std::mutex> lock(shared->jobs_mu);
    shared->pending.push_back(Job{bind, ready, done});
  }
  shared->post([this] { drain(); });
}

void FfnSplit::Impl::drain() {
  Shared& s = *shared;
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> lock(s.jobs_mu);
      if (s.pending.empty() || s.in_flight.load() >= kMaxInFlight) return;
      job = s.pending.front();
      s.pending.pop_front();
    }
    if (!s.stop.load(std::memory_order_acquire)) submit(job);  // a job taken while stopped is dropped
  }
}

void FfnSplit::Impl::submit(const Job& job) {
  platform::ane::Backend& backend = *api->backend;
  const Bind& b = *job.bind;
  std::shared_ptr<platform::ane::Request> request;
  auto signal = backend.signal_event(job.done, 0, 0, shared->done);
  auto wait = backend.wait_event(job.ready, shared->ready, 0);
  if (signal != nullptr && wait != nullptr) {
    auto events = backend.shared_events({signal}, {wait});
    if (events != nullptr) {
      request = backend.request(b.inputs, b.input_indices, b.outputs, b.output_indices, b.procedure, events);
    }
  }
  if (request == nullptr) {
    fail_pass("a Neural Engine request could not be made");
    return;
  }
  ++shared->in_flight;
  // The handler holds the shared state, never the record: a completion after
  // teardown finds no queue and queues nothing. While the queue exists the
  // record does, so the drain it queues may use the record.
  backend.set_completion_handler(*request, [this, s = shared](bool success, const platform::ane::Error&) {
    if (!success) {
      s->stop.store(true, std::memory_order_release);
      s->retire("a Neural Engine job failed");
      s->release_events();
    }
    --s->in_flight;
    s->post([this] { drain(); });
  });
  platform::ane::Error e;
  if (!api->client->evaluate(*model, {}, request, kQos, &e)) {
    --shared->in_flight;
    fail_pass("a Neural Engine job did not start: " + error_text(e));
  }
}

bool FfnSplit::Impl::finish_pass(gpu::CommandBuffer& cb, double limit, int* launched_out) {
  Shared& s = *shared;
  const auto start = clock();
  const long long whole = static_cast<long long>(limit);
  bool wrong = false;
  while (!finished(cb.status())) {
    std::this_thread::sleep_for(kLook);
    if (wrong) continue;
    const bool stopped = s.stop.load(std::memory_order_acquire);
    if (stopped || std::chrono::duration<double>(clock() - start).count() > limit) {
      if (!stopped) s.retire("the Neural Engine did not finish a pass within " + std::to_string(whole) + " s");
      s.stop.store(true, std::memory_order_release);
      s.release_events();
      wrong = true;
    }
  }
  for (int i = 0; i < kInFlightPolls && s.in_flight.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (*status.ptr<std::uint32_t>() != 0) fail_pass("the Neural Engine's output was not finite");
  // A command buffer that failed stops the pass too (its output is not to
  // be used), without retiring: the fault is the GPU's.
  const bool gpu_failed = cb.status() == gpu::Status::kError;
  if (gpu_failed) s.stop.store(true, std::memory_order_release);
  if (s.stop.load(std::memory_order_acquire)) {
    s.release_events();
    std::lock_guard<std::mutex> lock(s.jobs_mu);
    s.pending.clear();
  }
  if (launched_out != nullptr) *launched_out = static_cast<int>(launched);
  lanes[0].function = lanes[1].function = -1;
  if (gpu_failed) metal::check_gpu(cb);
  return !s.stop.load(std::memory_order_acquire);
}

double FfnSplit::Impl::time_job(unsigned rows, int runs) {
  const std::int32_t f = function_for(rows);
  if (f < 0) throw std::logic_error("ANE split: no function of that many rows");
  const Bind& b = binds[0][0][static_cast<std::size_t>(f)];
  platform::ane::Backend& backend = *api->backend;
  const int measured = std::max(runs, 1);
  std::vector<double> times;
  for (int i = 0; i <= measured; ++i) {  // run 0 warms up
    auto request = backend.request(b.inputs, b.input_indices, b.outputs, b.output_indices, b.procedure, nullptr);
    if (request == nullptr) throw std::runtime_error("a Neural Engine request could not be made");
    // The handler owns the semaphore with this call: a completion after a
    // wait that ran out signals a semaphore that still exists.
    auto done = std::make_shared<platform::Semaphore>();
    backend.set_completion_handler(*request, [done](bool, const platform::ane::Error&) { done->signal(); });
    const auto start = clock();
    platform::ane::Error e;
    if (!api->client->evaluate(*model, {}, request, kQos, &e)) {
      throw std::runtime_error("a Neural Engine evaluation failed: " + error_text(e));
    }
    if (!done->wait(job_wait.count())) {
      char text[96];
      std::snprintf(text, sizeof text, "a Neural Engine evaluation did not finish within %g s",
                    static_cast<double>(job_wait.count()) / 1000);
      throw std::runtime_error(text);
    }
    if (i > 0) times.push_back(std::chrono::duration<double, std::milli>(clock() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void FfnSplit::begin_pass(unsigned lane0_rows, unsigned lane1_rows) { impl_->begin_pass(lane0_rows, lane1_rows); }
void FfnSplit::launch(gpu::CommandBuffer& cb, gpu::ComputeEncoder*& enc, int layer, int lane) {
  impl_->launch(cb, enc, layer, lane);
}
bool FfnSplit::finish_pass(gpu::CommandBuffer& cb, double limit_seconds, int* launched) {
  return impl_->finish_pass(cb, limit_seconds, launched);
}
double FfnSplit::time_job(unsigned rows, int runs) { return impl_->time_job(rows, runs); }

}  // namespace kelvo::ane
