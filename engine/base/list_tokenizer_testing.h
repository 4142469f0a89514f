// list_tokenizer_testing.h: a tokenizer that knows only its list of token texts and which
// ids are control tokens, for the grammar tests (test code only).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/tokenizer.h"

namespace kelvo::testing {

class ListTokenizer final : public Tokenizer {
 public:
  ListTokenizer(std::vector<std::string> pieces, std::set<std::int32_t> control)
      : pieces_(std::move(pieces)), control_(std::move(control)) {}
  std::vector<std::int32_t> encode(std::string_view, bool) const override { return {}; }
  std::string decode(const std::vector<std::int32_t>&) const override { return {}; }
  std::string token_bytes(std::int32_t id) const override {
    return id >= 0 && id < vocab_size() ? pieces_[static_cast<std::size_t>(id)] : std::string();
  }
  std::int32_t piece_to_id(std::string_view) const override { return -1; }
  std::int32_t single_token(std::string_view) const override { return -1; }
  std::int32_t vocab_size() const override { return static_cast<std::int32_t>(pieces_.size()); }
  bool is_control(std::int32_t id) const override { return control_.count(id) != 0; }

 private:
  std::vector<std::string> pieces_;
  std::set<std::int32_t> control_;
};

}  // namespace kelvo::testing
