// window_signature.h: the two helpers of a window's signature: an address
// without its query, and a 64-bit FNV-1a hash over a sequence of texts.
//
//   withoutQuery("https://a.example/p/q?x=1#top")  == "https://a.example/p/q"
//   withoutQuery("not an address?x")               == "not an address"
//
//   Fnv h;               // h.hex() == "cbf29ce484222325" (the offset basis)
//   h.add("ab");
//   h.add("c");          // differs from one add("abc"): a 0x1F byte follows each text
//
// Pure; an Fnv is a plain value (one thread at a time, copies are independent).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::helper {

// `url` without its query and fragment: an address keeps its scheme,
// authority and path unchanged; any other text is cut before its first "?"
// or "#" (the same cut, see the .cpp).
std::string withoutQuery(std::string_view url);

// FNV-1a, 64 bits, with a separator after each added text.
struct Fnv {
  std::uint64_t value = 0xcbf29ce484222325ULL;  // the FNV offset basis

  // For each byte of `text` (UTF-8), then for the unit separator 0x1F:
  // value = (value XOR byte) * 0x100000001b3, modulo 2^64.
  void add(std::string_view text);

  // `value` in lower-case hexadecimal without leading zeros.
  std::string hex() const;
};

}  // namespace kelvo::helper
