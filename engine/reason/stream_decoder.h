// stream_decoder.h: sampled tokens to text, one token at a time.
//
//   reason::StreamDecoder dec(engine.tokenizer());
//   for (const TokenEvent& e : events) shown += dec.push(e.token);
//   shown += dec.flush();                          // at the end of the stream
//
// A byte-level token may hold part of a UTF-8 character, so the bytes of a
// character split over several tokens are held in `pending` until the token
// that completes it arrives. What `push` returns is always valid UTF-8: an
// ill-formed sequence becomes one U+FFFD (text::utf8_lossy); only an
// incomplete sequence at the very end waits, and `flush` turns that into
// U+FFFD. Never fails.
//
// A value type, one per stream; the tokenizer is not owned and must outlive
// the decoder. Not safe for concurrent use of one decoder.
#pragma once

#include <cstdint>
#include <string>

namespace kelvo {
class Tokenizer;
}

namespace kelvo::reason {

class StreamDecoder {
 public:
  explicit StreamDecoder(const Tokenizer& tokenizer) : tokenizer_(&tokenizer) {}

  // The text that the bytes received so far complete; possibly empty.
  std::string push(std::int32_t token);
  // Everything still pending as text; the decoder is empty afterwards.
  std::string flush();

  // Bytes received but not yet returned: at most the start of one character.
  const std::string& pending() const { return pending_; }

 private:
  const Tokenizer* tokenizer_;
  std::string pending_;
};

}  // namespace kelvo::reason
