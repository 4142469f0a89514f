// mil.cpp: the tokenizer, parser and checker of the program text.
#include "platform/ane/soft/mil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

namespace kelvo::platform::ane::soft {
namespace {

// A string's text excludes its quotes, and kEnd has empty text. The line counts from 1 and is
// carried along for error messages.
struct Token {
  enum Kind { kIdent, kNumber, kString, kPunct, kEnd } kind;
  std::string text;
  int line;
};

// The cast matters: the ctype functions are undefined for negative values, which a plain char may
// hold for bytes above 127.
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Splits the text in one pass. Whitespace only separates tokens, and a character that starts no
// token throws with its line.
std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  int line = 1;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // The next character, or a zero byte at the end of the text, so that the two-character tests
    // below need no bounds check.
    const char n = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && word(s[j])) ++j;
      out.push_back({Token::kIdent, s.substr(i, j - i), line});
      i = j;
    } else if (c == '-' && n == '>') {
      // The arrow is the only use of '-' outside numbers; a lone '-' ends up as an unexpected
      // character.
      out.push_back({Token::kPunct, "->", line});
      i += 2;
    } else if (digit(c) || ((c == '-' || c == '+') && digit(n))) {
      // Decimal or hexadecimal, with a fraction and an exponent ("0x1.fcp+6").
      std::size_t j = i + 1;
      // A sign belongs to the number only right after p or e. "0x1.fcp+6" is thus one token, worth
      // 1.984375 * 64 = 127. The scan is loose and takes malformed numbers too; integer() and
      // number() reject what they cannot convert entirely.
      while (j < s.size() && (word(s[j]) || s[j] == '.' ||
                              ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'p' || s[j - 1] == 'e')))) {
        ++j;
      }
      out.push_back({Token::kNumber, s.substr(i, j - i), line});
      i = j;
    } else if (c == '"') {
      const std::size_t j = s.find('"', i + 1);
      // A string may not span lines. When no newline follows, find returns npos, the largest
      // value, so the comparison is false and the string is accepted.
      if (j == std::string::npos || s.find('\n', i) < j) throw MilError(line, "unterminated string");
      out.push_back({Token::kString, s.substr(i + 1, j - i - 1), line});
      i = j + 1;
    } else if (std::string("()[]{}<>,=;").find(c) != std::string::npos) {
      out.push_back({Token::kPunct, std::string(1, c), line});
      ++i;
    } else {
      throw MilError(line, std::string("unexpected character '") + c + "'");
    }
  }
  // The closing kEnd token means the list is not empty even for empty text, and the parser can
  // look at its current token without a bounds check.
  out.push_back({Token::kEnd, "", line});
  return out;
}

// Recursive descent with one token of lookahead. Each rule consumes its own construct and leaves
// i_ on the token after it; a mismatch throws MilError, so there is no backtracking or recovery.
class Parser {
 public:
  explicit Parser(std::vector<Token> t) : t_(std::move(t)) {}

  // The version is compared as text, so "1.30" would not match. A program without functions is
  // accepted, but nothing may follow the closing brace.
  Program program() {
    Program p;
    ident("program");
    punct("(");
    if (peek().text != "1.3") expected("program version 1.3");
    next();
    punct(")");
    punct("{");
    while (peek().kind == Token::kIdent && peek().text == "func") p.functions.push_back(function());
    punct("}");
    if (peek().kind != Token::kEnd) expected("the end of the text");
    return p;
  }

 private:
  const Token& peek() const { return t_[i_]; }
  const Token& next() {
    const Token& tok = t_[i_];
    // The position stays on kEnd once it gets there, so reading on past the end is harmless. The
    // returned reference stays valid because t_ is not changed after construction.
    if (i_ + 1 < t_.size()) ++i_;
    return tok;
  }
  // The kind is compared as well, so a string holding "(" is not mistaken for punctuation.
  bool at(const char* p) const { return peek().kind == Token::kPunct && peek().text == p; }
  // Reports the current token, so callers must use it before they step past the offending one.
  [[noreturn]] void expected(const std::string& what) const {
    const Token& tok = peek();
    throw MilError(tok.line, "expected " + what + ", found " +
                                 (tok.kind == Token::kEnd ? std::string("the end") : "'" + tok.text + "'"));
  }
  void punct(const char* p) {
    if (!at(p)) expected(std::string("'") + p + "'");
    next();
  }
  std::string name() {
    if (peek().kind != Token::kIdent) expected("a name");
    return next().text;
  }
  void ident(const char* w) {
    if (peek().kind != Token::kIdent || peek().text != w) expected(std::string("'") + w + "'");
    next();
  }
  std::int64_t integer() {
    if (peek().kind != Token::kNumber) expected("an integer");
    const Token& tok = peek();
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so a stale
    // ERANGE would reject a good number.
    errno = 0;
    const long long v = std::strtoll(tok.text.c_str(), &end, 10);
    // Base 10 and nothing left over: "1.5" stops at the point and "0x10" at the x, and both are
    // refused.
    if (*end != '\0' || errno == ERANGE) expected("an integer");
    next();
    return v;
  }
  double number() {
    if (peek().kind != Token::kNumber) expected("a number");
    const Token& tok = peek();
    char* end = nullptr;
    // strtod takes decimal and hexadecimal floats alike, which covers both spellings the tokenizer
    // lets through.
    const double v = std::strtod(tok.text.c_str(), &end);
    if (*end != '\0') expected("a number");
    next();
    return v;
  }
  std::vector<std::int64_t> int_list() {
    punct("[");
    std::vector<std::int64_t> v;
    while (!at("]")) {
      // A comma is required before every element but the first. "[]" gives an empty list, while
      // "[1,]" fails because an integer must follow the comma.
      if (!v.empty()) punct(",");
      v.push_back(integer());
    }
    punct("]");
    return v;
  }
  DType dtype() {
    // The comma operator consumes the token first and then yields the type.
    if (peek().text == "fp16") return next(), DType::kFp16;
    if (peek().text == "int8") return next(), DType::kInt8;
    expected("fp16 or int8");
  }
  void opset() {
    // The angle brackets are optional, and the name inside them is read and dropped.
    if (!at("<")) return;
    punct("<");
    name();
    punct(">");
  }
  std::vector<std::int64_t> keyed_list(const char* key) {
    ident(key);
    punct("=");
    return int_list();
  }
  BufferType buffer_type() {
    BufferType b;
    ident("tensor_buffer");
    punct("<");
    b.type = dtype();
    punct(",");
    ident("shape");
    punct("=");
    b.shape = shape();
    punct(",");
    b.strides = keyed_list("strides");
    punct(",");
    b.interleave = keyed_list("interleave_factors");
    // The three lists must have 4 entries each, so later code can index them by dimension without
    // testing their length.
    if (b.shape.size() != 4 || b.strides.size() != 4 || b.interleave.size() != 4) {
      expected("four dimensions, strides and interleave factors");
    }
    punct(">");
    return b;
  }
  // A tensor's dimensions: each 1 to 2^24, at most 2^32 elements.
  Shape shape() {
    // Taken before the list is read, so that an error names the line where the shape starts.
    const int line = peek().line;
    Shape s = int_list();
    std::int64_t n = 1;
    for (std::int64_t d : s) {
      // The order of the tests prevents overflow: n is at most 2^32 and d at most 2^24 when they
      // are multiplied, so the product stays within 2^56. For example [16777216, 256] is exactly
      // 2^32 and passes; a further dimension of 2 throws. An empty list passes as a scalar.
      if (d < 1 || d > (std::int64_t{1} << 24) || (n *= d) > (std::int64_t{1} << 32)) {
        throw MilError(line, "shape " + shape_text(s) + " is out of range");
      }
    }
    return s;
  }
  // "tensor<T, [dims]>" with T any element type name; returns the dims.
  Shape tensor_type(std::string* type) {
    ident("tensor");
    punct("<");
    *type = name();
    punct(",");
    Shape s = shape();
    punct(">");
    return s;
  }

  // Reads func name<opset>(parameters) { statements } -> (outputs); where the opset is optional.
  // Whether the output names exist is left to Checker.
  Function function() {
    Function f;
    // Checker uses this line for errors about parameters and outputs, which carry no line of their
    // own.
    f.line = peek().line;
    ident("func");
    f.name = name();
    opset();
    punct("(");
    while (!at(")")) {
      if (!f.params.empty()) punct(",");
      Param p;
      p.type = buffer_type();
      p.name = name();
      f.params.push_back(std::move(p));
    }
    punct(")");
    punct("{");
    while (!at("}")) f.body.push_back(statement());
    punct("}");
    punct("->");
    punct("(");
    while (!at(")")) {
      if (!f.outputs.empty()) punct(",");
      f.outputs.push_back(name());
    }
    punct(")");
    punct(";");
    return f;
  }

  // Reads a declared type, a name, then an operation with its arguments. The declaration is only
  // recorded here; Checker compares it with what the operation computes.
  Statement statement() {
    Statement s;
    s.line = peek().line;
    if (peek().text == "tensor_buffer") {
      s.buffer = true;
      s.buffer_type = buffer_type();
      // Copied out of the buffer type so that Checker can compare buffers and plain tensors
      // through the same two fields.
      s.type = s.buffer_type.type;
      s.shape = s.buffer_type.shape;
    } else {
      std::string type;
      const int line = peek().line;
      s.shape = tensor_type(&type);
      // tensor_type() takes any element type name because list literals use it too; a statement's
      // result must be one of the two types that DType holds.
      if (type == "fp16") {
        s.type = DType::kFp16;
      } else if (type == "int8") {
        s.type = DType::kInt8;
      } else {
        throw MilError(line, "unknown element type " + type);
      }
    }
    s.name = name();
    punct("=");
    s.op = name();
    opset();
    punct("(");
    // Constants put their arguments in square brackets after empty parentheses: const()[val =
    // ...].
    if (s.op == "const") {
      punct(")");
      punct("[");
      s.args = args("]");
      punct("]");
    } else {
      s.args = args(")");
      punct(")");
    }
    punct(";");
    return s;
  }

  // Reads key = value pairs up to the closing mark but leaves the mark itself for the caller to
  // consume.
  std::vector<Arg> args(const char* close) {
    std::vector<Arg> v;
    while (!at(close)) {
      if (!v.empty()) punct(",");
      Arg a;
      a.key = name();
      punct("=");
      a.value = value();
      v.push_back(std::move(a));
    }
    return v;
  }

  // The first token picks the form: "(" starts a list of names, "tensor" a typed list or a blob
  // reference, and a name is either a tensor reference or, when "(" follows, a literal.
  Value value() {
    Value v;
    if (at("(")) {
      punct("(");
      v.kind = Value::kNames;
      while (!at(")")) {
        if (!v.names.empty()) punct(",");
        v.names.push_back(name());
      }
      punct(")");
      return v;
    }
    if (peek().text == "tensor") {
      std::string type;
      v.shape = tensor_type(&type);
      punct("(");
      if (peek().text == "BLOBFILE") {
        next();
        punct("(");
        // The blob's own arguments go through args() and so back into value(), which is how
        // string(...) and uint64(...) are read here.
        const std::vector<Arg> a = args(")");
        punct(")");
        v.kind = Value::kBlob;
        for (const Arg& x : a) {
          if (x.key == "path" && x.value.kind == Value::kString) v.text = x.value.text;
          if (x.key == "offset" && x.value.kind == Value::kInt) v.integer = x.value.integer;
        }
        if (a.size() != 2 || v.text.empty()) expected("BLOBFILE(path = string(...), offset = uint64(...))");
      } else {
        v.kind = Value::kList;
        v.list = int_list();
        // List literals are one-dimensional and must match their declared length: tensor<int32,
        // [4]> needs exactly 4 integers.
        if (v.shape.size() != 1 || static_cast<std::size_t>(v.shape[0]) != v.list.size()) {
          expected("a list of the declared length");
        }
      }
      punct(")");
      return v;
    }
    const std::string head = name();
    // A bare name refers to a tensor. Nothing is looked up at this point; Checker resolves it.
    if (!at("(")) {
      v.kind = Value::kName;
      v.text = head;
      return v;
    }
    punct("(");
    if (head == "fp16") {
      v.kind = Value::kFp16;
      v.number = number();
    } else if (head == "bool") {
      v.kind = Value::kBool;
      const std::string b = name();
      if (b != "true" && b != "false") expected("true or false");
      v.flag = b == "true";
    } else if (head == "int32" || head == "uint64") {
      // Both types share one signed 64-bit field, so a uint64 above 2^63 - 1 is refused by
      // integer().
      v.kind = Value::kInt;
      v.integer = integer();
    } else if (head == "string") {
      if (peek().kind != Token::kString) expected("a string");
      v.kind = Value::kString;
      v.text = next().text;
    } else {
      throw MilError(peek().line, "unknown literal type " + head);
    }
    punct(")");
    return v;
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
};

// ---- checking ----

std::string type_text(DType t, const Shape& s) {
  return std::string("tensor<") + (t == DType::kFp16 ? "fp16" : "int8") + ", " + shape_text(s) + ">";
}

// Builds the value byte by byte, lowest first, so it depends on neither the host's byte order nor
// alignment: 01 02 gives 0x0201. The caller must have made sure that at + bytes lies within b.
std::uint64_t read_le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= std::uint64_t{b[at + k]} << (8 * k);
  return v;
}

// An empty shape counts as 1 element, as a scalar holds one value.
std::int64_t elements(const Shape& s) {
  std::int64_t n = 1;
  for (std::int64_t d : s) n *= d;
  return n;
}

// Walks one function in statement order, working out each result's type and shape from the names
// defined so far. It keeps references to the function and the weights, so both must outlive it.
class Checker {
 public:
  Checker(const Function& f, const std::vector<std::uint8_t>& weights) : f_(f), weights_(weights) {}

  void run() {
    // Parameters go in first and share one set of names with the statements.
    for (const Param& p : f_.params) define(f_.line, p.name, {p.type.type, p.type.shape});
    for (const Statement& s : f_.body) {
      // Inferring before defining means that a statement can use earlier results but not its own.
      const TypedShape got = infer(s);
      // Shapes must agree exactly, rank included: [1, 4] declared for a computed [1, 1, 4] is an
      // error.
      if (got.type != s.type || got.shape != s.shape) {
        throw MilError(s.line, s.name + " is declared " + type_text(s.type, s.shape) + " but computes " +
                                   type_text(got.type, got.shape));
      }
      define(s.line, s.name, got);
      if (s.buffer) buffers_.push_back(s.name);
    }
    for (const std::string& o : f_.outputs) {
      // Only buffers made by a statement count, so a parameter cannot be returned directly as an
      // output.
      if (std::find(buffers_.begin(), buffers_.end(), o) == buffers_.end()) {
        throw MilError(f_.line, "output " + o + " is not a tensor buffer of the function");
      }
    }
  }

 private:
  void define(int line, const std::string& name, TypedShape t) {
    // emplace leaves an existing entry alone and reports it, so a name keeps one type for the
    // whole function.
    if (!env_.emplace(name, std::move(t)).second) throw MilError(line, name + " is defined twice");
  }
  [[noreturn]] static void bad(const Statement& s, const std::string& what) {
    throw MilError(s.line, s.op + ": " + what);
  }
  const Value& need(const Statement& s, const std::string& key) const {
    const Value* v = s.arg(key);
    if (v == nullptr) bad(s, "no argument " + key);
    return *v;
  }
  // The reference points into env_. Entries of a std::map do not move when others are added, so it
  // stays good while the statement is checked.
  const TypedShape& tensor(const Statement& s, const std::string& key) const {
    const Value& v = need(s, key);
    if (v.kind != Value::kName) bad(s, key + " is not a tensor");
    auto it = env_.find(v.text);
    if (it == env_.end()) bad(s, v.text + " is not defined");
    return it->second;
  }
  // A tensor or an fp16 literal (a scalar: shape []).
  TypedShape operand(const Statement& s, const std::string& key) const {
    const Value& v = need(s, key);
    // Shape [] lets a literal broadcast against a tensor of any rank.
    if (v.kind == Value::kFp16) return {DType::kFp16, {}};
    return tensor(s, key);
  }
  std::vector<std::int64_t> list(const Statement& s, const std::string& key) const {
    const Value& v = need(s, key);
    if (v.kind != Value::kList) bad(s, key + " is not a list");
    return v.list;
  }
  std::int64_t integer(const Statement& s, const std::string& key) const {
    const Value& v = need(s, key);
    if (v.kind != Value::kInt) bad(s, key + " is not an integer");
    return v.integer;
  }
  bool flag(const Statement& s, const std::string& key) const {
    const Value& v = need(s, key);
    if (v.kind != Value::kBool) bad(s, key + " is not a bool");
    return v.flag;
  }
  void fp16_literal(const Statement& s, const std::string& key) const {
    if (need(s, key).kind != Value::kFp16) bad(s, key + " is not an fp16 literal");
  }
  static void fp16_only(const Statement& s, const TypedShape& t) {
    if (t.type != DType::kFp16) bad(s, "needs fp16 operands");
  }

  // Returns what the operation yields, from its operands alone; run() then holds that against the
  // declaration. An operation not listed here is an error.
  TypedShape infer(const Statement& s) const {
    const std::string& op = s.op;
    // Comparing the two flags rules out both mistakes: a buffer declared for another operation,
    // and this operation declared as a plain tensor.
    if (s.buffer != (op == "tensor_to_tensor_buffer")) bad(s, "only tensor_to_tensor_buffer makes a tensor buffer");
    if (op == "tensor_buffer_to_tensor") {
      const std::string& in = need(s, "input").text;
      // The search covers the parameters rather than env_, so a buffer made inside the function
      // cannot be read back.
      for (const Param& p : f_.params) {
        if (p.name == in) return {p.type.type, p.type.shape};
      }
      bad(s, in + " is not an input of the function");
    }
    if (op == "tensor_to_tensor_buffer") {
      const TypedShape& in = tensor(s, "input");
      // The text gives the layout twice, in the buffer type and as arguments, and the two must
      // agree.
      if (list(s, "strides") != s.buffer_type.strides) bad(s, "strides differ from the buffer type's");
      if (list(s, "interleave_factors") != s.buffer_type.interleave) bad(s, "interleave factors differ");
      return in;
    }
    if (op == "dequantize" || op == "quantize") {
      const TypedShape& in = tensor(s, "input");
      fp16_literal(s, "scale");
      if (op == "dequantize") {
        if (in.type != DType::kInt8) bad(s, "input is not int8");
        return {DType::kFp16, in.shape};
      }
      fp16_only(s, in);
      const Value& out = need(s, "output_dtype");
      if (out.kind != Value::kString || out.text != "int8") bad(s, "output_dtype is not \"int8\"");
      return {DType::kInt8, in.shape};
    }
    if (op == "matmul") {
      if (flag(s, "transpose_x") || flag(s, "transpose_y")) bad(s, "transposes are not supported");
      const TypedShape& x = tensor(s, "x");
      const TypedShape& y = tensor(s, "y");
      fp16_only(s, x);
      fp16_only(s, y);
      // The leading two dimensions must be equal; unlike the elementwise operations, matmul does
      // not stretch them. The ranks are tested first so that the indexing is valid. [1, 1, 3, 5]
      // by [1, 1, 5, 2] gives [1, 1, 3, 2].
      if (x.shape.size() != 4 || y.shape.size() != 4 || x.shape[0] != y.shape[0] || x.shape[1] != y.shape[1] ||
          x.shape[3] != y.shape[2]) {
        bad(s, "shapes " + shape_text(x.shape) + " and " + shape_text(y.shape) + " do not multiply");
      }
      return {DType::kFp16, {x.shape[0], x.shape[1], x.shape[2], y.shape[3]}};
    }
    if (op == "add" || op == "mul" || op == "real_div" || op == "maximum") {
      const TypedShape x = operand(s, "x");
      const TypedShape y = operand(s, "y");
      fp16_only(s, x);
      fp16_only(s, y);
      // Starts from the operand of higher rank, and the other one is folded into it below.
      // Dimensions that only the longer shape has pass through unchanged.
      Shape out = x.shape.size() >= y.shape.size() ? x.shape : y.shape;
      const Shape& a = x.shape.size() >= y.shape.size() ? y.shape : x.shape;
      for (std::size_t k = 0; k < a.size(); ++k) {  // aligned at the last dimension
        // With out [1, 1, 3, 4] and a [3, 1], k = 0 lands on index 4 - 2 + 0 = 2 and k = 1 on
        // index 3, which leaves [1, 1, 3, 4].
        std::int64_t& o = out[out.size() - a.size() + k];
        if (a[k] != o && a[k] != 1 && o != 1) bad(s, "shapes " + shape_text(x.shape) + " and " + shape_text(y.shape) + " do not broadcast");
        // After the test above the two are equal or one of them is 1, so the larger is the
        // stretched size.
        o = std::max(o, a[k]);
      }
      return {DType::kFp16, out};
    }
    if (op == "tanh" || op == "abs") {
      const TypedShape& x = tensor(s, "x");
      fp16_only(s, x);
      return x;
    }
    if (op == "reduce_max") {
      const TypedShape& x = tensor(s, "x");
      fp16_only(s, x);
      Shape out = x.shape;
      std::vector<std::int64_t> axes = list(s, "axes");
      // Highest axis first, so that erasing one does not shift those still to come: axes {1, 3} of
      // [1, 2, 3, 4] remove the 4 and then the 2, giving [1, 3].
      std::sort(axes.rbegin(), axes.rend());
      for (std::int64_t a : axes) {
        if (a < 0 || a >= static_cast<std::int64_t>(out.size())) bad(s, "axis out of range");
        if (flag(s, "keep_dims")) {
          out[static_cast<std::size_t>(a)] = 1;
        } else {
          out.erase(out.begin() + a);
        }
      }
      return {DType::kFp16, out};
    }
    if (op == "reshape") {
      const TypedShape& x = tensor(s, "x");
      const Shape to = list(s, "shape");
      // These dimensions come from a plain integer list and have not been through shape(), so
      // their range is tested here.
      for (std::int64_t d : to) {
        if (d < 1 || d > (std::int64_t{1} << 24)) bad(s, "shape " + shape_text(to) + " is out of range");
      }
      if (to.size() > 8 || elements(to) != elements(x.shape)) bad(s, "cannot reshape " + shape_text(x.shape) + " to " + shape_text(to));
      return {x.type, to};
    }
    if (op == "slice_by_size") {
      const TypedShape& x = tensor(s, "x");
      const Shape begin = list(s, "begin"), size = list(s, "size");
      if (begin.size() != x.shape.size() || size.size() != x.shape.size()) bad(s, "begin or size of another rank");
      for (std::size_t k = 0; k < size.size(); ++k) {
        // Written as a subtraction because begin + size could overflow for huge values. Begin may
        // equal the dimension in the first tests, but then no elements remain and a size of 1 or
        // more is refused.
        if (begin[k] < 0 || size[k] < 1 || begin[k] > x.shape[k] || size[k] > x.shape[k] - begin[k]) {
          bad(s, "the slice leaves the tensor");
        }
      }
      return {x.type, size};
    }
    if (op == "concat") {
      const std::int64_t axis = integer(s, "axis");
      if (flag(s, "interleave")) bad(s, "interleaving is not supported");
      const Value& values = need(s, "values");
      if (values.kind != Value::kNames || values.names.empty()) bad(s, "values is not a list of tensors");
      std::optional<TypedShape> out;
      for (const std::string& n : values.names) {
        auto it = env_.find(n);
        if (it == env_.end()) bad(s, n + " is not defined");
        const TypedShape& t = it->second;
        // Tested for every value, as their ranks may differ, and before the axis is used as an
        // index.
        if (axis < 0 || axis >= static_cast<std::int64_t>(t.shape.size())) bad(s, "axis out of range");
        if (!out) {
          out = t;
          continue;
        }
        Shape a = out->shape, b = t.shape;
        // Zeroing the axis in both copies lets one comparison cover the remaining dimensions. For
        // [1, 1, 4, 3] and [1, 1, 1, 3] on axis 2 both become [1, 1, 0, 3], and the joined size is
        // 4 + 1 = 5.
        a[static_cast<std::size_t>(axis)] = b[static_cast<std::size_t>(axis)] = 0;
        if (a != b || t.type != out->type) bad(s, "values differ outside the axis");
        out->shape[static_cast<std::size_t>(axis)] += t.shape[static_cast<std::size_t>(axis)];
      }
      return *out;
    }
    if (op == "conv") {
      const TypedShape& x = tensor(s, "x");
      const TypedShape& w = tensor(s, "weight");
      const std::int64_t groups = integer(s, "groups");
      const Value& pad_type = need(s, "pad_type");
      if (list(s, "strides") != Shape{1, 1} || list(s, "dilations") != Shape{1, 1} ||
          list(s, "pad") != Shape{0, 0, 0, 0} || pad_type.kind != Value::kString || pad_type.text != "valid") {
        bad(s, "only valid 1x1 convolutions with strides and dilations of 1 are supported");
      }
      // The ranks are tested before the indexing and groups before the divisions. An input [1, 4,
      // 1, 3] in 2 groups needs a weight with 4 / 2 = 2 input channels, such as [4, 2, 1, 1], and
      // gives [1, 4, 1, 3].
      if (x.shape.size() != 4 || w.shape.size() != 4 || w.shape[2] != 1 || w.shape[3] != 1 || groups <= 0 ||
          x.shape[1] % groups != 0 || w.shape[0] % groups != 0 || w.shape[1] != x.shape[1] / groups) {
        bad(s, "weight " + shape_text(w.shape) + " does not fit input " + shape_text(x.shape) + " in " +
                   std::to_string(groups) + " groups");
      }
      return {DType::kFp16, {x.shape[0], w.shape[0], x.shape[2], x.shape[3]}};
    }
    if (op == "const") {
      const Value& val = need(s, "val");
      if (val.kind != Value::kBlob) bad(s, "val is not a BLOBFILE");
      if (val.text != "@model_path/weights.bin") bad(s, "the blob is not in @model_path/weights.bin");
      // The shape comes from the literal's own type; check_blob() ties it to the data, and run()
      // ties it to the statement's declaration.
      check_blob(s, val);
      return {DType::kFp16, val.shape};
    }
    throw MilError(s.line, "unknown operation " + op);
  }

  // The header takes 24 bytes: a marker at 0, the element kind at 4, the size in bytes at 8 and
  // the data's position at 16. That position counts from the start of the weights, not from the
  // header.
  void check_blob(const Statement& s, const Value& val) const {
    if (val.integer < 0) bad(s, "a negative blob offset");
    const auto at = static_cast<std::uint64_t>(val.integer);
    // The length is tested first because size() - 24 is unsigned and would wrap round for a
    // shorter file.
    if (weights_.size() < 24 || at > weights_.size() - 24) bad(s, "the weights file is too short for the blob header");
    if (read_le(weights_, at, 4) != 0xDEADBEEFu) bad(s, "no blob marker at offset " + std::to_string(at));
    if (read_le(weights_, at + 4, 4) != 1) bad(s, "the blob is not of 16-bit floats");
    const std::uint64_t size = read_le(weights_, at + 8, 8);
    const std::uint64_t offset = read_le(weights_, at + 16, 8);
    // Two bytes per element: a [4, 2, 1, 1] weight has 8 elements and needs a size of exactly 16.
    if (size != static_cast<std::uint64_t>(elements(val.shape)) * 2) bad(s, "the blob's size differs from the tensor's");
    // Comparing with the space left after offset avoids the sum offset + size, which could wrap
    // for large header values.
    if (offset > weights_.size() || size > weights_.size() - offset) bad(s, "the weights file is too short for the blob");
  }

  const Function& f_;
  const std::vector<std::uint8_t>& weights_;
  // Names defined so far, parameters included, with their types.
  std::map<std::string, TypedShape> env_;
  // Results of tensor_to_tensor_buffer, the only names allowed as outputs.
  std::vector<std::string> buffers_;
};

}  // namespace

// Returns the first argument with this key, or null if there is none. The pointer leads into args
// and lasts only as long as that vector is unchanged.
const Value* Statement::arg(const std::string& key) const {
  for (const Arg& a : args) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

std::string shape_text(const Shape& s) {
  std::string t = "[";
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (k > 0) t += ", ";
    t += std::to_string(s[k]);
  }
  t += "]";
  return t;
}

// Checks the grammar and the ranges of shapes only; names, operand types and blobs are left to
// check().
Program parse(const std::string& text) { return Parser(tokenize(text)).program(); }

// Each function gets its own Checker, so names do not carry over from one to the next. The first
// error throws and ends the whole check.
void check(const Program& program, const std::vector<std::uint8_t>& weights) {
  for (const Function& f : program.functions) Checker(f, weights).run();
}

}  // namespace kelvo::platform::ane::soft
