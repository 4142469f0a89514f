// device.h: the audio device layer under the voice process.
//
// A Host offers a default input and a default output device; a device has a
// name and a default stream configuration and builds streams that call a data
// callback once per device buffer and an error callback when the stream
// fails. Both callbacks run on a thread of the stream, never on the caller's.
//
//   auto host = audio::host();                      // the installed host
//   auto dev = host->default_output_device();       // null: no such device
//   auto cfg = dev->default_output_config();        // nullopt: unreadable
//   auto built = dev->build_output_stream(*cfg, on_data, on_error);
//   if (!built.stream) report(built.error);
//   std::string failure = built.stream->start();   // "" when it runs
//   ...                                             // destroying it closes it
//
// Device buffers are interleaved frames of `channels` samples in the device's
// sample format. "Unavailable" is an ordinary answer (null, nullopt or an
// error text), never an exception.
//
// Hosts: alsa_host() (the `default` PCM, production) and FileHost
// (file_host.h, sound files and faults for tests). host() answers the one
// installed with install_host(), the ALSA host when none is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/clock.h"

namespace kelvo::platform::audio {

// The four sample formats the voice process accepts, and `other` for anything
// else a device may report (a stream of it cannot be built here).
enum class SampleFormat { i16, u16, i32, f32, other };

std::size_t sample_bytes(SampleFormat f);  // 0 for `other`
const char* format_name(SampleFormat f);

struct StreamConfig {
  std::uint32_t rate = 0;           // frames per second
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
  std::uint32_t buffer_frames = 0;  // frames per callback (the device's default)
};

// One callback's interleaved samples; `data` points at frames × channels
// samples of `format`.
struct DeviceBuffer {
  SampleFormat format = SampleFormat::f32;
  void* data = nullptr;
  std::size_t frames = 0;
  std::uint16_t channels = 0;

  template <class T> T* as() const { return static_cast<T*>(data); }
  std::size_t samples() const { return frames * channels; }
};

using InputCallback = std::function<void(const DeviceBuffer&)>;
using OutputCallback = std::function<void(DeviceBuffer&)>;  // fill the buffer
using ErrorCallback = std::function<void(const std::string&)>;

// A built stream. Destroying it stops its thread and closes the device.
class Stream {
 public:
  virtual ~Stream() = default;
  // Starts delivering callbacks; "" on success, else the error text.
  virtual std::string start() = 0;
};

struct BuiltStream {
  std::unique_ptr<Stream> stream;  // null on failure
  std::string error;               // why, when stream is null
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::optional<std::string> name() = 0;
  virtual std::optional<StreamConfig> default_input_config() = 0;
  virtual std::optional<StreamConfig> default_output_config() = 0;
  virtual BuiltStream build_input_stream(const StreamConfig& config, InputCallback data,
                                         ErrorCallback error) = 0;
  virtual BuiltStream build_output_stream(const StreamConfig& config, OutputCallback data,
                                          ErrorCallback error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::shared_ptr<Device> default_input_device() = 0;
  virtual std::shared_ptr<Device> default_output_device() = 0;
  // The clock of this host's devices, which their users pace themselves by.
  virtual std::shared_ptr<Clock> clock() = 0;
};

std::shared_ptr<Host> alsa_host();

// The installed host; install_host(nullptr) goes back to the ALSA host.
// Users take the host once when they open something and keep it.
std::shared_ptr<Host> host();
void install_host(std::shared_ptr<Host> h);

// Names the calling thread (as the system shows it; at most 15 bytes).
void name_thread(const char* name);

}  // namespace kelvo::platform::audio
