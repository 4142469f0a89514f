// rounds.h: how much context an exploration round leaves each line
// (`Deliberator::run_round`, rounds.cpp).
//
// Every running line keeps the sync reserve free at the end of its context,
// so that everything the sync point after the round feeds and generates
// still fits:
//
//   reserve = note turn (a later note) + "\nOpen:" + 132      the note and its parts
//           + sum over the three checks of (check turn + 1)   the yes/no checks
//           + peers x 72 + 48   (exchange on)                  the board
//           + 32                (exchange off)                 the continue turn
//
//   room    = context length - reserve - the line's sequence length
//
// A line runs a round only while its room is at least kMinLineRoom; the
// round's token limit for it is the smaller of its room and the round budget.
#pragma once

#include <cstdint>

namespace kelvo::runtime {

class Deliberator;

inline constexpr std::int32_t kMinLineRoom = 32;

// The sync reserve of a round in which `lines` live lines hold a sequence;
// the fixed prompt pieces are measured with the Deliberator's tokenizer.
std::int32_t sync_reserve(const Deliberator& delib, std::int32_t lines, bool exchange);

// Tokens a line may still generate before its context holds only the
// reserve; negative when it is already past that point.
inline std::int32_t line_room(std::int32_t context_max, std::int32_t reserve,
                              std::int32_t length) {
  return context_max - reserve - length;
}

}  // namespace kelvo::runtime
