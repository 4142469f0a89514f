// mock_tokenizer.h: the mock engine's vocabulary, made from its script's words.
//
// Token ids, in order of assignment:
//
//   0 .. 255   the single bytes 0x00 .. 0xFF
//   256 .. 260 "<|endoftext|>" "<|im_start|>" "<|im_end|>" "<think>" "</think>"
//   then       the word pieces: for each word of the vocabulary's texts, in
//              byte-wise order (capitals first), w, " " + w, lower(w) and
//              " " + lower(w), each only when new and at least 2 bytes long
//   then       the vocabulary's pieces, in order, on the same terms
//   then       with pictures: "<|vision_start|>" "<|image_pad|>" "<|vision_end|>"
//
// A word is a maximal run of ASCII letters and apostrophes. With the default
// vocabulary there are 513 tokens; the default reply script makes 519.
//
// Encoding is a greedy longest match over every piece except the special
// tokens, falling back to single bytes; special tokens are matched only when
// asked for. Decoding concatenates the pieces and, like the model tokenizer,
// repairs invalid UTF-8 (each invalid stretch becomes U+FFFD) so that no
// invalid text leaves the engine; `append_pieces` gives the raw bytes.
//
// Immutable after construction: every operation may run on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/tokenizer.h"

namespace kelvo {

class MockScript;    // engine/mock/mock_script.h
struct MockVocabulary;

class MockTokenizer final : public Tokenizer {
 public:
  MockTokenizer(const MockVocabulary& vocabulary, bool pictures);

  std::vector<std::int32_t> encode(std::string_view text, bool special) const override;
  std::string decode(const std::vector<std::int32_t>& ids) const override;
  std::string token_bytes(std::int32_t id) const override;
  std::int32_t piece_to_id(std::string_view piece) const override;
  std::int32_t single_token(std::string_view text) const override;
  std::int32_t vocab_size() const override;
  bool is_control(std::int32_t id) const override;

  // Appends the raw pieces of `ids` to `out` (no UTF-8 repair); ids out of
  // range add nothing. This is the text a script reads.
  void append_pieces(const std::int32_t* ids, std::size_t count, std::string& out) const;
  // The piece of an id in range, without a copy. REQUIRES: 0 <= id < vocab_size().
  const std::string& piece(std::int32_t id) const { return pieces_[static_cast<std::size_t>(id)]; }

  // Picture-token ids; -1 when built without pictures.
  std::int32_t vision_start = -1;  // "<|vision_start|>"
  std::int32_t image_pad = -1;     // "<|image_pad|>"
  std::int32_t vision_end = -1;    // "<|vision_end|>"

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  std::int32_t add_special(std::string_view text);

  std::vector<std::string> pieces_;                             // by id
  std::vector<std::pair<std::string, std::int32_t>> specials_;  // in order added
  std::unordered_map<std::string, std::int32_t, Hash, Equal> ids_;  // every non-special piece
  std::size_t longest_ = 1;  // bytes of the longest piece in `ids_`
};

// A MockTokenizer over the script's vocabulary, without picture tokens; a null
// script means the default reply script's vocabulary.
std::unique_ptr<Tokenizer> make_mock_tokenizer(const MockScript* script);

}  // namespace kelvo
