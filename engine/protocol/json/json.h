// json.h: the engine's one document type, its parser and its writer.
//
// Every frame of the pipe protocol, every run event, every option text and the
// model-folder files (configuration, tokenizer, weight headers) are read and
// written through `json::Value`.
//
//   json::Value ev = json::Value::object();
//   ev.set("type", "load.progress");
//   ev.set("fraction", 0.25);
//   std::string text = ev.dump();          // {"type":"load.progress","fraction":0.25}
//
//   json::Value req;
//   std::string err;
//   if (!json::parse(text, req, &err)) ...  // err: "expected key at byte 7"
//
// Invariants:
//  - Objects keep members in insertion order and may hold duplicate keys; every
//    lookup searches from the end, so the last duplicate wins.
//  - Copies share their array and object payloads (atomic reference counts);
//    `set` and `push` clone a shared payload one level deep before changing it,
//    so a copy handed to another thread never sees later changes.
//  - Reading never fails: a missing member, a null or a value of another kind
//    reads as the caller's fallback; kinds are never converted.
//  - The writer is compact (no whitespace), writes whole numbers without a
//    fraction, never writes NaN or infinity (they become null) and never writes
//    invalid UTF-8: invalid bytes in a string are replaced by U+FFFD.
//
// A Value is thread-compatible: one thread at a time; copies may cross threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::json {

enum class Kind : std::uint8_t {
  kNull = 0,
  kBoolean = 1,
  kNumber = 2,
  kString = 3,
  kArray = 4,
  kObject = 5,
};

class Value;
using Elements = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Members = std::vector<Member>;

class Value {
 public:
  constexpr Value() noexcept : number_{} {}  // null
  constexpr Value(std::nullptr_t) noexcept : number_{} {}
  Value(bool b) noexcept;
  Value(int v) noexcept;
  Value(long v) noexcept;
  Value(long long v) noexcept;
  Value(unsigned v) noexcept;
  Value(unsigned long v) noexcept;
  Value(unsigned long long v) noexcept;
  Value(double x) noexcept;
  Value(float f) noexcept;  // written as the shortest text of the float
  Value(const char* s);
  Value(std::string_view s);
  Value(std::string&& s) noexcept;
  Value(const std::string& s);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value object();  // an empty object with its own member vector
  static Value array();   // an empty array with its own element vector

  // Kind and raw fields.
  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBoolean; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_integral() const { return kind_ == Kind::kNumber && integral_; }  // made from an integer
  bool is_single() const { return kind_ == Kind::kNumber && single_; }      // made from a float

  // Reading; each falls back when the kind does not match.
  const std::string& as_string() const;  // the text, or an empty string
  std::string as_string(std::string_view fallback) const;
  bool as_bool(bool fallback) const;
  double as_number(double fallback) const;
  // The integer of an integral number; otherwise the double truncated toward
  // zero, saturating at the 64-bit limits, NaN giving 0.
  std::int64_t as_int(std::int64_t fallback) const;
  std::uint64_t as_uint(std::uint64_t fallback) const;  // as_int, negatives give 0

  std::size_t size() const;  // elements of an array, members of an object, else 0
  const Value& operator[](std::size_t index) const;     // null when out of range
  const Value& operator[](std::string_view key) const;  // last member with the key, or null
  const Value* find(std::string_view key) const;        // same member, or nullptr
  const Elements& items() const;                        // elements, or an empty vector
  const Members& members() const;                       // members, or an empty vector

  // Changing. A value of another kind first becomes an empty object (set) or
  // array (push), dropping its content. Both return the stored value.
  Value& set(std::string_view key, Value value);  // replaces the last duplicate in place
  Value& push(Value value);

  // Writing: appends compact JSON text to `out` (does not clear it).
  void write(std::string& out) const;
  std::string dump() const;

 private:
  friend class Parser;
  struct Number {
    double value = 0;          // the number (set also when integral)
    std::int64_t integer = 0;  // the integer when `integral_`, else 0
  };

  void destroy() noexcept;                // ends the payload `kind_` names
  void steal(Value& other) noexcept;      // takes other's payload; *this holds none
  void reset() noexcept;                  // null
  void start_string() noexcept;           // a null value becomes an empty string
  void start_array(std::shared_ptr<Elements> payload) noexcept;   // from null
  void start_object(std::shared_ptr<Members> payload) noexcept;   // from null
  Elements& own_elements();
  Members& own_members();

  // The documented fields in their order. The number, the text and the two
  // payload handles share one place: only the one that matches `kind_` is
  // ever meaningful (null and boolean values keep a zero number there). A
  // value is 40 bytes instead of 96, which halves the memory a parsed tree
  // touches and keeps a member (key and value) at 72 bytes.
  Kind kind_ = Kind::kNull;
  bool flag_ = false;      // the boolean's value
  bool integral_ = false;  // made from an integer held exactly in `number_.integer`
  bool single_ = false;    // made from a 32-bit float
  union {
    Number number_;
    std::string text_;
    std::shared_ptr<Elements> elements_;
    std::shared_ptr<Members> members_;
  };
};

// Process-wide constants returned by reference when a lookup finds nothing.
extern const Value kNull;
extern const std::string kEmpty;
extern const Elements kEmptyArray;
extern const Members kEmptyMembers;

// Appends `text` as a quoted JSON string. Escapes the quote, the backslash,
// \b \t \n \f \r and other bytes below 0x20 as \u00xx (lower-case hex); invalid
// UTF-8 sequences are written as U+FFFD so that no frame carries invalid text.
void write_string(std::string& out, std::string_view text);

// Parses one JSON value filling the whole text (surrounding whitespace allowed).
// On failure returns false and, when `error` is not null, sets it to
// "<what> at byte <N>"; `out` is then partly filled and must be discarded.
// Nesting is limited to 512 containers.
bool parse(std::string_view text, Value& out, std::string* error = nullptr);

// The parsed value, or null on any failure.
Value parse_or_null(std::string_view text);

// Reading a large document without keeping all of it. `parse_members` parses
// exactly as `parse` does (the same grammar, nesting limit, results and error
// texts) except that each member of an object one level inside the top-level
// value (an object that is a member or an element of it) is handed to `take`
// as it is read instead of being stored: that object is left empty in `out`.
// `take` may keep a copy of the key and value or move them away; after the
// call the parser reads the next member into what is left of them (a copy is
// never changed). `holder` says which object the member belongs to: its index in
// the top-level value and, when the top level is an object, its key there
// (null inside a top-level array). When `take` returns false the parse stops
// and fails with "member refused" at the byte after the member's value.
struct Holder {
  std::size_t index;
  const std::string* key;
};
using MemberTaker = std::function<bool(const Holder& holder, std::string& key, Value& value)>;
bool parse_members(std::string_view text, Value& out, const MemberTaker& take,
                   std::string* error = nullptr);

}  // namespace kelvo::json
