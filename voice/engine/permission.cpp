// permission.cpp: see permission.h.
#include "voice/engine/permission.h"

#include <thread>

namespace kelvo::permission {

namespace {

using namespace std::chrono_literals;
// Microphone permission is worked out from a numeric status: one function maps it at once, the
// other may ask for access and then poll until a decision or the deadline. Both take 3 as granted
// and 1 or 2 as denied. The channel only carries wake-ups from the completion handler to the
// polling thread. Time is read and spent through Waiting, so the polling loop never touches the
// real clock directly.
constexpr auto kLimit = 120s;
constexpr auto kPoll = 200ms;
constexpr auto kSettle = 50ms;

class Authorised final : public AuthorizationSource {
 public:
  bool media_type_available() override { return true; }
  int status() override { return 3; }
  void request_access(std::function<void(bool)> done) override { done(true); }
};

class RealWaiting final : public Waiting {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void wait_message(Channel& channel, std::chrono::milliseconds d) override { channel.wait_for(d); }
};

}  // namespace

void Channel::post() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++messages_;
  }
  cv_.notify_all();
}

bool Channel::wait_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate absorbs spurious wake-ups and also sees a message posted before the wait began,
  // so an early post is not lost.
  if (!cv_.wait_for(lock, d, [&] { return messages_ > 0; })) return false;
  --messages_;
  return true;
}

bool Channel::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (messages_ == 0) return false;
  --messages_;
  return true;
}

std::string_view answer_text(Answer a) {
  switch (a) {
    case Answer::kGranted:
      return "granted";
    case Answer::kDenied:
      return "denied";
    case Answer::kUndetermined:
      break;
  }
  return "undetermined";
}

std::shared_ptr<AuthorizationSource> system_source() { return std::make_shared<Authorised>(); }

std::unique_ptr<Waiting> real_waiting() { return std::make_unique<RealWaiting>(); }

Answer microphone_allowed(AuthorizationSource& source) {
  if (!source.media_type_available()) return Answer::kUndetermined;
  switch (source.status()) {
    case 3:
      return Answer::kGranted;
    case 1:
    case 2:
      return Answer::kDenied;
    default:
      return Answer::kUndetermined;
  }
}

speech::Result<bool> request_microphone(const std::shared_ptr<AuthorizationSource>& source,
                                        voice::Dispatch& main_queue, Waiting& waiting) {
  if (!source->media_type_available()) return speech::fail(std::string(kNoMediaType));
  const int first = source->status();
  if (first == 1 || first == 2) return false;
  if (first == 3) return true;
  // Any other status, 0 or an unlisted value such as 7, goes on to ask.
  auto channel = std::make_shared<Channel>();
  // Both closures share ownership of what they use, because either may run after this function has
  // timed out and returned.
  main_queue.async([source, channel] { source->request_access([channel](bool) { channel->post(); }); });
  const auto deadline = waiting.now() + kLimit;
  while (waiting.now() < deadline) {
    const int s = source->status();
    if (s == 1 || s == 2 || s == 3) {
      // On MainQueue this returns only after everything queued earlier has run, the access request
      // included.
      main_queue.sync([] {});
      waiting.sleep_for(kSettle);
      return s == 3;
    }
    waiting.wait_message(*channel, kPoll);
  }
  return speech::fail(std::string(kNoAnswer));
}

}  // namespace kelvo::permission
