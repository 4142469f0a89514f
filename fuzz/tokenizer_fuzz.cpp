// tokenizer_fuzz.cpp: the tokenizer.json loader, then encode and decode.
//
// Input: a tokenizer.json, NUL, a text. The file is written to a scratch
// folder and loaded by path as the engine does; a file equal to the previous
// input's is not loaded again, so mutations of the text run at encode speed.
// Properties:
//  - loading fails only with std::runtime_error;
//  - every id encode gives is inside 0..vocab_size()-1;
//  - decode always returns valid UTF-8;
//  - ASCII text (which NFC leaves alone) comes back byte for byte, when the
//    file gives every id to one piece only (a file that gives an id twice
//    cannot decode both pieces, and nothing promises which it keeps).
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/protocol/json/json.h"
#include "engine/protocol/json/unicode.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool valid_utf8(std::string_view s) {
  std::string repaired;
  text::utf8_lossy(s, repaired, true);
  return repaired == s;
}

// No id is given twice among the vocabulary and the added tokens, read as
// the loader reads them (an absent id is 0; negative ids and empty added
// tokens are left out).
bool ids_unique(std::string_view file) {
  const json::Value doc = json::parse_or_null(file);
  std::set<std::int64_t> ids;
  std::size_t n = 0;
  auto note = [&](const json::Value& id) {
    const std::int64_t v = id.as_int(0);
    if (v < 0) return;
    ids.insert(v);
    ++n;
  };
  for (const json::Member& m : doc["model"]["vocab"].members()) note(m.second);
  for (const json::Value& a : doc["added_tokens"].items())
    if (!a["content"].as_string().empty()) note(a["id"]);
  return ids.size() == n;
}

void check_ids(const Tokenizer& tok, const std::vector<std::int32_t>& ids) {
  for (std::int32_t id : ids) FUZZ_CHECK(id >= 0 && id < tok.vocab_size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [file, text] = fuzz::split_at_nul(fuzz::as_text(data, size));

  static std::string loaded_file;
  static std::unique_ptr<Tokenizer> tok;
  static bool loaded = false;
  static bool unique = false;
  if (!loaded || file != loaded_file) {
    const std::string path = fuzz::scratch_dir() + "/tokenizer.json";
    fuzz::write_file(path, file);
    loaded_file.assign(file);
    loaded = true;
    tok.reset();
    unique = ids_unique(file);
    try {
      tok = Tokenizer::load(path);
    } catch (const std::runtime_error&) {
    }
  }
  if (!tok) return 0;

  for (bool special : {false, true}) {
    const std::vector<std::int32_t> ids = tok->encode(text, special);
    check_ids(*tok, ids);
    const std::string back = tok->decode(ids);
    FUZZ_CHECK(valid_utf8(back));
    if (unique && is_ascii(text)) FUZZ_CHECK(back == text);
  }

  // Ids straight from the input: out of range ones add nothing.
  std::vector<std::int32_t> raw;
  for (std::size_t i = 0; i + 4 <= text.size() && raw.size() < 64; i += 4) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k])) << (8 * k);
    raw.push_back(static_cast<std::int32_t>(v % (static_cast<std::uint32_t>(tok->vocab_size()) + 8)) - 4);
  }
  FUZZ_CHECK(valid_utf8(tok->decode(raw)));
  for (std::int32_t id : raw) {
    const std::string bytes = tok->token_bytes(id);
    if (id < 0 || id >= tok->vocab_size()) FUZZ_CHECK(bytes.empty());
    (void)tok->is_control(id);
  }
  (void)tok->piece_to_id(text);
  (void)tok->single_token(text);
  return 0;
}
