// gbnf_grammar.cpp: the GBNF parser, the compiled grammar's tables and the
// static checks (nullability, left recursion).
//
// The parser is a recursive descent over bytes; its only recursion is a group
// inside a sequence (`(` ... `)`), held to kMaxGroupDepth. Table numbering:
// rule indices are handed out on first appearance (a reference, a definition
// once its alternatives are read, or an anonymous rule when it is made);
// sequences are numbered as they are finished, so a group's alternatives come
// before the sequence holding the group; classes in the order written.
#include "engine/base/gbnf_grammar.h"

#include <algorithm>
#include <stdexcept>

namespace kelvo::gbnf {
namespace {

const char* const kMsgRuleName = "Grammar expects a rule name ";
const char* const kMsgAssign = "Grammar expects ::= ";
const char* const kMsgRuleEnd = "Grammar expects the end of a rule ";
const char* const kMsgUnterminatedString = "Grammar has an unterminated string";
const char* const kMsgUnterminatedClass = "Grammar has an unterminated character class";
const char* const kMsgCloseGroup = "Grammar expects ) ";
const char* const kMsgCloseBrace = "Grammar expects } ";
const char* const kMsgCommaOrBrace = "Grammar expects , or } ";
const char* const kMsgRepeatsNothing = "Grammar repeats nothing ";
const char* const kMsgNumber = "Grammar expects a number ";
const char* const kMsgCountRange = "Grammar has a repetition count out of range";
const char* const kMsgEndsInside = "Grammar ends inside a string or class";
const char* const kMsgNotUtf8 = "Grammar is not valid UTF-8 at byte ";
const char* const kMsgEndsInEscape = "Grammar ends inside an escape";
const char* const kMsgUnknownEscape = "Grammar has an unknown escape ";
const char* const kMsgShortEscape = "Grammar has a short escape at byte ";
const char* const kMsgBadHex = "Grammar has a bad hex escape at byte ";
const char* const kMsgNoRoot = "Grammar has no rule named ";
const char* const kMsgUndefined = "Grammar refers to an undefined rule: ";
const char* const kMsgLeftRecursive = "Grammar is left-recursive";
const char* const kMsgGroupDepth = "Grammar nests groups more than 256 deep ";
const char* const kMsgRuleChain =
    "Grammar chains more than 300 rules that each begin with the next";

// The position text shows this many characters of the text that follows.
constexpr std::size_t kContextChars = 24;

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_line_break(unsigned char c) { return c == '\n' || c == '\r'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decimal(std::uint64_t v) { return std::to_string(v); }

}  // namespace

const char* const kMsgExpandDepth = "Grammar expands more than 10000 levels deep";
const char* const kMsgExpandWork = "Grammar expansion takes more than 1000000 steps";

// --- Class and interval lookups ---------------------------------------------

bool Grammar::Class::contains(std::uint32_t cp) const {
  // The first interval whose high is at least cp holds cp when its low is too.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), cp,
                             [](const auto& r, std::uint32_t v) { return r.second < v; });
  return it != ranges.end() && it->first <= cp;
}

bool Grammar::Class::intersects(std::uint32_t lo, std::uint32_t hi) const {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), lo,
                             [](const auto& r, std::uint32_t v) { return r.second < v; });
  return it != ranges.end() && it->first <= hi;
}

std::uint32_t Grammar::interval_of(std::uint32_t cp) const {
  auto it = std::upper_bound(bounds.begin(), bounds.end(), cp);
  return static_cast<std::uint32_t>(it - bounds.begin()) - 1;
}

std::shared_ptr<const Grammar> Grammar::parse(std::string_view text, std::string_view root_name) {
  Parser parser(text);
  return parser.run(root_name);
}

// --- Static checks ------------------------------------------------------------

void Grammar::check() {
  const std::size_t n = rules.size();

  // 1. Nullability by fixed point: a rule is nullable when one alternative is.
  std::vector<char> nullable(n, 0);
  auto seq_nullable = [&](const std::vector<Elem>& seq) {
    for (const Elem& e : seq) {
      if (e.kind == kClass) return false;
      if (e.kind == kRule && !nullable[e.index]) return false;
      if (e.kind == kRepeat && e.min != 0 && !nullable[e.index]) return false;
    }
    return true;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t r = 0; r < n; ++r) {
      if (nullable[r]) continue;
      for (std::uint32_t alt : rules[r]) {
        if (seq_nullable(seqs[alt])) {
          nullable[r] = 1;
          changed = true;
          break;
        }
      }
    }
  }

  // 2. Left-corner edges: the rules an alternative may begin with.
  std::vector<std::vector<std::uint32_t>> edges(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::uint32_t alt : rules[r]) {
      for (const Elem& e : seqs[alt]) {
        if (e.kind == kClass) break;
        if (e.kind == kRule) {
          edges[r].push_back(e.index);
          if (!nullable[e.index]) break;
        } else {
          if (e.max != 0) edges[r].push_back(e.index);
          if (e.min != 0 && !nullable[e.index]) break;
        }
      }
    }
  }

  // 3. A repeat of a nullable rule anywhere arms the matcher's cycle guard.
  // Such a repeat also needs none of its repetitions: the missing ones match
  // the empty text, so x{n,m} is x{0,m} and its min is stored as 0. A count
  // below a min that cannot matter would otherwise tell apart stacks that
  // accept the same texts, and every empty repetition would make another one:
  // nested in an ambiguous rule (`root ::= [^"] root*{2,}`) their number
  // doubled with each code point.
  nullable_repeat = false;
  for (auto& seq : seqs) {
    for (Elem& e : seq) {
      if (e.kind != kRepeat || !nullable[e.index]) continue;
      nullable_repeat = true;
      e.min = 0;
    }
  }

  // 4. Depth-first search over the edges, three colours. Iterative, with an
  // explicit path, so a long chain of rules cannot exhaust the call stack; a
  // path longer than kMaxRuleChain is refused, which also bounds how deep the
  // matcher's expansion descends through leading rules.
  enum : char { kUnvisited = 0, kOnPath = 1, kFinished = 2 };
  std::vector<char> colour(n, kUnvisited);
  std::vector<std::pair<std::uint32_t, std::size_t>> path;  // rule, next edge
  for (std::size_t s = 0; s < n; ++s) {
    if (colour[s] != kUnvisited) continue;
    colour[s] = kOnPath;
    path.push_back({static_cast<std::uint32_t>(s), 0});
    while (!path.empty()) {
      auto& [rule, next] = path.back();
      if (next == edges[rule].size()) {
        colour[rule] = kFinished;
        path.pop_back();
        continue;
      }
      std::uint32_t to = edges[rule][next++];
      if (colour[to] == kOnPath) throw std::invalid_argument(kMsgLeftRecursive);
      if (colour[to] == kFinished) continue;
      if (path.size() >= kMaxRuleChain) throw std::invalid_argument(kMsgRuleChain);
      colour[to] = kOnPath;
      path.push_back({to, 0});
    }
  }
}

// --- Parser -------------------------------------------------------------------

Parser::Parser(std::string_view text) : text_(text) {}

void Parser::fail(const char* message) const { throw std::invalid_argument(message); }

// "at byte N: \"...\"" with up to kContextChars whole characters from pos_.
void Parser::fail_at(const char* message) const {
  std::size_t end = pos_;
  for (std::size_t chars = 0; chars < kContextChars && end < text_.size(); ++chars) {
    unsigned char c = static_cast<unsigned char>(text_[end]);
    std::size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
    end = std::min(text_.size(), end + len);
  }
  std::string m = message;
  m += "at byte ";
  m += decimal(pos_);
  m += ": \"";
  m.append(text_.substr(pos_, end - pos_));
  m += '"';
  throw std::invalid_argument(m);
}

bool Parser::at(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

void Parser::skip_space(bool newlines) {
  while (pos_ < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == ' ' || c == '\t' || (newlines && is_line_break(c))) {
      ++pos_;
    } else if (c == '#') {
      while (pos_ < text_.size() && !is_line_break(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    } else {
      break;
    }
  }
}

std::uint32_t Parser::rule_of(std::string_view name) {
  auto [it, fresh] =
      names_.try_emplace(std::string(name), static_cast<std::uint32_t>(rules_.size()));
  if (fresh) {
    rules_.emplace_back();
    rule_names_.emplace_back(name);
  }
  return it->second;
}

std::uint32_t Parser::define(std::vector<std::uint32_t> alternatives) {
  rules_.emplace_back(std::move(alternatives));
  rule_names_.emplace_back();
  return static_cast<std::uint32_t>(rules_.size() - 1);
}

std::uint32_t Parser::add_seq(std::vector<Grammar::Elem> elems) {
  seqs_.push_back(std::move(elems));
  return static_cast<std::uint32_t>(seqs_.size() - 1);
}

void Parser::grammar() {
  skip_space(true);
  while (pos_ < text_.size()) {
    std::string rule_name(name());
    skip_space(false);
    if (!at("::=")) fail_at(kMsgAssign);
    pos_ += 3;
    skip_space(true);
    std::vector<std::uint32_t> alternatives = alternates(false);
    if (pos_ < text_.size() && !is_line_break(static_cast<unsigned char>(text_[pos_])))
      fail_at(kMsgRuleEnd);
    std::uint32_t index = rule_of(rule_name);
    if (rules_[index]) fail(("Grammar defines " + rule_name + " twice").c_str());
    rules_[index] = std::move(alternatives);
    skip_space(true);
  }
}

std::string_view Parser::name() {
  std::size_t start = pos_;
  while (pos_ < text_.size() && is_name_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  if (pos_ == start) fail_at(kMsgRuleName);
  return text_.substr(start, pos_ - start);
}

std::vector<std::uint32_t> Parser::alternates(bool in_group) {
  std::vector<std::uint32_t> out{sequence(in_group)};
  while (at("|")) {
    ++pos_;
    skip_space(true);
    out.push_back(sequence(in_group));
  }
  return out;
}

std::uint32_t Parser::sequence(bool in_group) {
  using Elem = Grammar::Elem;
  std::vector<Elem> elems;
  std::optional<std::size_t> atom_start;
  auto class_elem = [](std::uint32_t cls_index) { return Elem{Grammar::kClass, cls_index, 1, 1}; };

  while (pos_ < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      atom_start = elems.size();
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size()) fail(kMsgUnterminatedString);
        if (text_[pos_] == '"') {
          ++pos_;
          break;
        }
        std::uint32_t cp = character();
        elems.push_back(class_elem(cls({{cp, cp}}, false)));
      }
    } else if (c == '[') {
      atom_start = elems.size();
      ++pos_;
      bool negate = at("^");
      if (negate) ++pos_;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> items;
      for (;;) {
        if (pos_ >= text_.size()) fail(kMsgUnterminatedClass);
        if (text_[pos_] == ']') {
          ++pos_;
          break;
        }
        std::uint32_t lo = character();
        std::uint32_t hi = lo;
        // `-` makes a range unless `]` follows it; at the very end of the
        // text it is a range whose end is missing.
        if (at("-") && !at("-]")) {
          ++pos_;
          hi = character();
        }
        items.push_back({lo, hi});
      }
      elems.push_back(class_elem(cls(std::move(items), negate)));
    } else if (c == '.') {
      atom_start = elems.size();
      ++pos_;
      elems.push_back(class_elem(cls({{0, kMaxCodePoint}}, false)));
    } else if (c == '(') {
      atom_start = elems.size();
      if (group_depth_ >= kMaxGroupDepth) fail_at(kMsgGroupDepth);
      ++group_depth_;
      ++pos_;
      skip_space(true);
      std::vector<std::uint32_t> alternatives = alternates(true);
      if (!at(")")) fail_at(kMsgCloseGroup);
      ++pos_;
      --group_depth_;
      elems.push_back(Elem{Grammar::kRule, define(std::move(alternatives)), 1, 1});
    } else if (is_name_char(c)) {
      atom_start = elems.size();
      elems.push_back(Elem{Grammar::kRule, rule_of(name()), 1, 1});
    } else if (c == '*' || c == '+' || c == '?') {
      ++pos_;
      repeat(elems, atom_start, c == '+' ? 1 : 0, c == '?' ? 1 : kUnbounded);
    } else if (c == '{') {
      ++pos_;
      skip_space(in_group);
      std::uint32_t min = integer();
      skip_space(in_group);
      std::uint32_t max = min;
      if (at(",")) {
        ++pos_;
        skip_space(in_group);
        if (at("}")) {
          max = kUnbounded;
        } else {
          max = integer();
          skip_space(in_group);
          if (!at("}")) fail_at(kMsgCloseBrace);
          if (max < min) {
            fail(("Grammar repeats at least " + decimal(min) + " and at most " + decimal(max) +
                  " times")
                     .c_str());
          }
        }
      } else if (!at("}")) {
        fail_at(kMsgCommaOrBrace);
      }
      ++pos_;  // the `}`
      repeat(elems, atom_start, min, max);
    } else {
      break;
    }
    skip_space(in_group);
  }
  return add_seq(std::move(elems));
}

std::uint32_t Parser::character() {
  if (pos_ >= text_.size()) fail(kMsgEndsInside);
  const std::size_t start = pos_;
  unsigned char b = static_cast<unsigned char>(text_[pos_]);
  if (b == '\\') {
    if (pos_ + 1 >= text_.size()) fail(kMsgEndsInEscape);
    unsigned char e = static_cast<unsigned char>(text_[pos_ + 1]);
    int digits = 0;
    switch (e) {
      case '"':
      case '[':
      case '\\':
      case ']':
        pos_ += 2;
        return e;
      case 'n':
        pos_ += 2;
        return '\n';
      case 'r':
        pos_ += 2;
        return '\r';
      case 't':
        pos_ += 2;
        return '\t';
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        fail_at(kMsgUnknownEscape);
    }
    if (text_.size() - (pos_ + 2) < static_cast<std::size_t>(digits))
      fail((kMsgShortEscape + decimal(start)).c_str());
    std::uint32_t value = 0;
    for (int i = 0; i < digits; ++i) {
      int h = hex_value(static_cast<unsigned char>(text_[pos_ + 2 + i]));
      if (h < 0) fail((kMsgBadHex + decimal(start)).c_str());
      value = (value << 4) | static_cast<std::uint32_t>(h);
    }
    pos_ += 2 + digits;
    return value;
  }

  // Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
  if (b < 0x80) {
    ++pos_;
    return b;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    fail((kMsgNotUtf8 + decimal(start)).c_str());
  }
  for (int k = 1; k <= need; ++k) {
    if (start + k >= text_.size()) fail((kMsgNotUtf8 + decimal(text_.size())).c_str());
    unsigned char c = static_cast<unsigned char>(text_[start + k]);
    if (c < lo || c > hi) fail((kMsgNotUtf8 + decimal(start + k)).c_str());
    cp = (cp << 6) | (c & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  pos_ = start + need + 1;
  return cp;
}

std::uint32_t Parser::cls(std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals,
                          bool negate) {
  std::erase_if(intervals, [](const auto& r) { return r.second < r.first; });
  std::sort(intervals.begin(), intervals.end());
  Grammar::Class out;
  for (const auto& r : intervals) {
    // Merge overlapping and adjacent ranges (64-bit: a high may be 0xFFFFFFFF).
    if (!out.ranges.empty() && static_cast<std::uint64_t>(r.first) <=
                                   static_cast<std::uint64_t>(out.ranges.back().second) + 1) {
      out.ranges.back().second = std::max(out.ranges.back().second, r.second);
    } else {
      out.ranges.push_back(r);
    }
  }
  if (negate) {
    Grammar::Class inverse;
    std::uint64_t next = 0;  // the first code point not yet covered
    for (const auto& r : out.ranges) {
      if (next > kMaxCodePoint) break;
      if (r.first > next)
        inverse.ranges.push_back({static_cast<std::uint32_t>(next),
                                  std::min<std::uint32_t>(r.first - 1, kMaxCodePoint)});
      next = static_cast<std::uint64_t>(r.second) + 1;
    }
    if (next <= kMaxCodePoint)
      inverse.ranges.push_back({static_cast<std::uint32_t>(next), kMaxCodePoint});
    out = std::move(inverse);
  }
  classes_.push_back(std::move(out));
  return static_cast<std::uint32_t>(classes_.size() - 1);
}

void Parser::repeat(std::vector<Grammar::Elem>& elems, std::optional<std::size_t> atom_start,
                    std::uint32_t min, std::uint32_t max) {
  if (!atom_start) fail_at(kMsgRepeatsNothing);
  std::vector<Grammar::Elem> atom(elems.begin() + static_cast<std::ptrdiff_t>(*atom_start),
                                  elems.end());
  elems.resize(*atom_start);
  std::uint32_t rule;
  if (atom.size() == 1 && atom[0].kind == Grammar::kRule) {
    rule = atom[0].index;
  } else {
    rule = define({add_seq(std::move(atom))});
  }
  elems.push_back(Grammar::Elem{Grammar::kRepeat, rule, min, max});
}

std::uint32_t Parser::integer() {
  std::size_t start = pos_;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  if (pos_ == start) fail_at(kMsgNumber);
  if (pos_ - start > 9) fail(kMsgCountRange);
  std::uint32_t value = 0;
  for (std::size_t i = start; i < pos_; ++i)
    value = value * 10 + static_cast<std::uint32_t>(text_[i] - '0');
  return value;
}

std::shared_ptr<const Grammar> Parser::run(std::string_view root_name) {
  grammar();
  auto root_it = names_.find(std::string(root_name));
  if (root_it == names_.end()) fail((kMsgNoRoot + std::string(root_name)).c_str());
  for (std::size_t i = 0; i < rules_.size(); ++i)
    if (!rules_[i]) fail((kMsgUndefined + rule_names_[i]).c_str());

  auto g = std::make_shared<Grammar>();
  g->rules.reserve(rules_.size());
  for (auto& r : rules_) g->rules.push_back(std::move(*r));
  g->seqs = std::move(seqs_);
  g->classes = std::move(classes_);
  g->root = root_it->second;

  std::vector<std::uint32_t> bounds{0};
  for (const auto& c : g->classes) {
    for (const auto& [lo, hi] : c.ranges) {
      bounds.push_back(lo);
      if (hi <= kMaxCodePoint - 1) bounds.push_back(hi + 1);
    }
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  g->bounds = std::move(bounds);

  g->check();
  // One trial expansion of the start, so that a grammar too deep to expand is
  // refused here instead of at its first use.
  try {
    (void)g->start();
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(e.what());
  }
  return g;
}

}  // namespace kelvo::gbnf

namespace kelvo {

std::shared_ptr<const gbnf::Grammar> compile_grammar(std::string_view text, std::string_view root) {
  return gbnf::Grammar::parse(text, root);
}

}  // namespace kelvo
