// ngram.h: the n-gram embedding's hash and its quantised tables (Qwen4).
//
// For every token fed, the token and the tokens before it are hashed into one
// row number per table; those rows, dequantised and laid side by side, are the
// input of the n-gram embedding layer.
//
//   NGramHash hash = NGramHash::build(vocab, 3, 8, base, seed, 0, eos);
//   std::uint64_t rows[2 * 8];
//   hash.rows(token, context, rows);          // context: 2 tokens, most recent first
//   NGramTables tables;
//   tables.open(st, prefix, hash);            // prefix: "...ple_embedding.ngram_embedding."
//   std::vector<float> x(tables.tabs.size() * tables.dims);
//   tables.gather(rows, x);
//
// Hash (N = ngram_size, H = heads_per_ngram, tables t = (order - 2) x H + head):
//   multipliers[k], k = 0..N-1: odd, below (2^63 - 1) / vocab, from SplitMix64
//     outputs of h = seed + 10007 x index + 2 x golden, stepping h by golden
//     (golden = 0x9E3779B97F4A7C15): multiplier = 2 x (z mod g) + 1 with
//     g = ((2^63 - 1) / vocab) / 2;
//   moduli[t]: the prime at position index x (N - 1) x H + t among the primes
//     not below base (trial division);
//   rows: w[1] = context[0], w[k] = boundary when w[k-1] is the boundary, else
//     context[k-1]; h = token x m[0]; for k = 1..N-1: h ^= w[k] x m[k], and
//     row[(k-1) x H + j] = h mod moduli[(k-1) x H + j]. Tokens are
//     sign-extended to 64 bits; all arithmetic is modulo 2^64.
//
// Tables, for t = 0 .. (N - 1) x H - 1, name = prefix + decimal t:
//   name + ".weight"  "U32"   [rows, row_words]
//   name + ".scales"  "BF16"  [rows, dims / 64]
//   name + ".biases"  "BF16"  [rows, dims / 64]
// rows equals moduli[t]. Value f of row r is the bits-wide field at bit
// (f mod (32 / bits)) x bits of word f / (32 / bits) of the row (low bits
// first); its value is fma(scale, field, bias) in single precision with the
// scale and bias of group f / 64.
//
// Errors: bad settings and unusable tables are std::runtime_error (they fail
// the model load); "n-gram too long" and "n-gram row out of range" are
// std::logic_error: a table that does not match its hash is a broken
// invariant, not bad input.
//
// Thread safety: both objects are immutable after `build` / `open`; `rows` and
// `gather` may run on any number of threads. The tables point into the mapped
// files of the SafeTensors set given to `open`, which must outlive them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class SafeTensors;

struct NGramHash {
  std::int32_t ngram_size = 0;       // N: the longest n-gram; orders 2..N are hashed
  std::int32_t heads_per_ngram = 0;  // H: tables per order
  std::int32_t boundary_token = 0;   // cuts the context (the first end-of-sequence id)
  std::vector<std::uint64_t> multipliers;  // N odd values; position 0 is the current token
  std::vector<std::uint64_t> moduli;       // (N - 1) x H primes, in table order

  // Throws std::runtime_error "Unsupported n-gram hash settings." unless
  // base >= 2, vocab >= 1, ngram_size >= 2 and heads >= 1; also for a base
  // above 2^32, a negative index, or more than 4,096 primes to find
  // ((index + 1) x (N - 1) x H), which no checkpoint needs and whose prime
  // search would stall the load.
  static NGramHash build(std::int64_t vocab, std::int32_t ngram_size, std::int32_t heads,
                         std::int64_t base, std::int64_t seed, std::int64_t index,
                         std::int32_t boundary);

  // Writes (N - 1) x H row numbers in table order. `context` holds the N - 1
  // tokens before `token`, most recent first. Does not allocate. Throws
  // std::logic_error "n-gram too long" when N >= 9, and a logic error when a
  // span is shorter than that; writes nothing when N < 2.
  void rows(std::int32_t token, std::span<const std::int32_t> context,
            std::span<std::uint64_t> out) const;
};

struct NGramTables {
  struct Tab {
    const std::uint32_t* weights = nullptr;  // rows x row_words packed words (may be unaligned)
    const std::uint16_t* scales = nullptr;   // rows x dims / 64 bf16
    const std::uint16_t* biases = nullptr;   // rows x dims / 64 bf16
    std::uint64_t rows = 0;
  };

  std::vector<Tab> tabs;    // table order
  std::int32_t dims = 0;    // floats per row, the same in every table
  std::int32_t bits = 4;    // 4 or 8, the same in every table
  std::int32_t row_words = 0;  // packed 32-bit words per row

  // True when `name` contains ".ple_embedding.ngram_embedding.".
  static bool is_table(std::string_view name);

  // Empties `tabs`, then checks and records the (N - 1) x H tables named
  // prefix + t, advising the system that their bytes are read at random.
  // Throws std::runtime_error with one of (name = prefix + t):
  //   "This Qwen4 checkpoint's n-gram tables are not in the expected layout
  //    (<name>): convert it with mlx-lm's qwen4_exp."        a tensor missing
  //   "Unsupported n-gram table layout in <name>"             dtype or shape
  //   "Unsupported n-gram table quantisation in <name>"       not 4 or 8 bits
  //   "The n-gram tables differ in shape: <name>"             dims or bits
  //   "The n-gram table <name> has <rows> rows, the hash <modulus>: the
  //    config's n-gram settings do not match it."
  // On a throw, `tabs` holds the tables checked before the failing one.
  void open(const SafeTensors& tensors, const std::string& prefix, const NGramHash& hash);

  // Writes tabs.size() x dims floats, table after table: row rows[t] of table
  // t dequantised. Throws std::logic_error "n-gram row out of range" when a
  // row is not below its table's row count (tables before it are written),
  // and a logic error when a span is too short.
  void gather(std::span<const std::uint64_t> rows, std::span<float> out) const;
};

}  // namespace kelvo
