// reasoner.cpp: the strategies' shared frame: conversation check, bans,
// prompts, the fan-out of a prompt family, the parallel writer and tagged
// lines.
#include "engine/reason/reasoner.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "engine/base/tokenizer.h"
#include "engine/reason/calculator.h"
#include "engine/reason/chat_templates.h"
#include "engine/reason/stream_decoder.h"
#include "engine/runtime/answer_keys.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {
namespace {

using runtime::grammar::trim_view;

// Changes ASCII letters only, so the bytes of multi-byte characters stay as they are whatever the
// locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The size test comes first because std::equal would otherwise read past the end of a shorter
// `tokens`. An empty head matches everything, and so does a head equal to the whole.
bool starts_with(const std::vector<std::int32_t>& tokens, const std::vector<std::int32_t>& head) {
  return head.size() <= tokens.size() && std::equal(head.begin(), head.end(), tokens.begin());
}

}  // namespace

const char* const kCompactWorking =
    "Keep your working compact: plain text, one short line per step, no headings, no bullet "
    "lists, no LaTeX. Make sure your final answer is what the question asks for.";

// prompt_with adds a strategy's request to the last message, so that message has to be the user's.
// `operation` goes in front of the error text.
void check_conversation(const std::vector<ChatMessage>& messages, const char* operation) {
  if (messages.empty() || messages.back().role != "user")
    throw std::invalid_argument(std::string(operation) +
                                ": the conversation must end with a user message");
}

// A list the caller already set is kept as it is, with nothing merged in. Negative ids stand for
// markers the tokenizer lacks and are skipped; if none is left, `banned` stays null.
Sampling with_bans(Sampling sampling, const Tokenizer& tokenizer, bool keep_think_end) {
  if (sampling.banned) return sampling;
  std::vector<std::int32_t> ids;
  if (tokenizer.im_start >= 0) ids.push_back(tokenizer.im_start);
  if (tokenizer.think_open >= 0) ids.push_back(tokenizer.think_open);
  if (!keep_think_end && tokenizer.think_close >= 0) ids.push_back(tokenizer.think_close);
  if (!ids.empty()) sampling.banned = std::make_shared<const std::vector<std::int32_t>>(std::move(ids));
  return sampling;
}

// Returns a sequence holding the first n tokens of the prompt, or -1 when none could be had.
// `reused` tells how many came from the fork. `fed` turns false when the feed was cut short; the
// sequence is still returned then, and the caller must release it.
std::int32_t open_prompt(Engine& engine, std::int32_t reuse, const std::vector<std::int32_t>& prompt,
                         std::int32_t n, std::int32_t& reused, bool& fed) {
  reused = 0;
  fed = true;
  std::int32_t seq = -1;
  std::vector<std::int32_t> held;
  // A fork helps only when everything the old sequence holds is a head of the new prompt. It must
  // also be shorter than n, so at least one token remains to be fed. Otherwise a new sequence is
  // made and the prompt is fed from its start.
  if (reuse != -1 && engine.tokens(reuse, held) && !held.empty() &&
      held.size() < std::size_t(std::max(n, 0)) && std::size_t(n) <= prompt.size() &&
      starts_with(prompt, held)) {
    seq = engine.fork_speculative(reuse);
    if (seq != -1) reused = static_cast<std::int32_t>(held.size());
  } else {
    seq = engine.create();
  }
  if (seq == -1) return -1;
  n = std::min(n, static_cast<std::int32_t>(prompt.size()));
  if (reused < n) {
    try {
      fed = engine.feed(seq, std::vector<std::int32_t>(prompt.begin() + reused, prompt.begin() + n));
    } catch (...) {
      engine.release(seq);  // not yet the caller's: nobody else would release it
      throw;
    }
  }
  return seq;
}

// Decides what happens to a waiting calculator value from the model's most likely next token. 0
// means write the value now, 1 means let the white space in `token` go first, 2 means drop the
// value. After "3 * 4 =", a best token " 12" gives 0, " " gives 1 and " apples" gives 2.
int offer_for(Engine& engine, const Tokenizer& tokenizer, std::int32_t sequence, std::int32_t& token) {
  const std::vector<TokenCandidate> best = engine.candidates(sequence, 1);
  if (best.empty()) return 0;
  const std::string text = tokenizer.token_bytes(best[0].token);
  std::size_t spaces = 0;
  while (spaces < text.size() && text[spaces] == ' ') ++spaces;
  if (spaces == text.size()) {
    // A token without bytes is not white space that could be offered, so the value is dropped.
    if (text.empty()) return 2;
    token = best[0].token;
    return 1;
  }
  const char c = text[spaces];
  // The model is about to write a number of its own, and the value takes that number's place.
  if ((c >= '0' && c <= '9') || c == '-' || c == '.') return 0;
  if (text.compare(spaces, 3, "\xE2\x88\x92") == 0) return 0;  // U+2212 minus sign
  return 2;
}

std::vector<std::int32_t> prompt_with(const Tokenizer& tokenizer, std::vector<ChatMessage> messages,
                                      const std::string& extra) {
  if (!extra.empty() && !messages.empty()) messages.back().content += "\n\n" + extra;
  return tokenizer.encode(chat_text(tokenizer, messages, /*add_generation_prompt=*/true,
                                    /*thinking=*/false, /*effort=*/""),
                          /*special=*/true);
}

// Collects what follows the tag on lines that start with it, in any ASCII case, after list marks
// and numbering are skipped: "2. Claim: c one" matches "Claim:" once "2. " is gone. `max` counts
// kept lines, so a tag with nothing after it uses up no place.
std::vector<std::string> tagged_lines(const std::string& text, const std::string& tag, int max) {
  std::vector<std::string> out;
  std::string low_tag(tag);
  for (char& c : low_tag) c = lower(c);
  std::size_t from = 0;
  // A last line without a line feed sets `from` to size + 1, which ends the loop. The <= lets an
  // empty rest through as one blank line, which matches no ordinary tag.
  while (from <= text.size() && static_cast<int>(out.size()) < max) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = trim_view(std::string_view(text).substr(from, nl - from));
    from = nl + 1;
    std::size_t i = 0;
    while (i < line.size() && (std::string_view(" *-#).").find(line[i]) != std::string_view::npos ||
                               (line[i] >= '0' && line[i] <= '9')))
      ++i;
    line.remove_prefix(i);
    // Guards the index in the comparison below, which runs over the whole length of the tag.
    if (line.size() < low_tag.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < low_tag.size() && match; ++k) match = lower(line[k]) == low_tag[k];
    if (!match) continue;
    std::string kept = clean(std::string(line.substr(low_tag.size())));
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

// Cuts the first prompt down against each of the others: {1,2,3}, {1,2,4} and {1,5} leave {1,2}
// and then {1}. A single prompt is shared whole, and no prompts give an empty prefix.
std::vector<std::int32_t> common_prefix(const std::vector<std::vector<std::int32_t>>& prompts) {
  std::vector<std::int32_t> shared = prompts.empty() ? std::vector<std::int32_t>() : prompts.front();
  for (const auto& p : prompts) {
    const auto diff = std::mismatch(shared.begin(), shared.end(), p.begin(), p.end());
    shared.erase(diff.first, shared.end());
  }
  return shared;
}

bool Fan::read(const std::vector<std::vector<std::int32_t>>& prompts, std::int32_t reuse) {
  shared = common_prefix(prompts);
  // Every prompt is measured before a sequence is taken, so this error leaves nothing to release.
  // The margin matches the stop in write_pieces: with a context of 4096 a prompt of 4093 tokens
  // passes and can still take a step, and one of 4094 is refused.
  const std::int64_t context = engine.model().context_max;
  for (const auto& p : prompts)
    if (std::int64_t(p.size()) + 2 >= context)
      throw std::runtime_error("The conversation is longer than this model's context allows.");
  bool fed = true;
  base = open_prompt(engine, reuse, shared, static_cast<std::int32_t>(shared.size()), reused, fed);
  if (base == -1) throw std::runtime_error("the engine has no free sequence");
  return fed;
}

// Gives each prompt a sequence that continues the base and feeds all the remainders together. When
// forks run out, `out` is shorter than `prompts`, and the caller has to compare the sizes. It
// throws only when not even one was obtained, and returns false when the feed was interrupted.
bool Fan::open(const std::vector<std::vector<std::int32_t>>& prompts, bool final,
               std::vector<std::int32_t>& out, int speculative) {
  std::vector<Engine::Feed> feeds;
  bool obtained = false;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const std::vector<std::int32_t>& prompt = prompts[i];
    if (!starts_with(prompt, shared))
      throw std::logic_error("a prompt does not start with what its family shares");
    std::int32_t id;
    // In a final opening the base is not needed afterwards, so the last prompt takes it, or an
    // earlier one when no place is free for a fork. Setting base to -1 hands the sequence over to
    // `out` and ends the loop below.
    if (final && (i + 1 == prompts.size() || engine.free_sequences() == 0)) {
      id = base;
      base = -1;
    } else if (base == -1) {
      id = -1;
    } else {
      id = static_cast<int>(i) < speculative ? engine.fork_speculative(base) : engine.fork(base);
    }
    if (id == -1) break;
    // Recorded before anything is fed, so the caller can release the sequence even if the feed
    // throws.
    out.push_back(id);
    obtained = true;
    if (prompt.size() > shared.size())
      feeds.push_back({id, std::vector<std::int32_t>(prompt.begin() + std::ptrdiff_t(shared.size()),
                                                     prompt.end())});
    if (base == -1) break;
  }
  if (!obtained) throw std::runtime_error("the engine has no free sequence");
  return feeds.empty() || engine.feed(feeds);
}

// Puts each question on its own fork, so `sequence` stays as it was. With too few free places the
// later questions are left out, and `pieces` is shorter than `questions`.
bool ask_on_forks(Engine& engine, std::int32_t sequence, const std::vector<std::string>& questions,
                  bool close_turn, int max_tokens, const Sampling& sampling, std::vector<Piece>& pieces) {
  const Tokenizer& tok = engine.tokenizer();
  Releaser forks(engine);
  std::vector<Engine::Feed> feeds;
  pieces.clear();
  for (const std::string& question : questions) {
    const std::int32_t f = engine.fork(sequence);
    if (f == -1) break;
    forks.ids.push_back(f);
    feeds.push_back({f, tok.encode(ask_turn(tok, question, close_turn), true)});
    Piece p;
    p.sequence = f;
    p.max_tokens = max_tokens;
    pieces.push_back(std::move(p));
  }
  const bool written = !pieces.empty() && engine.feed(feeds) && write_pieces(engine, pieces, sampling);
  // The forks are released on return, so the pieces must not go on naming them; text and counts
  // remain.
  for (Piece& p : pieces) p.sequence = -1;
  return written;
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

EngineStats call_stats(const EngineStats& start, const EngineStats& end) {
  EngineStats d;
  d.passes = end.passes - start.passes;
  d.rows = end.rows - start.rows;
  d.tokens_fed = end.tokens_fed - start.tokens_fed;
  d.tokens_sampled = end.tokens_sampled - start.tokens_sampled;
  d.gpu_seconds = end.gpu_seconds - start.gpu_seconds;
  d.feed_seconds = end.feed_seconds - start.feed_seconds;
  d.step_seconds = end.step_seconds - start.step_seconds;
  // A peak is no running total and cannot be subtracted, so the end value is taken as it stands.
  d.peak_rows_per_pass = end.peak_rows_per_pass;
  d.drafted = end.drafted - start.drafted;
  d.draft_kept = end.draft_kept - start.draft_kept;
  d.feed_passes = end.feed_passes - start.feed_passes;
  d.feed_rows = end.feed_rows - start.feed_rows;
  d.decode_passes = end.decode_passes - start.decode_passes;
  d.decode_rows = end.decode_rows - start.decode_rows;
  d.verify_passes = end.verify_passes - start.verify_passes;
  d.verify_rows = end.verify_rows - start.verify_rows;
  return d;
}

// --- write_pieces ------------------------------------------------------------

namespace {

// What `write_pieces` keeps per piece between passes.
struct Writing {
  explicit Writing(const Tokenizer& tokenizer) : decoder(tokenizer) {}
  std::string text;  // decoded so far in this call
  StreamDecoder decoder;
  std::vector<std::int32_t> queued;  // value tokens to force, one per step
  std::size_t next = 0;              // index of the next queued token
  bool switch_sampling = false;      // the next free step uses the second sampling
  std::string pending_value;         // calculator value waiting for its place
  int offers = 0;                    // white-space tokens offered for it
  bool offered = false;              // this step forces an offered white-space token
  bool done = false;
};

bool is_end_token(const Engine& engine, const Tokenizer& tok, std::int32_t id) {
  // A marker the tokenizer lacks has a negative id, and a negative token would otherwise compare
  // equal to it.
  if (id < 0) return false;
  if (id == tok.im_end || id == tok.end_of_text) return true;
  const std::vector<std::int32_t>& ends = engine.model().end_tokens;
  return std::find(ends.begin(), ends.end(), id) != ends.end();
}

void set_texts(std::vector<Piece>& pieces, const std::vector<Writing>& work) {
  // Trims a copy. The working text keeps its trailing space, which decides whether a value needs
  // one in front.
  for (std::size_t i = 0; i < pieces.size(); ++i) pieces[i].text = std::string(trim_view(work[i].text));
}

}  // namespace

// Writes all pieces side by side, one engine step per pass for those not yet done. With
// `after_value` set, it also watches for "=" and puts in the computed value by forcing its tokens;
// null turns this off. Returns true when every piece has ended or met a limit, false on an
// interrupt, with the texts so far set either way.
bool write_pieces(Engine& engine, std::vector<Piece>& pieces, const Sampling& sampling,
                  const Sampling* after_value) {
  const Tokenizer& tok = engine.tokenizer();
  const std::int64_t context = engine.model().context_max;
  std::vector<Writing> work;
  work.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) work.emplace_back(tok);

  std::vector<StepRequest> requests;
  std::vector<std::size_t> owner;  // piece index of each request
  for (;;) {
    requests.clear();
    owner.clear();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      Piece& p = pieces[i];
      Writing& w = work[i];
      if (w.done) continue;
      if (p.tokens >= p.max_tokens || std::int64_t(engine.length(p.sequence)) + 2 >= context) {
        w.done = true;
        continue;
      }
      StepRequest r{p.sequence, sampling, 0};
      if (w.next >= w.queued.size() && !w.pending_value.empty()) {
        // At most two white-space tokens go ahead of a value. If it still has no place after them,
        // it is dropped and the model writes on by itself.
        if (w.offers > 1) {
          w.pending_value.clear();
        } else {
          std::int32_t space = -1;
          switch (offer_for(engine, tok, p.sequence, space)) {
            case 0: {
              // Keeps exactly one space between the sign and the value: after "3 * 4 =" the value
              // 12 is queued as " 12", after "3 * 4 = " as "12".
              const bool bare = w.text.empty() || w.text.back() == ' ';
              w.queued = tok.encode(bare ? w.pending_value : " " + w.pending_value, false);
              w.next = 0;
              ++p.filled;
              w.pending_value.clear();
              break;
            }
            case 1:
              r.sampling.forced = space;
              w.offered = true;
              ++w.offers;
              break;
            default:
              w.pending_value.clear();
          }
        }
      }
      // An offered space already fills this step. The queue and the sampling switch must wait, or
      // they would overwrite the forced token.
      if (!w.offered) {
        if (w.next < w.queued.size()) {
          r.sampling.forced = w.queued[w.next];
        } else if (w.switch_sampling) {
          // The second sampling covers just the token right after the value. The limit of 1 keeps
          // a speculative step from drafting further tokens under it.
          r.sampling = *after_value;
          r.max_tokens = 1;
          w.switch_sampling = false;
        }
      }
      requests.push_back(std::move(r));
      owner.push_back(i);
    }
    if (requests.empty()) {
      set_texts(pieces, work);
      return true;
    }

    const std::vector<std::vector<TokenEvent>> results = engine.step_speculative(requests);
    if (results.size() != requests.size()) {
      // Interrupted: callers keep what was written so far.
      set_texts(pieces, work);
      return false;
    }

    for (std::size_t k = 0; k < results.size(); ++k) {
      Piece& p = pieces[owner[k]];
      Writing& w = work[owner[k]];
      const bool forced = requests[k].sampling.forced >= 0;
      // An offered space is forced too but is not part of the queue, so it must not move `next`.
      if (w.offered) {
        w.offered = false;
      } else if (forced) {
        if (++w.next == w.queued.size()) w.switch_sampling = true;
      }
      // Forced tokens are not searched for "=", so a value just written cannot start another
      // calculation.
      const bool calculator = after_value != nullptr && !forced;
      const std::vector<TokenEvent>& events = results[k];
      // Takes back what the step returned after event j.
      auto take_back_after = [&](std::size_t j) {
        const auto rest = static_cast<std::int32_t>(events.size() - j - 1);
        // If the end comes at j = 1 of 4 events, two tokens are taken back. When that fails, the
        // sequence holds more than the text shows, and the piece is marked not clean so callers
        // can leave it out.
        if (rest > 0 && !engine.unstep(p.sequence, rest)) p.clean = false;
      };
      for (std::size_t j = 0; j < events.size(); ++j) {
        const std::int32_t id = events[j].token;
        // The end token is neither counted nor added to the text, but it stays on the sequence;
        // `ended` tells callers that the turn is already closed.
        if (is_end_token(engine, tok, id)) {
          p.ended = true;
          w.done = true;
          take_back_after(j);
          break;
        }
        w.text += w.decoder.push(id);
        ++p.tokens;
        if (calculator && tok.token_bytes(id).find('=') != std::string::npos) {
          std::string value = pending_arithmetic(w.text);
          if (!value.empty()) {
            const auto rest = static_cast<std::int32_t>(events.size() - j - 1);
            // The value must directly follow the "=", so drafted tokens after it have to go first.
            // If they cannot be taken back, the value is given up and those tokens are read as
            // ordinary text.
            if (rest == 0 || engine.unstep(p.sequence, rest)) {
              w.pending_value = std::move(value);
              w.offers = 0;
              break;  // the value's place is decided in the next pass
            }
          }
        }
        // Tested after each token, so a step that returns several cannot take the piece over its
        // budget.
        if (p.tokens >= p.max_tokens) {
          p.ended = false;
          w.done = true;
          take_back_after(j);
          break;
        }
      }
    }
  }
}

}  // namespace kelvo::reason
