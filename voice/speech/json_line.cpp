// json_line.cpp: see json_line.h.
#include "voice/speech/json_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "engine/protocol/json/unicode.h"

namespace kelvo::speech {

namespace {

// The shortest round-trip digits of a finite number, laid out as the
// voice protocol writes them: plain notation while the decimal point falls
// within 16 places before or 5 after the digits ("2.0", "0.00001",
// "1000000000000000.0"), else "d.ddde±X" ("1e16", "1.5e-7").
void write_double(std::string& out, double x, bool single) {
  // The longest scientific form of a double has a sign, 17 digits, a point and a three-digit
  // exponent, 24 characters in all, so to_chars has room for every finite value.
  char sci[48];
  // The narrowing matters: 1.1f widened to double would need digits such as 1.100000023841858,
  // while the float's own shortest form is "1.1".
  char* end = single ? std::to_chars(sci, sci + sizeof sci, static_cast<float>(x), std::chars_format::scientific).ptr
                     : std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  std::string digits;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  int exponent = 0;
  // to_chars writes "e+16", but from_chars accepts no plus sign, so it is stepped over; a minus
  // sign is left for from_chars to read.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // For 1e15 the digits are "1" and point is 16, so 15 zeros follow; 1e16 has point 17 and takes
  // the exponent form.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    // For 0.00001 the exponent is -5 and point is -4, which puts four zeros between "0." and the
    // digit.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    // to_string drops the plus sign and the zero padding of to_chars, so "1.5e-07" comes out as
    // "1.5e-7".
    out += std::to_string(exponent);
  }
}

void write_number(std::string& out, const json::Value& v) {
  if (v.is_integral()) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_int(0)).ptr);
    return;
  }
  const double x = v.as_number(0);
  // This must come before write_double, whose digit loop runs until it meets an 'e', and "inf" has
  // none.
  if (!std::isfinite(x)) {
    out += "null";
  } else if (x == 0) {
    // -0.0 compares equal to 0, so only the sign bit tells the two apart.
    out += std::signbit(x) ? "-0.0" : "0.0";
  } else {
    write_double(out, x, v.is_single());
  }
}

}  // namespace

// Nested values recurse into the same string, so the depth of the calls follows the nesting of the
// value.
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
      // Sorting pointers leaves the const value untouched and copies no members.
      std::vector<const json::Member*> order;
      order.reserve(members.size());
      for (const json::Member& m : members) order.push_back(&m);
      // Stable, so that among equal keys the last stays last.
      std::stable_sort(order.begin(), order.end(),
                       [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Sorting has made equal keys neighbours, so a member is skipped when the next one has its
        // key: a=1, b=2, a=3 is ordered a=1, a=3, b=2, and a=1 is passed over.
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

// Stops at the first bad sequence; empty text is valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp;
    int error;
    at += text::utf8_next(text, at, cp, error);
    if (error != text::kUtf8Ok) return false;
  }
  return true;
}

// One forward pass sets begin at the first character that is not white space and moves end past
// each later one, so inner spaces stay: " a b " gives begin 1 and end 4. Invalid bytes count as
// content and are kept. The result points into s and must not outlive its storage.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool any = false;
  for (std::size_t at = 0; at < s.size();) {
    char32_t cp;
    int error;
    const std::size_t n = text::utf8_next(s, at, cp, error);
    if (error != text::kUtf8Ok || !(text::char_flags(cp) & text::kFlagWhiteSpace)) {
      if (!any) begin = at;
      any = true;
      end = at + n;
    }
    at += n;
  }
  return any ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace kelvo::speech
