// mock_tokenizer.cpp: building the mock vocabulary, greedy encoding, decoding.
#include "engine/mock/mock_tokenizer.h"

#include <algorithm>
#include <set>

#include "engine/mock/mock_script.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo {
namespace {

// Letters are the ASCII letters only: words never depend on the locale.
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
}

// Works on its own copy, so the caller's word keeps its capitals. Only 'A' to 'Z' change, each to
// one other byte, so the length and any apostrophes stay as they were.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// An id is the position of its piece in pieces_, so the order of the appends below is the
// numbering: bytes, specials, words, extra pieces, then picture tokens. Moving one group shifts
// the ids of all that follow it.
MockTokenizer::MockTokenizer(const MockVocabulary& vocabulary, bool pictures) {
  pieces_.reserve(1024);
  for (int b = 0; b < 256; ++b) pieces_.emplace_back(1, static_cast<char>(b));
  // These five must directly follow the 256 bytes, because the index loop further down skips ids
  // 256 to 260 by number. A sixth special added here would need that range widened.
  end_of_text = add_special("<|endoftext|>");
  im_start = add_special("<|im_start|>");
  im_end = add_special("<|im_end|>");
  think_open = add_special("<think>");
  think_close = add_special("</think>");

  // A sorted set makes the numbering depend only on which words occur, not on how often or in
  // which text.
  std::set<std::string> words;
  for (const std::string& text : vocabulary.texts) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (!is_word_byte(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && is_word_byte(static_cast<unsigned char>(text[j]))) ++j;
      words.insert(text.substr(i, j - i));
      i = j;
    }
  }

  // Pieces shorter than 2 bytes already have their byte's id; `seen` keeps
  // each multi-byte piece to its first id.
  std::set<std::string> seen;
  auto add_piece = [&](std::string piece) {
    if (piece.size() < 2 || seen.count(piece) != 0) return;
    seen.insert(piece);
    pieces_.push_back(std::move(piece));
  };
  for (const std::string& w : words) {
    const std::string lower = lower_ascii(w);
    // For "Go" this adds "Go", " Go", "go" and " go". A later "go" then adds nothing, while a
    // one-letter "a" adds only " a".
    add_piece(w);
    add_piece(" " + w);
    add_piece(lower);
    add_piece(" " + lower);
  }
  for (const std::string& p : vocabulary.pieces) add_piece(p);

  for (std::size_t id = 0; id < pieces_.size(); ++id) {
    if (id >= 256 && id <= 260) continue;  // the special tokens
    ids_.emplace(pieces_[id], static_cast<std::int32_t>(id));
    longest_ = std::max(longest_, pieces_[id].size());
  }

  // Runs after the index is built, so picture tokens enter neither ids_ nor longest_, and earlier
  // ids are the same with or without pictures.
  if (pictures) {
    vision_start = add_special("<|vision_start|>");
    image_pad = add_special("<|image_pad|>");
    vision_end = add_special("<|vision_end|>");
  }
}

std::int32_t MockTokenizer::add_special(std::string_view text) {
  const auto id = static_cast<std::int32_t>(pieces_.size());
  pieces_.emplace_back(text);
  specials_.emplace_back(std::string(text), id);
  return id;
}

std::vector<std::int32_t> MockTokenizer::encode(std::string_view text, bool special) const {
  std::vector<std::int32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (special && text[pos] == '<') {
      bool matched = false;
      for (const auto& [s, id] : specials_) {
        if (text.substr(pos).starts_with(s)) {
          out.push_back(id);
          pos += s.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    const std::size_t rest = text.size() - pos;
    std::size_t len = std::min(rest, longest_);
    // Tries the longest candidate first and stops at 2 bytes. A hit leaves len at the matched
    // length; a miss, or a single remaining byte, leaves it at 1 for the fallback below.
    for (; len >= 2; --len) {
      auto it = ids_.find(text.substr(pos, len));
      if (it != ids_.end()) {
        out.push_back(it->second);
        break;
      }
    }
    if (len < 2) {
      // The byte's value is its id. The unsigned cast keeps 0xC3 at 195 where a signed char would
      // give a negative id.
      out.push_back(static_cast<unsigned char>(text[pos]));
      len = 1;
    }
    pos += len;
  }
  return out;
}

void MockTokenizer::append_pieces(const std::int32_t* ids, std::size_t count,
                                  std::string& out) const {
  const auto n = static_cast<std::int32_t>(pieces_.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (ids[i] >= 0 && ids[i] < n) out += pieces_[static_cast<std::size_t>(ids[i])];
  }
}

std::string MockTokenizer::decode(const std::vector<std::int32_t>& ids) const {
  std::string raw;
  // Joins all pieces before repairing, since one character may span several ids: 0xC3 and 0xA9 are
  // each invalid alone but valid together.
  append_pieces(ids.data(), ids.size(), raw);
  std::string out;
  out.reserve(raw.size());
  text::utf8_lossy(raw, out, /*final=*/true);
  return out;
}

std::string MockTokenizer::token_bytes(std::int32_t id) const {
  if (id < 0 || id >= vocab_size()) return {};
  return pieces_[static_cast<std::size_t>(id)];
}

std::int32_t MockTokenizer::piece_to_id(std::string_view piece) const {
  // The specials need their own search because ids_ leaves them out.
  for (const auto& [s, id] : specials_) {
    if (s == piece) return id;
  }
  auto it = ids_.find(piece);
  return it == ids_.end() ? -1 : it->second;
}

std::int32_t MockTokenizer::single_token(std::string_view text) const {
  const std::vector<std::int32_t> ids = encode(text, true);
  return ids.size() == 1 ? ids[0] : -1;
}

std::int32_t MockTokenizer::vocab_size() const { return static_cast<std::int32_t>(pieces_.size()); }

bool MockTokenizer::is_control(std::int32_t id) const {
  for (const auto& [s, sid] : specials_) {
    if (sid == id) return s.size() > 1 && s.starts_with("<|");
  }
  return false;
}

std::unique_ptr<Tokenizer> make_mock_tokenizer(const MockScript* script) {
  if (script == nullptr) {
    // The temporary script lives until the end of this statement, which is long enough: the
    // tokenizer keeps its own strings and no reference to the vocabulary.
    return std::make_unique<MockTokenizer>(make_reply_script("{}")->vocabulary(), false);
  }
  return std::make_unique<MockTokenizer>(script->vocabulary(), false);
}

}  // namespace kelvo
