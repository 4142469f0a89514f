// voices.h: the fixed catalogue of the 28 voices. The first entry, af_sky,
// is the default voice; a voice's speaker index is its block in the Kokoro
// voices file (kokoro.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvo::json {
class Value;
}

namespace kelvo::speech {

struct Voice {
  std::string_view id;
  std::string_view name;
  std::string_view describes;
  std::uint64_t speaker;

  // {"id", "name", "describes"}; the speaker index is not written.
  json::Value serialize() const;
};

// The 28 entries in catalogue order.
std::span<const Voice> catalogue();

// The entry whose id is exactly `id`, or null.
const Voice* find(std::string_view id);

// The entry of `id`, or the first entry (af_sky) when the catalogue has no
// such id.
const Voice& voice_or_default(std::string_view id);

}  // namespace kelvo::speech
