// main_queue.h: the voice process's main queue. The main thread parks in
// run() for the life of the process; other threads hand it work, either
// without waiting (async) or waiting until it has run (sync). Microphone
// permission asks on this queue.
//
// Thread safety: async and sync may be called from any thread but sync
// never from the thread that runs the queue (it would wait for itself).
#pragma once

#include <functional>

namespace kelvo::voice {

// Where the permission work runs; tests give one of their own.
class Dispatch {
 public:
  virtual ~Dispatch() = default;
  virtual void async(std::function<void()> work) = 0;
  virtual void sync(const std::function<void()>& work) = 0;
};

class MainQueue final : public Dispatch {
 public:
  static MainQueue& main();  // the process's one queue

  void async(std::function<void()> work) override;
  void sync(const std::function<void()>& work) override;
  // Runs the queued work, in order, for ever.
  [[noreturn]] void run();
};

}  // namespace kelvo::voice
