// window_signature.cpp: withoutQuery and Fnv.
#include "macos-helper/HelperKit/window_signature.h"

#include <charconv>

namespace kelvo::helper {

std::string withoutQuery(std::string_view url) {
  // An RFC 3986 reference splits (its Appendix B) as
  //   ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
  // so scheme, authority and path are exactly the text before the first "?"
  // or "#", and recomposing them without query and fragment gives that text.
  // Cutting there is therefore both the address rule and the rule for any
  // other text.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

void Fnv::add(std::string_view text) {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  for (unsigned char byte : text) value = (value ^ byte) * kPrime;
  value = (value ^ 0x1F) * kPrime;
}

std::string Fnv::hex() const {
  char buf[17];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, 16).ptr;
  return std::string(buf, end);
}

}  // namespace kelvo::helper
