// protocol.cpp: the envelope rules of the helper protocol.
#include "macos-helper/protocol.h"

#include <cmath>
#include <initializer_list>
#include <string_view>

namespace kelvo::helper {
namespace {

// `fields` without any member whose key is one of `envelope`. Also drops
// earlier duplicates of those keys, which a plain `set` would leave behind.
json::Value without_keys(const json::Value& fields, std::initializer_list<std::string_view> envelope) {
  json::Value out = json::Value::object();
  for (const json::Member& m : fields.members()) {
    bool reserved = false;
    for (std::string_view k : envelope) reserved = reserved || m.first == k;
    if (!reserved) out.set(m.first, m.second);
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> exact_integer(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  if (v.is_integral()) return v.as_int(0);
  // A number that is not an integer literal counts by its double. -2^63 is
  // left out too: as a double it also stands for texts below the range
  // (-9223372036854775809 reads as -2^63), while the literal -2^63 is an
  // integer literal and never gets here.
  const double x = v.as_number(0);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(x) || std::trunc(x) != x || x >= kLimit || x <= -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

std::optional<std::int64_t> request_id(const json::Value& request) {
  if (!request.is_object() || request.size() == 0) return std::nullopt;
  const json::Value* id = request.find("id");
  if (id == nullptr) return std::nullopt;
  return exact_integer(*id);
}

json::Value success_reply(std::int64_t id, const json::Value& result) {
  json::Value reply = without_keys(result, {"id", "ok"});
  reply.set("id", id);
  reply.set("ok", true);
  return reply;
}

json::Value error_reply(std::int64_t id, const HelperError& error) {
  json::Value reply = without_keys(error.extra, {"id", "ok", "code", "error"});
  reply.set("id", id);
  reply.set("ok", false);
  reply.set("code", error.code);
  reply.set("error", error.message());
  return reply;
}

json::Value failure_reply(std::int64_t id, const std::string& description) {
  json::Value reply = json::Value::object();
  reply.set("id", id);
  reply.set("ok", false);
  reply.set("code", "failed");
  reply.set("error", description);
  return reply;
}

}  // namespace kelvo::helper
