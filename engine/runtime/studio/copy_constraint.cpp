// copy_constraint.cpp: word starts, passage ends and the allowed tokens of a
// critic's Find line (copy_constraint.h has the rules).
#include "engine/runtime/studio/copy_constraint.h"

#include <algorithm>
#include <memory>

#include "engine/base/tokenizer.h"

namespace kelvo::runtime {
namespace {

using Bytes = std::string_view;

bool ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Widens through unsigned char, because a plain char may be signed and a byte such as 0xE2 would
// then compare as negative.
unsigned char at(Bytes s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// A character U+2010..U+2026 (E2 80 90 .. E2 80 A6) begins at `i`.
bool punct_at(Bytes s, std::size_t i) {
  // The length test comes first, so a character cut off at the end of the text gives false instead
  // of a read past it.
  return i + 3 <= s.size() && at(s, i) == 0xE2 && at(s, i + 1) == 0x80 && at(s, i + 2) >= 0x90 &&
         at(s, i + 2) <= 0xA6;
}
// « (C2 AB) or » (C2 BB) begins at `i`.
bool guillemet_at(Bytes s, std::size_t i) {
  return i + 2 <= s.size() && at(s, i) == 0xC2 && (at(s, i + 1) == 0xAB || at(s, i + 1) == 0xBB);
}

// The text before offset `i` lets a word begin at `i`.
bool opens_word(Bytes s, std::size_t i) {
  if (i == 0) return true;
  const unsigned char c = at(s, i - 1);
  if (ascii_space(c)) return true;
  switch (c) {
    case '*': case '/': case '[': case '"': case '\'': case '(': case '_': case '`':
      return true;
    default:
      break;
  }
  // A multi-byte opener is matched whole from its lead byte, since its last byte alone could
  // belong to another character. The tests on i keep the unsigned subtraction from wrapping.
  return (i >= 3 && punct_at(s, i - 3)) || (i >= 2 && guillemet_at(s, i - 2));
}

}  // namespace

// ---------------------------------------------------------------------------
// CopyVocab

CopyVocab::CopyVocab(const Tokenizer& tokenizer) : vocab_size_(tokenizer.vocab_size()) {
  std::vector<std::string> strings(static_cast<std::size_t>(std::max(vocab_size_, 0)));
  const std::int32_t special[] = {tokenizer.im_start, tokenizer.im_end, tokenizer.end_of_text,
                                  tokenizer.think_open, tokenizer.think_close};
  for (std::int32_t id = 0; id < vocab_size_; ++id) {
    if (tokenizer.is_control(id) || std::find(std::begin(special), std::end(special), id) !=
                                        std::end(special)) {
      continue;  // an empty string is never in the trie
    }
    strings[std::size_t(id)] = tokenizer.token_bytes(id);
  }
  trie_ = gbnf::TokenTrie(strings);

  // Child index. In preorder the children of node i are i + 1 and then each
  // next sibling at skip[] of the previous one, up to skip[i]; the root's
  // start at 0 and run to the end.
  const auto nodes = static_cast<std::uint32_t>(trie_.bytes.size());
  // One entry per node, one for the root at index `nodes`, and a closing end, so child_begin_[i +
  // 1] is valid for the root too. With nodes a, b (under a) and c, skip is 2, 2, 3; child_ becomes
  // 1, 0, 2 and child_begin_ 0, 1, 1, 1, 3.
  child_begin_.reserve(std::size_t(nodes) + 2);
  child_.reserve(nodes);
  for (std::uint32_t i = 0; i <= nodes; ++i) {
    child_begin_.push_back(static_cast<std::uint32_t>(child_.size()));
    const std::uint32_t end = i == nodes ? nodes : trie_.skip[i];
    for (std::uint32_t c = i == nodes ? 0 : i + 1; c < end; c = trie_.skip[c]) child_.push_back(c);
  }
  child_begin_.push_back(static_cast<std::uint32_t>(child_.size()));
  child_byte_.reserve(child_.size());
  for (std::uint32_t c : child_) child_byte_.push_back(trie_.bytes[c]);

  constexpr std::uint32_t kDenseFrom = 16;  // children from which a table pays
  dense_of_.assign(std::size_t(nodes) + 1, -1);
  for (std::uint32_t i = 0; i <= nodes; ++i) {
    const std::uint32_t b = child_begin_[i], e = child_begin_[i + 1];
    if (e - b < kDenseFrom) continue;
    dense_of_[i] = static_cast<std::int32_t>(dense_.size() / 256);
    // Bytes without a child keep kNone, the same answer the scan in child() gives.
    dense_.resize(dense_.size() + 256, kNone);
    for (std::uint32_t k = b; k < e; ++k) {
      dense_[std::size_t(dense_of_[i]) * 256 + child_byte_[k]] = child_[k];
    }
  }
  // Must come last: child() reads the index and the dense tables built above. It stays kNone when
  // no token begins with a space, and spaced_prefixes() then emits nothing.
  space_ = child(root(), ' ');
}

// ---------------------------------------------------------------------------
// Word starts and passage ends

std::vector<std::uint32_t> word_starts(std::string_view document) {
  std::vector<std::uint32_t> all;
  std::vector<std::uint32_t> preferred;
  for (std::size_t i = 0; i < document.size(); ++i) {
    const unsigned char c = at(document, i);
    if (ascii_space(c) || continuation(c) || !opens_word(document, i)) continue;
    all.push_back(static_cast<std::uint32_t>(i));
    // For a document that is just "Hello" in double quotes, offset 0 (the quote) goes only into
    // `all`, while offset 1 (the H) is also preferred, so the result is offset 1 alone.
    const bool strong = c < 0x80 ? ascii_alnum(c)
                                 : !punct_at(document, i) && !guillemet_at(document, i);
    if (strong) preferred.push_back(static_cast<std::uint32_t>(i));
  }
  return preferred.empty() ? all : preferred;
}

bool CopyField::can_end_at(std::size_t end) const {
  const Bytes doc = document;
  if (end == 0 || end >= doc.size()) return true;
  const unsigned char c = at(doc, end);
  if (continuation(c)) return false;
  if (punct_at(doc, end) || (end > 2 && punct_at(doc, end - 3))) return true;
  if (c < 0x80 && !ascii_alnum(c)) return true;
  const unsigned char before = at(doc, end - 1);
  // In "don't" a passage may end at 3, before the apostrophe, or at 4, after it by this test, but
  // not at 2, between two letters.
  return before < 0x80 && !ascii_alnum(before);
}

void CopyField::start_line(const std::vector<std::uint32_t>& word_starts) {
  typed.clear();
  starts.clear();
  for (std::uint32_t s : word_starts) {
    // Spans are half-open, so a start exactly at a span's end stays. A start before a span stays
    // too; continuations() stops it at the span.
    const bool inside = std::any_of(used.begin(), used.end(),
                                    [s](const auto& span) { return s >= span.first && s < span.second; });
    if (!inside) starts.push_back(s);
  }
}

void CopyField::type(std::string_view bytes) {
  typed += bytes;
  const std::string p = passage();
  if (p.empty()) return;
  // The whole passage is compared each time, not just the new bytes. Near the document's end
  // substr() comes back shorter and so unequal, which drops candidates the passage would overrun.
  std::erase_if(starts, [&](std::uint32_t c) { return document.substr(c, p.size()) != p; });
}

std::string CopyField::passage() const {
  const std::size_t lead = typed.find_first_not_of(' ');
  return lead == std::string::npos ? std::string() : typed.substr(lead);
}

std::uint32_t CopyField::position() const {
  const std::size_t n = passage().size();
  // In "then the" with "the" typed, candidates 0 and 5 both match; 0 would end before the n, so 5
  // is returned.
  for (std::uint32_t c : starts) {
    if (can_end_at(c + n)) return c;
  }
  return starts.empty() ? 0 : starts.front();
}

// ---------------------------------------------------------------------------
// Allowed tokens

CopyShared::CopyShared(const CopyVocab& vocab_in, std::string_view document,
                       std::int32_t newline_in)
    : vocab(vocab_in),
      word_starts(runtime::word_starts(document)),
      newline(newline_in),
      mark(static_cast<std::size_t>(std::max(vocab_in.vocab_size(), 0)), 0) {}

TokenIdList continuations(CopyShared& shared, const CopyField& field) {
  const std::string& typed = field.typed;
  // Only here is the result the same for every critic: `starts` is then the full shared list,
  // provided start_line() was called with it. Any accepted edit makes the list depend on the
  // field, so the cache is neither read nor written.
  const bool start_of_line = field.used.empty() && (typed.empty() || typed == " ");
  TokenIdList& cache = typed.empty() ? shared.cache_empty : shared.cache_space;
  if (start_of_line && cache) return cache;

  const Bytes doc = field.document;
  // When only spaces or nothing was typed, find_first_not_of gives npos; the min turns it into
  // typed.size(), so c, the passage length, is 0.
  const std::size_t lead = std::min(typed.find_first_not_of(' '), typed.size());
  const std::size_t c = typed.size() - lead;

  // Raising the epoch invalidates all marks without clearing the vocabulary-sized array. Epoch 0
  // is skipped because it is the value of a fresh mark.
  if (++shared.epoch == 0) {  // the marks wrapped: forget them all
    std::fill(shared.mark.begin(), shared.mark.end(), 0);
    shared.epoch = 1;
  }
  std::vector<std::int32_t> out;
  const auto add = [&](std::int32_t id) {
    std::uint32_t& m = shared.mark[std::size_t(id)];
    if (m == shared.epoch) return;
    m = shared.epoch;
    out.push_back(id);
  };
  bool may_end = false;
  for (std::uint32_t m : field.starts) {
    const std::size_t off = m + c;
    // Only the first kCopyHardLength bytes of the passage can be copied, so
    // the line end is looked for no further: scanning whole long lines for
    // every candidate made this quadratic in the paragraph length.
    const std::size_t window = std::min<std::size_t>(doc.size(), m + kCopyHardLength);
    std::size_t e = off < window ? doc.substr(0, window).find('\n', off) : Bytes::npos;
    if (e == Bytes::npos) {
      e = std::max(off, window);
      // A carriage return at a window edge inside the document needs no cut: e is then more than
      // kCopySoftLength past m, so the limit below falls at the soft length or just after a
      // sentence mark.
      if (e == doc.size() && e > off && doc[e - 1] == '\r') --e;
    } else if (e > off && doc[e - 1] == '\r') {
      --e;
    }
    std::size_t limit = e;
    // Limits count from the start m, not from off, so they don't move as the passage grows. With m
    // = 1000 on a long line the limit is 1280; a "." at 1290 moves it to 1291.
    if (e > m + kCopySoftLength) {
      limit = m + kCopySoftLength;
      const std::size_t hard = std::min<std::size_t>(m + kCopyHardLength, e);
      for (std::size_t i = limit; i < hard; ++i) {
        if (doc[i] == '.' || doc[i] == '!' || doc[i] == '?') {
          limit = i + 1;
          break;
        }
      }
    }
    for (const auto& [a, b] : field.used) {
      // Takes the nearest span ahead: with off 50 and limit 120, spans at 100 and 80 leave 80.
      // Spans beginning before off need no test as long as `used` doesn't change within a line,
      // since start_line() and earlier limits kept the passage out of them.
      if (a >= off && a < limit) limit = a;
    }
    if (off < limit) {
      shared.vocab.prefixes(doc.substr(off, limit - off), kCopyTokenBytes, add);
      // Besides collecting tokens, the test above keeps limit - off from wrapping when the passage
      // has reached its limit.
      if (typed.empty()) {
        shared.vocab.spaced_prefixes(doc.substr(off, limit - off), kCopyTokenBytes, add);
      }
    }
    if (c > 2 && field.can_end_at(off)) may_end = true;
  }
  // With no continuation left the newline is the only way on, whatever the passage length. If
  // newline is negative as well, the returned list can be empty.
  if ((may_end || out.empty()) && shared.newline >= 0) add(shared.newline);
  // Tokens were collected in candidate and trie order, so the ascending order callers are promised
  // is made here.
  std::sort(out.begin(), out.end());

  auto list = std::make_shared<const std::vector<std::int32_t>>(std::move(out));
  if (start_of_line) cache = list;
  return list;
}

}  // namespace kelvo::runtime
