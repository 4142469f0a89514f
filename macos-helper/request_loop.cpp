// request_loop.cpp: reading lines, one task per request, the drain.
#include "macos-helper/request_loop.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "engine/protocol/json/unicode.h"
#include "macos-helper/protocol.h"
#include "macos-helper/speech_models.h"
#include "macos-helper/task_pool.h"

namespace kelvo::helper {
namespace {

// Accepts one line (without its line break); may start a task.
void accept_line(std::string_view line, const Operations& table, Output& output, InFlight& in_flight,
                 TaskPool& pool) {
  // Lines are text: invalid UTF-8 is repaired with U+FFFD before parsing, as
  // a text-reading client library would, rather than failing the line.
  std::string text;
  text::utf8_lossy(line, text, /*final=*/true);
  json::Value request;
  if (!json::parse(text, request)) return;  // not JSON: dropped silently
  const std::optional<std::int64_t> id = request_id(request);
  if (!id) return;  // not an object, or no usable id: no reply

  in_flight.enter();  // before the task exists, so the drain covers it
  pool.start([&table, &output, &in_flight, id = *id, request = std::move(request)] {
    json::Value reply;
    try {
      reply = success_reply(id, handle(table, request));
    } catch (const HelperError& e) {
      reply = error_reply(id, e);
    } catch (const std::exception& e) {
      reply = failure_reply(id, e.what());
    } catch (...) {
      reply = failure_reply(id, "The operation failed");
    }
    output.send(reply);
    in_flight.leave();
  });
}

}  // namespace

void Output::send(const json::Value& reply) {
  std::string line;
  try {
    line = reply.dump();
    line.push_back('\n');
  } catch (const std::bad_alloc&) {
    return;  // the client's own time limit covers the lost reply
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::string_view rest = line;
  while (!rest.empty()) {  // one write; a pipe that takes part of it gets the rest next
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void InFlight::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
}

void InFlight::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--count_ == 0) empty_.notify_all();
}

bool InFlight::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return empty_.wait_for(lock, limit, [this] { return count_ == 0; });
}

void serve(speech::Package& package, ondevice::LanguageModel& model, ServeOptions options) {
  // A client that has gone makes writes fail with EPIPE instead of killing
  // the process before it has drained.
  ::signal(SIGPIPE, SIG_IGN);
  package.set_model_download_base(kNoDownloads);
  // Everything below lives until _exit: tasks may still use it then.
  auto* output = new Output(options.output_fd);
  auto* speech = new SpeechModels(package);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto* in_flight = new InFlight;
  auto* table = new Operations(standard_operations({*speech, model}));
  for (Operation& row : options.extra) table->push_back(std::move(row));
  auto* pool = new TaskPool(options.max_workers);

  // Lines may be of any length; the last one may lack its line break.
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(options.input_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input (or an unreadable input, which ends it too)
    const std::size_t scanned = pending.size();  // holds no line break
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t eol = scanned; (eol = pending.find('\n', eol)) != std::string::npos; begin = ++eol) {
      accept_line(std::string_view(pending).substr(begin, eol - begin), *table, *output, *in_flight, *pool);
    }
    pending.erase(0, begin);
  }
  if (!pending.empty()) accept_line(pending, *table, *output, *in_flight, *pool);

  in_flight->wait_for(options.drain_limit);
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace kelvo::helper
