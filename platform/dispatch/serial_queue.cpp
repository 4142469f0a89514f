// serial_queue.cpp: the worker thread of a serial queue.
#include "platform/dispatch/serial_queue.h"

#include <pthread.h>

#include <utility>

namespace kelvo::platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { work(); });
  ::pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    ++queued_;
  }
  wake_.notify_one();
}

void SerialQueue::drain() {
  if (std::this_thread::get_id() == worker_.get_id()) return;
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t ticket = queued_;
  done_.wait(lock, [&] { return finished_ >= ticket; });
}

// Runs tasks until the queue is empty and ending; the destructor's join thus
// waits for everything queued before it.
void SerialQueue::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !tasks_.empty() || ending_; });
    if (tasks_.empty()) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before it counts as finished
    lock.lock();
    ++finished_;
    done_.notify_all();
  }
}

}  // namespace kelvo::platform
