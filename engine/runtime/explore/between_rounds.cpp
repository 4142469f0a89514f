// between_rounds.cpp: `Deliberator::sync_point`, the pause between two
// exploration rounds, and its pure pieces (between_rounds.h).
//
// What a sync point changes, and nothing else: every live line gains one note
// (and its found and open parts) and its latest probability; at most one line
// is pruned (live false, pruned true, status "pruned"); every remaining live
// line is fed a board or continue turn, which leaves its assistant turn open
// for the next round; turn-closed flags are cleared. The baseline rides along
// in both note batches.
//
// Batching: the note turns, the open cues and the boards are one `feed_all`
// each, the Found parts and the Open parts one `generate` each. StopRun and
// AnswerNowSignal pass through; the notes already kept stay on the lines.
#include "engine/runtime/explore/between_rounds.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "engine/protocol/json/json.h"
#include "engine/runtime/prompts/board_prompt.h"
#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/prompts/note_text.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/prompts/sentence_end.h"
#include "engine/runtime/text_limits.h"

namespace kelvo::runtime {
namespace {

constexpr std::int32_t kFoundTokens = 40;
constexpr std::int32_t kOpenTokens = 28;
constexpr std::size_t kNoteMinBytes = 12;  // a note part shorter than this never stops early
constexpr std::size_t kFallbackBytes = 300;
constexpr float kNoteTemperature = 0.5f;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset where the last `n` characters of `s` begin (0 when it has
// fewer).
std::size_t last_chars_start(std::string_view s, int n) {
  std::size_t i = s.size();
  for (int k = 0; k < n && i > 0; ++k) {
    --i;
    while (i > 0 && is_continuation(s[i])) --i;
  }
  return i;
}

using Line = Deliberator::Line;

}  // namespace

std::string strip_turn_end(std::string_view turn) {
  if (turn.substr(0, grammar::kImEnd.size()) == grammar::kImEnd) {
    turn.remove_prefix(grammar::kImEnd.size());
  }
  return std::string(turn);
}

bool note_stop(std::string& text) {
  const std::size_t br = text.find('\n');
  if (br != std::string::npos) {
    text.erase(br);
    return true;
  }
  return grammar::trim_view(text).size() >= kNoteMinBytes && grammar::ends_sentence_clean(text);
}

std::string clean_part(std::string_view raw) {
  std::string part = grammar::clean_note_part(raw);
  if (part.empty() || grammar::ends_sentence_clean(part)) return part;
  const std::size_t cut = part.find_last_of(";,");
  if (cut != std::string::npos && 2 * cut > part.size()) part = grammar::trim(part.substr(0, cut));
  while (!part.empty() && (part.back() == ',' || part.back() == ':' || part.back() == ';')) {
    part.pop_back();
  }
  if (!part.empty()) part += kEllipsis;
  return part;
}

std::string fallback_found(std::string_view line_text) {
  const std::string_view text = grammar::trim_view(line_text);
  const std::size_t end = text.substr(0, last_chars_start(text, 2)).find_last_of(".!?\n");
  std::string found =
      grammar::trim(end == std::string_view::npos ? text : text.substr(end + 1));
  if (found.size() > kFallbackBytes) {
    std::size_t k = kFallbackBytes;
    while (k > 0 && is_continuation(found[k])) --k;
    found.resize(k);
    found += kEllipsis;
  }
  return found;
}

std::int32_t board_peer_count(std::int32_t board_peers, std::int32_t lines) {
  if (board_peers > 0 && board_peers + 1 < lines) return board_peers;
  return lines < 2 ? 0 : lines - 1;
}

PruneChoice prune_choice(const std::vector<std::int32_t>& ids,
                         const std::map<std::int32_t, double>& probabilities,
                         double prune_ratio) {
  PruneChoice out;
  if (ids.empty()) return out;
  auto p_of = [&](std::int32_t id) {
    auto it = probabilities.find(id);
    return it == probabilities.end() ? 0.0 : it->second;
  };
  std::size_t weakest = 0;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (p_of(ids[i]) < p_of(ids[weakest])) weakest = i;
  }
  out.p = p_of(ids[weakest]);
  out.threshold = prune_ratio / static_cast<double>(ids.size());
  if (out.p < out.threshold) out.index = static_cast<std::int32_t>(weakest);
  return out;
}

void Deliberator::sync_point(Ctx& ctx, std::int32_t round) {
  RunState& run = *ctx.state;
  std::vector<Line*> live;
  for (Line& line : run.lines) {
    if (line.live && line.seq >= 0) live.push_back(&line);
  }
  if (live.empty()) return;

  // The note turn closes the line's open assistant turn, unless the model
  // closed it itself.
  std::vector<Engine::Feed> feeds;
  for (Line* line : live) {
    std::string turn = grammar::note_turn(!line->notes.empty());
    if (line->turn_closed) turn = strip_turn_end(turn);
    line->turn_closed = false;
    feeds.push_back({line->seq, encode(turn)});
  }
  feed_all(std::move(feeds));
  feeds.clear();

  // One batch of note streams per part; the streams live until the parts are
  // read.
  auto decode_part = [&](std::int32_t limit, std::vector<Gen>& streams) {
    streams.clear();
    streams.reserve(live.size());
    std::vector<Gen*> batch;
    for (Line* line : live) {
      Gen& g = streams.emplace_back();
      g.seq = line->seq;
      g.sampling.temperature = kNoteTemperature;
      g.sampling.top_p = options.answer_sampling.top_p;
      g.sampling.top_k = options.answer_sampling.top_k;
      g.sampling.presence_penalty = 0;
      g.sampling.min_p = 0;
      g.sampling.banned = end_bans;
      g.limit = limit;
      g.stop = [](Gen& s) { return note_stop(s.text); };
      batch.push_back(&g);
    }
    generate(ctx, batch, /*with_baseline=*/true);
  };
  std::vector<Gen> found_streams, open_streams;
  decode_part(kFoundTokens, found_streams);
  const std::vector<std::int32_t> open_cue = encode(grammar::kNoteOpenPart);
  for (Line* line : live) feeds.push_back({line->seq, open_cue});
  feed_all(std::move(feeds));
  feeds.clear();
  decode_part(kOpenTokens, open_streams);

  for (std::size_t i = 0; i < live.size(); ++i) {
    Line& line = *live[i];
    std::string found = clean_part(found_streams[i].text);
    std::string open = clean_part(open_streams[i].text);
    if (found.empty() && open.empty()) found = fallback_found(line.text);
    std::string note = grammar::note_text(found, open);
    line.notes.push_back(note);
    line.found.push_back(found);
    line.open.push_back(open);
    line.turn_closed = false;
    run.note_tokens += found_streams[i].count + open_streams[i].count;
    json::Value e = ctx.ev("note");
    e.set("id", line.seed.id);
    e.set("round", round);
    e.set("text", std::move(note));
    e.set("found", std::move(found));
    e.set("open", std::move(open));
    ctx.emit(e);
  }

  const Ranking ranking = rank(ctx, round == 1 ? "pre_exchange" : "partial", false);
  const auto& probabilities = ranking.probabilities;
  for (Line* line : live) {
    auto it = probabilities.find(line->seed.id);
    if (it != probabilities.end()) line->p = it->second;
  }

  if (options.early_stop && live.size() >= 3 && !probabilities.empty()) {
    std::vector<std::int32_t> ids;
    for (const Line* line : live) ids.push_back(line->seed.id);
    const PruneChoice choice = prune_choice(ids, probabilities, options.prune_ratio);
    if (choice.index >= 0) {
      Line& line = *live[std::size_t(choice.index)];
      line.live = false;
      line.pruned = true;
      line.status = "pruned";
      json::Value e = ctx.ev("prune");
      e.set("id", line.seed.id);
      e.set("p", round4(choice.p));
      e.set("threshold", round4(choice.threshold));
      e.set("at_tokens", line.tokens);
      ctx.emit(e);
      live.erase(live.begin() + choice.index);
    }
  }

  // Line i is shown the notes of the `peers` lines after it, wrapping round;
  // a peer without a note leaves its slot empty.
  const bool exchange = run.request.exchange;
  const auto n = static_cast<std::int32_t>(live.size());
  const std::int32_t peers = board_peer_count(options.board_peers, n);
  json::Value delivered = json::Value::object();
  std::int32_t total = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    Line& line = *live[std::size_t(i)];
    std::string turn;
    if (exchange) {
      std::vector<std::pair<Seed, std::string>> shown;
      json::Value ids = json::Value::array();
      for (std::int32_t j = 1; j <= peers; ++j) {
        const Line& peer = *live[std::size_t((i + j) % n)];
        if (peer.notes.empty()) continue;
        shown.emplace_back(peer.seed, peer.notes.back());
        ids.push(peer.seed.id);
      }
      turn = grammar::board_turn(line.seed, shown);
      delivered.set(std::to_string(line.seed.id), std::move(ids));
    } else {
      turn = grammar::continue_turn(line.seed);
    }
    if (line.turn_closed) turn = strip_turn_end(turn);
    line.turn_closed = false;
    std::vector<std::int32_t> tokens = encode(turn);
    total += static_cast<std::int32_t>(tokens.size());
    feeds.push_back({line.seq, std::move(tokens)});
  }
  feed_all(std::move(feeds));
  run.board_tokens += total;
  if (exchange) {
    json::Value e = ctx.ev("board");
    e.set("round", round);
    e.set("delivered", std::move(delivered));
    e.set("tokens", total);
    ctx.emit(e);
  }
}

}  // namespace kelvo::runtime
