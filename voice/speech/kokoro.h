// kokoro.h: the Kokoro speech synthesiser on ONNX Runtime: phoneme text to
// 24 kHz samples in one of the voices of its voices file.
//
// Voices file ("voices.bin"): a whole number of voice blocks of 522,240
// bytes, no header. A block is 510 style rows of 256 little-endian 32-bit
// floats; block k belongs to speaker index k, and row r is the style of an
// input of r tokens.
//
// Token table ("tokens.txt"): UTF-8 lines of one character, a space and a
// decimal id. The character may itself be a space, so a line splits at its
// last space; a line whose first part is not exactly one character, or
// whose id does not read as a signed 64-bit decimal (after trimming white
// space; "+" or "-" allowed), is skipped; a later line wins.
//
// The model: "tokens" int64 [1, n + 2] (0, the chunk's ids, 0), "style"
// float [1, 256], "speed" float [1] (above 1 speaks faster) → its first
// output, "audio", float samples at 24,000 a second.
//
// Thread safety: thread-compatible; the processor stack runs one synthesis
// at a time under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "voice/speech/onnx_runtime.h"
#include "voice/speech/result.h"

namespace kelvo::kokoro {

inline constexpr std::size_t kStyleWidth = 256;
inline constexpr std::size_t kStyleRows = 510;
inline constexpr std::size_t kBlockFloats = kStyleRows * kStyleWidth;  // 130,560
inline constexpr std::size_t kBlockBytes = kBlockFloats * 4;           // 522,240
inline constexpr std::size_t kMaxChunk = 510;                          // ids of one run
inline constexpr std::uint32_t kSampleRate = 24000;

using TokenTable = std::unordered_map<char32_t, std::int64_t>;

inline constexpr std::string_view kVoicesMissing = "The voices file is missing.";
inline constexpr std::string_view kVoicesDamaged = "The voices file is damaged.";
inline constexpr std::string_view kNoGpuHere = "The voices run on a GPU only on Windows.";
inline constexpr std::string_view kModelFailed = "The voice model could not start: ";
inline constexpr std::string_view kTokensMissing = "The voice's sound table is missing.";
inline constexpr std::string_view kTokensDamaged = "The voice's sound table is damaged.";
inline constexpr std::string_view kUnknownSpeaker = "That voice is not in the voices file.";
inline constexpr std::string_view kNothingToSay = "There was nothing to say.";

// The token table of a file; fewer than 100 entries is damaged.
speech::Result<TokenTable> read_tokens(const std::string& path);

// The lengths of the chunks `ids` is spoken in (each at most 510): a chunk
// ends just after the last pause id at position 509 or before, else just
// after the last space id there, else after 510 ids; after each chunk the
// space ids that lead the rest are dropped (the chunks then do not cover
// them). Pairs of (first index, length).
std::vector<std::pair<std::size_t, std::size_t>> chunks(const std::vector<std::int64_t>& ids,
                                                        const std::vector<std::int64_t>& pause_ids,
                                                        std::optional<std::int64_t> space_id);

class Kokoro {
 public:
  // Reads the voices file, makes the session with `threads` intra-op
  // threads, and reads the token table. A set `gpu` flag fails: the GPU
  // variant of the model cannot be opened on this platform.
  static speech::Result<std::unique_ptr<Kokoro>> load(const std::string& model_path,
                                                      const std::string& voices_path,
                                                      const std::string& tokens_path, int threads,
                                                      bool gpu);

  // The samples of `phonemes` in speaker `speaker`'s voice at `speed`.
  speech::Result<std::vector<float>> speak(std::string_view phonemes, std::uint64_t speaker,
                                           float speed) const;

  std::size_t speakers() const { return voices_.size() / kBlockFloats; }
  const TokenTable& tokens() const { return tokens_; }

 private:
  Kokoro(onnx::Session session, std::vector<float> voices, TokenTable tokens)
      : session_(std::move(session)), voices_(std::move(voices)), tokens_(std::move(tokens)) {}

  onnx::Session session_;
  std::vector<float> voices_;
  TokenTable tokens_;
};

}  // namespace kelvo::kokoro
