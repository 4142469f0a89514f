// plist.h: the property-list values the Neural Engine interface exchanges
// (model descriptions, option dictionaries): null, unsigned numbers, text,
// arrays and dictionaries with text keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kelvo::platform::ane {

struct Plist;
using PlistArray = std::vector<Plist>;
using PlistDict = std::map<std::string, Plist, std::less<>>;

struct Plist {
  std::variant<std::monostate, std::uint64_t, std::string, PlistArray, PlistDict> v;

  Plist() = default;
  Plist(std::uint64_t n) : v(n) {}                  // NOLINT: implicit, as literals read
  Plist(std::string s) : v(std::move(s)) {}         // NOLINT
  Plist(const char* s) : v(std::string(s)) {}       // NOLINT
  Plist(PlistArray a) : v(std::move(a)) {}          // NOLINT
  Plist(PlistDict d) : v(std::move(d)) {}           // NOLINT

  const std::uint64_t* number() const { return std::get_if<std::uint64_t>(&v); }
  const std::string* text() const { return std::get_if<std::string>(&v); }
  const PlistArray* array() const { return std::get_if<PlistArray>(&v); }
  const PlistDict* dict() const { return std::get_if<PlistDict>(&v); }
  // The value under `key` of a dictionary; null when this is no dictionary
  // or has no such key.
  const Plist* find(std::string_view key) const {
    const PlistDict* d = dict();
    if (d == nullptr) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
  }
};

}  // namespace kelvo::platform::ane
