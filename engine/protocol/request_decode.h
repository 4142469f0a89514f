// request_decode.h: `deliberate` and `prefill_draft` requests into
// runtime::Request, and the field readers that the studio decoder shares.
//
//   runtime::Request r = worker::request_from(json::parse_or_null(body));
//   r.max_lines;   // 4 when absent, null, or not a number
//
// Decoding never fails and checks nothing. A key that is absent, null or of
// another kind than its field reads as the field's default (kinds are never
// converted: the string "5" is not a number, the number 0 is not false).
// Validation (validation.h) runs first on the pipe; the `run` and `verify`
// tools decode requests nobody validated, so every fall-back is part of the
// contract:
//
//   field kind      key holds                 value
//   text            a string                  its bytes, unchanged
//   bool, default   the other bool            that bool; anything else: default
//   32-bit integer  a number                  int32_of (below)
//   seed            a string                  parse_hex64's value, 0 when not ok
//                   a number                  its integer value, negatives 0,
//                                             at or above 2^63: INT64_MAX
//                   anything else             0 (no seed: the run derives one)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"
#include "engine/runtime/request.h"

namespace kelvo::hash {

struct Hex64 {
  std::uint64_t value = 0;  // 0 when not ok
  bool ok = false;
};

// Reads 1 to 16 hexadecimal digits (either case), optionally after "0x" or
// "0X"; 16 digits fill all 64 bits. Anything else is not ok.
Hex64 parse_hex64(std::string_view text);

}  // namespace kelvo::hash

namespace kelvo::worker {

// A number's integer value narrowed to 32 bits: the exact integer when the
// number has one, else the double truncated toward zero (NaN 0); values
// outside the 32-bit range saturate at its ends, so a huge `max_lines` reads
// as a huge count rather than as whatever its low bits happen to be. Not a
// number: `fallback`.
std::int32_t int32_of(const json::Value& v, std::int32_t fallback);

// The seed of a request's `seed` value (table above); 0 means none.
std::uint64_t seed_of(const json::Value& v);

// The record of a `deliberate` request; a value that is not an object gives the
// all-default record. Never throws except on allocation.
runtime::Request request_from(const json::Value& request);

}  // namespace kelvo::worker
