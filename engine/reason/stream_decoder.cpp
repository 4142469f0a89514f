// stream_decoder.cpp: incremental UTF-8 repair over token bytes.
#include "engine/reason/stream_decoder.h"

#include "engine/base/tokenizer.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo::reason {

std::string StreamDecoder::push(std::int32_t token) {
  pending_ += tokenizer_->token_bytes(token);
  std::string out;
  pending_.erase(0, text::utf8_lossy(pending_, out, /*final=*/false));
  return out;
}

std::string StreamDecoder::flush() {
  std::string out;
  text::utf8_lossy(pending_, out, /*final=*/true);
  pending_.clear();
  return out;
}

}  // namespace kelvo::reason
