// mock_prefix_store.cpp: the record files (mock_prefix_store.h) and the mock
// engine's prefix store built on them.
//
// The store is a folder of record files and the list `stored_` of the valid
// ones, each with its size and a use stamp from `store_clock_` (0 for files
// found when the store was opened). Entries leave the list by supersession,
// trimming or reopening; only supersession and trimming delete their files.
// Foreign, damaged and other-key files are never loaded and never touched.
//
//   operation           effect on `stored_`                        files
//   open_prefix_store   cleared, then every valid record loaded     trimmed (none protected)
//   store_prefix        reuse: the covering entry's stamp renewed   none
//                       write: same-path and superseded entries     superseded deleted,
//                       dropped, the new entry appended             trimmed (new one protected)
//   resume              the reused entry's stamp renewed            none
//
// Trimming: while a budget is set, more than the protected entry remain and
// the sizes add up to more than the budget, the least recently used entry
// (the first on a tie; the newest excluded when protected) loses its file.
#include "engine/mock/mock_prefix_store.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "engine/mock/mock_engine.h"

namespace kelvo::mock {
namespace {

namespace fs = std::filesystem;

constexpr char kExtension[] = ".klpm";

// Reads whitespace-separated words from a file, one byte at a time through
// stdio's buffer, so that a huge foreign file is never held in memory.
class WordReader {
 public:
  explicit WordReader(std::FILE* f) : f_(f) {}

  bool word(std::string& out) {
    out.clear();
    int c = 0;
    while ((c = std::getc(f_)) != EOF && is_space(c)) {
    }
    while (c != EOF && !is_space(c)) {
      if (out.size() >= kLongestWord) return false;
      out.push_back(static_cast<char>(c));
      c = std::getc(f_);
    }
    return !out.empty();
  }

  bool unsigned_number(std::uint64_t& out) {
    std::string w;
    return word(w) && parse_digits(w, 0, out);
  }

  bool signed_number(std::int64_t& out) {
    std::string w;
    if (!word(w)) return false;
    const bool negative = w[0] == '-';
    std::uint64_t magnitude = 0;
    if (!parse_digits(w, negative ? 1 : 0, magnitude)) return false;
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return false;
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }

 private:
  static constexpr std::size_t kLongestWord = 64;

  static bool is_space(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

  static bool parse_digits(const std::string& w, std::size_t from, std::uint64_t& out) {
    if (from >= w.size()) return false;
    std::uint64_t v = 0;
    for (std::size_t i = from; i < w.size(); ++i) {
      if (w[i] < '0' || w[i] > '9') return false;
      const auto d = static_cast<std::uint64_t>(w[i] - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
      v = v * 10 + d;
    }
    out = v;
    return true;
  }

  std::FILE* f_;
};

bool parse_record(WordReader& in, const PrefixRecordCheck& check, PrefixRecord& out) {
  std::string tag;
  std::int64_t version = 0;
  if (!in.word(tag) || !in.signed_number(version) || version != 1) return false;
  if (tag != (check.key_tag != 0 ? "KLPK" : "KLPM")) return false;
  if (check.key_tag != 0) {
    std::uint64_t key_tag = 0;
    if (!in.unsigned_number(key_tag) || key_tag != check.key_tag) return false;
  }
  std::string model;
  std::uint64_t n = 0;
  std::uint64_t m = 0;
  if (!in.word(model) || !in.unsigned_number(n) || !in.unsigned_number(m)) return false;
  if (model != check.model_tag || n < 1 || m < 1) return false;
  if (n > static_cast<std::uint64_t>(std::max(check.context_max, 0))) return false;
  PrefixRecord r;
  r.tokens.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::int64_t t = 0;
    if (!in.signed_number(t) || t < 0 || t >= check.vocab_size) return false;
    r.tokens.push_back(static_cast<std::int32_t>(t));
  }
  // `m` is not bounded by the layout: the positions are read one by one and
  // a count beyond the file's contents simply fails at its end.
  for (std::uint64_t i = 0; i < m; ++i) {
    std::int64_t p = 0;
    if (!in.signed_number(p) || p < 1 || p > static_cast<std::int64_t>(n)) return false;
    r.positions.push_back(static_cast<std::int32_t>(p));
  }
  out = std::move(r);
  return true;
}

void remove_file(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);  // errors ignored: the entry leaves the store either way
}

}  // namespace

// --- Record files ------------------------------------------------------------------

std::uint64_t prefix_key_tag(const std::uint8_t* key) {
  if (key == nullptr) return 0;
  std::uint64_t h = kPrefixKeyStart;
  for (int i = 0; i < 32; ++i) h = (h ^ key[i]) * kFnvPrime;
  return h | 1;
}

std::string prefix_model_tag(std::string_view model_id, std::int32_t vocab_size) {
  const std::uint64_t tag =
      script_hash(model_id) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(vocab_size));
  return "mock" + std::to_string(tag);
}

std::uint64_t prefix_file_hash(std::uint64_t key_tag, const std::vector<std::int32_t>& tokens) {
  std::uint64_t h = key_tag ^ kScriptHashStart;
  for (std::int32_t t : tokens) h = (h ^ static_cast<std::uint32_t>(t)) * kFnvPrime;
  return h;
}

std::string prefix_file_name(const std::string& model_tag, std::uint64_t key_tag,
                             const std::vector<std::int32_t>& tokens) {
  return model_tag + "-" + std::to_string(prefix_file_hash(key_tag, tokens)) + kExtension;
}

std::string format_prefix_record(std::uint64_t key_tag, const std::string& model_tag,
                                 const PrefixRecord& record) {
  std::string line = key_tag != 0 ? "KLPK 1 " + std::to_string(key_tag) : std::string("KLPM 1");
  line += " " + model_tag + " " + std::to_string(record.tokens.size()) + " " +
          std::to_string(record.positions.size());
  for (std::int32_t t : record.tokens) {
    line += ' ';
    line += std::to_string(t);
  }
  for (std::int32_t p : record.positions) {
    line += ' ';
    line += std::to_string(p);
  }
  line += "\n";
  return line;
}

bool read_prefix_record(const std::string& path, const PrefixRecordCheck& check, PrefixRecord& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  WordReader in(f);
  const bool ok = parse_record(in, check, out);
  std::fclose(f);
  return ok;
}

// --- The store -----------------------------------------------------------------

PrefixRecordCheck MockEngine::store_check() const {
  return {store_key_tag_, prefix_model_tag(model_.id, model_.vocab_size), model_.context_max,
          model_.vocab_size};
}

bool MockEngine::load_stored(const std::string& path, Stored& out) const {
  PrefixRecord record;
  if (!read_prefix_record(path, store_check(), record)) return false;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  out.path = path;
  out.tokens = std::move(record.tokens);
  out.positions = std::move(record.positions);
  out.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  out.used = 0;
  return true;
}

void MockEngine::trim_store(bool protect_newest) {
  const std::size_t keep = protect_newest ? 1 : 0;
  for (;;) {
    if (store_budget_ == 0 || stored_.size() <= keep) return;
    std::uint64_t total = 0;
    for (const Stored& s : stored_) total += s.bytes;  // file sizes: no overflow
    if (total <= store_budget_) return;
    const std::size_t candidates = stored_.size() - keep;
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < candidates; ++i) {
      if (stored_[i].used < stored_[oldest].used) oldest = i;
    }
    remove_file(stored_[oldest].path);
    stored_.erase(stored_.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
}

bool MockEngine::open_prefix_store(const std::string& dir, std::uint64_t budget_bytes,
                                   const std::uint8_t* key) {
  stored_.clear();
  store_dir_.clear();
  store_budget_ = budget_bytes;
  store_key_tag_ = prefix_key_tag(key);
  if (dir.empty()) return true;

  std::error_code ec;
  fs::create_directories(dir, ec);  // errors ignored: the folder test below decides
  if (!fs::is_directory(dir, ec)) return false;
  store_dir_ = dir;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != kExtension) continue;
    Stored entry;
    if (load_stored(p.string(), entry)) stored_.push_back(std::move(entry));
  }
  trim_store(false);
  return true;
}

bool MockEngine::store_prefix(std::int32_t seq) {
  const Seq& s = live(seq);
  if (store_dir_.empty()) return false;
  const auto length = static_cast<std::int32_t>(s.tokens.size());
  const std::int32_t limit = s.picture_at >= 0 ? s.picture_at : length;

  std::vector<std::int32_t> positions;
  if (s.ckpts.empty()) {
    if (s.picture_at >= 0 || length == 0) return false;
    positions.push_back(length);
  } else {
    for (const Ckpt& c : s.ckpts) {
      if (c.pos >= 1 && c.pos <= limit) positions.push_back(c.pos);
    }
    if (s.picture_at < 0 && length > 0 && (positions.empty() || positions.back() != length)) {
      positions.push_back(length);
    }
  }
  if (positions.empty()) return false;
  const std::vector<std::int32_t> prefix(s.tokens.begin(), s.tokens.begin() + positions.back());

  auto holds_all = [](const std::vector<std::int32_t>& have, const std::vector<std::int32_t>& want) {
    return std::all_of(want.begin(), want.end(), [&](std::int32_t p) {
      return std::find(have.begin(), have.end(), p) != have.end();
    });
  };
  auto starts_with = [](const std::vector<std::int32_t>& longer, const std::vector<std::int32_t>& shorter) {
    return longer.size() >= shorter.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
  };

  // Already stored: an entry holding this prefix (or more) at every position.
  for (Stored& e : stored_) {
    if (starts_with(e.tokens, prefix) && holds_all(e.positions, positions)) {
      e.used = ++store_clock_;
      return true;
    }
  }

  const std::string model_tag = prefix_model_tag(model_.id, model_.vocab_size);
  const std::string path =
      (fs::path(store_dir_) / prefix_file_name(model_tag, store_key_tag_, prefix)).string();
  // Written beside the final name and renamed over it, so that a failed write
  // never leaves a half record under a name the store would read.
  const std::string line = format_prefix_record(store_key_tag_, model_tag, {prefix, positions});
  const std::string temporary = path + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  if (std::fclose(f) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    remove_file(temporary);
    return false;
  }

  // Newest first: the replaced entry of the same file leaves the list; an
  // entry this one covers (a prefix of it, at positions it also holds) leaves
  // the list and loses its file.
  for (std::size_t i = stored_.size(); i-- > 0;) {
    const Stored& e = stored_[i];
    if (e.path == path) {
      stored_.erase(stored_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (starts_with(prefix, e.tokens) && holds_all(positions, e.positions)) {
      remove_file(e.path);
      stored_.erase(stored_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  Stored entry;
  if (!load_stored(path, entry)) return false;
  entry.used = ++store_clock_;
  const std::uint64_t bytes = entry.bytes;
  stored_.push_back(std::move(entry));
  trim_store(true);
  ++stats_.store_writes;
  stats_.store_bytes_written += static_cast<std::int64_t>(std::min<std::uint64_t>(
      bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  return true;
}

// The stored candidates of `resume`: the first entry position that beats
// `best` (the best retained length) and everything before it, within the
// tokens the entry shares with `want`. On a win the prefix comes back in a new
// sequence with a kept checkpoint at its end (when the budget allows one).
bool MockEngine::resume_stored(const std::vector<std::int32_t>& want, std::int32_t best,
                               std::pair<std::int32_t, std::int32_t>& out) {
  Stored* winner = nullptr;
  std::int32_t at = best;
  for (Stored& e : stored_) {
    const std::size_t limit = std::min(e.tokens.size(), want.size());
    std::size_t c = 0;
    while (c < limit && e.tokens[c] == want[c]) ++c;
    for (std::int32_t p : e.positions) {
      if (static_cast<std::size_t>(p) <= c && p > at) {
        at = p;
        winner = &e;
      }
    }
  }
  if (winner == nullptr) return false;
  const std::int32_t id = create();
  if (id < 0) return false;
  Seq& s = *slots_[static_cast<std::size_t>(id)];
  s.tokens.assign(winner->tokens.begin(), winner->tokens.begin() + at);
  tokenizer_.append_pieces(s.tokens.data(), s.tokens.size(), s.text);
  if (budget_ != 0 && make_room(opts_.checkpoint_bytes)) s.ckpts.push_back(Ckpt{at, false, true, tick()});
  winner->used = ++store_clock_;
  ++stats_.resume_hits;
  stats_.resume_reused += at;
  ++stats_.store_reads;
  stats_.store_bytes_read += 4 * static_cast<std::int64_t>(at);
  out = {id, at};
  return true;
}

}  // namespace kelvo::mock
