// expert_gate.cpp: the expert gate (expert_gate.h).
#include "engine/models/expert_gate.h"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace kelvo {
namespace {

constexpr std::uint64_t kFailureCheckMs = 10;

}  // namespace

ExpertGate::ExpertGate(const std::shared_ptr<gpu::Device>& device, double limit_seconds)
    : limit_seconds_(limit_seconds) {
  shared_event = device ? device->new_shared_event() : nullptr;
  if (shared_event == nullptr) throw std::runtime_error("Cannot create a Metal shared event for the expert gate.");
  shared_event->set_signaled_value(0);
  thread_ = std::thread([this] { loop(); });
}

ExpertGate::~ExpertGate() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_cv_.wait(lock, [&] { return jobs_.empty() && !in_job_; });
    stopping_ = true;
  }
  work_cv_.notify_all();
  thread_.join();
}

void ExpertGate::watch(gpu::CommandBuffer& cb) {
  cb.add_completed_handler([this](gpu::CommandBuffer& done) {
    if (done.status() == gpu::Status::kError) failed_.store(true);
  });
}

void ExpertGate::post(std::uint64_t reach, std::uint64_t release, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back({reach, release, std::move(job)});
  }
  work_cv_.notify_one();
}

void ExpertGate::drain() {
  std::string message;
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_cv_.wait(lock, [&] { return jobs_.empty() && !in_job_; });
    failed_.store(false);
    message.swap(first_error_);
  }
  if (!message.empty()) throw std::runtime_error(message);
}

void ExpertGate::record(const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (first_error_.empty()) first_error_ = message;
}

// The compute device's "GPU" is the kernel pool on this machine's cores, so
// a host thread that polls the event every few microseconds takes time slices
// from the pool's threads, and every stop of the pass pays for it. The event
// wakes its waiters when it is set: the gate sleeps on it instead, looking at
// `failed` and the time limit every 10 ms.
void ExpertGate::wait_reached(std::uint64_t value) {
  const auto start = std::chrono::steady_clock::now();
  while (!shared_event->wait_until_signaled_value(value, kFailureCheckMs)) {
    if (failed_.load()) return;
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit_seconds_) {
      failed_.store(true);
      record("The GPU did not reach a streamed-expert stop.");
      return;
    }
  }
}

void ExpertGate::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping
      job = std::move(jobs_.front());
      jobs_.pop_front();
      in_job_ = true;
    }
    wait_reached(job.reach);
    bool skip;
    {
      std::lock_guard<std::mutex> lock(mu_);
      skip = failed_.load() || !first_error_.empty();
    }
    if (!skip) {
      try {
        job.function();
      } catch (const std::exception& e) {
        record(e.what());
      }
    }
    // Always: the GPU must never stay blocked at the stop.
    shared_event->set_signaled_value(job.release);
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_job_ = false;
    }
    idle_cv_.notify_all();
  }
}

}  // namespace kelvo
