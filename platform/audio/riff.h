// riff.h: the chunk walker of RIFF WAVE files, and WAV files of the
// sound-file device.
//
// Layout, little-endian throughout:
//
//   offset  size  field
//   0       4     "RIFF"
//   4       4     size of the rest (not trusted)
//   8       4     "WAVE"
//   12      ...   chunks: id (4 bytes), size (u32), payload, one pad byte
//                 after a payload of odd size
//
// "fmt " payload: 0 format code (u16: 1 PCM, 3 float, 0xFFFE extensible, whose
// sub-format's first 16 bits at payload offset 24 give the real code),
// 2 channels (u16), 4 rate (u32), 8 bytes per second, 12 block align,
// 14 bits per sample (u16).
//
// The walker only frames chunks; what a reader accepts is its own rule (the
// voice feed refuses more than the sound-file device does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/device.h"

namespace kelvo::platform::audio {

struct RiffChunk {
  std::string_view id;         // 4 bytes
  std::uint32_t size = 0;      // the size field
  std::size_t offset = 0;      // of the payload in the file
  std::size_t available = 0;   // payload bytes the file holds: min(size, rest of file)
};

enum class RiffWalk {
  not_wave,  // shorter than 12 bytes, or no "RIFF" / "WAVE"
  stopped,   // the visitor returned false
  ended,     // the next chunk's 8-byte header does not fit in the file
};

// Visits the chunks in file order until the visitor returns false.
RiffWalk walk_riff(std::span<const std::uint8_t> file,
                   const std::function<bool(const RiffChunk&)>& visit);

std::uint16_t read_u16le(std::span<const std::uint8_t> b, std::size_t at);
std::uint32_t read_u32le(std::span<const std::uint8_t> b, std::size_t at);

// A WAV file of the sound-file device: 16-bit or 32-bit integer PCM, or 32-bit
// float. `format` is i16, i32 or f32; `data` holds the interleaved samples as
// they stand in the file (whole frames).
struct WavFile {
  SampleFormat format = SampleFormat::i16;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::vector<std::uint8_t> data;
};

// Reads and checks a file; on failure returns false with the reason in `error`.
bool read_wav(const std::string& path, WavFile& out, std::string& error);
// Parses file bytes the same way.
bool parse_wav(std::span<const std::uint8_t> file, WavFile& out, std::string& error);
// Writes a canonical 44-byte-header file (format 1, or 3 for f32; u16 samples
// are written as they stand, so callers convert them to i16 first).
bool write_wav(const std::string& path, const WavFile& wav, std::string& error);

// Whole-file helpers for tests and tools: float samples in [-1, 1] written as
// `format` (i16, i32 or f32) and read back as floats, interleaved.
WavFile make_wav(std::span<const float> interleaved, std::uint16_t channels,
                 std::uint32_t rate, SampleFormat format);
std::vector<float> wav_floats(const WavFile& wav);

}  // namespace kelvo::platform::audio
