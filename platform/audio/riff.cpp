/*
 * Loads and saves WAV files and converts their samples to and from floats. Reading goes from
 * read_wav, which loads the whole file, to parse_wav, whose visitor picks the format and samples
 * out of the chunks that walk_riff frames. Writing goes the other way: make_wav packs floats into
 * a WavFile, and write_wav puts a header before its bytes. In between, samples stay raw bytes.
 */
#include "platform/audio/riff.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kelvo::platform::audio {

// No bounds check: the caller makes sure that at + 1 lies inside b.
std::uint16_t read_u16le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t read_u32le(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift, since 0x80 or more shifted by 24 would not fit a signed
  // int.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

RiffWalk walk_riff(std::span<const std::uint8_t> file,
                   const std::function<bool(const RiffChunk&)>& visit) {
  // The length test comes first, so the compares never read past a short file.
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0)
    return RiffWalk::not_wave;
  std::size_t at = 12;
  // `at` only grows (by at least 8 per chunk), so the walk ends.
  while (at <= file.size() && file.size() - at >= 8) {
    RiffChunk c;
    // The id points into the file's own bytes and lives no longer than they do.
    c.id = std::string_view(reinterpret_cast<const char*>(file.data() + at), 4);
    c.size = read_u32le(file, at + 4);
    c.offset = at + 8;
    // The loop condition left room for the 8 header bytes, so this subtraction cannot wrap.
    c.available = std::min<std::size_t>(c.size, file.size() - c.offset);
    if (!visit(c)) return RiffWalk::stopped;
    // Size 3 at offset 20 gives 24, the pad byte included.
    std::size_t next = c.offset + static_cast<std::size_t>(c.size) + (c.size & 1u);
    // A chunk that runs past the end has already been visited, with its shortened payload; nothing
    // can follow it.
    if (next > file.size()) break;
    at = next;
  }
  return RiffWalk::ended;
}

// An empty error after the walk means success. On failure, out may already hold the refused file's
// channels and rate.
bool parse_wav(std::span<const std::uint8_t> file, WavFile& out, std::string& error) {
  bool have_fmt = false, have_data = false;
  std::uint16_t code = 0, bits = 0;
  error.clear();
  RiffWalk walk = walk_riff(file, [&](const RiffChunk& c) {
    if (c.id == "fmt ") {
      if (c.available < 16) {
        error = "its format chunk is cut short";
        return false;
      }
      code = read_u16le(file, c.offset);
      out.channels = read_u16le(file, c.offset + 2);
      out.rate = read_u32le(file, c.offset + 4);
      bits = read_u16le(file, c.offset + 14);
      // The sub-format needs payload bytes 24 and 25. A shorter extensible chunk keeps 0xFFFE and
      // is refused at the data chunk.
      if (code == 0xFFFE && c.available >= 26) code = read_u16le(file, c.offset + 24);
      have_fmt = true;
      return true;
    }
    if (c.id != "data") return true;
    if (!have_fmt) {
      error = "its samples come before their format";
      return false;
    }
    if (code == 1 && bits == 16) out.format = SampleFormat::i16;
    else if (code == 1 && bits == 32) out.format = SampleFormat::i32;
    else if (code == 3 && bits == 32) out.format = SampleFormat::f32;
    else {
      error = "its samples are neither 16-bit nor 32-bit integers nor 32-bit floats (format " +
              std::to_string(code) + ", " + std::to_string(bits) + " bits)";
      return false;
    }
    // Zero channels would make the frame size below zero, and the division by it invalid.
    if (out.channels == 0 || out.rate == 0) {
      error = "it has no channels or no rate";
      return false;
    }
    std::size_t frame = sample_bytes(out.format) * out.channels;
    // Drops a partial last frame: 10 bytes of 16-bit stereo, at 4 bytes a frame, keep 8.
    std::size_t n = c.available / frame * frame;
    out.data.assign(file.begin() + static_cast<std::ptrdiff_t>(c.offset),
                    file.begin() + static_cast<std::ptrdiff_t>(c.offset + n));
    have_data = true;
    // False here only ends the walk; later chunks are not looked at.
    return false;
  });
  if (walk == RiffWalk::not_wave) error = "it is not a WAV file";
  else if (error.empty() && !have_data) error = "it has no samples";
  return error.empty();
}

bool read_wav(const std::string& path, WavFile& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "it could not be read (" + std::string(std::strerror(errno)) + ")";
    return false;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  return parse_wav(bytes, out, error);
}

namespace {
void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

bool write_wav(const std::string& path, const WavFile& wav, std::string& error) {
  std::uint16_t bytes = static_cast<std::uint16_t>(sample_bytes(wav.format));
  std::vector<std::uint8_t> b;
  b.reserve(44 + wav.data.size());
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // The 44 header bytes less the 8 of "RIFF" and this field.
  put_u32(b, static_cast<std::uint32_t>(36 + wav.data.size()));
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(b, 16);
  put_u16(b, wav.format == SampleFormat::f32 ? 3 : 1);
  put_u16(b, wav.channels);
  put_u32(b, wav.rate);
  put_u32(b, wav.rate * wav.channels * bytes);
  put_u16(b, static_cast<std::uint16_t>(wav.channels * bytes));
  put_u16(b, static_cast<std::uint16_t>(8 * bytes));
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put_u32(b, static_cast<std::uint32_t>(wav.data.size()));
  b.insert(b.end(), wav.data.begin(), wav.data.end());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  // Closing flushes the buffer, so the test below also catches a write that fails this late.
  out.close();
  if (!out) {
    error = "could not write " + path + " (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

WavFile make_wav(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t rate,
                 SampleFormat format) {
  WavFile w;
  w.format = format;
  w.channels = channels;
  w.rate = rate;
  w.data.resize(interleaved.size() * sample_bytes(format));
  for (std::size_t i = 0; i < interleaved.size(); ++i) {
    // NaN and infinities become silence, as they have no integer value to round to.
    double s = std::isfinite(interleaved[i]) ? interleaved[i] : 0.0;
    unsigned char* p = w.data.data() + i * sample_bytes(format);
    if (format == SampleFormat::i16) {
      // 1.0 scales to 32768 and is clamped to 32767, while -1.0 gives exactly -32768.
      auto v = static_cast<std::int16_t>(std::clamp(std::lround(s * 32768.0), -32768L, 32767L));
      std::memcpy(p, &v, 2);
    } else if (format == SampleFormat::i32) {
      auto v = static_cast<std::int32_t>(
          std::clamp(std::llround(s * 2147483648.0), -2147483648LL, 2147483647LL));
      std::memcpy(p, &v, 4);
    } else {
      float v = static_cast<float>(s);
      std::memcpy(p, &v, 4);
    }
  }
  return w;
}

std::vector<float> wav_floats(const WavFile& wav) {
  std::size_t bytes = sample_bytes(wav.format);
  // A partial sample at the end is dropped.
  std::vector<float> out(bytes ? wav.data.size() / bytes : 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char* p = wav.data.data() + i * bytes;
    if (wav.format == SampleFormat::i16) {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      // Undoes the scale of make_wav: 0.5 was stored as 16384 and comes back as 0.5.
      out[i] = static_cast<float>(v / 32768.0);
    } else if (wav.format == SampleFormat::i32) {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      out[i] = static_cast<float>(v / 2147483648.0);
    } else {
      std::memcpy(&out[i], p, 4);
    }
  }
  return out;
}

}  // namespace kelvo::platform::audio
