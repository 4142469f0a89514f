// Tests of the n-gram hash (against a Python big-integer version of it) and
// of the n-gram tables (layout checks, row widths, dequantised rows).
#include "engine/models/ngram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "engine/base/safetensors.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/reference.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/models/testing/tensor_writer.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using fixtures::TempDir;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Hash

struct HashCase {
  const char* name;
  std::int64_t vocab;
  std::int32_t ngram_size;
  std::int32_t heads;
  std::int64_t base;
  std::int64_t seed;
  std::int64_t index;
  std::int32_t boundary;
  // Queries: the token, then its context (most recent first). Random ones are
  // added to each case.
  std::vector<std::vector<std::int32_t>> queries;
};

// Each query holds ngram_size tokens: one current token and the N - 1 context tokens that `rows`
// demands. A shorter list would make `rows` throw instead of giving a comparison. The "second
// index" case has (4 - 1) x 3 = 9 tables at index 1, so the nine primes 7 to 37 are skipped and
// its first modulus is 41. Its seed is the largest signed 64-bit value, so adding 10007 x index
// exercises the unsigned arithmetic past 2^63.
const std::vector<HashCase>& hash_cases() {
  // Static, so the list is built once and the returned reference stays valid for the whole run.
  static const std::vector<HashCase> cases = {
      {"order 2, base 2", 248320, 2, 8, 2, 1234, 0, 248044, {{17, 4}, {0, 0}, {248319, 248044}}},
      {"order 3, boundary at context[0]", 248320, 3, 8, 1009, 1234, 0, 248044,
       {{5, 248044, 77}, {248044, 248044, 9}, {77, 5, 248044}}},
      {"order 8, boundary at context[2]", 248320, 8, 2, 1000, 1234, 0, 151645,
       {{11, 12, 13, 151645, 14, 15, 16, 17}, {11, 12, 13, 14, 15, 16, 17, 18},
        {1, 151645, 2, 3, 4, 5, 6, 7}}},
      {"prime base, negative seed and token", 320, 3, 4, 500009, -987654321, 0, 278,
       {{-1, 278, 3}, {-2147483647 - 1, 5, 6}, {7, -5, 278}}},
      {"second index, vocabulary of one", 1, 4, 3, 7, 0x7FFFFFFFFFFFFFFF, 1, 0, {{0, 0, 1, 2}, {3, 1, 0, 9}}},
      {"one head, seed 0", 151936, 5, 1, 65521, 0, 0, 151643, {{100, 151643, 1, 2, 3}, {1, 2, 3, 4, 151643}}},
  };
  return cases;
}

// Runs the Python reference on every case and returns its answer.
json::Value python_reference(const std::vector<HashCase>& cases,
                             const std::vector<std::vector<std::vector<std::int32_t>>>& queries) {
  // Input and answer are matched by position alone: entry i of the list is cases[i] with
  // queries[i], and the caller reads the answer by the same indices.
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const HashCase& c = cases[i];
    json::Value obj = json::Value::object();
    obj.set("vocab", static_cast<long long>(c.vocab));
    obj.set("ngram_size", c.ngram_size);
    obj.set("heads", c.heads);
    obj.set("base", static_cast<long long>(c.base));
    obj.set("seed", static_cast<long long>(c.seed));
    obj.set("index", static_cast<long long>(c.index));
    obj.set("boundary", c.boundary);
    json::Value qs = json::Value::array();
    for (const std::vector<std::int32_t>& q : queries[i]) {
      json::Value item = json::Value::object();
      item.set("token", q[0]);
      json::Value context = json::Value::array();
      // Starts at 1 because q[0] is the token itself; the order, most recent first, is kept.
      for (std::size_t k = 1; k < q.size(); ++k) context.push(q[k]);
      item.set("context", std::move(context));
      qs.push(std::move(item));
    }
    obj.set("queries", std::move(qs));
    list.push(std::move(obj));
  }
  json::Value input = json::Value::object();
  input.set("cases", std::move(list));

  TempDir dir;
  {
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before the command below reads it.
    std::ofstream(dir.file("in.json")) << input.dump();
  }
  const std::string command = std::string(KELVO_PYTHON) + " " KELVO_SOURCE_DIR "/ngram_hash_reference.py < " +
                              dir.file("in.json");
  // popen hands the command to a shell, which is what makes the "<" redirection work.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  // Appends exactly the n bytes read, since fread adds no terminating zero, and stops when a read
  // returns nothing. Draining the pipe before pclose keeps the script from blocking on a full
  // pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // Waits for the script to end. Its status is checked before parsing, so a script that crashed is
  // reported as such and not as malformed JSON.
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("the Python reference failed: " + command);
  json::Value answer;
  std::string error;
  if (!json::parse(out, answer, &error)) throw std::runtime_error("the Python reference wrote no JSON: " + error);
  return answer;
}

// The reference gives its integers as decimal strings. With a vocabulary of one a multiplier can
// come close to 2^63, far past 2^53, where a double stops holding every integer; text keeps all
// the digits. std::stoull throws on anything that is not a number, which fails the test.
std::vector<std::uint64_t> numbers(const json::Value& list) {
  std::vector<std::uint64_t> out;
  for (const json::Value& v : list.items()) out.push_back(std::stoull(v.as_string()));
  return out;
}

// Sends the listed queries plus 20 random ones per case to the reference in a single run, then
// compares multipliers, moduli and rows separately. A mismatch in the first two points at `build`,
// one in the rows alone at `rows`.
TEST(NGramHash, AgreesWithThePythonBigIntegerVersion) {
  const std::vector<HashCase>& cases = hash_cases();
  std::vector<std::vector<std::vector<std::int32_t>>> queries;
  // A fixed seed gives the same queries on every run, so the query number in a failure message can
  // be reproduced.
  fixtures::Rng rng(42);
  for (const HashCase& c : cases) {
    std::vector<std::vector<std::int32_t>> qs = c.queries;
    for (int r = 0; r < 20; ++r) {
      std::vector<std::int32_t> q;
      for (int k = 0; k < c.ngram_size; ++k) {
        // One token in four is the boundary, so windows get cut everywhere.
        const std::uint64_t x = rng.next();
        // The low two bits choose the boundary and the token comes from bits 8 up, so the two
        // choices use separate bits. The modulo keeps ids inside the vocabulary. In the case with
        // a vocabulary of one, both branches give 0, so only its listed queries vary the tokens.
        q.push_back(x % 4 == 0 ? c.boundary : static_cast<std::int32_t>((x >> 8) % static_cast<std::uint64_t>(c.vocab)));
      }
      qs.push_back(q);
    }
    queries.push_back(qs);
  }
  const json::Value answer = python_reference(cases, queries);
  // An assertion that stops the test, because the loop below indexes the answer by case.
  ASSERT_EQ(answer.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const HashCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const NGramHash hash = NGramHash::build(c.vocab, c.ngram_size, c.heads, c.base, c.seed, c.index, c.boundary);
    EXPECT_EQ(hash.ngram_size, c.ngram_size);
    EXPECT_EQ(hash.heads_per_ngram, c.heads);
    EXPECT_EQ(hash.boundary_token, c.boundary);
    EXPECT_EQ(hash.multipliers, numbers(answer[i]["multipliers"]));
    EXPECT_EQ(hash.moduli, numbers(answer[i]["moduli"]));
    for (std::size_t q = 0; q < queries[i].size(); ++q) {
      const std::vector<std::int32_t>& query = queries[i][q];
      // Prefilled with the largest 64-bit value, which no remainder of these moduli can equal, so
      // a slot that `rows` leaves unwritten shows up as a mismatch.
      std::vector<std::uint64_t> out(static_cast<std::size_t>((c.ngram_size - 1) * c.heads), ~0ull);
      // The query minus its first element is the context, already in the order that `rows`
      // expects.
      hash.rows(query[0], std::span(query).subspan(1), out);
      EXPECT_EQ(out, numbers(answer[i]["rows"][q])) << "query " << q;
    }
  }
}

TEST(NGramHash, ModuliArePrimesFromTheBase) {
  // The largest settings accepted still build quickly.
  EXPECT_EQ(NGramHash::build(320, 2, 1, std::int64_t{1} << 32, 1, 0, 0).moduli[0], 4294967311u);
  // Exactly at the limit: (1 + 1) x (3 - 1) x 1024 = 4,096 primes are searched, and the second
  // half of them is kept. The next line asks for index 2, which needs 3 x 2,048.
  EXPECT_EQ(NGramHash::build(320, 3, 1024, 2, 1, 1, 0).moduli.size(), 2048u);
  EXPECT_THROW(NGramHash::build(320, 3, 1024, 2, 1, 2, 0), std::runtime_error);   // 6,144 primes
  // A negative index is refused before it can be converted to an unsigned number of primes to
  // skip.
  EXPECT_THROW(NGramHash::build(320, 3, 2, 2, 1, -1, 0), std::runtime_error);
  EXPECT_THAT(NGramHash::build(10, 3, 2, 2, 1, 0, 0).moduli, ::testing::ElementsAre(2, 3, 5, 7));
  EXPECT_THAT(NGramHash::build(10, 2, 3, 1009, 1, 0, 0).moduli, ::testing::ElementsAre(1009, 1013, 1019));
  // Index 1 skips the first index's tables.
  EXPECT_THAT(NGramHash::build(10, 2, 2, 2, 1, 1, 0).moduli, ::testing::ElementsAre(5, 7));
  // The loop runs over a member of a temporary hash. Naming the member directly extends the
  // temporary's life to the end of the loop.
  for (std::uint64_t m : NGramHash::build(248320, 8, 8, 2, 1234, 0, 0).multipliers) {
    EXPECT_EQ(m % 2, 1u);
    // With g as half the limit, rounded down, the largest multiplier is 2 x (g - 1) + 1 = 2g - 1,
    // which stays below the limit. This is what keeps an id inside the vocabulary times its
    // multiplier under 2^63.
    EXPECT_LT(m, 0x7FFFFFFFFFFFFFFFull / 248320);
  }
}

// Compares hashes of different contexts with each other instead of with fixed numbers, so the test
// states the window rule and does not depend on the multipliers.
TEST(NGramHash, WindowStopsAtTheBoundaryToken) {
  const std::int32_t b = 99;
  const NGramHash hash = NGramHash::build(1000, 6, 2, 101, 7, 0, b);
  auto rows = [&](std::vector<std::int32_t> context) {
    // Order 6 with two heads gives (6 - 1) x 2 = 10 rows, two per order from order 2 up.
    std::vector<std::uint64_t> out(10);
    hash.rows(3, context, out);
    return out;
  };
  // Boundary most recent: every older position reads as the boundary.
  EXPECT_EQ(rows({b, 1, 2, 4, 5}), rows({b, b, b, b, b}));
  // Boundary at context[2]: context[0..2] are used, the rest become the boundary.
  EXPECT_EQ(rows({1, 2, b, 4, 5}), rows({1, 2, b, b, b}));
  // The counterpart without a boundary in context[0..2]: the older tokens 4 and 5 must now matter.
  // Without this check, a hash that ignored old positions altogether would pass the two
  // comparisons above.
  EXPECT_NE(rows({1, 2, 6, 4, 5}), rows({1, 2, 6, b, b}));
  // Orders that end before the boundary are unchanged by what lies past it.
  const std::vector<std::uint64_t> cut = rows({1, 2, b, 4, 5}), full = rows({1, 2, 8, 4, 5});
  // The first four rows are orders 2 and 3 with two heads each, and they read only context[0] and
  // context[1]. The two contexts first differ at context[2], which enters at order 4, row 4.
  EXPECT_EQ(std::vector(cut.begin(), cut.begin() + 4), std::vector(full.begin(), full.begin() + 4));
}

// Checks the message as well as the type, since callers see this text when a model load fails.
TEST(NGramHash, RefusesBadSettings) {
  struct Case {
    std::int64_t vocab;
    std::int32_t ngram_size, heads;
    std::int64_t base;
  };
  // Each entry breaks one limit and keeps the others. The last two exceed the count of primes: (3
  // - 1) x 2049 = 4,098 and (4098 - 1) x 1 = 4,097, both above 4,096.
  for (const Case& c : {Case{320, 3, 2, 1}, Case{0, 3, 2, 2}, Case{320, 1, 2, 2}, Case{320, 3, 0, 2},
                        Case{-5, 3, 2, 2}, Case{320, 3, 2, -7},
                        // Bounds that keep the prime search short.
                        Case{320, 3, 2, (std::int64_t{1} << 32) + 1}, Case{320, 3, 2049, 2},
                        Case{320, 4098, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << c.vocab << " " << c.ngram_size << " " << c.heads << " " << c.base);
    try {
      NGramHash::build(c.vocab, c.ngram_size, c.heads, c.base, 1, 0, 0);
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported n-gram hash settings.");
    }
  }
}

TEST(NGramHash, RowsOfTooLongAndTooShortHashes) {
  // Order 9 builds, but its window does not fit: a logic error, not bad input.
  const NGramHash nine = NGramHash::build(320, 9, 1, 2, 1, 0, 0);
  // Eight context tokens and eight outputs are what order 9 with one head needs, so the order
  // itself is the only possible reason for the throw.
  std::vector<std::int32_t> context(8, 1);
  std::vector<std::uint64_t> out(8);
  try {
    nine.rows(1, context, out);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "n-gram too long");
  }
  NGramHash one = NGramHash::build(320, 2, 1, 2, 1, 0, 0);
  // `build` refuses an ngram_size of 1, so the field is lowered by hand on a finished hash to
  // reach the early return in `rows`.
  one.ngram_size = 1;
  // 77 cannot be a row here: the only modulus is 2, so a written slot would hold 0 or 1.
  std::vector<std::uint64_t> untouched(2, 77);
  one.rows(1, context, untouched);
  EXPECT_THAT(untouched, ::testing::Each(77u));
  // Order 2 writes H rows and reads one context token.
  const NGramHash two = NGramHash::build(320, 2, 3, 2, 1, 0, 0);
  std::vector<std::uint64_t> three(3, ~0ull);
  two.rows(1, std::span(context).first(1), three);
  // The moduli are 2, 3 and 5, so a slot still holding its initial ~0 fails this check too.
  for (std::size_t t = 0; t < 3; ++t) EXPECT_LT(three[t], two.moduli[t]);
  // Two outputs for three heads, and in the next line no context where one token is needed. Both
  // are refused before anything is written.
  EXPECT_THROW(two.rows(1, std::span(context).first(1), std::span(three).first(2)), std::logic_error);
  EXPECT_THROW(two.rows(1, std::span(context).first(0), three), std::logic_error);
}

// ---------------------------------------------------------------------------
// Tables

const std::string kPrefix = "model.layers.1.ple.ple_embedding.ngram_embedding.";

// The defaults give (3 - 1) x 2 = 4 tables, with 64 x 4 / 32 = 8 words and one scale and bias per
// row. The shapes written out in OpenMessages and the row numbers in the out-of-range test rest on
// these values, so a change here must be carried over there.
fixtures::NGramTablesSpec table_spec(int dims = 64, int bits = 4) {
  fixtures::NGramTablesSpec s;
  s.prefix = kPrefix;
  s.vocab = 320;
  s.ngram_size = 3;
  s.heads = 2;
  s.base = 500;  // moduli 503, 509, 521, 523
  s.seed = 1234;
  s.eos = 278;
  s.dims = dims;
  s.bits = bits;
  return s;
}

// Must use the same settings as the written tables: `open` compares each table's row count with
// the modulus of this hash. The index is fixed at 0.
NGramHash hash_of(const fixtures::NGramTablesSpec& s) {
  return NGramHash::build(s.vocab, s.ngram_size, s.heads, s.base, s.seed, 0, s.eos);
}

// Writes the tables of `spec` as one file, after `edit` has changed the plans.
std::map<std::string, std::vector<float>> write_tables(
    const TempDir& dir, const fixtures::NGramTablesSpec& spec,
    const std::function<void(std::vector<fixtures::TensorPlan>&)>& edit = nullptr) {
  std::vector<fixtures::TensorPlan> plans;
  std::map<std::string, std::vector<float>> sources;
  // The sources are filled before `edit` runs, so they describe the unedited tables. Tests that
  // edit the plans do not use them.
  fixtures::add_ngram_tables(plans, spec, 5, &sources);
  // An empty std::function tests false, so by default the tables are written as planned.
  if (edit) edit(plans);
  fixtures::write_safetensors(dir.file("model.safetensors"), plans);
  return sources;
}

// Swaps the plan in place and leaves the list alone when no name matches. The contents can be
// arbitrary because `open` checks only types and shapes and never reads the values. Names are
// expected to be unique, as the shape is moved into the match.
void replace(std::vector<fixtures::TensorPlan>& plans, const std::string& name, const std::string& dtype,
             std::vector<std::int64_t> shape) {
  for (fixtures::TensorPlan& p : plans) {
    if (p.name == name) p = fixtures::random_bytes_tensor(name, dtype, std::move(shape), 3);
  }
}

void remove(std::vector<fixtures::TensorPlan>& plans, const std::string& name) {
  std::erase_if(plans, [&](const fixtures::TensorPlan& p) { return p.name == name; });
}

// The tables of `spec`, written to a folder of their own and opened.
struct OpenedTables {
  // Members are initialised in declaration order, whatever the order written here, so `dir` must
  // stay declared before `sources`, whose initialiser writes the file into it. The body can then
  // open the folder with the file already in place.
  explicit OpenedTables(const fixtures::NGramTablesSpec& spec) : sources(write_tables(dir, spec)), hash(hash_of(spec)) {
    st.open(dir.path());
    tables.open(st, kPrefix, hash);
  }
  TempDir dir;
  std::map<std::string, std::vector<float>> sources;  // the float rows each table was quantised from
  // Declared before `tables`, so it is destroyed after them: the tables hold raw pointers into the
  // files this object maps.
  SafeTensors st;
  NGramHash hash;
  NGramTables tables;
};

TEST(NGramTables, IsTable) {
  EXPECT_TRUE(NGramTables::is_table(kPrefix + "0.weight"));
  // The fragment alone is enough; neither a table number nor a tensor suffix is required.
  EXPECT_TRUE(NGramTables::is_table("x.ple_embedding.ngram_embedding."));
  EXPECT_FALSE(NGramTables::is_table("model.layers.1.ple.key_proj.weight"));
  EXPECT_FALSE(NGramTables::is_table("ple_embedding.ngram_embedding.0.weight"));  // no leading dot
}

// One edit per case, each meant to reach one particular check in `open`. Checks run table by table
// in order, so the name in the message also shows that the tables before it were accepted.
TEST(NGramTables, OpenMessages) {
  const std::string t0 = kPrefix + "0", t1 = kPrefix + "1", t2 = kPrefix + "2", t3 = kPrefix + "3";
  const std::string layout = "Unsupported n-gram table layout in ";
  const std::string quant = "Unsupported n-gram table quantisation in ";
  struct Case {
    const char* name;
    std::function<void(std::vector<fixtures::TensorPlan>&)> edit;
    std::string message;
  };
  // Widths follow from words x 32 / dims. 24 words over 64 floats give 12 bits, which is neither 4
  // nor 8. 9 words give 288 / 64 = 4 after integer division, which looks valid until 4 x 64 = 256
  // is compared with 288. In the differing bits case, 16 words give a valid 8 bits, but table 0
  // has 4.
  const std::vector<Case> cases = {
      {"missing biases", [&](auto& p) { remove(p, t1 + ".biases"); },
       "This Qwen4 checkpoint's n-gram tables are not in the expected layout (" + t1 +
           "): convert it with mlx-lm's qwen4_exp."},
      {"missing weight", [&](auto& p) { remove(p, t0 + ".weight"); },
       "This Qwen4 checkpoint's n-gram tables are not in the expected layout (" + t0 +
           "): convert it with mlx-lm's qwen4_exp."},
      {"weight I32", [&](auto& p) { replace(p, t0 + ".weight", "I32", {503, 8}); }, layout + t0},
      {"weight 3-D", [&](auto& p) { replace(p, t0 + ".weight", "U32", {503, 8, 1}); }, layout + t0},
      {"scales F16", [&](auto& p) { replace(p, t2 + ".scales", "F16", {521, 1}); }, layout + t2},
      {"biases of another shape", [&](auto& p) { replace(p, t1 + ".biases", "BF16", {509, 2}); }, layout + t1},
      {"scales rows differ", [&](auto& p) {
         // Scales and biases change together so that they still agree with each other; only their
         // row count, 508 against 509 rows of weights, is wrong.
         replace(p, t1 + ".scales", "BF16", {508, 1});
         replace(p, t1 + ".biases", "BF16", {508, 1});
       }, layout + t1},
      {"12-bit width", [&](auto& p) { replace(p, t0 + ".weight", "U32", {503, 24}); }, quant + t0},
      {"width not a whole bit count", [&](auto& p) { replace(p, t0 + ".weight", "U32", {503, 9}); }, quant + t0},
      {"scales without columns", [&](auto& p) {
         // Zero columns make the width 0, so this reaches the branch in `open` that avoids the
         // division.
         replace(p, t0 + ".scales", "BF16", {503, 0});
         replace(p, t0 + ".biases", "BF16", {503, 0});
       }, quant + t0},
      {"tables of differing width", [&](auto& p) {
         // Twice the words and twice the groups: 16 x 32 / 128 is still 4 bits. The table is valid
         // on its own and differs from table 0 only in its width of 128.
         replace(p, t2 + ".weight", "U32", {521, 16});
         replace(p, t2 + ".scales", "BF16", {521, 2});
         replace(p, t2 + ".biases", "BF16", {521, 2});
       }, "The n-gram tables differ in shape: " + t2},
      {"tables of differing bits", [&](auto& p) { replace(p, t1 + ".weight", "U32", {509, 16}); },
       "The n-gram tables differ in shape: " + t1},
      {"row count not the modulus", [&](auto& p) {
         // All three tensors get 524 rows, so the layout check passes and only the comparison with
         // the modulus 523 can fail.
         replace(p, t3 + ".weight", "U32", {524, 8});
         replace(p, t3 + ".scales", "BF16", {524, 1});
         replace(p, t3 + ".biases", "BF16", {524, 1});
       }, "The n-gram table " + t3 + " has 524 rows, the hash 523: the config's n-gram settings do not match it."},
  };
  const fixtures::NGramTablesSpec spec = table_spec();
  const NGramHash hash = hash_of(spec);
  // The cases spell out row counts such as 503 and 521. If the spec's moduli changed, this stops
  // the test here instead of letting the cases fail for other reasons.
  ASSERT_THAT(hash.moduli, ::testing::ElementsAre(503, 509, 521, 523));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case, so a file edited for one case is not read by the next.
    TempDir dir;
    write_tables(dir, spec, c.edit);
    SafeTensors st;
    st.open(dir.path());
    NGramTables tables;
    try {
      tables.open(st, kPrefix, hash);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      // One side is a std::string, so this compares the text and not the pointers.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Checks each gathered float twice: for equality with an independent double precision value, and
// for closeness to the float that was quantised. The second check would catch a layout error
// shared by the writer's view and `gather`.
TEST(NGramTables, GatherMatchesFloat64Dequantisation) {
  struct Case {
    int dims, bits, row_words;
  };
  // row_words is dims x bits / 32, for example 192 x 8 / 32 = 48. The widths of 128 and 192 have
  // two and three groups of 64, so the scale and bias must advance within a row.
  for (const Case& c : {Case{64, 4, 8}, Case{64, 8, 16}, Case{128, 4, 16}, Case{192, 8, 48}}) {
    SCOPED_TRACE(testing::Message() << c.dims << " floats at " << c.bits << " bits");
    const OpenedTables opened(table_spec(c.dims, c.bits));
    const NGramTables& tables = opened.tables;
    const NGramHash& hash = opened.hash;
    const double half = std::sqrt(3.0 / c.dims);  // the writer's values lie in +-half
    // The highest code: 15 at 4 bits, 255 at 8 bits.
    const double levels = (1 << c.bits) - 1;
    ASSERT_EQ(tables.tabs.size(), 4u);
    EXPECT_EQ(tables.dims, c.dims);
    EXPECT_EQ(tables.bits, c.bits);
    EXPECT_EQ(tables.row_words, c.row_words);
    for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(tables.tabs[t].rows, hash.moduli[t]);

    // 278 is the boundary token. It appears as the most recent token, as the older one and,
    // through the token list below, as the current one. 319 is the last id of the vocabulary of
    // 320.
    const std::int32_t contexts[][2] = {{278, 5}, {17, 278}, {1, 2}, {319, 318}};
    for (std::int32_t token : {0, 7, 278, 319}) {
      for (const auto& context : contexts) {
        std::uint64_t rows[4];
        hash.rows(token, context, rows);
        // NaN compares unequal to everything, so a float that `gather` does not write fails the
        // equality check below.
        std::vector<float> out(4 * static_cast<std::size_t>(c.dims), NAN);
        tables.gather(rows, out);
        for (std::size_t t = 0; t < 4; ++t) {
          const std::string name = kPrefix + std::to_string(t);
          const std::vector<float>& source = opened.sources.at(name);
          const fixtures::QuantizedView view(opened.st, name);
          for (int f = 0; f < c.dims; ++f) {
            const double want = view.value(static_cast<std::int64_t>(rows[t]), f);
            const float got = out[t * static_cast<std::size_t>(c.dims) + static_cast<std::size_t>(f)];
            // One rounding of an exact product and sum: the same float.
            ASSERT_EQ(got, static_cast<float>(want)) << name << " row " << rows[t] << " column " << f;
            // And close to what was quantised: within half a step, plus the
            // bf16 rounding of the group's scale and bias (2^-9 relative).
            const float v = source[rows[t] * static_cast<std::size_t>(c.dims) + static_cast<std::size_t>(f)];
            // One step is 2 x half / levels, so half a step is half / levels. Rounding to bf16 can
            // shift the bias by up to half / 512 and the scale's full span of 2 x half by twice
            // that, together 3 x half / 512. For 64 floats at 4 bits, half is about 0.2165 and the
            // tolerance about 0.0144 + 0.0013 = 0.0157.
            ASSERT_NEAR(got, v, half / levels + 3 * half / 512);
          }
        }
      }
    }
  }
}

TEST(NGramTables, RowOutOfRangeIsALogicErrorAfterEarlierTables) {
  const OpenedTables opened(table_spec());
  const NGramTables& tables = opened.tables;
  std::vector<float> out(4 * 64, NAN);
  // 508 is the last valid row of table 1, which has 509, while 521 is one past the end of table 2.
  // Table 3's row is valid but never reached.
  const std::uint64_t bad[4] = {1, 508, 521, 0};  // table 2 has 521 rows
  try {
    tables.gather(bad, out);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "n-gram row out of range");
  }
  // Tables 0 and 1 fill the first 2 x 64 = 128 floats. The rest stay NaN because `gather` checks a
  // table's row before writing any of that table's floats.
  for (std::size_t i = 0; i < 128; ++i) EXPECT_FALSE(std::isnan(out[i])) << i;
  for (std::size_t i = 128; i < 256; ++i) EXPECT_TRUE(std::isnan(out[i])) << i;
  // Three rows for four tables are refused up front, before any table is read.
  EXPECT_THROW(tables.gather(std::span(bad).first(3), out), std::logic_error);
}

TEST(NGramTables, OpenEmptiesAndNoTablesLeavesThemEmpty) {
  OpenedTables opened(table_spec());
  NGramTables& tables = opened.tables;
  const SafeTensors& st = opened.st;
  // Makes sure there are tables to lose, so that the empty list below shows that `open` cleared
  // them.
  ASSERT_EQ(tables.tabs.size(), 4u);
  NGramHash none = opened.hash;
  // An order of 1 gives (1 - 1) x 2 = 0 tables, so `open` clears the list and its loop never runs.
  none.ngram_size = 1;
  tables.open(st, kPrefix, none);
  EXPECT_TRUE(tables.tabs.empty());
  // A failing open keeps the tables checked before the failing one.
  NGramHash more = NGramHash::build(320, 4, 2, 500, 1234, 0, 278);  // six tables; the file has four
  // The base and index match the written tables, so the first four moduli are again 503, 509, 521
  // and 523 and those tables pass. The throw comes from table 4, whose tensors are absent.
  EXPECT_THROW(tables.open(st, kPrefix, more), std::runtime_error);
  EXPECT_EQ(tables.tabs.size(), 4u);
}

// The mapping flags of the area holding `addr`, from /proc/self/smaps.
std::string vm_flags(const void* addr) {
  // Linux lists each mapped area here as a header line with its address range, followed by
  // attribute lines, one of which starts with "VmFlags:".
  std::ifstream smaps("/proc/self/smaps");
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo, hi;
    char perms[8];
    // Only a header line yields all three fields, so `inside` changes at headers and holds for the
    // attribute lines after them. The range excludes its upper end. %7s leaves room for the
    // terminating zero in the 8 bytes.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3) inside = a >= lo && a < hi;
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  // An empty result means that no area with flags holds the address. It would satisfy the "not
  // advised" check in the test below but fail the check after `open`.
  return "";
}

TEST(NGramTables, AdvisesRandomReads) {
  TempDir dir;
  // Tables large enough to span pages of their own.
  fixtures::NGramTablesSpec spec = table_spec(256, 8);
  // Set before both the file and the hash are made from the spec, so they agree. At least 20,000
  // rows of 256 bytes make each weight tensor over 5 MB.
  spec.base = 20000;
  spec.draw_codes = true;
  write_tables(dir, spec);
  SafeTensors st;
  st.open(dir.path());
  const TensorRef& w = st.get(kPrefix + "2.weight");
  // "rr" is the kernel's mark for an area advised for random reads. Checking that it is absent
  // first shows that `open` sets it. The middle of the tensor is used because pages at its ends
  // may be shared with neighbouring tensors.
  EXPECT_THAT(vm_flags(st.data(w) + w.nbytes / 2), ::testing::Not(HasSubstr(" rr")));
  NGramTables tables;
  tables.open(st, kPrefix, hash_of(spec));
  EXPECT_THAT(vm_flags(st.data(w) + w.nbytes / 2), HasSubstr(" rr"));
}

}  // namespace
}  // namespace kelvo
