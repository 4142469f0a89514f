// profiler.cpp: the name registry, the stage proxy and the exit report.
#include "engine/metal/profiler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kelvo::metal {
namespace {

// Keeps process-wide GPU timing totals and a pipeline name registry behind one mutex, and wraps a
// command buffer's compute encoder so that a pass can be timed in stages. profile_begin hands out
// the proxy, which swaps in a new real encoder at a memory barrier while sample pairs remain and
// collects one label per stage. Once the command buffer has completed, profile_end resolves the
// samples, matches them to the labels by position and adds the durations to the totals. The first
// profile_end that gets samples also registers the exit report.
constexpr std::uint64_t kSamples = 2048;

struct ProfilerState {
  std::mutex mu;
  std::map<const gpu::ComputePipelineState*, std::string> names;  // guarded by mu
  ProfileTotals totals;                                            // guarded by mu
  std::shared_ptr<gpu::CounterSampleBuffer> samples;              // guarded by mu
  bool warned = false;                                             // guarded by mu
  bool reporting = false;                                          // guarded by mu
};

// Never destroyed: the exit report reads it after static destructors may
// have run.
ProfilerState& state() {
  // Initialising a function-local static is thread-safe, so callers need the mutex only for the
  // fields, not to obtain the pointer.
  static ProfilerState* s = new ProfilerState;
  return *s;
}

void report_at_exit() {
  const std::string text = profile_totals().report();
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

// Whether `name` is one of the "+"-separated names of `label`.
bool names_contain(const std::string& label, const std::string& name) {
  // Whole names are compared, so "add" is not found in "mirror_add". For the last name find gives
  // npos, which min turns into the label's end; start then becomes size + 1 and the loop stops.
  std::size_t start = 0;
  while (start <= label.size()) {
    const std::size_t end = std::min(label.find('+', start), label.size());
    if (label.compare(start, end - start, name) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool profiling() {
  static const bool on = false;
  return on;
}

void profile_name(const gpu::ComputePipelineState* pipeline, const std::string& name) {
  ProfilerState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.names[pipeline] = name;
}

std::string profile_lookup(const gpu::ComputePipelineState* pipeline) {
  ProfilerState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.names.find(pipeline);
  return it == s.names.end() ? "?" : it->second;
}

ProfileTotals profile_totals() {
  ProfilerState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.totals;
}

std::string ProfileTotals::report() const {
  if (stages.empty()) return "";
  // Stages can be measured while passes is still 0, when profile_end was called with count_pass
  // false; the floor of 1 keeps the divisions finite.
  const double p = static_cast<double>(std::max<std::int64_t>(passes, 1));
  char line[512];
  std::snprintf(line, sizeof line, "\n[profile] %ld passes, %.2f ms GPU per pass (stages summed)\n",
                static_cast<long>(passes), total / p);
  std::string out = line;
  // The map is ordered by label, so the entries are copied out to be ordered by time. The stable
  // sort leaves equal times in label order.
  std::vector<std::pair<std::string, Acc>> sorted(stages.begin(), stages.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
  for (const auto& [label, acc] : sorted) {
    // A total of 0 (every stage under the clock's step) has no shares.
    const double share = total > 0 ? 100.0 * acc.ms / total : 0.0;
    std::snprintf(line, sizeof line, "  %8.3f ms/pass %5.1f%%  %6ld  %s\n", acc.ms / p, share,
                  static_cast<long>(acc.count), label.c_str());
    out += line;
  }
  return out;
}

// --- The proxy ---------------------------------------------------------------

KelvoProfEncoder::KelvoProfEncoder(std::shared_ptr<gpu::CommandBuffer> cmd,
                                   std::shared_ptr<gpu::CounterSampleBuffer> samples,
                                   std::string tag)
    : cmd_(std::move(cmd)), samples_(std::move(samples)), tag_(std::move(tag)) {
  open_stage();
}

// Reserves samples next_ and next_ + 1 even when samples_ is null, so next_ is twice the number of
// stages opened. Nothing set on the previous encoder is replayed on the new one: callers set
// pipeline and buffers again after a barrier.
void KelvoProfEncoder::open_stage() {
  gpu::ComputePassDescriptor d;
  d.dispatch_type = gpu::DispatchType::kConcurrent;
  d.samples = {samples_, next_, next_ + 1};
  next_ += 2;
  cur_ = cmd_->compute_encoder(d);
  label_.clear();
}

// Pushes exactly one label per stage, also for an empty one, because profile_end finds the
// timestamps of labels_[i] by its index. "(empty)" carries no tag, so the empty stages of
// different passes add up under one entry.
void KelvoProfEncoder::close_stage() {
  cur_->end_encoding();
  labels_.push_back(label_.empty() ? "(empty)" : tag_ + label_);
}

void KelvoProfEncoder::set_compute_pipeline_state(
    const std::shared_ptr<gpu::ComputePipelineState>& pipe) {
  // Pipelines without a registered name all give "?", so several of them in one stage show up as a
  // single "?".
  const std::string name = profile_lookup(pipe.get());
  if (!names_contain(label_, name)) label_ += (label_.empty() ? "" : "+") + name;
  cur_->set_compute_pipeline_state(pipe);
}

void KelvoProfEncoder::memory_barrier(gpu::BarrierScope scope) {
  // The open stage already owns its pair, so this asks for two more. With 4 samples the first
  // barrier sees next_ = 2 and splits; the second sees next_ = 4, would need 6, and is passed on.
  if (samples_ && samples_->sample_count() >= next_ + 2) {
    close_stage();  // the encoder boundary takes the place of the barrier
    open_stage();
  } else {
    cur_->memory_barrier(scope);
  }
}

void KelvoProfEncoder::end_encoding() { close_stage(); }

void KelvoProfEncoder::set_buffer(const std::shared_ptr<gpu::Buffer>& buffer, std::uint64_t offset,
                                  std::uint32_t index) {
  cur_->set_buffer(buffer, offset, index);
}
void KelvoProfEncoder::set_buffer_offset(std::uint64_t offset, std::uint32_t index) {
  cur_->set_buffer_offset(offset, index);
}
void KelvoProfEncoder::set_bytes(const void* bytes, std::uint64_t length, std::uint32_t index) {
  cur_->set_bytes(bytes, length, index);
}
void KelvoProfEncoder::dispatch_threadgroups(gpu::Size groups, gpu::Size threads_per_group) {
  cur_->dispatch_threadgroups(groups, threads_per_group);
}
void KelvoProfEncoder::dispatch_threads(gpu::Size threads, gpu::Size threads_per_group) {
  cur_->dispatch_threads(threads, threads_per_group);
}
void KelvoProfEncoder::use_resource(const std::shared_ptr<gpu::Buffer>& buffer, unsigned usage) {
  cur_->use_resource(buffer, usage);
}
void KelvoProfEncoder::use_resources(const std::vector<std::shared_ptr<gpu::Buffer>>& buffers,
                                     unsigned usage) {
  cur_->use_resources(buffers, usage);
}

// --- Begin and end -----------------------------------------------------------

std::shared_ptr<KelvoProfEncoder> profile_begin(const std::shared_ptr<gpu::CommandBuffer>& cmd,
                                                const char* pass) {
  ProfilerState& s = state();
  std::shared_ptr<gpu::CounterSampleBuffer> samples;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    std::string error;
    // Created from the device of the first command buffer profiled and then shared by later
    // proxies.
    if (s.samples == nullptr) {
      gpu::CounterSampleBufferDescriptor d;
      d.counter_set = gpu::kCounterSetTimestamp;
      d.sample_count = kSamples;
      s.samples = cmd->device()->new_counter_sample_buffer(d, &error);  // retried next time if null
    }
    if (s.samples == nullptr && !s.warned) {
      s.warned = true;
      std::fprintf(stderr, "[profile] no sample buffer: %s\n", error.empty() ? "?" : error.c_str());
    }
    samples = s.samples;
  }
  return std::make_shared<KelvoProfEncoder>(cmd, std::move(samples),
                                            pass ? std::string(pass) + ":" : std::string());
}

// The pointer is borrowed: the caller keeps the shared_ptr while encoding and for profile_end.
gpu::ComputeEncoder* profile_encoder(const std::shared_ptr<KelvoProfEncoder>& proxy) {
  return proxy.get();
}

void profile_end(const std::shared_ptr<KelvoProfEncoder>& proxy, bool count_pass) {
  const std::vector<std::string>& labels = proxy->labels();
  std::vector<std::uint8_t> bytes;
  if (proxy->samples()) bytes = proxy->samples()->resolve_counter_range(0, proxy->next_sample());
  // A stage takes 16 bytes, two 8-byte timestamps, so 3 stages need 48. A proxy without a sample
  // buffer also ends here, and neither totals nor passes change.
  if (bytes.empty() || bytes.size() < 16 * labels.size()) {
    std::fprintf(stderr, "[profile] no samples (%zu stages)\n", labels.size());
    return;
  }
  ProfilerState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.reporting) {
    s.reporting = true;
    std::atexit(report_at_exit);
  }
  double pass_ms = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::uint64_t start, end;
    std::memcpy(&start, bytes.data() + 16 * i, 8);
    std::memcpy(&end, bytes.data() + 16 * i + 8, 8);
    // The subtraction below is unsigned, so an end before its start would wrap to a huge duration.
    // Equal timestamps pass and count as a measurement of 0 ms.
    if (start == gpu::kCounterErrorValue || end == gpu::kCounterErrorValue || end < start) continue;
    // Timestamps are taken as nanoseconds: a difference of 2,500,000 gives 2.5 ms.
    const double ms = static_cast<double>(end - start) * 1e-6;
    ProfileTotals::Acc& acc = s.totals.stages[labels[i]];
    acc.ms += ms;
    acc.count += 1;
    pass_ms += ms;
  }
  // Skipped stages are in neither the total nor the entries, so the reported shares still add up
  // to 100% apart from rounding.
  s.totals.total += pass_ms;
  if (count_pass) s.totals.passes += 1;
}

}  // namespace kelvo::metal
