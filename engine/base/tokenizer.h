// tokenizer.h: text to token ids and back.
//
// Every engine owns one `Tokenizer`. The GPU engine's is a `BpeTokenizer`, a
// byte-level BPE tokenizer read from a model folder's "tokenizer.json":
//
//   std::unique_ptr<Tokenizer> tok = Tokenizer::load(dir + "/tokenizer.json");
//   std::vector<std::int32_t> ids = tok->encode("Hello world", /*special=*/false);
//   std::string text = tok->decode(ids);               // "Hello world"
//
// Only loading fails (a std::runtime_error with the message of the failing
// check, see tokenizer.cpp). The conversions never fail: invalid UTF-8 input
// becomes U+FFFD, ids outside 0..vocab_size()-1 decode to nothing and read as
// empty or non-control, and `decode` always returns valid UTF-8.
//
// Thread safety: after construction a tokenizer is read-only except for its
// piece cache, which its own mutex guards; every const operation may run on
// several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class Tokenizer {
 public:
  virtual ~Tokenizer();

  // Token ids of `text` (any bytes). With `special` false, added tokens marked
  // special (such as "<|im_end|>") are read as ordinary text; the other added
  // tokens ("<think>", "<tool_call>" ...) are always recognised.
  virtual std::vector<std::int32_t> encode(std::string_view text, bool special) const = 0;
  // The concatenated bytes of `ids`, made valid UTF-8 (each invalid stretch
  // becomes U+FFFD). Ids out of range add nothing.
  virtual std::string decode(const std::vector<std::int32_t>& ids) const = 0;
  // The raw bytes of one token, possibly part of a UTF-8 sequence; empty for
  // an id out of range.
  virtual std::string token_bytes(std::int32_t id) const = 0;
  // The id of an added token's content or of a vocabulary piece as the file
  // writes it (byte-level alphabet: a leading space is asked for as "Ġ");
  // -1 when unknown.
  virtual std::int32_t piece_to_id(std::string_view piece) const = 0;
  // The id when `text` (plain bytes) is exactly one added token or one
  // vocabulary piece, else -1. Runs neither the splitter nor the merges.
  virtual std::int32_t single_token(std::string_view text) const = 0;
  // Number of ids: valid ids are 0..vocab_size()-1.
  virtual std::int32_t vocab_size() const = 0;
  virtual bool is_control(std::int32_t id) const = 0;

  // Reads the tokenizer.json at `path` into a new BpeTokenizer; every failure
  // is a std::runtime_error.
  static std::unique_ptr<Tokenizer> load(const std::string& path);

  // Ids of the chat-layout added tokens, -1 when the vocabulary lacks them.
  std::int32_t im_start = -1;     // "<|im_start|>"
  std::int32_t im_end = -1;       // "<|im_end|>"
  std::int32_t end_of_text = -1;  // "<|endoftext|>"
  std::int32_t think_open = -1;   // "<think>"
  std::int32_t think_close = -1;  // "</think>"
  // The model uses the newer chat layout. The tokenizer never sets it; the GPU
  // engine does after loading a model of that kind.
  bool qwen4_chat = false;
};

// Byte-level BPE over one of three known split patterns, read from a
// tokenizer.json. Its tables live behind `Impl` (tokenizer.cpp).
class BpeTokenizer final : public Tokenizer {
 public:
  struct Added {
    std::string content;
    std::int32_t id = -1;
    bool special = false;  // matched by `encode` only when asked for
  };

  explicit BpeTokenizer(const std::string& path);  // throws std::runtime_error
  ~BpeTokenizer() override;
  BpeTokenizer(const BpeTokenizer&) = delete;
  BpeTokenizer& operator=(const BpeTokenizer&) = delete;

  std::vector<std::int32_t> encode(std::string_view text, bool special) const override;
  std::string decode(const std::vector<std::int32_t>& ids) const override;
  std::string token_bytes(std::int32_t id) const override;
  std::int32_t piece_to_id(std::string_view piece) const override;
  std::int32_t single_token(std::string_view text) const override;
  std::int32_t vocab_size() const override;
  bool is_control(std::int32_t id) const override;

  // Turns the piece cache off (every piece is merged afresh) or back on. For
  // benchmarks and tests that compare the two; the cache is on by default.
  void set_cache_enabled(bool enabled);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo
