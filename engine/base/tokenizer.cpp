// tokenizer.cpp: the byte-level BPE tokenizer and its tokenizer.json loader.
//
// Encoding, in stages:
//   text --lossy UTF-8--> valid text --added tokens--> segments and added ids
//   segment --NFC (if asked)--> code points --split (pretokenize.cpp)--> pieces
//   piece --cache or ranked merges--> ids
//
// The byte-level alphabet: a vocabulary piece is written with one printable
// character per byte (GPT-2's mapping). Bytes 33-126, 161-172 and 174-255 stand
// for the code point of the same number; the other 68 bytes (0-32, 127-160,
// 173), in increasing order, for U+0100 to U+0143. So " the" is written "Ġthe"
// and "\n" is "Ċ". `pieces` holds every token's raw bytes; `vocab` is keyed by
// the written form.
//
// Loading refuses every file outside the family this code was written for
// (model "BPE" without byte fallback, optional "NFC" normaliser, a split by one
// of the three known patterns followed by a plain byte-level step), and a
// vocabulary that lacks any of the 256 single-byte pieces, so that every byte
// of any text always has a token. The messages are those of the load_error
// calls in Impl::Impl, in the order of the checks.
//
// Piece cache: two generations. `cache` takes new results; when it holds
// kCacheLimit entries it becomes `previous_cache` whole and starts empty. A hit
// in `previous_cache` moves the entry back into `cache`, so pieces in steady
// use survive a flush. Both are guarded by `mutex`, which is never held while
// merging. The tables themselves are in bpe_tables.h.
#include "engine/base/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine/base/bpe_tables.h"
#include "engine/base/pretokenize.h"
#include "engine/protocol/json/json.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo {

Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::load(const std::string& path) {
  return std::make_unique<BpeTokenizer>(path);
}

namespace {

constexpr std::size_t kCacheLimit = 50000;
// Ids at or above this are refused at load: real vocabularies hold a few
// hundred thousand tokens, and the id space is allocated whole.
constexpr std::int64_t kIdLimit = std::int64_t{1} << 24;

// The byte-level alphabet, built by the static initialiser.
struct ByteAlphabet {
  std::array<char32_t, 256> char_of{};      // byte -> code point
  std::array<std::string, 256> text_of{};   // byte -> that code point in UTF-8
  std::array<std::int16_t, 512> byte_of{};  // code point -> byte, or -1

  ByteAlphabet() {
    byte_of.fill(-1);
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      char_of[b] = printable ? static_cast<char32_t>(b) : next++;
      byte_of[char_of[b]] = static_cast<std::int16_t>(b);
      text::append_utf8(text_of[b], char_of[b]);
    }
  }
};
const ByteAlphabet kAlphabet;

// The raw bytes of a piece written in the byte-level alphabet.
std::string piece_bytes(std::string_view written) {
  std::string out;
  out.reserve(written.size());
  for (std::size_t pos = 0; pos < written.size();) {
    char32_t cp = 0;
    int error = 0;
    std::size_t len = text::utf8_next(written, pos, cp, error);
    if (error == text::kUtf8Ok && cp < 512 && kAlphabet.byte_of[cp] >= 0) {
      out.push_back(static_cast<char>(kAlphabet.byte_of[cp]));
    } else {
      out.append(written.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

// `bytes` written in the byte-level alphabet.
std::string written_form(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) out += kAlphabet.text_of[static_cast<unsigned char>(c)];
  return out;
}

[[noreturn]] void load_error(const std::string& message) { throw std::runtime_error(message); }

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextIds = std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>>;

// Added tokens that are never special, whatever the file says: they appear in
// ordinary model output and must be recognised in user text too.
constexpr std::string_view kNeverSpecial[] = {"<think>",     "</think>",        "<tool_call>",
                                              "</tool_call>", "<tool_response>", "</tool_response>"};

bool is_never_special(std::string_view content) {
  return std::find(std::begin(kNeverSpecial), std::end(kNeverSpecial), content) != std::end(kNeverSpecial);
}

}  // namespace

struct BpeTokenizer::Impl {
  using Merge = MergeTable::Merge;
  enum Kind : std::uint8_t { kOrdinary = 0, kAdded = 1, kControl = 2 };

  TextIds vocab;      // written form -> id (first entry of a text wins)
  std::vector<std::string> pieces;  // id -> raw bytes
  std::vector<std::uint8_t> kinds;  // id -> Kind
  MergeTable merges;                // (left id, right id) -> merge
  std::vector<Added> added;                                   // longest content first
  std::array<bool, 256> first_bytes{};
  std::array<std::vector<std::uint32_t>, 256> added_by_first;  // indices into `added`, in order
  std::array<std::int32_t, 256> byte_ids{};
  std::uint8_t split_mode = 1;  // 1 letters, 2 letters and marks (the short patterns)
  bool o200k = false;
  bool nfc = false;
  bool ignore_merges = false;
  bool cache_enabled = true;

  mutable std::mutex mutex;
  mutable PieceCache cache;           // guarded by mutex
  mutable PieceCache previous_cache;  // guarded by mutex

  explicit Impl(const std::string& path);
  SplitPattern pattern() const {
    if (o200k) return SplitPattern::kO200k;
    return split_mode == 2 ? SplitPattern::kLettersMarks : SplitPattern::kLetters;
  }
  std::int32_t find_added(std::string_view content) const;
  void encode_text(std::string_view segment, std::vector<std::int32_t>& out) const;
  void bpe_piece(std::string_view piece, std::vector<std::int32_t>& out) const;
  void merge(std::string_view piece, std::vector<std::int32_t>& out) const;
  // REQUIRES: mutex held.
  void cache_put(std::string_view piece, std::size_t hash, const std::int32_t* ids, std::size_t count) const;
};

BpeTokenizer::Impl::Impl(const std::string& path) {
  // 1. Read and parse.
  std::ifstream file(path, std::ios::binary);
  if (!file) load_error("Cannot open " + path);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  json::Value root;
  std::string parse_error;
  if (!json::parse(content, root, &parse_error)) load_error("tokenizer.json is not valid JSON: " + parse_error);
  content = std::string();

  // 2-7. The accepted family.
  const json::Value& model = root["model"];
  if (model["type"].as_string() != "BPE") load_error("Unsupported tokenizer model: " + model["type"].as_string());

  const json::Value& normalizer = root["normalizer"];
  if (!normalizer.is_null()) {
    if (normalizer["type"].as_string() != "NFC") {
      load_error("Unsupported normalizer: " + normalizer["type"].as_string());
    }
    nfc = true;
  }

  const json::Value& pre = root["pre_tokenizer"];
  const json::Value& steps = pre["pretokenizers"];
  if (pre["type"].as_string() != "Sequence" || !steps.is_array() || steps.size() != 2) {
    load_error("Unsupported pre-tokenizer");
  }
  const json::Value& split = steps[0];
  if (split["type"].as_string() != "Split" || split["behavior"].as_string() != "Isolated" ||
      split["invert"].as_bool(false)) {
    load_error("Unsupported split pre-tokenizer");
  }
  const std::string& regex = split["pattern"]["Regex"].as_string();
  std::optional<SplitPattern> pattern = split_pattern_for(regex);
  if (!pattern) load_error("Unsupported split pattern: " + regex);
  o200k = *pattern == SplitPattern::kO200k;
  split_mode = *pattern == SplitPattern::kLettersMarks ? 2 : 1;

  const json::Value& byte_level = steps[1];
  if (byte_level["type"].as_string() != "ByteLevel" || byte_level["add_prefix_space"].as_bool(false) ||
      byte_level["use_regex"].as_bool(false)) {
    load_error("Unsupported byte-level settings");
  }

  ignore_merges = model["ignore_merges"].as_bool(false);
  if (model["byte_fallback"].as_bool(false)) load_error("Unsupported BPE options");

  // 8. The id space. Negative ids are never used as indices: such entries are
  // left out everywhere.
  const json::Members& entries = model["vocab"].members();
  const json::Elements& added_tokens = root["added_tokens"].items();
  std::int64_t largest = -1;
  auto note_id = [&largest](const json::Value& v) {
    std::int64_t id = v.as_int(0);
    if (id >= kIdLimit) {
      char message[64];
      std::snprintf(message, sizeof message, "Token id out of range: %lld", static_cast<long long>(id));
      load_error(message);
    }
    largest = std::max(largest, id);
  };
  for (const json::Member& entry : entries) note_id(entry.second);
  for (const json::Value& token : added_tokens) note_id(token["id"]);
  pieces.resize(static_cast<std::size_t>(largest + 1));
  kinds.assign(pieces.size(), kOrdinary);

  // 9. Vocabulary.
  vocab.reserve(entries.size());
  for (const json::Member& entry : entries) {
    auto id = static_cast<std::int32_t>(entry.second.as_int(0));
    if (id < 0) continue;
    vocab.emplace(entry.first, id);
    pieces[id] = piece_bytes(entry.first);
  }

  // 10. Single bytes: every byte must have its piece, or some texts could not
  // be encoded at all.
  for (int b = 0; b < 256; ++b) {
    auto it = vocab.find(kAlphabet.text_of[b]);
    if (it == vocab.end()) {
      char message[96];
      std::snprintf(message, sizeof message, "Tokenizer vocabulary lacks the piece for byte 0x%02X (\"%s\")", b,
                    kAlphabet.text_of[b].c_str());
      load_error(message);
    }
    byte_ids[b] = it->second;
  }

  // 11. Merges; the rank counts every entry, kept or not, and the first rank
  // of a pair wins.
  const json::Elements& merge_list = model["merges"].items();
  merges.reserve(merge_list.size());
  std::string joined;
  for (std::size_t rank = 0; rank < merge_list.size(); ++rank) {
    const json::Value& m = merge_list[rank];
    std::string_view left, right;
    if (m.is_array()) {
      if (m.size() != 2 || !m[0].is_string() || !m[1].is_string()) continue;
      left = m[0].as_string();
      right = m[1].as_string();
    } else if (m.is_string()) {
      std::string_view s = m.as_string();
      std::size_t space = s.find(' ', 1);
      if (space == std::string_view::npos) continue;
      left = s.substr(0, space);
      right = s.substr(space + 1);
    } else {
      continue;
    }
    auto l = vocab.find(left);
    auto r = vocab.find(right);
    if (l == vocab.end() || r == vocab.end()) continue;
    joined.assign(left).append(right);
    auto j = vocab.find(joined);
    if (j == vocab.end()) continue;
    merges.insert(bpe_pair_key(l->second, r->second), Merge{static_cast<std::int32_t>(rank), j->second});
  }

  // 12. Added tokens, written as their bytes are.
  for (const json::Value& token : added_tokens) {
    const std::string& text = token["content"].as_string();
    auto id = static_cast<std::int32_t>(token["id"].as_int(0));
    if (text.empty() || id < 0) continue;
    bool special = token["special"].as_bool(false) && !is_never_special(text);
    bool framed = text.size() > 3 && text.starts_with("<|") && text.ends_with("|>");
    pieces[id] = text;
    kinds[id] = special || framed ? kControl : kAdded;
    added.push_back(Added{text, id, special});
  }

  // 13. Longest first, so that the longer of two overlapping tokens matches.
  std::stable_sort(added.begin(), added.end(),
                   [](const Added& a, const Added& b) { return a.content.size() > b.content.size(); });
  for (std::size_t i = 0; i < added.size(); ++i) {
    auto first = static_cast<unsigned char>(added[i].content[0]);
    first_bytes[first] = true;
    added_by_first[first].push_back(static_cast<std::uint32_t>(i));
  }
}

std::int32_t BpeTokenizer::Impl::find_added(std::string_view content) const {
  for (const Added& a : added) {
    if (a.content == content) return a.id;
  }
  return -1;
}

void BpeTokenizer::Impl::encode_text(std::string_view segment, std::vector<std::int32_t>& out) const {
  if (segment.empty()) return;
  std::string normalised;
  if (nfc) {
    normalised = text::nfc(segment);
    segment = normalised;
  }
  thread_local CodePoints cps;
  decode_code_points(segment, cps);
  const SplitPattern p = pattern();
  for (std::size_t i = 0; i < cps.size;) {
    std::size_t end = split_next(p, cps, i);
    bpe_piece(segment.substr(cps.offset[i], cps.offset[end] - cps.offset[i]), out);
    i = end;
  }
}

void BpeTokenizer::Impl::bpe_piece(std::string_view piece, std::vector<std::int32_t>& out) const {
  if (piece.size() == 1) {
    out.push_back(byte_ids[static_cast<unsigned char>(piece[0])]);
    return;
  }
  if (ignore_merges) {
    auto it = vocab.find(written_form(piece));
    if (it != vocab.end()) {
      out.push_back(it->second);
      return;
    }
  }
  std::size_t hash = 0;
  if (cache_enabled) {
    hash = PieceCache::hash(piece);
    std::lock_guard<std::mutex> lock(mutex);
    if (cache.find(piece, hash, out)) return;
    std::size_t first = out.size();
    if (previous_cache.find(piece, hash, out)) {
      previous_cache.erase(piece, hash);
      cache_put(piece, hash, out.data() + first, out.size() - first);
      return;
    }
  }
  std::size_t first = out.size();
  merge(piece, out);
  if (cache_enabled) {
    std::lock_guard<std::mutex> lock(mutex);
    cache_put(piece, hash, out.data() + first, out.size() - first);
  }
}

void BpeTokenizer::Impl::cache_put(std::string_view piece, std::size_t hash, const std::int32_t* ids,
                                   std::size_t count) const {
  if (cache.size() >= kCacheLimit) {
    previous_cache.swap(cache);  // the old previous generation is dropped
    cache.clear();
  }
  cache.insert(piece, hash, ids, count);  // an entry already there is kept
}

// Ranked merges over a linked list of nodes, one per byte at first. Each live
// node knows the merge its pair (itself and its right neighbour) would make,
// and the heap holds candidates ordered by (rank, left position), packed into
// one number. A popped candidate is stale, and dropped, when its node has died
// or the node's pair no longer has that rank (each rank belongs to one pair,
// so an unchanged rank means an unchanged pair).
void BpeTokenizer::Impl::merge(std::string_view piece, std::vector<std::int32_t>& out) const {
  constexpr std::int32_t kNoMerge = -1;
  struct Node {
    std::int32_t id;
    std::int32_t prev;    // -1 at the start
    std::int32_t next;    // -1 at the end
    std::int32_t rank;    // of the pair starting here, or kNoMerge; -2 once dead
    std::int32_t merged;  // the pair's merged token
  };
  thread_local std::vector<Node> nodes;
  thread_local std::vector<std::uint64_t> heap;  // rank << 32 | position, smallest on top
  const auto n = static_cast<std::int32_t>(piece.size());
  nodes.resize(piece.size());
  heap.clear();
  for (std::int32_t i = 0; i < n; ++i) {
    nodes[i] = Node{byte_ids[static_cast<unsigned char>(piece[i])], i - 1, i + 1 < n ? i + 1 : -1, kNoMerge, 0};
  }
  // Refreshes the pair starting at `pos`; returns whether it has a merge.
  auto rate = [&](std::int32_t pos) {
    Node& node = nodes[pos];
    node.rank = kNoMerge;
    if (node.next < 0) return false;
    const Merge* m = merges.find(bpe_pair_key(node.id, nodes[node.next].id));
    if (!m) return false;
    node.rank = m->rank;
    node.merged = m->id;
    return true;
  };
  auto candidate = [&](std::int32_t pos) {
    return std::uint64_t{static_cast<std::uint32_t>(nodes[pos].rank)} << 32 | static_cast<std::uint32_t>(pos);
  };
  const std::greater<std::uint64_t> later;
  for (std::int32_t i = 0; i + 1 < n; ++i) {
    if (rate(i)) heap.push_back(candidate(i));
  }
  std::make_heap(heap.begin(), heap.end(), later);
  auto push = [&](std::int32_t pos) {
    if (pos >= 0 && rate(pos)) {
      heap.push_back(candidate(pos));
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::uint64_t top = heap.back();
    heap.pop_back();
    const auto pos = static_cast<std::int32_t>(top & 0xFFFFFFFFu);
    Node& left = nodes[pos];
    if (left.rank != static_cast<std::int32_t>(top >> 32)) continue;  // dead, or its pair changed
    Node& right = nodes[left.next];
    left.id = left.merged;
    left.next = right.next;
    right.rank = -2;
    if (right.next >= 0) nodes[right.next].prev = pos;
    push(left.prev);
    push(pos);
    if (left.rank == kNoMerge && left.prev < 0 && left.next < 0) break;  // one token left
  }
  for (std::int32_t i = 0; i >= 0 && i < n; i = nodes[i].next) out.push_back(nodes[i].id);
}

BpeTokenizer::BpeTokenizer(const std::string& path) : impl_(std::make_unique<Impl>(path)) {
  auto id_of = [this](std::string_view content) { return impl_->find_added(content); };
  im_start = id_of("<|im_start|>");
  im_end = id_of("<|im_end|>");
  end_of_text = id_of("<|endoftext|>");
  think_open = id_of("<think>");
  think_close = id_of("</think>");
}

BpeTokenizer::~BpeTokenizer() = default;

std::vector<std::int32_t> BpeTokenizer::encode(std::string_view raw, bool special) const {
  const Impl& t = *impl_;
  std::string valid;
  text::utf8_lossy(raw, valid, /*final=*/true);
  std::string_view s = valid;
  std::vector<std::int32_t> out;
  out.reserve(s.size() / 3 + 4);
  std::size_t segment_start = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    auto byte = static_cast<unsigned char>(s[pos]);
    const Added* match = nullptr;
    if (t.first_bytes[byte]) {
      for (std::uint32_t index : t.added_by_first[byte]) {
        const Added& a = t.added[index];
        if ((special || !a.special) && s.compare(pos, a.content.size(), a.content) == 0) {
          match = &a;
          break;
        }
      }
    }
    if (!match) {
      ++pos;
      continue;
    }
    t.encode_text(s.substr(segment_start, pos - segment_start), out);
    out.push_back(match->id);
    pos += match->content.size();
    segment_start = pos;
  }
  t.encode_text(s.substr(segment_start), out);
  return out;
}

std::string BpeTokenizer::decode(const std::vector<std::int32_t>& ids) const {
  std::string raw;
  for (std::int32_t id : ids) raw += token_bytes(id);
  std::string out;
  text::utf8_lossy(raw, out, /*final=*/true);
  return out;
}

std::string BpeTokenizer::token_bytes(std::int32_t id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= impl_->pieces.size()) return std::string();
  return impl_->pieces[id];
}

std::int32_t BpeTokenizer::piece_to_id(std::string_view piece) const {
  if (std::int32_t id = impl_->find_added(piece); id >= 0) return id;
  auto it = impl_->vocab.find(piece);
  return it == impl_->vocab.end() ? -1 : it->second;
}

std::int32_t BpeTokenizer::single_token(std::string_view text) const {
  if (std::int32_t id = impl_->find_added(text); id >= 0) return id;
  if (text.empty()) return -1;
  auto it = impl_->vocab.find(written_form(text));
  return it == impl_->vocab.end() ? -1 : it->second;
}

std::int32_t BpeTokenizer::vocab_size() const { return static_cast<std::int32_t>(impl_->pieces.size()); }

bool BpeTokenizer::is_control(std::int32_t id) const {
  return id >= 0 && static_cast<std::size_t>(id) < impl_->kinds.size() && impl_->kinds[id] == Impl::kControl;
}

void BpeTokenizer::set_cache_enabled(bool enabled) { impl_->cache_enabled = enabled; }

}  // namespace kelvo
