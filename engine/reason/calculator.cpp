// calculator.cpp: the calculator of the reasoning strategies.
//
// line_value reads a line in stages, each on the line as the one before left
// it: LaTeX, exponents after units, slashes between words, clock sums,
// operator signs, the spaced x, then the expression found from the end of
// the line with its units, its acceptance and its formatting.
#include "engine/reason/calculator.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "engine/reason/arithmetic.h"
#include "engine/reason/clock_sum.h"
#include "engine/runtime/answer_keys.h"

namespace kelvo::reason {

// Finds the calculation at the end of a line of prose and returns its value as text, or an empty
// string when there is none. pending_arithmetic() cuts out the last line before a closing '=' and
// hands it to line_value(), which rewrites its own copy in place, stage by stage.
// find_expression() then replaces unit words by "#k" markers with a matching unit table, the form
// Arithmetic reads. accept() decides whether the result may be used, and format_value() prints it.
// If the last line holds only a label, the line before it may supply the value.
const char* const kArithmeticNote =
    "Where you write a calculation as an expression ending in ' =' (for example: wall area = "
    "16.8 m * 2.4 m =), its exact value is filled in for you, so do not work values out by "
    "hand. Keep saying what each number is, with its unit, as you normally would.";

namespace {

struct Replacement {
  std::string_view from, to;
};

constexpr Replacement kLatex[] = {
    {"\\left", ""},  {"\\right", ""}, {"\\displaystyle", ""}, {"\\,", " "}, {"\\;", " "},
    {"\\!", " "},    {"\\:", " "},    {"\\quad", " "},        {"\\ ", " "}, {"\\times", "*"},
    {"\\cdot", "*"}, {"\\div", "/"},  {"\\%", "%"}};
constexpr std::string_view kWrappers[] = {"\\text{", "\\mathrm{", "\\textbf{", "\\mathbf{"};
constexpr std::string_view kFractions[] = {"\\frac{", "\\dfrac{", "\\tfrac{"};
// These run before find_expression() because is_math() and Arithmetic look at single chars. Bytes
// of 128 and above would otherwise count as letters of a unit word.
constexpr Replacement kSigns[] = {
    {"\xC3\x97", "*"}, {"\xC3\xB7", "/"}, {"\xC2\xB7", "*"}, {"\xE2\x88\x92", "-"}, {"**", "^"}};

// Values of this magnitude or more are refused. Below it a double still holds whole numbers
// exactly.
constexpr double kLimit = 1e15;
// Bounds how far back a unit may reach from its last word to its number.
constexpr int kMaxUnitWords = 5;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The cast matters where char is signed: bytes of a multi-byte UTF-8 character would then be
// negative.
bool is_high(char c) { return static_cast<unsigned char>(c) >= 128; }
bool is_letterish(char c) { return is_alpha(c) || is_high(c); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// '#' is not in the set, so the markers Arithmetic sees come from find_expression() and not from
// the line itself.
bool is_math(char c) {
  return is_digit(c) || c == ' ' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
         c == '-' || c == '.' || c == '/' || c == '^';
}

// A '/' counts as a word character between two ASCII letters (km/h).
bool is_word_char(const std::string& s, size_t i) {
  const char c = s[i];
  if (is_letterish(c)) return true;
  return c == '/' && i > 0 && i + 1 < s.size() && is_alpha(s[i - 1]) && is_alpha(s[i + 1]);
}

// Words at which the backward unit scan stops. Operator words are fillers:
// they end an expression, they do not make one.
const std::set<std::string, std::less<>>& filler_words() {
  static const std::set<std::string, std::less<>> kFillerWords = {
      "is",   "are",   "was",    "so",      "and",   "then",  "gives",   "giving",
      "equals", "of",  "to",     "at",      "for",   "in",    "with",    "by",
      "or",   "the",   "a",      "an",      "that",  "which", "needs",   "requires",
      "takes", "from", "plus",   "minus",   "times", "over",  "divided", "multiplied",
      "we",   "i",     "it",     "has",     "have"};
  return kFillerWords;
}

// Other single ASCII letters end the unit scan, so a variable name after a number is not taken for
// a unit. Case counts: 'L' passes but 'M' does not.
bool is_one_letter_unit(char c) {
  return c == 'm' || c == 'g' || c == 'h' || c == 's' || c == 'l' || c == 'L';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// --- stage 1: LaTeX -------------------------------------------------------

void unwrap_text_commands(std::string& line) {
  for (std::string_view w : kWrappers) {
    size_t from = 0;
    for (;;) {
      const size_t at = line.find(w, from);
      if (at == std::string::npos) break;
      const size_t inner = at + w.size();
      const size_t close = line.find('}', inner);
      const size_t open = line.find('{', inner);
      // An unclosed command, or one with a brace inside, is left as it stands, and the search
      // moves past it so the loop can end.
      if (close == std::string::npos || (open != std::string::npos && open < close)) {
        from = inner;
        continue;
      }
      // The added spaces keep the content apart from its neighbours: 5\text{m}* becomes "5 m *".
      line = line.substr(0, at) + " " + line.substr(inner, close - inner) + " " +
             line.substr(close + 1);
      from = at;
    }
  }
}

// Rewrites the last qualifying occurrence of `cmd` as ((num)/(den)).
bool rewrite_one_fraction(std::string& line, std::string_view cmd) {
  // Stepping back from position 0 has to end the loop, since at - 1 would wrap round and restart
  // the search from the end of the line.
  for (size_t at = line.rfind(cmd); at != std::string::npos;
       at = at == 0 ? std::string::npos : line.rfind(cmd, at - 1)) {
    const size_t num = at + cmd.size();
    const size_t close = line.find('}', num);
    if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != '{') continue;
    const size_t den = close + 2;
    const size_t end = line.find('}', den);
    if (end == std::string::npos) continue;
    const std::string_view numerator(line.data() + num, close - num);
    const std::string_view denominator(line.data() + den, end - den);
    // An inner brace means an inner fraction is still unread. In \frac{\frac{1}{2}}{3} the inner
    // one becomes ((1)/(2)) first, which frees the outer one for a later call.
    if (numerator.find('{') != std::string_view::npos ||
        denominator.find('{') != std::string_view::npos)
      continue;
    // Built in full before the replace below, because both views point into line. The double
    // parentheses keep numerator, denominator and quotient each as one operand.
    std::string rewritten = "((";
    rewritten.append(numerator).append(")/(").append(denominator).append("))");
    line.replace(at, end + 1 - at, rewritten);
    return true;
  }
  return false;
}

void read_latex(std::string& line) {
  if (line.find('\\') == std::string::npos && line.find('$') == std::string::npos) return;
  for (const auto& r : kLatex) replace_all(line, r.from, r.to);
  unwrap_text_commands(line);
  for (bool again = true; again;) {  // inner fractions first
    again = false;
    // The call stands before "|| again" so that an earlier success does not short-circuit it. Each
    // success removes one command, so the passes come to an end.
    for (std::string_view cmd : kFractions) again = rewrite_one_fraction(line, cmd) || again;
  }
  for (char& c : line)
    if (c == '$') c = ' ';
}

// --- stages 2, 3 and 6: exponents, slashes and the spaced x ---------------

void drop_unit_exponents(std::string& line) {
  for (size_t i = 1; i < line.size();) {
    if (line[i] != '^') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j > 0 && line[j - 1] == ' ') --j;
    if (j == 0 || !is_letterish(line[j - 1])) {
      ++i;
      continue;
    }
    size_t k = i + 1;
    while (k < line.size() && (is_digit(line[k]) || line[k] == '{' || line[k] == '}')) ++k;
    line.erase(j, k - j);
    i = j + 1;
  }
}

void join_slashed_words(std::string& line) {
  for (size_t i = 1; i + 1 < line.size();) {
    if (line[i] != '/' || (line[i - 1] != ' ' && line[i + 1] != ' ')) {
      ++i;
      continue;
    }
    size_t b = i, a = i + 1;
    while (b > 0 && line[b - 1] == ' ') --b;
    while (a < line.size() && line[a] == ' ') ++a;
    // Both sides must be letters: "60 km / h" becomes "60 km/h", while "12 m / 4 s" stays a
    // division because a digit follows.
    if (b == 0 || a == line.size() || !is_letterish(line[b - 1]) || !is_letterish(line[a])) {
      ++i;
      continue;
    }
    // Erasing the later range first keeps i and b valid for the second erase.
    line.erase(i + 1, a - (i + 1));  // the spaces after the '/', then those before it
    line.erase(b, i - b);
    i = b + 1;
  }
}

// Turns an x between spaces into '*' when an operand stands on each side, as in "3 m x 4 m". Only
// single characters are replaced, so n stays right throughout.
void read_spaced_x(std::string& line) {
  const size_t n = line.size();
  for (size_t i = 1; i + 1 < n; ++i) {
    if ((line[i] != 'x' && line[i] != 'X') || line[i - 1] != ' ' || line[i + 1] != ' ') continue;
    size_t b = i - 1;
    while (b > 0 && line[b] == ' ') --b;
    if (line[b] == ' ') continue;  // nothing but spaces before it
    size_t a = i + 1;
    while (a < n - 1 && line[a] == ' ') ++a;
    const char before = line[b], after = line[a];
    if (!(is_digit(before) || before == ')' || is_letterish(before))) continue;
    if (!(is_digit(after) || after == '(')) continue;
    bool number_near = false;
    // Looks back at most 25 characters for a digit, stopping at '=' or ':'. In "total = size x 4"
    // the '=' comes first, so the x stays a letter. k is one past the index, which keeps the
    // unsigned count from wrapping.
    for (size_t k = b + 1, seen = 0; k > 0 && seen < 25; --k, ++seen) {
      const char c = line[k - 1];
      if (is_digit(c) || c == '=' || c == ':') {
        number_near = is_digit(c);
        break;
      }
    }
    if (number_near) line[i] = '*';
  }
}

// --- stage 7: the expression, found from the end of the line --------------

struct Expression {
  std::string text;
  size_t start = 0;  // where it begins in the line
  std::vector<std::string> units;
};

std::string normalise_unit(std::string_view raw) {
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    // Dropping a plural s lets "3 hours + 1 hour" pass the unit check in sum(). Words of one or
    // two letters, such as "ms", keep theirs.
    if (word.size() > 2 && word.back() == 's') word.pop_back();
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (char c : raw) {
    if (c == ' ') {
      flush();
    } else {
      word += lower(c);
    }
  }
  // The last word has no space after it to trigger a flush.
  flush();
  return out;
}

// The unit words before position p: where the number they follow ends, or
// nothing when no unit stands there.
std::optional<size_t> unit_number_end(const std::string& line, size_t p) {
  size_t cur = p;
  // Walks back a word at a time. In "3 square metres" it passes "metres" and "square", then meets
  // the 3 and returns 1, the index just after that digit.
  for (int words = 0; words < kMaxUnitWords; ++words) {
    if (cur == 0) return std::nullopt;
    size_t ws = cur;
    while (ws > 0 && is_word_char(line, ws - 1)) --ws;
    if (ws == cur) return std::nullopt;
    const std::string_view word(line.data() + ws, cur - ws);
    if (filler_words().count(ascii_lower(word)) > 0) return std::nullopt;
    if (word.size() == 1 && is_alpha(word[0]) && !is_one_letter_unit(word[0])) return std::nullopt;
    if (ws == 0) return std::nullopt;
    size_t q = ws;
    while (q > 0 && line[q - 1] == ' ') --q;
    if (q == 0) return std::nullopt;
    // Tested before the missing-space check below, so a unit may touch its number, as in "5m". A
    // ')' counts too, which lets a unit follow a parenthesis.
    if (is_digit(line[q - 1]) || line[q - 1] == ')') return q;
    if (q == ws) return std::nullopt;  // no space between two words
    cur = q;
  }
  return std::nullopt;
}

std::optional<Expression> find_expression(const std::string& line) {
  // If the trailing run of math characters starts with an operand, it is the whole expression and
  // needs no units. Otherwise, as in "12 m / 4", the run " / 4" continues something further left
  // and the segment scan takes over.
  size_t t = line.size();
  while (t > 0 && is_math(line[t - 1])) --t;
  const size_t first = line.find_first_not_of(' ', t);
  if (first != std::string::npos && (is_digit(line[first]) || line[first] == '(')) {
    return Expression{line.substr(t), t, {}};
  }
  struct Segment {
    size_t start, end;  // the piece
    // The unit standing just before this piece, which belongs to the number at the end of the
    // piece to its left. Only the leftmost segment has none.
    std::optional<std::string> unit;
  };
  std::vector<Segment> segments;  // right to left
  for (size_t e = line.size();;) {
    size_t p = e;
    while (p > 0 && is_math(line[p - 1])) --p;
    const auto number_end = unit_number_end(line, p);
    if (!number_end) {
      segments.push_back({p, e, std::nullopt});
      break;
    }
    size_t piece = p;
    const size_t lead = line.find_first_not_of(' ', p);
    // Skips an exponent after a unit. "3 m**2" reaches this point as "3 m^2", because "**" is
    // replaced after drop_unit_exponents() has run.
    if (lead != std::string::npos && lead < e && line[lead] == '^') {
      piece = lead + 1;
      while (piece < e && (is_digit(line[piece]) || line[piece] == '{' || line[piece] == '}'))
        ++piece;
    }
    segments.push_back({piece, e, normalise_unit(std::string_view(line).substr(
                                      *number_end, p - *number_end))});
    // The number end lies before p, so e shrinks on each round and the scan ends.
    e = *number_end;
  }
  if (segments.size() == 1) return std::nullopt;  // no unit at all
  Expression out;
  out.start = segments.back().start;
  // Joins the pieces left to right with a marker between neighbours. "= 16.8 m * 2.4 m" has the
  // pieces " 16.8", " * 2.4" and an empty one, which give " 16.8 #0  * 2.4 #1 " with units m and
  // m.
  for (size_t i = segments.size(); i-- > 0;) {
    out.text.append(line, segments[i].start, segments[i].end - segments[i].start);
    if (i == 0) break;
    out.text += " #" + std::to_string(out.units.size()) + " ";
    out.units.push_back(*segments[i - 1].unit);
  }
  return out;
}

// --- stages 8 and 9: acceptance and formatting ----------------------------

std::optional<double> accept(const std::string& line, const Expression& x) {
  // A leading operator is refused here although Arithmetic would read a minus: "- 3 m + 2 m" has
  // no value.
  const size_t first = x.text.find_first_not_of(' ');
  if (first == std::string::npos || !(is_digit(x.text[first]) || x.text[first] == '('))
    return std::nullopt;
  // An expression inside the line must begin with a space, so the "2 + 3" in "v2 + 3" is refused.
  // "20% (3 + 4)" is refused for the percent sign.
  if (x.start > 0 &&
      (x.text[0] != ' ' || line[x.start - 1] == '%' || is_high(line[x.start - 1])))
    return std::nullopt;
  size_t b = 0, e = x.text.size();
  while (b < e && is_white(x.text[b])) ++b;
  while (e > b && is_white(x.text[e - 1])) --e;
  // Must outlive the evaluator below, which keeps only a pointer to it.
  const std::string expression = x.text.substr(b, e - b);
  Arithmetic a{&expression, &x.units};
  const double value = a.sum().value;
  a.skip_spaces();
  // A bare number is refused for lack of an operator, and 2(3) because reading stops after the 2.
  // 0^-1 leaves ok set but gives infinity, which the finite check catches.
  if (!a.ok || a.pos != expression.size() || a.operators < 1 || !std::isfinite(value) ||
      !(std::fabs(value) < kLimit))
    return std::nullopt;
  return value;
}

std::string format_value(double v) {
  char out[48];
  const double r = std::round(v);
  // Rounding noise is folded into the nearest whole number, within 1e-9 relative to values above
  // 1. The test on r prints a tiny negative value as 0 rather than -0.
  if (std::fabs(v - r) < 1e-9 * std::fmax(std::fabs(v), 1.0)) {
    std::snprintf(out, sizeof out, "%.0f", r == 0 ? 0.0 : r);
    return out;
  }
  // Six decimals would cut small values short: 0.0001234567 would print as 0.000123, while six
  // significant digits give 0.000123457.
  if (std::fabs(v) < 0.001) {
    std::snprintf(out, sizeof out, "%.6g", v);
    return out;
  }
  std::snprintf(out, sizeof out, "%.6f", v);
  std::string s = out;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // A value such as 2.0000001 prints as 2.000000, and stripping the zeros leaves "2." with the
  // point still to remove.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string line_value(std::string line) {
  read_latex(line);
  drop_unit_exponents(line);
  join_slashed_words(line);
  const size_t eq = line.rfind('=');
  // With an '=' in the line, clock_sum() sees just the part after the last one. A result from it
  // ends the work before any operator sign is rewritten.
  const std::string clock = clock_sum(eq == std::string::npos ? line : line.substr(eq + 1));
  if (!clock.empty()) return clock;
  for (const auto& r : kSigns) replace_all(line, r.from, r.to);
  read_spaced_x(line);
  const auto expression = find_expression(line);
  if (!expression) return "";
  const auto value = accept(line, *expression);
  return value ? format_value(*value) : "";
}

// Makes labels comparable across Markdown emphasis, spacing and ASCII case: "**Wall area**" and
// "wall area" both become "wallarea".
std::string label_of(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '*' && c != '_' && c != '`') out += lower(c);
  return out;
}

std::string pending_arithmetic(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  if (end == 0 || text[end - 1] != '=') return "";
  const size_t eq = end - 1;
  // An ending of !=, <=, == or >= is a comparison and asks for no value.
  if (eq > 0 && (text[eq - 1] == '!' || text[eq - 1] == '<' || text[eq - 1] == '=' ||
                 text[eq - 1] == '>'))
    return "";
  // With the '=' at index 0, eq - 1 would wrap round, so that case counts as having no earlier
  // line.
  const size_t lf = eq == 0 ? std::string::npos : text.rfind('\n', eq - 1);
  const size_t start = lf == std::string::npos ? 0 : lf + 1;
  const std::string line = text.substr(start, eq - start);
  std::string value = line_value(line);
  if (!value.empty() || lf == std::string::npos) return value;

  // A label repeated on its own line recalls the value of the line before.
  if (line.find('=') != std::string::npos) return "";
  const std::string label = label_of(line);
  if (label.empty()) return "";
  // Steps over blank lines, so the label is compared with the nearest line that has content.
  size_t q = lf;
  while (q > 0 && (text[q - 1] == ' ' || text[q - 1] == '\n')) --q;
  const size_t prev_lf = q == 0 ? std::string::npos : text.rfind('\n', q - 1);
  const size_t prev_start = prev_lf == std::string::npos ? 0 : prev_lf + 1;
  if (q <= prev_start) return "";
  const std::string previous = text.substr(prev_start, q - prev_start);
  const size_t first_eq = previous.find('=');
  // The first '=' closes the label. With "Wall area = 16.8 m * 2.4 m" above "Wall area =", both
  // labels are "wallarea", and the upper line is evaluated.
  if (first_eq == std::string::npos || label_of(previous.substr(0, first_eq)) != label) return "";
  return line_value(previous);
}

}  // namespace kelvo::reason
