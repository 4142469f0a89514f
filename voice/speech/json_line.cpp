// json_line.cpp: see json_line.h.
#include "voice/speech/json_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace kelvo::speech {

namespace {

void write_number(std::string& out, const json::Value& v) {
  char buf[48];
  if (v.is_integral()) {
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_int(0)).ptr);
    return;
  }
  const double x = v.as_number(0);
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  // to_chars without a format gives the shortest text that reads back as the
  // same value, fixed or exponent form, whichever is shorter.
  char* end = v.is_single() ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(x)).ptr
                            : std::to_chars(buf, buf + sizeof buf, x).ptr;
  out.append(buf, end);
  if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e'; }) == end) out += ".0";
}

}  // namespace

void write_compact(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      out += "null";
      return;
    case json::Kind::kBoolean:
      out += value.as_bool(false) ? "true" : "false";
      return;
    case json::Kind::kNumber:
      write_number(out, value);
      return;
    case json::Kind::kString:
      json::write_string(out, value.as_string());
      return;
    case json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const json::Value& e : value.items()) {
        if (!first) out += ',';
        first = false;
        write_compact(out, e);
      }
      out += ']';
      return;
    }
    case json::Kind::kObject: {
      const json::Members& members = value.members();
      std::vector<const json::Member*> order;
      order.reserve(members.size());
      for (const json::Member& m : members) order.push_back(&m);
      // Stable, so that among equal keys the last stays last.
      std::stable_sort(order.begin(), order.end(),
                       [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
        if (!first) out += ',';
        first = false;
        json::write_string(out, order[i]->first);
        out += ':';
        write_compact(out, order[i]->second);
      }
      out += '}';
      return;
    }
  }
}

std::string compact_line(const json::Value& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

}  // namespace kelvo::speech
