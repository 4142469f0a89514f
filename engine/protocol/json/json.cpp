// json.cpp: `json::Value`, the recursive-descent parser and the compact writer.
//
// Parser: one pass over the text, no token list. Each step returns false on
// failure after leaving `pos_` where the error is reported; `fail_report`
// turns the stored text and that position into "<what> at byte <N>". Error
// positions:
//
//   unexpected end                      the length of the text
//   nesting too deep                    the "{" or "["
//   invalid literal                     the literal's first letter
//   expected key, expected :            the offending byte, or the length
//   expected , or }, expected , or ]    the offending byte
//   unterminated object/array/string/escape   the length of the text
//   control character in string         the control byte
//   bad escape                          just past the escape letter
//   bad \u escape                       just past the first non-hex byte; the
//                                       first digit when fewer than 4 bytes remain
//   invalid value                       the value's first byte, or past a "-"
//   leading zero                        the "0"
//   invalid number                      the byte that should have been a digit
//   number out of range                 just past the number
//   trailing characters                 the first byte after the value
//
// Containers are gathered in scratch vectors (one per depth, reused) and moved
// into a payload of exactly their size when they close: no allocation is
// spent on growth, and the tree is laid out in parse order, which the writer's
// walk over it later rewards. A container of 512 or more takes the scratch
// buffer itself. `parse_members` reads the members it hands over into one
// spare member, whose string and array storage the next member reuses.
//
// Writer: appends to the caller's string through a cursor (`Sink`), numbers
// through std::to_chars, strings in runs between the bytes that need an
// escape or a UTF-8 check. Both sides find those bytes 16 at a time.

#include "engine/protocol/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/protocol/json/unicode.h"

namespace kelvo::json {

// Clang before 15 cannot evaluate libstdc++'s std::string constructor at
// compile time, nor so those of Value and Elements (the fuzz build uses clang
// 14); there these three are initialised before main like other globals.
#if defined(__clang__) && __clang_major__ < 15
#define KELVO_LIBRARY_CONSTINIT
#else
#define KELVO_LIBRARY_CONSTINIT constinit
#endif
KELVO_LIBRARY_CONSTINIT const Value kNull;
KELVO_LIBRARY_CONSTINIT const std::string kEmpty;
KELVO_LIBRARY_CONSTINIT const Elements kEmptyArray;
constinit const Members kEmptyMembers;

namespace {

constexpr int kMaxDepth = 512;
constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// Eight bytes at a time: is any byte below 0x20, a double quote or a
// backslash (and, with `high`, any byte from 0x80 up)? Exact as a yes/no
// answer; the caller finds the byte itself.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline bool word_has_special(std::uint64_t w, bool high) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  std::uint64_t hit = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                      ((slash - kOnes) & ~slash);
  if (high) hit |= w;
  return (hit & kHighs) != 0;
}

// The first byte from p on that is below 0x20, a double quote or a
// backslash (with `high`, also any byte from 0x80 up), or end. Sixteen bytes
// a step where SSE2 is there, eight (as one word) elsewhere.
inline const char* find_special(const char* p, const char* end, bool high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (high) mask |= static_cast<unsigned>(_mm_movemask_epi8(x));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (end - p >= 8 && !word_has_special(load8(p), high)) p += 8;
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || (high && c >= 0x80)) break;
  }
  return p;
}

// Bytes that end a run of the writer: control bytes, '"', '\\', and 0x80 up
// (which must be checked as UTF-8).
constexpr bool writer_special(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Called when the decimal text [p, end) read as a double is out of range:
// true when its magnitude is large (the double is infinite), false when it is
// tiny (the double underflows to zero). The text is a valid JSON number. The
// decision uses the decimal exponent of the first non-zero digit; the two
// out-of-range regions (above 1e308, below 1e-324) lie far on either side of 0.
bool number_overflows(const char* p, const char* end) {
  if (*p == '-') ++p;
  const char* point = p;
  while (point < end && is_digit(*point)) ++point;
  long long place = (point - p) - 1;  // decimal exponent of the digit at p
  long long lead = 0;                 // that of the first non-zero digit
  bool seen = false;
  for (; p < end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') continue;
    if (*p != '0') {
      lead = place;
      seen = true;
      break;
    }
    --place;
  }
  if (!seen) return false;  // all zeros: never out of range
  while (p < end && *p != 'e' && *p != 'E') ++p;
  long long exponent = 0;
  if (p < end) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    for (; p < end; ++p) {
      if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

}  // namespace

// ------------------------------------------------------------------ Value ---

Value::Value(bool b) noexcept : kind_(Kind::kBoolean), flag_(b) {}

Value::Value(long long v) noexcept
    : kind_(Kind::kNumber), integral_(true), number_{static_cast<double>(v), v} {}
Value::Value(int v) noexcept : Value(static_cast<long long>(v)) {}
Value::Value(long v) noexcept : Value(static_cast<long long>(v)) {}
Value::Value(unsigned v) noexcept : Value(static_cast<long long>(v)) {}

Value::Value(unsigned long long v) noexcept
    : kind_(Kind::kNumber), number_{static_cast<double>(v), 0} {
  if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    integral_ = true;
    number_.integer = static_cast<std::int64_t>(v);
  }
}
Value::Value(unsigned long v) noexcept : Value(static_cast<unsigned long long>(v)) {}

Value::Value(double x) noexcept : kind_(Kind::kNumber), number_{x, 0} {}
Value::Value(float f) noexcept : kind_(Kind::kNumber), single_(true), number_{f, 0} {}

Value::Value(const char* s) : kind_(Kind::kString), text_() {
  if (s != nullptr) text_ = s;
}
Value::Value(std::string_view s) : kind_(Kind::kString), text_(s) {}
Value::Value(std::string&& s) noexcept : kind_(Kind::kString), text_(std::move(s)) {}
Value::Value(const std::string& s) : kind_(Kind::kString), text_(s) {}

Value::Value(const Value& other)
    : kind_(other.kind_), flag_(other.flag_), integral_(other.integral_), single_(other.single_) {
  switch (kind_) {
    case Kind::kString:
      new (&text_) std::string(other.text_);
      break;
    case Kind::kArray:
      new (&elements_) std::shared_ptr<Elements>(other.elements_);
      break;
    case Kind::kObject:
      new (&members_) std::shared_ptr<Members>(other.members_);
      break;
    default:
      number_ = other.number_;
      break;
  }
}

Value::Value(Value&& other) noexcept { steal(other); }

// Both assignments build the new content before dropping the old: the source
// may live inside this value's own payload (`v = v["key"]`).
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    destroy();
    steal(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value moved(std::move(other));
    destroy();
    steal(moved);
  }
  return *this;
}

Value::~Value() { destroy(); }

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::kString:
      text_.~basic_string();
      break;
    case Kind::kArray:
      elements_.~shared_ptr();
      break;
    case Kind::kObject:
      members_.~shared_ptr();
      break;
    default:
      break;
  }
}

// `*this` holds no payload (fresh, or just destroyed). The source is left null.
void Value::steal(Value& other) noexcept {
  kind_ = other.kind_;
  flag_ = other.flag_;
  integral_ = other.integral_;
  single_ = other.single_;
  switch (kind_) {
    case Kind::kString:
      new (&text_) std::string(std::move(other.text_));
      break;
    case Kind::kArray:
      new (&elements_) std::shared_ptr<Elements>(std::move(other.elements_));
      break;
    case Kind::kObject:
      new (&members_) std::shared_ptr<Members>(std::move(other.members_));
      break;
    default:
      number_ = other.number_;
      break;
  }
  other.reset();
}

void Value::reset() noexcept {
  destroy();
  kind_ = Kind::kNull;
  flag_ = false;
  integral_ = false;
  single_ = false;
  number_ = Number{};
}

void Value::start_string() noexcept {
  new (&text_) std::string();
  kind_ = Kind::kString;
}

void Value::start_array(std::shared_ptr<Elements> payload) noexcept {
  new (&elements_) std::shared_ptr<Elements>(std::move(payload));
  kind_ = Kind::kArray;
}

void Value::start_object(std::shared_ptr<Members> payload) noexcept {
  new (&members_) std::shared_ptr<Members>(std::move(payload));
  kind_ = Kind::kObject;
}

Value Value::object() {
  Value v;
  v.start_object(std::make_shared<Members>());
  return v;
}

Value Value::array() {
  Value v;
  v.start_array(std::make_shared<Elements>());
  return v;
}

const std::string& Value::as_string() const {
  return kind_ == Kind::kString ? text_ : kEmpty;
}

std::string Value::as_string(std::string_view fallback) const {
  return kind_ == Kind::kString ? text_ : std::string(fallback);
}

bool Value::as_bool(bool fallback) const {
  return kind_ == Kind::kBoolean ? flag_ : fallback;
}

double Value::as_number(double fallback) const {
  return kind_ == Kind::kNumber ? number_.value : fallback;
}

std::int64_t Value::as_int(std::int64_t fallback) const {
  if (kind_ != Kind::kNumber) return fallback;
  if (integral_) return number_.integer;
  const double x = number_.value;
  if (std::isnan(x)) return 0;
  // 2^63 is exact as a double; every double below it truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (x < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::uint64_t Value::as_uint(std::uint64_t fallback) const {
  if (kind_ != Kind::kNumber) return fallback;
  const std::int64_t v = as_int(0);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::size_t Value::size() const {
  if (kind_ == Kind::kArray && elements_) return elements_->size();
  if (kind_ == Kind::kObject && members_) return members_->size();
  return 0;
}

const Value& Value::operator[](std::size_t index) const {
  const Elements& e = items();
  return index < e.size() ? e[index] : kNull;
}

const Value* Value::find(std::string_view key) const {
  const Members& m = members();
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const Value& Value::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v != nullptr ? *v : kNull;
}

const Elements& Value::items() const {
  return kind_ == Kind::kArray && elements_ ? *elements_ : kEmptyArray;
}

const Members& Value::members() const {
  return kind_ == Kind::kObject && members_ ? *members_ : kEmptyMembers;
}

// Makes the element vector this value's own: another kind becomes an empty
// array; a payload shared with a copy is cloned one level deep.
Elements& Value::own_elements() {
  if (kind_ != Kind::kArray || !elements_) {
    reset();
    start_array(std::make_shared<Elements>());
  } else if (elements_.use_count() > 1) {
    elements_ = std::make_shared<Elements>(*elements_);
  }
  return *elements_;
}

Members& Value::own_members() {
  if (kind_ != Kind::kObject || !members_) {
    reset();
    start_object(std::make_shared<Members>());
  } else if (members_.use_count() > 1) {
    members_ = std::make_shared<Members>(*members_);
  }
  return *members_;
}

Value& Value::set(std::string_view key, Value value) {
  // Copy the key first: it may view a string inside this value, which the
  // steps below can drop or move.
  std::string owned_key(key);
  Members& m = own_members();
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->first == owned_key) {
      it->second = std::move(value);
      return it->second;
    }
  }
  m.emplace_back(std::move(owned_key), std::move(value));
  return m.back().second;
}

Value& Value::push(Value value) {
  Elements& e = own_elements();
  e.push_back(std::move(value));
  return e.back();
}

// ----------------------------------------------------------------- writer ---

namespace {

// The writer's output: the caller's string, written through a cursor, so
// per-token work is a bounds check and a copy. The sink writes into the
// string's spare capacity first (a buffer reused from frame to frame is
// written in place) and grows the string while this sink has written less
// than kDirectLimit. Past that it spills into chunks of its own and `close`
// appends them to the string in one exact allocation. Growing the string
// itself would double it: each step takes a fresh block, copies the old one
// and clears the new part, and the pages of each new block are faulted in
// anew, which for a large document costs several times the writing. Chunks
// of one size are taken from and returned to the allocator's pool alike.
// Growth never depends on what the string held before, so appending a small
// frame to a large buffer stays cheap.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), begin_(out.size()) {
    out_.resize(out_.capacity());
    cur_ = out_.data() + begin_;
    end_ = out_.data() + out_.size();
  }
  // Without `close` (an exception on the way), the string keeps what was
  // written into it directly.
  ~Sink() {
    if (closed_) return;
    out_.resize(chunks_.empty() ? static_cast<std::size_t>(cur_ - out_.data()) : direct_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void close() {
    if (chunks_.empty()) {
      out_.resize(static_cast<std::size_t>(cur_ - out_.data()));
    } else {
      chunks_.back().used = static_cast<std::size_t>(cur_ - chunks_.back().bytes.get());
      std::size_t total = direct_;
      for (const Chunk& c : chunks_) total += c.used;
      out_.resize(direct_);
      out_.reserve(total);
      for (const Chunk& c : chunks_) out_.append(c.bytes.get(), c.used);
    }
    closed_ = true;
  }

  // A cursor with room for at least `n` bytes; `advance` moves past them.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void advance(char* to) { cur_ = to; }

  void put(char c) {
    room(1);
    *cur_++ = c;
  }
  void put(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    cur_ += n;
  }

 private:
  static constexpr std::size_t kDirectLimit = 64 * 1024;
  static constexpr std::size_t kChunk = 1024 * 1024;

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
  };

  void grow(std::size_t n) {
    if (chunks_.empty()) {
      const std::size_t used = static_cast<std::size_t>(cur_ - out_.data());
      const std::size_t written = used - begin_;
      if (written + n <= kDirectLimit) {
        out_.resize(used + std::max({n, std::size_t{256}, written}));
        cur_ = out_.data() + used;
        end_ = out_.data() + out_.size();
        return;
      }
      direct_ = used;
    } else {
      chunks_.back().used = static_cast<std::size_t>(cur_ - chunks_.back().bytes.get());
    }
    const std::size_t size = std::max(kChunk, n);
    chunks_.push_back(Chunk{std::unique_ptr<char[]>(new char[size]), 0});
    cur_ = chunks_.back().bytes.get();
    end_ = cur_ + size;
  }

  std::string& out_;
  std::size_t begin_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::vector<Chunk> chunks_;  // bytes after the first `direct_` of out_
  std::size_t direct_ = 0;     // with chunks: the string's written length
  bool closed_ = false;
};

// Appends the shortest round-trip digits of a finite, non-zero number in
// plain or exponent notation, whichever is shorter, plain on a tie. `sci` is
// to_chars' scientific text: "-d.ddde+XX", the digits the shortest that read
// back as the same value, the exponent signed and at least two digits long.
// (to_chars' own plain form would print all digits of a large whole number,
// 123456789012345683968, rather than the shortest, 123456789012345680000.)
void put_shortest(Sink& out, const char* sci, const char* sci_end) {
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  int ndigits = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[ndigits++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exponent);

  // Plain notation is at least as long as the exponent form once the number
  // needs more than a few padding zeros, so only short plain texts are built.
  const int plain_len = negative + (exponent >= 0 ? std::max(ndigits, exponent + 1) +
                                                        (ndigits > exponent + 1 ? 1 : 0)
                                                  : 1 + -exponent + ndigits);
  if (plain_len > sci_end - sci) {
    out.put(sci, static_cast<std::size_t>(sci_end - sci));
    return;
  }
  char* q = out.room(static_cast<std::size_t>(plain_len));
  if (negative) *q++ = '-';
  if (exponent >= 0) {
    const int whole = exponent + 1;
    for (int i = 0; i < whole; ++i) *q++ = i < ndigits ? digits[i] : '0';
    if (ndigits > whole) {
      *q++ = '.';
      for (int i = whole; i < ndigits; ++i) *q++ = digits[i];
    }
  } else {
    *q++ = '0';
    *q++ = '.';
    for (int i = 1; i < -exponent; ++i) *q++ = '0';
    for (int i = 0; i < ndigits; ++i) *q++ = digits[i];
  }
  out.advance(q);
}

void put_integer(Sink& out, std::int64_t v) {
  char* p = out.room(24);
  out.advance(std::to_chars(p, p + 24, v).ptr);
}

void put_number(Sink& out, double x, bool single) {
  if (!std::isfinite(x)) {
    out.put("null", 4);
    return;
  }
  if (x == 0 && std::signbit(x)) {
    out.put("-0", 2);
    return;
  }
  if (x == std::floor(x) && std::fabs(x) < 1e15) {
    put_integer(out, static_cast<std::int64_t>(x));
    return;
  }
  // A float-flagged number is written as the shortest text of the float
  // itself, not of its widened double (0.7f gives 0.7).
  char buf[40];
  const char* end = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(x),
                                           std::chars_format::scientific).ptr
                           : std::to_chars(buf, buf + sizeof buf, x,
                                           std::chars_format::scientific).ptr;
  put_shortest(out, buf, end);
}

void put_escape(Sink& out, unsigned char c) {
  char* q = out.room(6);
  *q++ = '\\';
  switch (c) {
    case '"': *q++ = '"'; break;
    case '\\': *q++ = '\\'; break;
    case '\b': *q++ = 'b'; break;
    case '\t': *q++ = 't'; break;
    case '\n': *q++ = 'n'; break;
    case '\f': *q++ = 'f'; break;
    case '\r': *q++ = 'r'; break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      *q++ = 'u';
      *q++ = '0';
      *q++ = '0';
      *q++ = kHex[c >> 4];
      *q++ = kHex[c & 15];
    }
  }
  out.advance(q);
}

// Length of the valid UTF-8 sequence at p[0] (a byte from 0x80 up), or 0.
// Two- and three-byte sequences outside E0/ED are checked here; the rest go
// to the decoder, which holds the whole table.
inline std::size_t valid_sequence(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const std::size_t left = text.size() - i;
  const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (p[0] >= 0xC2 && p[0] <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (p[0] >= 0xE1 && p[0] <= 0xEF && p[0] != 0xED) {
    return left >= 3 && cont(p[1]) && cont(p[2]) ? 3 : 0;
  }
  char32_t cp;
  int error;
  const std::size_t len = text::utf8_next(text, i, cp, error);
  return error == text::kUtf8Ok ? len : 0;
}

void put_string(Sink& out, std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = static_cast<std::size_t>(find_special(p, p + n, true) - p);
  if (i == n) {  // nothing to escape or check: the common case
    char* q = out.room(n + 2);
    *q++ = '"';
    std::memcpy(q, p, n);
    q += n;
    *q++ = '"';
    out.advance(q);
    return;
  }
  out.put('"');
  std::size_t run = 0;  // start of the bytes not yet written
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      // Valid sequences stay in the run; each invalid stretch (the longest
      // valid beginning of a sequence, at least one byte) becomes U+FFFD.
      if (const std::size_t len = valid_sequence(text, i)) {
        i += len;
      } else {
        char32_t cp;
        int error;
        const std::size_t stretch = text::utf8_next(text, i, cp, error);
        out.put(p + run, i - run);
        out.put(kReplacementUtf8, 3);
        i += stretch;
        run = i;
      }
    } else if (writer_special(c)) {
      out.put(p + run, i - run);
      put_escape(out, c);
      ++i;
      run = i;
    } else {
      ++i;
    }
    i = static_cast<std::size_t>(find_special(p + i, p + n, true) - p);
  }
  out.put(p + run, n - run);
  out.put('"');
}

// A parsed tree is several times the size of its text and every payload is
// a pointer or two away from its value, so writing a large document is bound
// by memory latency. The writer fetches ahead in stages along an array (the
// events of a recording): the payload handle of the element three on, the
// member or element buffer of the one two on, and the payloads inside the
// next one, so that each stage finds what the previous one asked for.
inline void prefetch_payload(const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
      __builtin_prefetch(v.as_string().data());
      break;
    case Kind::kArray:
      __builtin_prefetch(&v.items());
      break;
    case Kind::kObject:
      __builtin_prefetch(&v.members());
      break;
    default:
      break;
  }
}

inline void prefetch_lines(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t off = 0; off < bytes && off < 1024; off += 64) __builtin_prefetch(c + off);
}

inline void prefetch_buffer(const Value& v) {
  if (v.is_object()) {
    prefetch_lines(v.members().data(), v.members().size() * sizeof(Member));
  } else if (v.is_array()) {
    prefetch_lines(v.items().data(), v.items().size() * sizeof(Value));
  }
}

inline void prefetch_children(const Value& v) {
  if (v.is_object()) {
    for (const Member& m : v.members()) prefetch_payload(m.second);
  } else if (v.is_array()) {
    for (const Value& e : v.items()) prefetch_payload(e);
  }
}

void put_value(Sink& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out.put("null", 4);
      return;
    case Kind::kBoolean:
      if (v.as_bool(false)) {
        out.put("true", 4);
      } else {
        out.put("false", 5);
      }
      return;
    case Kind::kNumber:
      if (v.is_integral()) {
        put_integer(out, v.as_int(0));
      } else {
        put_number(out, v.as_number(0), v.is_single());
      }
      return;
    case Kind::kString:
      put_string(out, v.as_string());
      return;
    case Kind::kArray: {
      out.put('[');
      const Elements& items = v.items();
      const std::size_t n = items.size();
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out.put(',');
        if (i + 3 < n) prefetch_payload(items[i + 3]);
        if (i + 2 < n) prefetch_buffer(items[i + 2]);
        if (i + 1 < n) prefetch_children(items[i + 1]);
        put_value(out, items[i]);
      }
      out.put(']');
      return;
    }
    case Kind::kObject: {
      out.put('{');
      const Members& members = v.members();
      const std::size_t n = members.size();
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out.put(',');
        if (i + 1 < n) prefetch_buffer(members[i + 1].second);
        put_string(out, members[i].first);
        out.put(':');
        put_value(out, members[i].second);
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  Sink sink(out);
  put_string(sink, text);
  sink.close();
}

void Value::write(std::string& out) const {
  Sink sink(out);
  put_value(sink, *this);
  sink.close();
}

std::string Value::dump() const {
  std::string out;
  write(out);
  return out;
}

// ----------------------------------------------------------------- parser ---

class Parser {
 public:
  explicit Parser(std::string_view text, const MemberTaker* taker = nullptr)
      : pos_(text.data()), start_(text.data()), end_(text.data() + text.size()), taker_(taker) {}

  bool document(Value& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    if (pos_ != end_) return fail("trailing characters");
    return true;
  }

  void fail_report(std::string* error) const {
    if (error == nullptr) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, " at byte %zu", static_cast<std::size_t>(pos_ - start_));
    *error = what_;
    *error += buf;
  }

 private:
  bool fail(const char* what) {
    what_ = what;
    return false;
  }

  void skip_ws() {
    while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\r' || *pos_ == '\t')) {
      ++pos_;
    }
  }

  bool literal(const char* word, std::size_t len) {
    if (static_cast<std::size_t>(end_ - pos_) < len || std::memcmp(pos_, word, len) != 0) {
      return fail("invalid literal");
    }
    pos_ += len;
    return true;
  }

  // `out` is null, except in a member handed to a taker, where it holds the
  // previous member's value: a string keeps its buffer and an array its
  // payload (when no copy shares it) and elements, so that reading a long
  // run of small members allocates nothing once the first few are read.
  bool value(Value& out, int depth) {
    if (pos_ == end_) return fail("unexpected end");
    const char c = *pos_;
    if (out.kind_ != Kind::kNull &&
        !(c == '"' && out.kind_ == Kind::kString) &&
        !(c == '[' && out.kind_ == Kind::kArray && out.elements_ && out.elements_.use_count() == 1)) {
      out.reset();
    }
    switch (c) {
      case '{':
        if (depth >= kMaxDepth) return fail("nesting too deep");
        return object(out, depth);
      case '[':
        if (depth >= kMaxDepth) return fail("nesting too deep");
        if (out.kind_ == Kind::kArray) return array_into(*out.elements_, depth);
        return array(out, depth);
      case '"':
        if (out.kind_ == Kind::kString) {
          out.text_.clear();
        } else {
          out.start_string();
        }
        return string(out.text_);
      case 't':
        out.kind_ = Kind::kBoolean;
        out.flag_ = true;
        return literal("true", 4);
      case 'f':
        out.kind_ = Kind::kBoolean;
        return literal("false", 5);
      case 'n':
        return literal("null", 4);
      default:
        return number(out);
    }
  }

  // Members and elements are gathered in a scratch vector per depth, kept
  // across containers, and moved into a payload of exactly their count when
  // the container closes: one allocation per payload, none wasted on growth.
  template <typename Vec>
  static Vec& scratch(std::vector<Vec>& stack, int depth) {
    if (stack.size() <= static_cast<std::size_t>(depth)) stack.resize(depth + 1);
    return stack[depth];
  }

  // A large container takes the scratch buffer itself instead: copying it
  // would touch as much fresh memory again (for a document of one object
  // with a quarter of a million members, most of the parse), and its spare
  // room is bounded by the doubling growth, at most the size again. The
  // depth's next container grows a new buffer.
  static constexpr std::size_t kTakeBufferAt = 512;

  template <typename Vec>
  static std::shared_ptr<Vec> take(Vec& gathered) {
    if (gathered.size() >= kTakeBufferAt) {
      auto payload = std::make_shared<Vec>(std::move(gathered));
      gathered = Vec();
      return payload;
    }
    auto payload = std::make_shared<Vec>(std::make_move_iterator(gathered.begin()),
                                         std::make_move_iterator(gathered.end()));
    gathered.clear();
    return payload;
  }

  bool object(Value& out, int depth) {
    ++pos_;  // '{'
    skip_ws();
    if (pos_ < end_ && *pos_ == '}') {
      ++pos_;
      out.start_object(std::make_shared<Members>());
      return true;
    }
    // `m` stays valid while nested containers grow the stack of scratch
    // vectors: moving a vector keeps its buffer. With a taker, the members
    // of an object at depth 1 are read into `handed_` one at a time.
    const bool handing = taker_ != nullptr && depth == 1;
    for (std::size_t index = 0;; ++index) {
      skip_ws();
      if (pos_ == end_ || *pos_ != '"') return fail("expected key");
      Member& m = handing ? handed_ : scratch(members_, depth).emplace_back();
      if (!string(m.first)) return false;
      skip_ws();
      if (pos_ == end_ || *pos_ != ':') return fail("expected :");
      ++pos_;
      skip_ws();
      if (depth == 0) holder_ = Holder{index, &m.first};
      if (!value(m.second, depth + 1)) return false;
      if (handing) {
        const bool taken = (*taker_)(holder_, m.first, m.second);
        m.first.clear();  // the value stays for the next member to reuse
        if (!taken) return fail("member refused");
      }
      skip_ws();
      if (pos_ == end_) return fail("unterminated object");
      if (*pos_ == '}') {
        ++pos_;
        break;
      }
      if (*pos_ != ',') return fail("expected , or }");
      ++pos_;
    }
    out.start_object(handing ? std::make_shared<Members>() : take(members_[depth]));
    return true;
  }

  bool array(Value& out, int depth) {
    std::size_t count = 0;
    // The depth's scratch vector is looked up for every element: nested
    // containers may grow the stack of scratch vectors (which moves them).
    if (!elements([this, depth]() -> Elements& { return scratch(elements_, depth); }, depth, count)) {
      return false;
    }
    out.start_array(count == 0 ? std::make_shared<Elements>() : take(elements_[depth]));
    return true;
  }

  // An array read into the payload of an earlier one (see `value`): its
  // elements are read into the old ones in place, the rest appended or cut.
  bool array_into(Elements& into, int depth) {
    std::size_t count = 0;
    if (!elements([&into]() -> Elements& { return into; }, depth, count)) return false;
    into.erase(into.begin() + static_cast<std::ptrdiff_t>(count), into.end());
    return true;
  }

  // The elements of the array whose "[" is at `pos_`, read into the vector
  // `into()` from its start (into its elements there, appending past them);
  // `count` is how many.
  template <typename Into>
  bool elements(const Into& into, int depth, std::size_t& count) {
    ++pos_;  // '['
    skip_ws();
    if (pos_ < end_ && *pos_ == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (depth == 0) holder_ = Holder{count, nullptr};
      if (count == into().size()) into().emplace_back();
      if (!value(into()[count], depth + 1)) return false;
      ++count;
      skip_ws();
      if (pos_ == end_) return fail("unterminated array");
      if (*pos_ == ']') {
        ++pos_;
        return true;
      }
      if (*pos_ != ',') return fail("expected , or ]");
      ++pos_;
    }
  }

  // Reads the string whose opening quote is at `pos_` and appends its bytes
  // to `out`. Bytes from 0x7F up are copied as they are (no UTF-8 check).
  bool string(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      const char* run = pos_;
      pos_ = find_special(pos_, end_, false);
      out.append(run, pos_);
      if (pos_ == end_) return fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(*pos_);
      if (c < 0x20) return fail("control character in string");
      ++pos_;
      if (c == '"') return true;
      // A backslash. The rest of the string is at most as long as its text,
      // so one reservation keeps the escapes from growing it step by step.
      if (out.capacity() - out.size() < 64) out.reserve(out.size() + (closing(pos_ - 1) - pos_));
      if (pos_ == end_) return fail("unterminated escape");
      const char e = *pos_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (!u_escape(out)) return false;
          break;
        default:
          return fail("bad escape");
      }
    }
  }

  // The first double quote from `p` on that no backslash escapes (or the
  // end); `p` is not inside an escape.
  const char* closing(const char* p) const {
    for (const char* from = p; from < end_;) {
      const char* q = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end_ - from)));
      if (q == nullptr) break;
      std::size_t slashes = 0;
      while (q - slashes > p && *(q - slashes - 1) == '\\') ++slashes;
      if (slashes % 2 == 0) return q;
      from = q + 1;
    }
    return end_;
  }

  // After "\u": the code point of the escape (and of a following low
  // surrogate escape) as UTF-8. No surrogate code point is ever written: an
  // unpaired one becomes U+FFFD.
  bool u_escape(std::string& out) {
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - pos_ >= 6 && pos_[0] == '\\' && pos_[1] == 'u') {
        const char* second = pos_;
        pos_ += 2;
        std::uint32_t low;
        if (!hex4(low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          put_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
          return true;
        }
        pos_ = second;  // read the second escape again on its own
      }
      cp = text::kReplacement;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = text::kReplacement;
    }
    put_utf8(out, cp);
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - pos_ < 4) return fail("bad \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_value(*pos_++);
      if (d < 0) return fail("bad \\u escape");
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    out = v;
    return true;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    text::append_utf8(out, static_cast<char32_t>(cp));
  }

  bool number(Value& out) {
    const char* begin = pos_;
    bool negative = false;
    if (*pos_ == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ == end_ || !is_digit(*pos_)) return fail("invalid value");
    if (*pos_ == '0' && pos_ + 1 < end_ && is_digit(pos_[1])) return fail("leading zero");
    while (pos_ < end_ && is_digit(*pos_)) ++pos_;
    bool plain = true;
    if (pos_ < end_ && *pos_ == '.') {
      plain = false;
      ++pos_;
      if (pos_ == end_ || !is_digit(*pos_)) return fail("invalid number");
      while (pos_ < end_ && is_digit(*pos_)) ++pos_;
    }
    if (pos_ < end_ && (*pos_ == 'e' || *pos_ == 'E')) {
      plain = false;
      ++pos_;
      if (pos_ < end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
      if (pos_ == end_ || !is_digit(*pos_)) return fail("invalid number");
      while (pos_ < end_ && is_digit(*pos_)) ++pos_;
    }
    out.kind_ = Kind::kNumber;
    if (plain) {
      std::int64_t i = 0;
      const auto r = std::from_chars(begin, pos_, i);
      if (r.ec == std::errc() && r.ptr == pos_ && !(negative && i == 0)) {
        out.integral_ = true;
        out.number_ = {static_cast<double>(i), i};
        return true;
      }
    }
    double x = 0;
    const auto r = std::from_chars(begin, pos_, x);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; underflow is a zero.
      if (number_overflows(begin, pos_)) return fail("number out of range");
      x = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || std::isinf(x)) {
      return fail("number out of range");
    }
    out.number_.value = x;
    return true;
  }

  const char* pos_;
  const char* start_;
  const char* end_;
  const char* what_ = "";
  const MemberTaker* taker_;  // see `parse_members`; null when parsing whole
  Holder holder_{0, nullptr};  // the top-level member or element being read
  Member handed_;              // a member for the taker
  std::vector<Members> members_;    // scratch per depth, see `object`
  std::vector<Elements> elements_;  // scratch per depth, see `array`
};

namespace {

bool parse_with(std::string_view text, Value& out, const MemberTaker* take, std::string* error) {
  // Parsed into a fresh value: `text` may view a string held by `out`.
  Value result;
  Parser parser(text, take);
  const bool ok = parser.document(result);
  if (!ok) parser.fail_report(error);
  out = std::move(result);
  return ok;
}

}  // namespace

bool parse(std::string_view text, Value& out, std::string* error) {
  return parse_with(text, out, nullptr, error);
}

bool parse_members(std::string_view text, Value& out, const MemberTaker& take,
                   std::string* error) {
  return parse_with(text, out, &take, error);
}

Value parse_or_null(std::string_view text) {
  Value v;
  if (!parse(text, v, nullptr)) return Value();
  return v;
}

}  // namespace kelvo::json
