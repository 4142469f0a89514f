// tensor_writer.cpp: safetensors files and quantised matrices for test folders.
#include "engine/models/testing/tensor_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "engine/protocol/json/json.h"

namespace kelvo::fixtures {

// Builds tensor plans and writes them out as safetensors files. A plan carries a fill closure, so
// the file's bytes for a tensor are produced only when write_safetensors reaches it, into one
// buffer reused for all. The closures own or share what they need, so plans can be copied and can
// outlive their inputs. Quantised matrices come either from real values (quantize_rows, then
// add_quantized) or from seeded draws (add_drawn_quantized). Header offsets and data both follow
// plan order and nbytes(), so a fill that writes another length would corrupt the file or overrun
// the buffer.
std::uint16_t bf16_from_float(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  // The addend carries into the upper half when the lower half is above 0x8000, or equals it and
  // the lowest kept bit is 1: 0x3F808000 stays at 0x3F80, while 0x3F818000 goes up to 0x3F82.
  u += 0x7FFFu + ((u >> 16) & 1u);
  return static_cast<std::uint16_t>(u >> 16);
}

float bf16_to_float(std::uint16_t bits) {
  const std::uint32_t u = std::uint32_t{bits} << 16;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

std::uint64_t dtype_bytes(std::string_view dtype) {
  static constexpr struct {
    std::string_view name;
    std::uint64_t size;
  } kSizes[] = {{"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1},
                {"I16", 2},  {"U16", 2}, {"F16", 2}, {"BF16", 2},    {"I32", 4},
                {"U32", 4},  {"F32", 4}, {"F64", 8}, {"I64", 8},     {"U64", 8}};
  for (const auto& s : kSizes) {
    if (s.name == dtype) return s.size;
  }
  // An unknown name makes TensorPlan::nbytes() 0 as well, so the functions that make plans from a
  // caller's dtype check it first.
  return 0;
}

std::uint64_t Rng::next() {
  // The state only ever advances by this odd constant, so it passes through all 2^64 values before
  // repeating; the mixing below works on a copy.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float Rng::uniform(float lo, float hi) {
  // 24 bits fit a float exactly, so the largest unit is 1 - 2^-24. More bits could round up to 1.
  const float unit = static_cast<float>(next() >> 40) * 0x1.0p-24f;  // [0, 1)
  return lo + (hi - lo) * unit;
}

std::uint64_t tensor_seed(std::uint64_t seed, std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the name
  // Without the cast, bytes from 0x80 up would sign-extend where char is signed, and the same name
  // would give another seed there.
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return Rng(seed ^ h).next();
}

std::uint64_t TensorPlan::nbytes() const {
  // Starting at 1 makes an empty shape a scalar of one element; a zero dimension makes the whole
  // tensor 0 bytes.
  std::uint64_t count = 1;
  for (std::int64_t d : shape) count *= static_cast<std::uint64_t>(d);
  return count * dtype_bytes(dtype);
}

Quantized quantize_rows(std::span<const float> values, std::int64_t rows, std::int64_t cols, int bits,
                        std::int64_t experts) {
  if ((bits != 4 && bits != 8) || cols <= 0 || cols % 64 != 0 || rows <= 0 || experts < 0 ||
      values.size() != static_cast<std::size_t>(std::max<std::int64_t>(experts, 1) * rows * cols)) {
    throw std::invalid_argument("quantize_rows: bad matrix shape or width");
  }
  Quantized q;
  q.experts = experts;
  q.rows = rows;
  q.cols = cols;
  q.bits = bits;
  const std::int64_t all_rows = std::max<std::int64_t>(experts, 1) * rows;
  const std::uint32_t levels = (1u << bits) - 1;
  const std::int64_t per_word = 32 / bits;
  // The words must start at zero because the codes are OR-ed in one by one.
  q.words.assign(static_cast<std::size_t>(all_rows * q.row_words()), 0);
  q.scales.resize(static_cast<std::size_t>(all_rows * q.groups()));
  q.biases.resize(q.scales.size());
  for (std::int64_t r = 0; r < all_rows; ++r) {
    for (std::int64_t g = 0; g < q.groups(); ++g) {
      const float* v = values.data() + r * cols + g * 64;
      float lo = v[0], hi = v[0];
      for (int j = 1; j < 64; ++j) {
        lo = std::min(lo, v[j]);
        hi = std::max(hi, v[j]);
      }
      // The floor keeps the division below finite for a group of equal values, where hi - lo is 0.
      const std::uint16_t s16 = bf16_from_float(std::max((hi - lo) / static_cast<float>(levels), 1e-8f));
      const std::uint16_t b16 = bf16_from_float(lo);
      q.scales[static_cast<std::size_t>(r * q.groups() + g)] = s16;
      q.biases[static_cast<std::size_t>(r * q.groups() + g)] = b16;
      // Codes are computed against the rounded scale and bias, the ones a reader will decode with.
      // For 4 bits, lo = -1 and hi = 2.75 the scale is 0.25, and 0.6 becomes round(6.4) = 6, which
      // decodes to 0.5.
      const float scale = bf16_to_float(s16), bias = bf16_to_float(b16);
      for (int j = 0; j < 64; ++j) {
        const float code = std::nearbyint((v[j] - bias) / scale);
        // Rounding the bias can put it above lo, and a rounded scale can push the top code past
        // `levels`. The clamp comes before the cast, since a negative float has no defined
        // unsigned value.
        const auto c = static_cast<std::uint32_t>(std::clamp(code, 0.0f, static_cast<float>(levels)));
        const std::int64_t col = g * 64 + j;
        // With 8 bits, column 70 goes to word 17 at bit 16. code_at splits the column the same
        // way, so the two must change together.
        q.words[static_cast<std::size_t>(r * q.row_words() + col / per_word)] |=
            c << ((col % per_word) * bits);
      }
    }
  }
  return q;
}

std::uint32_t code_at(const Quantized& q, std::int64_t r, std::int64_t c) {
  const std::int64_t per_word = 32 / q.bits;
  const std::uint32_t word = q.words[static_cast<std::size_t>(r * q.row_words() + c / per_word)];
  return (word >> ((c % per_word) * q.bits)) & ((1u << q.bits) - 1);
}

namespace {

// The closure holds a share of the vector, so copying a plan does not copy the data.
template <typename T>
std::function<void(std::uint8_t*)> copy_of(std::shared_ptr<const std::vector<T>> data) {
  return [data](std::uint8_t* out) { std::memcpy(out, data->data(), data->size() * sizeof(T)); };
}

std::vector<std::int64_t> quantized_shape(std::int64_t experts, std::int64_t rows, std::int64_t last) {
  // One expert still gives three dimensions, [1, rows, last]; only 0 means a plain matrix.
  if (experts > 0) return {experts, rows, last};
  return {rows, last};
}

}  // namespace

void add_quantized(std::vector<TensorPlan>& plans, const std::string& name, const Quantized& q) {
  auto words = std::make_shared<const std::vector<std::uint32_t>>(q.words);
  auto scales = std::make_shared<const std::vector<std::uint16_t>>(q.scales);
  auto biases = std::make_shared<const std::vector<std::uint16_t>>(q.biases);
  plans.push_back({name + ".weight", "U32", quantized_shape(q.experts, q.rows, q.row_words()), copy_of(words)});
  plans.push_back({name + ".scales", "BF16", quantized_shape(q.experts, q.rows, q.groups()), copy_of(scales)});
  plans.push_back({name + ".biases", "BF16", quantized_shape(q.experts, q.rows, q.groups()), copy_of(biases)});
}

void add_drawn_quantized(std::vector<TensorPlan>& plans, const std::string& name, std::int64_t experts,
                         std::int64_t rows, std::int64_t cols, int bits, float half_range,
                         std::uint64_t seed) {
  const std::uint64_t all_rows = static_cast<std::uint64_t>(std::max<std::int64_t>(experts, 1) * rows);
  const std::uint64_t words = all_rows * static_cast<std::uint64_t>(cols * bits / 32);
  const std::uint64_t groups = all_rows * static_cast<std::uint64_t>(cols / 64);
  const float levels = static_cast<float>((1u << bits) - 1);
  // For 4 bits and a half_range of 0.75 the base is 0.1, so scales fall in about 0.09 to 0.11. A
  // scale of 0.1 gets bias -0.75, and codes 0 and 15 decode to -0.75 and 0.75.
  const float base = 2.0f * half_range / levels;
  // The scales and the biases draw the same sequence, so each bias matches
  // its scale without keeping either.
  auto scale_of = [base](Rng& rng) { return bf16_to_float(bf16_from_float(base * rng.uniform(0.9f, 1.1f))); };
  plans.push_back({name + ".weight", "U32", quantized_shape(experts, rows, cols * bits / 32),
                   [words, seed](std::uint8_t* out) {
                     // A different stream from the scales' seed ^ 1, so codes and scales do not
                     // come from the same draws.
                     Rng rng(seed ^ 2);
                     std::uint64_t i = 0;
                     for (; i + 2 <= words; i += 2) {
                       // One draw fills two words. Its bits are uniform, so the 4- or 8-bit fields
                       // cut from it are too, and no code needs a draw of its own.
                       const std::uint64_t v = rng.next();
                       std::memcpy(out + 4 * i, &v, 8);
                     }
                     if (i < words) {
                       const auto v = static_cast<std::uint32_t>(rng.next());
                       std::memcpy(out + 4 * i, &v, 4);
                     }
                   }});
  plans.push_back({name + ".scales", "BF16", quantized_shape(experts, rows, cols / 64),
                   [groups, seed, scale_of](std::uint8_t* out) {
                     Rng rng(seed ^ 1);
                     for (std::uint64_t g = 0; g < groups; ++g) {
                       const std::uint16_t s = bf16_from_float(scale_of(rng));
                       std::memcpy(out + 2 * g, &s, 2);
                     }
                   }});
  plans.push_back({name + ".biases", "BF16", quantized_shape(experts, rows, cols / 64),
                   [groups, seed, scale_of, levels](std::uint8_t* out) {
                     // This seed, and the single draw per group, must stay the same as in the
                     // ".scales" fill, or a group's bias would be computed from another scale.
                     Rng rng(seed ^ 1);
                     for (std::uint64_t g = 0; g < groups; ++g) {
                       const std::uint16_t b = bf16_from_float(-scale_of(rng) * levels / 2.0f);
                       std::memcpy(out + 2 * g, &b, 2);
                     }
                   }});
}

namespace {

// Anything but F32 is stored as BF16, so callers run check_float_dtype before making a plan that
// uses this.
void store_floats(std::uint8_t* out, const std::string& dtype, std::size_t i, float v) {
  if (dtype == "F32") {
    std::memcpy(out + 4 * i, &v, 4);
  } else {  // BF16
    const std::uint16_t b = bf16_from_float(v);
    std::memcpy(out + 2 * i, &b, 2);
  }
}

void check_float_dtype(const std::string& name, const std::string& dtype) {
  if (dtype != "F32" && dtype != "BF16") throw std::invalid_argument("float tensor " + name + ": dtype " + dtype);
}

}  // namespace

TensorPlan float_tensor(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                        std::vector<float> values) {
  check_float_dtype(name, dtype);
  auto data = std::make_shared<const std::vector<float>>(std::move(values));
  TensorPlan plan{name, dtype, std::move(shape), nullptr};
  // Checked before the fill is attached, because the fill writes as many elements as `data` has,
  // whatever the shape says.
  if (plan.nbytes() != data->size() * dtype_bytes(dtype)) {
    throw std::invalid_argument("float tensor " + name + ": value count does not match the shape");
  }
  plan.fill = [data, dtype](std::uint8_t* out) {
    for (std::size_t i = 0; i < data->size(); ++i) store_floats(out, dtype, i, (*data)[i]);
  };
  return plan;
}

TensorPlan uniform_tensor(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                          float lo, float hi, std::uint64_t seed) {
  check_float_dtype(name, dtype);
  TensorPlan plan{name, dtype, std::move(shape), nullptr};
  const std::size_t count = plan.nbytes() / dtype_bytes(dtype);
  plan.fill = [=](std::uint8_t* out) {
    // The generator is created inside the fill, so calling it again gives the same bytes.
    Rng rng(seed);
    for (std::size_t i = 0; i < count; ++i) store_floats(out, dtype, i, rng.uniform(lo, hi));
  };
  return plan;
}

TensorPlan random_bytes_tensor(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                               std::uint64_t seed) {
  // An unknown dtype would otherwise pass as a tensor of 0 bytes.
  if (dtype_bytes(dtype) == 0) throw std::invalid_argument("tensor " + name + ": unknown dtype " + dtype);
  TensorPlan plan{name, dtype, std::move(shape), nullptr};
  const std::uint64_t bytes = plan.nbytes();
  plan.fill = [bytes, seed](std::uint8_t* out) {
    Rng rng(seed);
    for (std::uint64_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(rng.next());
  };
  return plan;
}

namespace {

// The file's first 8 + N bytes: the header length and the header, padded with
// spaces to 8 modulo 16.
std::string file_head(const std::vector<const TensorPlan*>& plans) {
  json::Value header = json::Value::object();
  json::Value meta = json::Value::object();
  meta.set("format", "mlx");
  header.set("__metadata__", std::move(meta));
  std::uint64_t offset = 0;
  for (const TensorPlan* p : plans) {
    json::Value entry = json::Value::object();
    entry.set("dtype", p->dtype);
    json::Value shape = json::Value::array();
    for (std::int64_t d : p->shape) shape.push(static_cast<long long>(d));
    entry.set("shape", std::move(shape));
    json::Value offsets = json::Value::array();
    // Offsets count from the start of the data section and the end is exclusive: tensors of 100
    // and 20 bytes get [0, 100] and [100, 120].
    offsets.push(static_cast<unsigned long long>(offset));
    offsets.push(static_cast<unsigned long long>(offset + p->nbytes()));
    entry.set("data_offsets", std::move(offsets));
    header.set(p->name, std::move(entry));
    offset += p->nbytes();
  }
  // A dump of 100 bytes gets 4 spaces, since 8 + 104 = 112 = 7 x 16. JSON allows trailing spaces,
  // and the length stored below includes them.
  std::string text = header.dump();
  // 8 + N a multiple of 16: the data section starts 16-byte aligned.
  text.append((24 - text.size() % 16) % 16, ' ');
  std::string head(8, '\0');
  // Shifting puts the lowest byte first whatever the host's byte order.
  for (int i = 0; i < 8; ++i) head[i] = static_cast<char>(std::uint64_t{text.size()} >> (8 * i));
  return head + text;
}

}  // namespace

void write_safetensors(const std::string& path, const std::vector<const TensorPlan*>& plans) {
  const std::string head = file_head(plans);
  std::uint64_t largest = 0;
  // The buffer is sized for the largest tensor, so memory use follows that one and not the whole
  // file.
  for (const TensorPlan* p : plans) largest = std::max(largest, p->nbytes());

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("Cannot write " + path);
  // Closes the file if allocating the buffer or a fill throws.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  bool ok = std::fwrite(head.data(), 1, head.size(), file) == head.size();
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(largest));
  for (const TensorPlan* p : plans) {
    if (!ok) break;
    const std::size_t n = static_cast<std::size_t>(p->nbytes());
    // An empty tensor has a header entry but no data; its fill is not called, as the buffer may
    // itself be empty.
    if (n == 0) continue;
    p->fill(buffer.data());
    ok = std::fwrite(buffer.data(), 1, n, file) == n;
  }
  // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close.
  // Releasing first keeps `closer` from closing the file twice.
  if (std::fclose(closer.release()) != 0) ok = false;
  if (!ok) throw std::runtime_error("Cannot write " + path);
}

void write_safetensors_header(const std::string& path, const std::vector<const TensorPlan*>& plans) {
  const std::string head = file_head(plans);
  std::uint64_t data = 0;
  for (const TensorPlan* p : plans) data += p->nbytes();
  // O_TRUNC matters beyond the header: old contents left in place would show up in the data
  // section instead of zeros.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Cannot write " + path);
  // A short write counts as a failure. ftruncate then extends the file to its full length without
  // writing the data.
  bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
            ::ftruncate(fd, static_cast<off_t>(head.size() + data)) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) throw std::runtime_error("Cannot write " + path);
}

void write_safetensors(const std::string& path, const std::vector<TensorPlan>& plans) {
  std::vector<const TensorPlan*> list;
  list.reserve(plans.size());
  // The pointers refer to the caller's elements, which stay in place for the duration of the call.
  for (const TensorPlan& p : plans) list.push_back(&p);
  write_safetensors(path, list);
}

}  // namespace kelvo::fixtures
