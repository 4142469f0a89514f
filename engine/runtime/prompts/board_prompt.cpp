// board_prompt.cpp: the board turn.
#include "engine/runtime/prompts/board_prompt.h"

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {

// Only the seed's name is used, not its idea. The board markers stay unquoted, unlike the peers'
// text, and appear even without peers. `follow_up_increment` first closes the line's own turn, so
// the result must directly follow that generation.
std::string board_turn(const Seed& seed, const std::vector<std::pair<Seed, std::string>>& peers) {
  std::string b(kBoardOpen);
  b += '\n';
  for (const auto& [peer, note] : peers) {
    b += "- ";
    b += quote(peer.name);
    b += ": ";
    b += quote(note);
    b += '\n';
  }
  b += kBoardClose;
  b += '\n';
  b += "These are findings from colleagues who started from other approaches. Keep your own "
       "approach \"";
  b += quote(seed.name);
  b += "\". Use what helps; where a note contradicts your line, resolve it explicitly. Now "
       "continue your line: take it further and make it more concrete. Write in the language of "
       "the question.";
  return follow_up_increment(b);
}

}  // namespace kelvo::runtime::grammar
