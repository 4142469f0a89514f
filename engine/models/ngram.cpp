// ngram.cpp: the n-gram hash and the n-gram tables; formats in ngram.h.
#include "engine/models/ngram.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/base/safetensors.h"

namespace kelvo {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr std::int32_t kMaxOrder = 8;  // `rows` keeps its window on the stack
constexpr std::int64_t kMaxBase = std::int64_t{1} << 32;
constexpr std::int64_t kMaxPrimes = 4096;

bool is_prime(std::uint64_t n) {
  if (n < 2) return false;
  if (n % 2 == 0) return n == 2;
  for (std::uint64_t d = 3; d <= n / d; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

std::uint64_t splitmix64_output(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float bf16_to_float(std::uint16_t bits) {
  const std::uint32_t wide = std::uint32_t{bits} << 16;
  float f;
  std::memcpy(&f, &wide, sizeof f);
  return f;
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Advises the system that [addr, addr + bytes) is read at random, from the
// start of its page. Advice only: a refusal changes nothing that matters.
void advise_random(const std::uint8_t* addr, std::uint64_t bytes) {
  if (bytes == 0) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(addr) / page * page;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(addr) + bytes;
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_RANDOM);
}

}  // namespace

NGramHash NGramHash::build(std::int64_t vocab, std::int32_t ngram_size, std::int32_t heads,
                           std::int64_t base, std::int64_t seed, std::int64_t index,
                           std::int32_t boundary) {
  // Beyond the documented limits, bounds that keep a bad config.json from
  // stalling the load in the prime search (at most 4,096 primes below about
  // 2^32: well under a second): no checkpoint holds tables of 2^32 rows or
  // thousands of tables, so such settings fail here rather than later.
  const std::int64_t tables = std::int64_t{ngram_size - 1} * heads;
  if (base < 2 || vocab < 1 || ngram_size < 2 || heads < 1 || base > kMaxBase || index < 0 || index >= kMaxPrimes ||
      tables > kMaxPrimes || (index + 1) * tables > kMaxPrimes) {
    fail("Unsupported n-gram hash settings.");
  }
  NGramHash hash;
  hash.ngram_size = ngram_size;
  hash.heads_per_ngram = heads;
  hash.boundary_token = boundary;

  // Moduli: the primes from position index x tables on, `tables` of them.
  const std::uint64_t skip = static_cast<std::uint64_t>(index * tables);
  hash.moduli.reserve(static_cast<std::size_t>(tables));
  std::uint64_t seen = 0;
  for (auto n = static_cast<std::uint64_t>(base); hash.moduli.size() < static_cast<std::size_t>(tables); ++n) {
    if (!is_prime(n)) continue;
    if (seen++ >= skip) hash.moduli.push_back(n);
  }

  // Multipliers: odd and below (2^63 - 1) / vocab, so that a token id times
  // its multiplier never reaches 2^63 for ids inside the vocabulary.
  const std::uint64_t g = (0x7FFFFFFFFFFFFFFFull / static_cast<std::uint64_t>(vocab)) / 2;
  std::uint64_t h = static_cast<std::uint64_t>(seed) + 10007ull * static_cast<std::uint64_t>(index) +
                    2 * kGolden;
  hash.multipliers.reserve(static_cast<std::size_t>(ngram_size));
  for (std::int32_t k = 0; k < ngram_size; ++k) {
    hash.multipliers.push_back(2 * (splitmix64_output(h) % g) + 1);
    h += kGolden;
  }
  return hash;
}

void NGramHash::rows(std::int32_t token, std::span<const std::int32_t> context,
                     std::span<std::uint64_t> out) const {
  if (ngram_size > kMaxOrder) throw std::logic_error("n-gram too long");
  if (ngram_size < 2) return;
  const std::size_t n = static_cast<std::size_t>(ngram_size);
  const std::size_t heads = static_cast<std::size_t>(heads_per_ngram);
  if (context.size() < n - 1 || out.size() < (n - 1) * heads || multipliers.size() < n ||
      moduli.size() < (n - 1) * heads) {
    throw std::logic_error("n-gram hash: context or output too short");
  }

  // The window stops at a boundary token: the boundary itself stays, every
  // older position reads as the boundary too.
  std::int32_t w[kMaxOrder];
  w[1] = context[0];
  for (std::size_t k = 2; k < n; ++k) w[k] = w[k - 1] == boundary_token ? boundary_token : context[k - 1];

  auto u64 = [](std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); };
  std::uint64_t h = u64(token) * multipliers[0];
  for (std::size_t k = 1; k < n; ++k) {
    h ^= u64(w[k]) * multipliers[k];
    for (std::size_t j = 0; j < heads; ++j) {
      const std::size_t t = (k - 1) * heads + j;
      out[t] = h % moduli[t];
    }
  }
}

bool NGramTables::is_table(std::string_view name) {
  return name.find(".ple_embedding.ngram_embedding.") != std::string_view::npos;
}

void NGramTables::open(const SafeTensors& tensors, const std::string& prefix, const NGramHash& hash) {
  tabs.clear();
  const std::int64_t count = std::int64_t{hash.ngram_size - 1} * hash.heads_per_ngram;
  if (count > 0 && hash.moduli.size() < static_cast<std::size_t>(count)) {
    throw std::logic_error("n-gram hash without a modulus per table");
  }
  for (std::int64_t t = 0; t < count; ++t) {
    const std::string name = prefix + std::to_string(t);
    const TensorRef* weight = tensors.find(name + ".weight");
    const TensorRef* scales = tensors.find(name + ".scales");
    const TensorRef* biases = tensors.find(name + ".biases");
    if (weight == nullptr || scales == nullptr || biases == nullptr) {
      fail("This Qwen4 checkpoint's n-gram tables are not in the expected layout (" + name +
           "): convert it with mlx-lm's qwen4_exp.");
    }
    if (weight->dtype != "U32" || weight->shape.size() != 2 || scales->dtype != "BF16" ||
        biases->dtype != "BF16" || scales->shape.size() != 2 || biases->shape != scales->shape ||
        scales->shape[0] != weight->shape[0]) {
      fail("Unsupported n-gram table layout in " + name);
    }
    const std::int64_t words = weight->shape[1];
    const std::int64_t table_dims = 64 * scales->shape[1];
    // Scales without columns give no width at all: reported as an unusable
    // quantisation rather than divided by.
    const std::int64_t table_bits = table_dims == 0 ? 0 : words * 32 / table_dims;
    if ((table_bits != 4 && table_bits != 8) || table_bits * table_dims != words * 32 ||
        table_dims > INT32_MAX) {
      fail("Unsupported n-gram table quantisation in " + name);
    }
    if (t == 0) {
      dims = static_cast<std::int32_t>(table_dims);
      bits = static_cast<std::int32_t>(table_bits);
      row_words = static_cast<std::int32_t>(words);
    } else if (table_dims != dims || table_bits != bits) {
      fail("The n-gram tables differ in shape: " + name);
    }
    const std::uint64_t rows = static_cast<std::uint64_t>(weight->shape[0]);
    const std::uint64_t modulus = hash.moduli[static_cast<std::size_t>(t)];
    if (rows != modulus) {
      fail("The n-gram table " + name + " has " + std::to_string(rows) + " rows, the hash " +
           std::to_string(modulus) + ": the config's n-gram settings do not match it.");
    }
    Tab tab;
    tab.weights = reinterpret_cast<const std::uint32_t*>(tensors.data(*weight));
    tab.scales = reinterpret_cast<const std::uint16_t*>(tensors.data(*scales));
    tab.biases = reinterpret_cast<const std::uint16_t*>(tensors.data(*biases));
    tab.rows = rows;
    tabs.push_back(tab);
    advise_random(tensors.data(*weight), weight->nbytes);
    advise_random(tensors.data(*scales), scales->nbytes);
    advise_random(tensors.data(*biases), biases->nbytes);
  }
}

void NGramTables::gather(std::span<const std::uint64_t> rows, std::span<float> out) const {
  const std::size_t width = static_cast<std::size_t>(dims);
  if (rows.size() < tabs.size() || out.size() < tabs.size() * width) {
    throw std::logic_error("n-gram gather: rows or output too short");
  }
  const std::uint32_t per_word = 32 / static_cast<std::uint32_t>(bits);
  const std::uint32_t mask = (1u << bits) - 1;
  const std::size_t groups = width / 64;
  for (std::size_t t = 0; t < tabs.size(); ++t) {
    const Tab& tab = tabs[t];
    if (rows[t] >= tab.rows) throw std::logic_error("n-gram row out of range");
    // The mapped bytes may sit at any offset: read them with memcpy.
    const auto* words = reinterpret_cast<const std::uint8_t*>(tab.weights) +
                        rows[t] * static_cast<std::uint64_t>(row_words) * 4;
    const auto* scales = reinterpret_cast<const std::uint8_t*>(tab.scales) + rows[t] * groups * 2;
    const auto* biases = reinterpret_cast<const std::uint8_t*>(tab.biases) + rows[t] * groups * 2;
    float* dst = out.data() + t * width;
    for (std::size_t g = 0; g < groups; ++g) {
      std::uint16_t s16, b16;
      std::memcpy(&s16, scales + 2 * g, 2);
      std::memcpy(&b16, biases + 2 * g, 2);
      const float scale = bf16_to_float(s16);
      const float bias = bf16_to_float(b16);
      for (std::size_t f = g * 64; f < g * 64 + 64; ++f) {
        std::uint32_t word;
        std::memcpy(&word, words + 4 * (f / per_word), 4);
        const std::uint32_t field = (word >> ((f % per_word) * bits)) & mask;
        dst[f] = std::fma(scale, static_cast<float>(field), bias);
      }
    }
  }
}

}  // namespace kelvo
