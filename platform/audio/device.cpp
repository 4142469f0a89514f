/*
 * Holds the audio host the process has installed, and gives the byte size and display name of a
 * sample format. host() and install_host() share g_host_mutex, and host() returns shared
 * ownership, so a caller's host outlives its replacement.
 */
#include "platform/audio/device.h"

#include <pthread.h>

#include <mutex>

namespace kelvo::platform::audio {

std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::i16:
    case SampleFormat::u16: return 2;
    case SampleFormat::i32:
    case SampleFormat::f32: return 4;
    case SampleFormat::other: return 0;
  }
  // Reached only when f holds a value outside the enumerators, which then counts as unsupported,
  // like `other`.
  return 0;
}

const char* format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::i16: return "16-bit signed";
    case SampleFormat::u16: return "16-bit unsigned";
    case SampleFormat::i32: return "32-bit signed";
    case SampleFormat::f32: return "32-bit float";
    case SampleFormat::other: return "other";
  }
  return "other";
}

namespace {
std::mutex g_host_mutex;
std::shared_ptr<Host> g_host;  // guarded by g_host_mutex; null = ALSA
}  // namespace

std::shared_ptr<Host> host() {
  std::lock_guard lock(g_host_mutex);
  return g_host ? g_host : alsa_host();
}

void install_host(std::shared_ptr<Host> h) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(h);
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace kelvo::platform::audio
