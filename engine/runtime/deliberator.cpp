// deliberator.cpp: construction and token sets, reader-thread entry points,
// prefix sequences and kept runs, and the engine helpers.
#include "engine/runtime/deliberator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "engine/base/tokenizer.h"
#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/text_limits.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

// The list becomes const and shared, so the ban and name sets can be handed around by pointer
// without copying thousands of ids.
TokenIdList share(Ids ids) { return std::make_shared<const Ids>(std::move(ids)); }

Ids joined(const Ids& a, const Ids& b) {
  Ids out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The lower-case letters of Latin-1 and Latin Extended-A that approach names
// may use besides a-z, by code point.
bool is_name_letter(char32_t cp) {
  // U+00F7 is the division sign, the one non-letter in this stretch of Latin-1.
  if (cp >= 0xE0 && cp <= 0xFF) return cp != 0xF7;
  // Latin Extended-A alternates capitals and small letters, but which parity is the small one
  // changes by block. U+0161 is odd and accepted while its capital U+0160 is not; in the last
  // blocks the small letters are even, as U+017E. Odd code points between the ranges, such as
  // U+0131, are refused.
  if (cp & 1) {
    return (cp >= 0x101 && cp <= 0x12F) || (cp >= 0x133 && cp <= 0x137) ||
           (cp >= 0x14B && cp <= 0x177);
  }
  return (cp >= 0x13A && cp <= 0x148) || cp == 0x17A || cp == 0x17C || cp == 0x17E;
}

// Bytes of the name character at s[i]; 0 when none starts there. The letters
// above are all two bytes long (lead bytes C3..C5).
std::size_t name_char(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') return 1;
  // A lead byte that ends the token gives 0, so a token that splits a letter in two does not count
  // as a name token.
  if (c < 0xC3 || c > 0xC5 || i + 1 >= s.size()) return 0;
  const unsigned char d = static_cast<unsigned char>(s[i + 1]);
  if ((d & 0xC0) != 0x80) return 0;
  // Joins five bits of the lead with six of the continuation byte: C5 A1 gives 0x140 | 0x21 =
  // 0x161, a small letter, so the result is 2.
  return is_name_letter((char32_t(c & 0x1F) << 6) | (d & 0x3F)) ? 2 : 0;
}

// Name characters only, with at most one double quote, as the last byte; a
// lone double quote counts.
bool is_name_token(std::string_view bytes) {
  // Only one quote is taken off; a second one, or one further in, then fails in name_char. Empty
  // input passes, which is why build_token_sets skips empty tokens before it asks.
  if (!bytes.empty() && bytes.back() == '"') bytes.remove_suffix(1);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = name_char(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A lead byte of U+3000..U+DFFF (E3..ED), or of U+FF00..U+FF7F (EF BC, EF BD).
bool has_cjk_lead(std::string_view bytes) {
  // Bytes are tested without regard to character boundaries, because a token may begin in the
  // middle of a character. UTF-8 continuation bytes stop at BF, so a byte in E3..ED can only be a
  // lead.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0xE3 && c <= 0xED) return true;
    if (c == 0xEF && i + 1 < bytes.size()) {
      const unsigned char d = static_cast<unsigned char>(bytes[i + 1]);
      if (d == 0xBC || d == 0xBD) return true;
    }
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The question may be answered in CJK characters: it has a byte of their lead
// range or any EF byte (wider than the token test), or the interface language
// is Japanese, Chinese or Korean ("zh-Hans" is, "kok" is not).
bool cjk_allowed(std::string_view question, std::string_view language) {
  for (char ch : question) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 0xE3 && c <= 0xED) || c == 0xEF) return true;
  }
  for (std::string_view code : {"ja", "zh", "ko"}) {
    // The third character is read only when there is one. "ja-JP" matches because "-" is not a
    // letter; the match is case-sensitive, so "JA" does not.
    if (language.substr(0, 2) == code && (language.size() == 2 || !is_ascii_letter(language[2]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

Deliberator::Deliberator(Engine& engine_in, Options options_in)
    : engine(engine_in), options(std::move(options_in)) {
  // rates_ starts seeded with a 30 ms single-sequence step (Rates()).
  const Tokenizer& tok = engine.tokenizer();
  grammar::set_qwen4(tok.qwen4_chat);
  grammar::guard_control_tokens(tok);
  build_token_sets();
}

// This may still call engine.release, so the engine must outlive the Deliberator.
Deliberator::~Deliberator() { forget(); }

// One pass over the vocabulary collects tag, name and CJK tokens; the ban lists are then built by
// extension, turns within tags within ends, and each gets a second form with the CJK tokens
// appended. Nothing removes duplicates, so an id that is both a model end token and im_end is
// listed twice.
void Deliberator::build_token_sets() {
  const Tokenizer& tok = engine.tokenizer();
  const std::int32_t specials[] = {tok.im_start, tok.im_end, tok.end_of_text, tok.think_open,
                                   tok.think_close};
  auto is_special = [&](std::int32_t id) {
    return std::find(std::begin(specials), std::end(specials), id) != std::end(specials);
  };

  Ids turns;
  for (std::int32_t id : {tok.think_open, tok.think_close, tok.im_start}) {
    // A negative id means the tokenizer has no such token, and it must not enter a ban list.
    if (id >= 0) turns.push_back(id);
  }
  Ids tags, names, cjk;
  const std::int32_t vocab = tok.vocab_size();
  for (std::int32_t id = 0; id < vocab; ++id) {
    const std::string bytes = tok.token_bytes(id);
    if (has_cjk_lead(bytes)) cjk.push_back(id);  // the whole vocabulary, specials too
    // Specials are kept out of the name set because that set is an allow list: one that got in
    // could be sampled inside a name.
    if (bytes.empty() || is_special(id)) continue;
    if (bytes.find('[') != std::string::npos) tags.push_back(id);
    if (is_name_token(bytes)) names.push_back(id);
  }
  Ids with_tags = joined(turns, tags);
  Ids with_ends = joined(with_tags, engine.model().end_tokens);
  for (std::int32_t id : {tok.im_end, tok.end_of_text}) {
    if (id >= 0) with_ends.push_back(id);
  }
  Ids name_body;
  // This loop has to run before `names` is moved into name_tokens below. What it keeps has no
  // quote and so cannot close a name.
  for (std::int32_t id : names) {
    if (tok.token_bytes(id).find('"') == std::string::npos) name_body.push_back(id);
  }

  ban_turns = share(turns);
  ban_tags = share(with_tags);
  ban_ends = share(with_ends);
  name_tokens = share(std::move(names));
  name_body_tokens = share(std::move(name_body));
  ban_turns_cjk = share(joined(turns, cjk));
  ban_tags_cjk = share(joined(with_tags, cjk));
  ban_ends_cjk = share(joined(with_ends, cjk));
  // The plain lists apply until select_bans is first called.
  bans = ban_turns;
  tag_bans = ban_tags;
  end_bans = ban_ends;

  // The single tokens of prefix + "A", "B", ... up to `last`, stopping at the
  // first that is not one token.
  auto letters = [&](const std::string& prefix, char last) {
    // Stopping at the first gap keeps index i equal to letter 'A' + i, so a menu position can be
    // used directly as an index.
    Ids out;
    for (char c = 'A'; c <= last; ++c) {
      const std::int32_t id = tok.single_token(prefix + c);
      if (id < 0) break;
      out.push_back(id);
    }
    return out;
  };
  for (const char* prefix : {" ", ""}) {
    Ids ids = letters(prefix, 'H');
    // All of A..H must exist in one form, or the next prefix is tried. The menu list reuses the
    // chosen prefix and may be shorter than 16: if K is not a single token it ends at J, with 10
    // entries.
    if (ids.size() == 8) {
      letter_tokens = std::move(ids);
      letter_prefix = prefix;
      menu_letter_tokens = letters(letter_prefix, 'P');
      break;
    }
  }

  yes_token = tok.single_token("Yes");
  no_token = tok.single_token("No");
  // Both words are replaced together, so a probe never compares "Yes" with " No".
  if (yes_token < 0 || no_token < 0) {
    yes_token = tok.single_token(" Yes");
    no_token = tok.single_token(" No");
  }
  // Equal ids could not tell the answers apart. Both become -1 together, so testing one of them is
  // enough.
  if (yes_token < 0 || no_token < 0 || yes_token == no_token) yes_token = no_token = -1;
}

// ---------------------------------------------------------------------------
// Settings

Rates Deliberator::rates() const {
  std::lock_guard<std::mutex> lock(mutex);
  return rates_;
}

void Deliberator::set_rates(const Rates& rates) {
  std::lock_guard<std::mutex> lock(mutex);
  rates_ = rates;
}

bool Deliberator::select_bans(std::string_view question, std::string_view language) {
  const bool ban = !cjk_allowed(question, language);
  // Only the pointers change; a list that a stream already holds stays alive and unaltered.
  bans = ban ? ban_turns_cjk : ban_turns;
  tag_bans = ban ? ban_tags_cjk : ban_tags;
  end_bans = ban ? ban_ends_cjk : ban_ends;
  return ban;
}

std::vector<std::int32_t> Deliberator::encode(std::string_view text) const {
  return engine.tokenizer().encode(text, /*special=*/true);
}

// ---------------------------------------------------------------------------
// Reader-thread entry points

Deliberator::RunScope::RunScope(Deliberator& d, const std::string& run, OnExit on_exit)
    : d_(d), on_exit_(on_exit) {
  // The flags are cleared before the run is registered. Requests are ignored while current_run_ is
  // empty, so none is lost here; in the reverse order a stop arriving just after registration
  // would be wiped out.
  d_.stop.store(false);
  d_.answer_now.store(false);
  d_.engine.clear_interrupt();
  std::lock_guard<std::mutex> lock(d_.mutex);
  d_.current_run_ = run;
}

void Deliberator::RunScope::close() {
  // An explicit close makes the destructor's call do nothing, so it cannot unregister a run that a
  // later scope has set.
  if (!open_) return;
  open_ = false;
  d_.stage.store(kStageIdle);
  // Requests hold this lock from their check to their interrupt. One that came first has its flags
  // cleared below under kClearFlags; one that comes after finds no run and returns.
  std::lock_guard<std::mutex> lock(d_.mutex);
  d_.current_run_.clear();
  if (on_exit_ == kClearFlags) {
    d_.stop.store(false);
    d_.answer_now.store(false);
    d_.engine.clear_interrupt();
  }
}

std::string Deliberator::current_run() const {
  std::lock_guard<std::mutex> lock(mutex);
  return current_run_;
}

// The flag is set and the engine interrupted before the lock is let go: the
// run entry clears current_run_ under the same lock, so once a run has ended
// no request naming it (or naming none) can reach the next command.
void Deliberator::request_stop(const std::string& run) {
  std::lock_guard<std::mutex> lock(mutex);
  if (current_run_.empty() || (!run.empty() && run != current_run_)) return;
  stop.store(true);
  engine.interrupt();
}

void Deliberator::request_answer_now(const std::string& run) {
  std::lock_guard<std::mutex> lock(mutex);
  if (current_run_.empty() || (!run.empty() && run != current_run_)) return;
  // The stage may move on right after this check, so check_interrupt tests it again and ignores an
  // answer-now that arrives too late.
  const int s = stage.load();
  if (s != kStageUnderstand && s != kStageExplore) return;
  answer_now.store(true);
  engine.interrupt();
}

void Deliberator::interrupt_draft() {
  // No flag is set here, so the cut is not taken for a stop: feed_chunks ends at it, while
  // feed_all clears it and carries on.
  if (prefilling.load()) engine.interrupt();
}

PrefixStats Deliberator::prefix_stats() const {
  std::lock_guard<std::mutex> lock(mutex);
  return prefix_stats_;
}

// ---------------------------------------------------------------------------
// Kept runs and prefix sequences

bool Deliberator::has_kept(const std::string& run) const {
  return kept && kept->request.run == run;
}

bool Deliberator::has_baseline(const std::string& run) const {
  return has_kept(run) && (kept->baseline_ok || kept->baseline_seq >= 0) && !kept->answer.empty();
}

bool Deliberator::has_learn(const std::string& run) const {
  return learn_run && learn_run->request.run == run;
}

bool Deliberator::kept_has_line(const std::string& run, std::int32_t line) const {
  if (!has_kept(run)) return false;
  return std::any_of(kept->lines.begin(), kept->lines.end(), [line](const Line& l) {
    return l.seed.id == line && !l.text.empty() && l.status != "failed";
  });
}

void Deliberator::release_kept() {
  if (!kept) return;
  for (Line& line : kept->lines) {
    if (line.seq >= 0) engine.release(line.seq);
    line.seq = -1;
  }
  if (kept->trunk >= 0) engine.release(kept->trunk);
  if (kept->baseline_seq >= 0) engine.release(kept->baseline_seq);
  kept.reset();
}

void Deliberator::forget() {
  release_kept();
  learn_run.reset();
  drop_draft(/*yielded=*/false, /*used=*/false);
  drop_retained(/*yielded=*/false);
}

void Deliberator::drop_draft(bool yielded, bool used) {
  if (draft.seq < 0) return;
  engine.release(draft.seq);
  // The counts are copied before the draft is reset. A draft of 120 tokens with a base of 90 adds
  // 30 to the waste when unused; the base tokens are not charged because they came from the stable
  // prefix.
  const std::int64_t n = static_cast<std::int64_t>(draft.tokens.size());
  const std::int64_t base = draft.base;
  draft = Draft{};
  std::lock_guard<std::mutex> lock(mutex);
  if (yielded) ++prefix_stats_.yielded;
  if (!used) prefix_stats_.draft_wasted += static_cast<std::uint64_t>(std::max<std::int64_t>(0, n - base));
  prefix_stats_.draft = 0;
}

void Deliberator::drop_retained(bool yielded) {
  if (retained.seq < 0) return;
  engine.release(retained.seq);
  retained = Retained{};
  std::lock_guard<std::mutex> lock(mutex);
  if (yielded) ++prefix_stats_.yielded;
  prefix_stats_.retained = 0;
}

// ---------------------------------------------------------------------------
// Engine helpers

std::int32_t Deliberator::new_seq(std::int32_t source, bool speculative, bool need_speculation) {
  // A negative result means the engine had no room; the loop below then frees a prefix sequence
  // and calls this again.
  auto attempt = [&] {
    if (source < 0) return engine.create();
    return speculative ? engine.fork_speculative(source) : engine.fork(source);
  };
  std::int32_t seq = attempt();
  // Two retries at most: one per prefix sequence that can be given up.
  for (int retry = 0; retry < 2; ++retry) {
    // The source is never a candidate for release, since the next attempt still has to fork it.
    // With nothing else to give up, the first result stands, even -1.
    const bool has_draft = draft.seq >= 0 && draft.seq != source;
    const bool has_retained = retained.seq >= 0 && retained.seq != source;
    if (!has_draft && !has_retained) break;
    if (seq < 0) {
      if (has_draft) {
        drop_draft(/*yielded=*/true, /*used=*/false);
      } else {
        drop_retained(/*yielded=*/true);
      }
    } else {
      const bool draft_speculates = has_draft && engine.can_speculate(draft.seq);
      const bool retained_speculates = has_retained && engine.can_speculate(retained.seq);
      // The fork succeeded but cannot speculate although its source can. It is kept as it is
      // unless a prefix sequence that speculates can be dropped in exchange.
      const bool wants_drafter = speculative && need_speculation && engine.can_speculate(source) &&
                                 !engine.can_speculate(seq);
      if (!wants_drafter || !(draft_speculates || retained_speculates)) break;
      // The plain fork goes back first, so that the retry does not compete with it for a slot. If
      // the retry fails, the next pass treats it as a lack of room.
      engine.release(seq);
      if (draft_speculates) {
        drop_draft(/*yielded=*/true, /*used=*/false);
      } else {
        drop_retained(/*yielded=*/true);
      }
    }
    seq = attempt();
  }
  return seq;
}

std::int32_t Deliberator::free_slots() const {
  // With 2 free sequences and both prefixes held this gives 4. A fork taken from one of those
  // prefixes cannot gain that prefix's own slot, because new_seq spares its source.
  return engine.free_sequences() + (retained.seq >= 0 ? 1 : 0) + (draft.seq >= 0 ? 1 : 0);
}

void Deliberator::feed_all(std::vector<Engine::Feed> feeds) {
  std::erase_if(feeds, [](const Engine::Feed& f) { return f.tokens.empty(); });
  if (feeds.empty()) return;
  std::int64_t total = 0;
  double weighted = 0;  // sum of the fed tokens' context positions
  for (const Engine::Feed& f : feeds) {
    const auto n = static_cast<std::int64_t>(f.tokens.size());
    total += n;
    // Lengths must be read before feeding. 200 tokens after 1000 have mean position 1100, and 100
    // tokens on an empty sequence have 50; the weighted mean is (220000 + 5000) / 300 = 750, the
    // depth reported to the cost model.
    weighted += (engine.length(f.seq) + double(n) / 2) * double(n);
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::int32_t> before(feeds.size());
  for (;;) {
    // Lengths are taken afresh for each attempt, so the growth after an interrupt counts only what
    // that attempt took.
    for (std::size_t i = 0; i < feeds.size(); ++i) before[i] = engine.length(feeds[i].seq);
    if (engine.feed(feeds)) break;
    // Throws for this run's stop or answer-now; any other interrupt (a draft
    // prefill's, or one already handled) is cleared and the rest fed.
    check_interrupt();
    for (std::size_t i = 0; i < feeds.size(); ++i) {
      // If 500 tokens were offered and the sequence grew by 128, the first 128 are erased and 372
      // are offered again. Feeding them twice would corrupt the context. The bounds keep the erase
      // within the vector.
      const std::int32_t taken = std::max(0, engine.length(feeds[i].seq) - before[i]);
      std::vector<std::int32_t>& tokens = feeds[i].tokens;
      tokens.erase(tokens.begin(),
                   tokens.begin() + std::min<std::ptrdiff_t>(taken, std::ptrdiff_t(tokens.size())));
    }
    std::erase_if(feeds, [](const Engine::Feed& f) { return f.tokens.empty(); });
    // An interrupt can arrive when everything has already been taken; that counts as done.
    if (feeds.empty()) break;
    before.resize(feeds.size());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Reached only when all tokens were fed; a stop or answer-now throws past it and leaves the
  // rates unchanged. The time includes interrupted attempts, and total is at least 1 because empty
  // feeds were removed.
  std::lock_guard<std::mutex> lock(mutex);
  rates_.observe_feed(static_cast<int>(total), seconds, static_cast<int>(weighted / double(total)),
                      engine.feed_rows());
}

void Deliberator::feed_text(std::int32_t seq, std::string_view text) {
  std::vector<Engine::Feed> feeds(1);
  feeds[0].seq = seq;
  feeds[0].tokens = encode(text);
  feed_all(std::move(feeds));
}

bool Deliberator::feed_chunks(std::int32_t seq, const std::vector<std::int32_t>& tokens,
                              std::int32_t from, std::int32_t to,
                              const std::function<bool()>& cancel, std::int32_t& counter) {
  // At least one row per chunk, so that the range always shrinks. With 512 rows, 100 to 1300 is
  // fed as 512, 512 and 176.
  const std::int32_t rows = std::max(1, engine.feed_rows());
  to = std::min<std::int32_t>(to, static_cast<std::int32_t>(tokens.size()));
  while (from < to) {
    if (cancel && cancel()) break;
    const std::int32_t length = engine.length(seq);
    const std::int32_t n = std::min(to - from, rows);
    const bool whole = engine.feed(seq, std::vector<std::int32_t>(tokens.begin() + from,
                                                                   tokens.begin() + from + n));
    // Progress is measured by the sequence's growth, not by the chunk size, so `counter` matches
    // what the sequence holds even after a cut. The interrupt is neither checked nor cleared here.
    const std::int32_t grown = std::max(0, engine.length(seq) - length);
    counter += grown;
    from += grown;
    // A feed that took nothing would be repeated forever.
    if (!whole || grown == 0) break;
  }
  // An empty range gives true without touching the engine. `to` was clipped to the token count, so
  // true may mean the end of `tokens`.
  return from >= to;
}

std::size_t Deliberator::choose(std::int32_t seq, const std::vector<std::string>& texts) {
  if (texts.empty()) {  // a caller's bug
    std::fputs("Deliberator::choose: no candidate texts\n", stderr);
    std::abort();
  }
  std::vector<Ids> encodings;
  encodings.reserve(texts.size());
  for (const std::string& text : texts) encodings.push_back(encode(text));
  // Encodings [5,7,9] and [5,7,2,4] share two tokens: 5 and 7 are fed, the logits of 9 and 2 are
  // compared, and if 2 wins, [2,4] is fed.
  std::size_t common = encodings[0].size();
  for (const Ids& e : encodings) {
    std::size_t i = 0;
    while (i < common && i < e.size() && e[i] == encodings[0][i]) ++i;
    common = i;
  }
  if (common > 0) {
    feed_all({{seq, Ids(encodings[0].begin(), encodings[0].begin() + std::ptrdiff_t(common))}});
  }
  std::size_t best = 0;
  float best_logit = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < encodings.size(); ++k) {
    if (encodings[k].size() <= common) continue;  // a prefix of the others: not a candidate
    // Only the first token after the common part decides. Among [3,1], [3,2] and [4] the first two
    // tie and the second can never win, so candidates should differ at that token.
    const float logit = engine.logit(seq, encodings[k][common]);
    if (logit > best_logit) {  // false for NaN: it never wins
      best = k;
      best_logit = logit;
    }
  }
  const Ids& winner = encodings[best];
  // Nothing is left to feed when the winner is itself the common prefix, which happens when no
  // logit beat the starting value and index 0 stands.
  if (winner.size() > common) {
    feed_all({{seq, Ids(winner.begin() + std::ptrdiff_t(common), winner.end())}});
  }
  return best;
}

void Deliberator::check_interrupt() {
  // Stop is tested first and so wins over answer-now when both are set.
  if (stop.load()) throw StopRun{};
  const int s = stage.load();
  if (answer_now.load() && (s == kStageUnderstand || s == kStageExplore)) throw AnswerNowSignal{};
  // Without this the engine would still be marked interrupted when feed_all offers the remaining
  // tokens.
  engine.clear_interrupt();
}

// ---------------------------------------------------------------------------
// Text limits

std::string Deliberator::excerpt(const std::string& text, std::int32_t n, bool tail_only) const {
  // The runtime:: qualifier is required: inside the class the bare name finds this member and
  // hides the free function.
  return runtime::excerpt(engine.tokenizer(), text, n, tail_only);
}

std::string Deliberator::clip(const std::string& text, std::int32_t n, bool at_sentence) const {
  return runtime::clip(engine.tokenizer(), text, n, at_sentence);
}

std::int32_t Deliberator::answer_limit(std::int32_t seq) const {
  // The length is read at the time of the call, so the prompt must already be fed for the limit to
  // take it into account.
  return runtime::answer_limit(engine.model().context_max, engine.length(seq),
                               options.answer_ceiling);
}

}  // namespace kelvo::runtime
