// between_rounds.h: the pure pieces of a sync point between two exploration
// rounds (`Deliberator::sync_point`, between_rounds.cpp).
//
// A sync point, for the live lines (live, holding a sequence) in run order:
//
//   note turn fed to all (one feed_all)
//   -> Found parts decoded together (limit 40, note_stop)
//   -> "\nOpen:" fed to all (one feed_all)
//   -> Open parts decoded together (limit 28, note_stop)
//   -> each part through clean_part; both empty: fallback_found of the text
//   -> `note` events -> ranking ("pre_exchange" after round 1, else "partial")
//   -> at most one line pruned (prune_choice, only with `early_stop`)
//   -> a board of peers' notes, or a continue turn, fed to all (one feed_all)
//
// Every function here is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::runtime {

// `turn` without its leading "<|im_end|>" (the ten bytes only; the line break
// after it stays), for a sequence whose assistant turn already ended with the
// end-of-turn token. Any other text comes back unchanged.
std::string strip_turn_end(std::string_view turn);

// The stop rule of a note stream, called after every token: a line break
// cuts `text` before it and stops; otherwise the stream stops once its
// trimmed text holds at least 12 bytes and the untrimmed text ends a
// sentence cleanly.
bool note_stop(std::string& text);

// A generated note part made presentable: `grammar::clean_note_part`, and
// when that does not end a sentence cleanly, the words after a last ";" or
// "," that lies beyond half of it dropped, trailing ",", ":" and ";" removed
// and "…" appended. Empty stays empty.
std::string clean_part(std::string_view raw);

// The found part of a line whose note streams gave nothing: the last
// sentence of its trimmed text (after the last ".", "!", "?" or line break
// that stands before the last two characters; the whole text when there is
// none), at most 300 bytes, cut on a character boundary and then marked with
// "…".
std::string fallback_found(std::string_view line_text);

// The number of peers each line is shown: `board_peers` when positive and
// below lines - 1, else every other line (0 for fewer than two lines).
std::int32_t board_peer_count(std::int32_t board_peers, std::int32_t lines);

// The line a sync point prunes: the first of `ids` with the lowest
// probability (an id `probabilities` lacks counts as 0), when that is below
// prune_ratio / ids.size(). `index` is -1 when none is pruned; the caller
// checks `early_stop`, at least three lines and a non-empty ranking first.
struct PruneChoice {
  std::int32_t index = -1;  // into `ids`
  double p = 0;             // the weakest line's probability
  double threshold = 0;
};
PruneChoice prune_choice(const std::vector<std::int32_t>& ids,
                         const std::map<std::int32_t, double>& probabilities,
                         double prune_ratio);

}  // namespace kelvo::runtime
