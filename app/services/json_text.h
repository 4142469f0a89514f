// json_text.h: the application's JSON text helpers over the one JSON value
// of the whole project (engine/protocol/json/json.h).
//
//   jsonString(json::Value("a/b"))    // "\"a/b\"": "/" is never escaped
//   parseJSON("42")                   // the number 42: lone values are allowed
//   parseJSON("")                     // absent
//
// jsonString writes compact JSON, members in their stored order. A value that
// holds a number JSON cannot carry (NaN or an infinity, at any depth) is not
// written at all: the result is "null", as for any value the writer cannot
// take whole.
//
// parseJSON accepts exactly one JSON value of any kind (surrounding white
// space allowed), nested at most 512 deep, in valid UTF-8; anything else is
// absent. A JSON null is present (a null value), not absent.
//
// Both keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"

namespace kelvo::app {

std::string jsonString(const json::Value& value);

std::optional<json::Value> parseJSON(std::string_view text);
std::optional<json::Value> parseJSON(std::span<const std::uint8_t> bytes);

// True when `text` is valid UTF-8 (what parseJSON requires first).
bool validUtf8(std::string_view text);

}  // namespace kelvo::app
