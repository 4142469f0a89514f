// log.cpp: one line per call on standard error, with uptime and run label.
#include "engine/protocol/log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace kelvo {
namespace {

// The steady clock keeps elapsed times from jumping when the wall clock is set.
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

std::mutex g_log_mutex;
std::string g_run;  // guarded by g_log_mutex

}  // namespace

void log(const char* format, ...) {
  // Local to each call, so formatting happens before the lock is taken and other threads wait only
  // for the write.
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (!g_run.empty()) {
    std::fprintf(stderr, "kelvo-engine [t=%.3fs run=%s]: %s\n", elapsed, g_run.c_str(), message);
  } else {
    std::fprintf(stderr, "kelvo-engine [t=%.3fs]: %s\n", elapsed, message);
  }
}

void set_log_run(std::string_view run) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // Copies the bytes, so the caller's text need not outlive the call.
  g_run.assign(run);
}

}  // namespace kelvo
