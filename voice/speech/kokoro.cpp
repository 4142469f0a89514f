// kokoro.cpp: see kokoro.h.
#include "voice/speech/kokoro.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "engine/protocol/json/unicode.h"

namespace kelvo::kokoro {

using speech::fail;
using speech::Result;

namespace {

// Loads an ONNX speech model with its voice styles and token table, and turns phoneme text into
// samples. Loading builds the object only after the voices, the session and the table have all
// succeeded. Speaking maps characters to ids through the table, has the ids cut into chunks, runs
// the session once for each chunk and joins the outputs in order. Failures travel back as Result
// values carrying a message.
bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The code points of valid UTF-8 text, or none.
std::optional<std::u32string> decode(std::string_view s) {
  // Working in code points lets read_tokens count characters by index. One bad sequence rejects
  // the whole text, whereas speak only skips it.
  std::u32string out;
  for (std::size_t at = 0; at < s.size();) {
    char32_t cp;
    int error;
    at += text::utf8_next(s, at, cp, error);
    if (error != text::kUtf8Ok) return std::nullopt;
    out.push_back(cp);
  }
  return out;
}

bool white(char32_t c) { return (text::char_flags(c) & text::kFlagWhiteSpace) != 0; }

// Trims white space, then demands that all the rest is one signed decimal number.
std::optional<std::int64_t> read_id(std::u32string_view s) {
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  std::string ascii;
  for (char32_t c : s) {
    // Stopping at non-ASCII characters keeps the narrowing cast below exact.
    if (c > 0x7f) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  std::string_view digits = ascii;
  if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes "-" only
  // A lone "+" and "++5" end here.
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // For "12a" parsing stops at the 'a', short of the end; 9223372036854775808 sets ec because it
  // is one past the largest value.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (ascii.starts_with('+') && digits.starts_with('-')) return std::nullopt;  // "+-5"
  return id;
}

// Kept as characters, since their ids depend on the token table that was loaded.
constexpr std::array<char32_t, 8> kPauses = {U'.', U',', U';', U':', U'!', U'?', U'\u2014', U'\u2026'};

}  // namespace

// A file that cannot be read and one that is not UTF-8 give the same message; a table that is too
// small gives the other.
Result<TokenTable> read_tokens(const std::string& path) {
  std::string bytes;
  if (!read_whole(path, bytes)) return fail(std::string(kTokensMissing));
  const auto textual = decode(bytes);
  if (!textual) return fail(std::string(kTokensMissing));
  TokenTable table;
  std::u32string_view rest = *textual;
  while (!rest.empty()) {
    std::size_t end = rest.find(U'\n');
    std::u32string_view line = rest.substr(0, end);
    // The last line may lack a line break. npos must be tested first, because npos + 1 wraps to 0
    // and the loop would never end.
    rest = end == std::u32string_view::npos ? std::u32string_view() : rest.substr(end + 1);
    if (line.ends_with(U'\r')) line.remove_suffix(1);
    const std::size_t space = line.rfind(U' ');
    // In "  16" the last space is at index 1, so the character is itself a space. In "ab 5" it is
    // at 2, so the line is skipped, as is a line with a space after its id.
    if (space == std::u32string_view::npos || space != 1) continue;  // exactly one character
    const auto id = read_id(line.substr(space + 1));
    if (!id) continue;
    table[line[0]] = *id;
  }
  // This counts distinct characters, not lines, since a repeated character overwrites its entry.
  if (table.size() < 100) return fail(std::string(kTokensDamaged));
  return table;
}

// Every length is at least 1, so the loop always advances, and the chunks come out in the order of
// the ids.
std::vector<std::pair<std::size_t, std::size_t>> chunks(const std::vector<std::int64_t>& ids,
                                                        const std::vector<std::int64_t>& pause_ids,
                                                        std::optional<std::int64_t> space_id) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t at = 0;
  while (at < ids.size()) {
    const std::size_t left = ids.size() - at;
    std::size_t length = left;
    if (left > kMaxChunk) {
      length = 0;
      // Searches from offset 509 down to 0 so the chunk is as long as possible; a pause at 300
      // gives length 301. More than 510 ids are left here, so the index stays in range.
      for (std::size_t i = kMaxChunk; i-- > 0;) {
        if (std::find(pause_ids.begin(), pause_ids.end(), ids[at + i]) != pause_ids.end()) {
          length = i + 1;
          break;
        }
      }
      // Spaces count only when the window holds no pause: a comma at 100 wins over a space at 400
      // and gives 101.
      if (!length && space_id) {
        for (std::size_t i = kMaxChunk; i-- > 0;) {
          if (ids[at + i] == *space_id) {
            length = i + 1;
            break;
          }
        }
      }
      if (!length) length = kMaxChunk;
    }
    out.emplace_back(at, length);
    at += length;
    // With 600 ids and spaces at 510 and 511, the first chunk is (0, 510) and the next (512, 88).
    // If only spaces are left, no further chunk follows.
    if (space_id) {
      while (at < ids.size() && ids[at] == *space_id) ++at;
    }
  }
  return out;
}

// The checks run in the order voices, session options, gpu flag, model, tokens, so with several
// faults the earliest one is reported.
Result<std::unique_ptr<Kokoro>> Kokoro::load(const std::string& model_path,
                                             const std::string& voices_path,
                                             const std::string& tokens_path, int threads, bool gpu) {
  std::string bytes;
  if (!read_whole(voices_path, bytes)) return fail(std::string(kVoicesMissing));
  if (bytes.size() % kBlockBytes != 0) return fail(std::string(kVoicesDamaged));
  std::vector<float> voices(bytes.size() / 4);
  for (std::size_t i = 0; i < voices.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
    // Assembling the value by shifts gives the same float on any byte order: 00 00 80 3F becomes
    // 0x3F800000, which is 1.0. The unsigned bytes avoid sign extension.
    const std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                               std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    std::memcpy(&voices[i], &bits, 4);
  }
  // Lets go of the raw bytes before the model loads, since the floats now hold the same data.
  bytes = std::string();

  auto options = onnx::SessionOptions::create(threads);
  if (!options) return options.failure();
  if (gpu) return fail(std::string(kNoGpuHere));
  auto session = onnx::Session::from_file(options.value(), model_path);
  if (!session) return fail(std::string(kModelFailed) + session.error());
  auto tokens = read_tokens(tokens_path);
  if (!tokens) return tokens.failure();
  return std::unique_ptr<Kokoro>(
      new Kokoro(std::move(session).value(), std::move(voices), std::move(tokens).value()));
}

Result<std::vector<float>> Kokoro::speak(std::string_view phonemes, std::uint64_t speaker,
                                         float speed) const {
  // Keeps the style pointer below inside voices_.
  if (speaker >= speakers()) return fail(std::string(kUnknownSpeaker));
  std::vector<std::int64_t> ids;
  for (std::size_t at = 0; at < phonemes.size();) {
    char32_t cp;
    int error;
    at += text::utf8_next(phonemes, at, cp, error);
    // Bad sequences are dropped, just like characters the table lacks.
    if (error != text::kUtf8Ok) continue;
    if (auto it = tokens_.find(cp); it != tokens_.end()) ids.push_back(it->second);
  }
  // Past this point there is at least one id, so at least one chunk is run.
  if (ids.empty()) return fail(std::string(kNothingToSay));
  std::vector<std::int64_t> pause_ids;
  for (char32_t c : kPauses) {
    if (auto it = tokens_.find(c); it != tokens_.end()) pause_ids.push_back(it->second);
  }
  std::optional<std::int64_t> space_id;
  if (auto it = tokens_.find(U' '); it != tokens_.end()) space_id = it->second;

  std::vector<float> audio;
  std::vector<std::int64_t> padded;
  const std::array<float, 1> speed_value = {speed};
  const std::array<std::int64_t, 2> style_shape = {1, static_cast<std::int64_t>(kStyleWidth)};
  const std::array<std::int64_t, 1> speed_shape = {1};
  for (const auto& [first, length] : chunks(ids, pause_ids, space_id)) {
    // Reuses one buffer for all chunks; ids a, b become 0, a, b, 0 with shape {1, 4}.
    padded.assign(1, 0);
    padded.insert(padded.end(), ids.begin() + first, ids.begin() + first + length);
    padded.push_back(0);
    // The row is the number of ids without the padding. Rows end at 509, so a full chunk of 510
    // ids uses row 509.
    const std::size_t row = std::min(length, kStyleRows - 1);
    const float* style = voices_.data() + speaker * kBlockFloats + row * kStyleWidth;
    const std::array<std::int64_t, 2> token_shape = {1, static_cast<std::int64_t>(padded.size())};
    const std::array<onnx::Input, 3> inputs = {
        onnx::Input::int64s("tokens", padded, token_shape),
        onnx::Input::floats("style", std::span<const float>(style, kStyleWidth), style_shape),
        onnx::Input::floats("speed", speed_value, speed_shape)};
    auto out = session_.run_first_output(inputs);
    // A failure in a later chunk discards the audio gathered so far.
    if (!out) return out.failure();
    audio.insert(audio.end(), out->values.begin(), out->values.end());
  }
  return audio;
}

}  // namespace kelvo::kokoro
