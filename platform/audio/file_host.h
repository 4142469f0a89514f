// file_host.h: the sound-file device, the audio host of tests.
//
// One default input and one default output device, each described by a
// FileDeviceSpec and replaceable at any time; streams run on threads of their
// own, paced by the host's clock (real time or a scaled_clock), one callback
// per buffer_frames / rate seconds, on a fixed schedule that does not drift;
// a thread more than four buffers late skips the buffers it missed.
//
//   input   plays its WAV file from the start (16-bit or 32-bit integer, or
//           32-bit float, any rate and channel count), then silence; with an
//           acoustic loop it adds what the output streams played, through a
//           Room (delay, gain, reflections), when both rates are equal
//   output  records every buffer: played() gives the mono mix, and the WAV
//           named by its FileDeviceSpec is written when the stream closes
//
// Faults on cue:
//   stall_input/stall_output   the streams stop calling back (and resume)
//   fail_input/fail_output     the streams' error callbacks get the text
//   set_input(other spec)      the default input switches; open streams stay
//                              on the old device
//   set_input(nullopt)         unplugged: no default input device, and the
//                              open input streams go silent for good
//   spec.unreadable_config, build_error, start_error, format `other`
//
// Thread-safe; callbacks run on the stream threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/device.h"
#include "platform/audio/room.h"

namespace kelvo::platform::audio {

struct FileDeviceSpec {
  std::string name = "File device";
  // Input with a WAV: rate, channels and format come from the file, except
  // that a 16-bit file is presented as u16 when format is u16 (format `other`
  // is reported as it stands), and the buffer is 10 ms.
  StreamConfig config{48000, 1, SampleFormat::f32, 480};
  std::string wav;                 // input: the file to play; output: the file to write
  bool unreadable_config = false;  // the default configuration cannot be read
  std::string build_error;         // non-empty: building a stream fails with it
  std::string start_error;         // non-empty: starting a stream fails with it
};

class FileHost final : public Host {
 public:
  explicit FileHost(std::shared_ptr<Clock> clock);
  ~FileHost() override;

  // "" on success, else why the input's WAV could not be used (the device is
  // then left as it was).
  std::string set_input(std::optional<FileDeviceSpec> spec);
  void set_output(std::optional<FileDeviceSpec> spec);
  void set_loop(std::optional<AcousticLoop> loop);

  void stall_input(bool on);
  void stall_output(bool on);
  void fail_input(const std::string& text);
  void fail_output(const std::string& text);

  // The mono mix (mean of the channels) of every buffer the output streams
  // were given, in order, as floats at the output rate.
  std::vector<float> played() const;
  // Input callbacks delivered so far, over all input streams.
  std::size_t input_callbacks() const;
  // Streams built so far in one direction, over every device of the host.
  std::size_t streams_built(bool input) const;

  std::shared_ptr<Device> default_input_device() override;
  std::shared_ptr<Device> default_output_device() override;
  std::shared_ptr<Clock> clock() override;

  struct Core;
  class FileDevice;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kelvo::platform::audio
