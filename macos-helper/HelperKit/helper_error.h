// helper_error.h: the helper's error value.
//
// Every operation of the helper, and every pure rule of HelperKit that can
// refuse, reports its failures as a HelperError: thrown by operations (the
// request loop turns it into an error reply, never a crash) or returned as a
// value where a rule says "refused" without failing.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "engine/protocol/json/json.h"

namespace kelvo::helper {

// A snake_case `code` a client can branch on, one English sentence for the
// user, and further reply fields.
//
// Codes: request, permission, nothing, gone, capture, stale, moved, refused,
// failed, unavailable, context, schema, missing, not_loaded.
class HelperError : public std::runtime_error {
 public:
  HelperError(std::string code, const std::string& message, json::Value extra = json::Value::object())
      : std::runtime_error(message), code(std::move(code)), extra(std::move(extra)) {}

  std::string code;
  json::Value extra;  // an object; members become reply fields
  const char* message() const { return what(); }
};

}  // namespace kelvo::helper
