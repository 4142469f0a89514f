// qwen35_weights.cpp: Qwen35 weight binding: matrices, expert parts, the
// Qwen4 extras, text runs, tensor views and the layer records.
//
// Every view is checked before a kernel can read it: each matrix's widths
// and expert count against those its kernels use, each single tensor's dtype
// and element count ("Unsupported weight layout in " + name). Widths, from
// the configuration: H hidden, QW = heads x head_dim, KVW = kv heads x
// head_dim, C = 2 Hk Dk + Hv Dv, VV = Hv Dv, hv = Hv, I the MLP, E experts,
// Im the expert MLP, Is the shared expert.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "engine/models/qwen35.h"
#include "engine/models/weight_views.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Looks up the model's tensors by name, checks their types and shapes against the configuration,
// and stores GPU views of them in the layer records. bind_weights drives the work: qlinear binds
// matrices, tensor binds single tensors, and hc_mix and bind_qwen4 add the parts needed when
// hc_count is at least 1. Without streaming, wrap_text_runs must run first, because tensor indexes
// the runs it builds. With streaming, tensor reads copies into shared chunks, while expert
// matrices leave just file ranges in expert_parts. A failed check throws from here, and what was
// bound before it stays in the members.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

using weight_views::elements;
using weight_views::page_size;
using weight_views::round_down;
using weight_views::round_up;

// Matches at the start of the name: rfind with position 0 cannot find a later occurrence. So
// "visual.x" counts and "language_model.visual.x" does not, unlike weight_split, which looks for
// the words anywhere.
bool is_vision_name(const std::string& name) {
  for (const char* p : {"vision_tower.", "model.visual.", "visual.", "model.vision_tower."}) {
    if (name.rfind(p, 0) == 0) return true;
  }
  return false;
}

// The widths its kernels use, or the layout message.
void expect(const QLinear& q, const std::string& name, i64 in, i64 out, i64 experts = 0) {
  // The expert count defaults to 0, so a three-dimensional matrix with experts is refused wherever
  // a plain one is expected, even if its widths fit.
  if (q.in_dim != in || q.out_dim != out || q.experts != experts) {
    fail("Unsupported weight layout in " + name);
  }
}

// A BF16 tensor of `count` elements (Qwen4 extras).
const TensorRef& check_bf16(const SafeTensors& st, const std::string& name, i64 count) {
  // Compares the total element count and not the shape. A caller that depends on the order of the
  // axes must check that itself, as bind_qwen4 does for its convolution.
  const TensorRef& t = st.get(name);
  if (elements(t) != count || t.dtype != "BF16") fail("Unsupported Qwen4 weight layout in " + name);
  return t;
}

// A single tensor of one of the dtypes and `count` elements, else the layout
// message.
void expect_tensor(const SafeTensors& st, const std::string& name, i64 count, const char* dtype,
                   const char* other_dtype = nullptr) {
  // As in check_bf16, the shape is free as long as the element count fits. The second dtype is for
  // tensors that the caller converts, such as A_log.
  const TensorRef& t = st.get(name);
  const bool dtype_ok = t.dtype == dtype || (other_dtype != nullptr && t.dtype == other_dtype);
  if (!dtype_ok || elements(t) != count) fail("Unsupported weight layout in " + name);
}

// Reads `n` bytes at `offset` of `path` with positioned reads of at most
// 1 GiB; false when the file cannot be opened, a read fails or it ends early.
bool read_exact(const std::string& path, u64 offset, u64 n, std::uint8_t* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  // One read may return fewer bytes than asked, so the loop advances by what arrived until nothing
  // is left. A request for 0 bytes succeeds without reading.
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, std::min<u64>(n, 1ull << 30), static_cast<off_t>(offset));
    // A signal interrupted the read before it delivered data, so the same range is tried again.
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the file with bytes still owed, which counts as failure just
    // like an error. Leaving by break, not return, lets the descriptor be closed below.
    if (got <= 0) {
      ok = false;
      break;
    }
    out += got;
    offset += static_cast<u64>(got);
    n -= static_cast<u64>(got);
  }
  ::close(fd);
  return ok;
}

}  // namespace

// --- Matrices -----------------------------------------------------------------

QLinear Qwen35::qlinear(const std::string& name) {
  QLinear q;
  const TensorRef* w = tensors.find(name + ".weight");
  const TensorRef* s = tensors.find(name + ".scales");
  // A missing matrix is not an error here: the caller gets an empty QLinear and has to test
  // present() or the widths before using it.
  if (w == nullptr) return q;
  const std::string layout = "Unsupported quantised weight layout in " + name;
  // The presence of scales is what marks a matrix as quantised; without them the BF16 branch
  // further down decides.
  if (s != nullptr) {
    const std::size_t d = w->shape.size();
    if (d != 2 && d != 3) fail(layout);  // before shape[d - 2] is read
    const i64 out = w->shape[d - 2];
    // One scale covers a group of 64 inputs, so the scales give the true width: 8 groups mean 512
    // inputs. If the scales have too few dimensions, 64 stands in to keep the arithmetic defined,
    // and the dimension check below refuses the matrix.
    const i64 in = s->shape.size() >= d ? s->shape[d - 1] * 64 : 64;
    // The weights are packed in 32-bit words, so bits per value follow from words per row: 64
    // words for 512 inputs give 64 x 32 / 512 = 4, and 128 words give 8. A width of 0 yields 0
    // bits and is refused.
    const i64 bits = in != 0 ? w->shape[d - 1] * 32 / in : 0;
    const i64 experts = d == 3 ? w->shape[0] : 0;
    if (bits != 4 && bits != 8) fail("Unsupported quantisation (" + std::to_string(bits) + " bits) in " + name);
    const TensorRef* b = tensors.find(name + ".biases");
    // The last term catches what the division above rounded away: 65 words for 512 inputs also
    // give 4 bits, but 65 x 32 = 2080 is not 4 x 512 = 2048. The INT32_MAX bounds keep the casts
    // below from truncating.
    const bool ok = w->dtype == "U32" && s->dtype == "BF16" && b != nullptr && b->dtype == "BF16" &&
                    b->shape == s->shape && s->shape.size() == d && s->shape[d - 2] == out &&
                    (d != 3 || s->shape[0] == experts) && out >= 1 && out <= INT32_MAX &&
                    in <= INT32_MAX && experts <= INT32_MAX && w->shape[d - 1] * 32 == bits * in;
    if (!ok) fail(layout);
    q.out_dim = static_cast<std::int32_t>(out);
    q.in_dim = static_cast<std::int32_t>(in);
    q.bits = static_cast<std::uint32_t>(bits);
    q.experts = static_cast<std::int32_t>(experts);
    // Both limits are the same row size, 64 packed words: 512 x 4 and 256 x 8 are each 2048 bits.
    // Another width is marked generic, which is accepted for Qwen4 matrices without experts and
    // refused otherwise.
    if (in % (bits == 4 ? 512 : 256) != 0) {
      if (config.hc_count < 1 || experts != 0) fail("Unsupported matrix shape in " + name);
      q.generic = true;
    } else if (streaming && experts >= 1) {
      if (bits != 4) fail("Streaming experts needs 4-bit experts: " + name);
      // bind_weights starts a list per expert layer before it binds the matrices; this covers a
      // call made before any list exists, since back() on an empty vector is undefined.
      if (expert_parts.empty()) expert_parts.emplace_back();
      // The order matters: parts are identified by position. With bind_weights calling for gate,
      // up and down in turn, a layer's list holds nine parts, weight, scales and biases of each.
      for (const char* suffix : {".weight", ".scales", ".biases"}) {
        expert_part(name + suffix, expert_parts.back(), q.experts);
      }
      // Leaves with the widths and expert count set but no views, so the caller can still check
      // the layout while the expert data stays in the file.
      return q;
    }
    q.weight = tensor(name + ".weight");
    q.scales = tensor(name + ".scales");
    q.biases = tensor(name + ".biases");
    return q;
  }
  // Unquantised matrices are taken for Qwen4 alone, as two-dimensional BF16 with a width that is a
  // multiple of 32. They are recorded as 16-bit and generic, without scales or biases.
  if (config.hc_count >= 1 && w->dtype == "BF16" && w->shape.size() == 2 && w->shape[1] % 32 == 0 &&
      w->shape[0] <= INT32_MAX && w->shape[1] <= INT32_MAX) {
    q.in_dim = static_cast<std::int32_t>(w->shape[1]);
    q.out_dim = static_cast<std::int32_t>(w->shape[0]);
    q.bits = 16;
    q.generic = true;
    q.weight = tensor(name + ".weight");
    return q;
  }
  // No return is needed after this call because fail is declared noreturn.
  fail("Unquantised weights are not supported yet: " + name);
}

// Records where one tensor's experts lie in the file: file index, offset of the first expert, and
// bytes per expert. The experts are the first axis, so each one's bytes are contiguous, and a
// tensor of 6400 bytes with 64 experts has slices of 100. The size must divide evenly; a count of
// 0 or less accepts just an empty tensor and avoids dividing by zero.
void Qwen35::expert_part(const std::string& name, std::vector<ExpertCache::Part>& parts, int experts) {
  const TensorRef& t = tensors.get(name);
  const bool divisible = experts > 0 ? t.nbytes % static_cast<u64>(experts) == 0 : t.nbytes == 0;
  if (!divisible) fail("Unsupported mixture-of-experts layout in " + name);
  parts.push_back({t.file, t.offset, experts > 0 ? t.nbytes / static_cast<u64>(experts) : 0});
}

// Adds up tensor sizes by use, from the table of `st` alone, so it needs nothing bound beforehand.
// Vision and "mtp." tensors are in none of the sums, and n-gram tables are tested before experts,
// so a name matching both counts as a table.
WeightSplit Qwen35::weight_split(const SafeTensors& st) {
  WeightSplit w;
  for (const auto& [name, t] : st.tensors()) {
    if (name.find("visual") != std::string::npos || name.find("vision") != std::string::npos ||
        name.find("mtp.") != std::string::npos) {
      continue;
    }
    if (NGramTables::is_table(name)) {
      w.ngram_bytes += t.nbytes;
    } else if (name.find("switch_mlp.") != std::string::npos) {
      w.expert_bytes += t.nbytes;
      // One tensor per layer, the gate projection's weight, serves as the layer counter; counting
      // other expert tensors too would inflate it. The expert count is overwritten each time, so
      // the last such tensor visited sets it.
      if (name.find("switch_mlp.gate_proj.weight") != std::string::npos) {
        ++w.expert_layers;
        w.experts = t.shape.empty() ? 1 : static_cast<std::uint32_t>(t.shape[0]);
      }
    } else {
      w.resident_bytes += t.nbytes;
    }
  }
  // The average size of one expert in one layer, over its weights, scales and biases: 800 bytes in
  // 2 layers of 4 experts give 100. The guard keeps both divisors from being zero.
  if (w.expert_layers >= 1 && w.experts >= 1) w.bytes_per_expert = w.expert_bytes / w.expert_layers / w.experts;
  return w;
}

// --- Qwen4 extras ---------------------------------------------------------------

HcMix Qwen35::hc_mix(const std::string& p, bool gated) {
  // The streams lie side by side in one vector, so 2 streams of hidden size 512 make a width of
  // 1024.
  const i64 streams = static_cast<i64>(config.hc_count) * config.hidden_size;
  HcMix m;
  m.gated = gated;
  check_bf16(tensors, p + ".hc_norm.weight", streams);
  m.norm = tensor(p + ".hc_norm.weight");
  m.down = qlinear(p + ".input_mix_weight_down");
  m.up = qlinear(p + ".input_mix_weight_up");
  // The two matrices form a low-rank pair, from the streams' width down and back up to it. A gated
  // mixer's down matrix has hc_count extra outputs that the up matrix does not take: rank 32 with
  // 2 streams means 34 outputs down and 32 inputs up.
  const bool ok = m.down.present() && m.up.present() && m.down.in_dim == streams &&
                  m.down.out_dim == config.hc_lowrank + (gated ? config.hc_count : 0) &&
                  m.up.in_dim == config.hc_lowrank && m.up.out_dim == m.down.in_dim;
  if (!ok) {
    fail("Unsupported Qwen4 gated residual in " + p +
         " (a checkpoint with a separate block_inject_weight needs mlx-lm's conversion)");
  }
  return m;
}

// Reads layer.linear to decide whether an indexer is expected, so bind_weights has to set that
// flag before calling.
void Qwen35::bind_qwen4(Layer& layer, const std::string& lp, int index) {
  const i64 streams = static_cast<i64>(config.hc_count) * config.hidden_size;
  layer.attn_hc = hc_mix(lp + "attn_hyper_connection", true);
  layer.mlp_hc = hc_mix(lp + "mlp_hyper_connection", true);
  if (!layer.linear) {
    const std::string p = lp + "self_attn.indexer.";
    // One matrix yields indexer_n_heads + 1 vectors of indexer_head_dim: with 4 heads of 32 it
    // must have 160 outputs.
    layer.indexer_qk = qlinear(p + "index_qk_proj");
    if (!layer.indexer_qk.present() || layer.indexer_qk.in_dim != config.hidden_size ||
        layer.indexer_qk.out_dim != (config.indexer_n_heads + 1) * config.indexer_head_dim) {
      fail("Unsupported Qwen4 indexer in layer " + std::to_string(index));
    }
    check_bf16(tensors, p + "q_layernorm.weight", config.indexer_head_dim);
    check_bf16(tensors, p + "k_layernorm.weight", config.indexer_head_dim);
    layer.indexer_q_norm = tensor(p + "q_layernorm.weight");
    layer.indexer_k_norm = tensor(p + "k_layernorm.weight");
  }
  // At most one layer matches, and a ple_layer of -1 matches none, which is how a model goes
  // without the n-gram layer.
  if (index == config.ple_layer) {
    const std::string p = lp + "ple.";
    layer.ple = true;
    layer.ple_key = qlinear(p + "key_proj");
    layer.ple_value = qlinear(p + "value_proj");
    if (!layer.ple_key.present() || !layer.ple_value.present() || layer.ple_key.in_dim != config.ple_embed_dim ||
        layer.ple_key.out_dim != streams || layer.ple_value.in_dim != config.ple_embed_dim ||
        layer.ple_value.out_dim != config.hidden_size) {
      fail("Unsupported Qwen4 n-gram embedding layer");
    }
    for (const char* n : {"norm_key.weight", "norm_query.weight", "norm_conv.weight"}) {
      check_bf16(tensors, p + n, streams);
    }
    const TensorRef& conv = check_bf16(tensors, p + "conv1d.weight", config.ple_conv_kernel_size * streams);
    // The element count is the same whichever axis comes first, so the first axis is checked
    // separately to be the streams' width.
    if ((conv.shape.empty() ? 1 : conv.shape[0]) != streams) fail("Unsupported Qwen4 n-gram convolution layout");
    layer.ple_norm_key = tensor(p + "norm_key.weight");
    layer.ple_norm_query = tensor(p + "norm_query.weight");
    layer.ple_norm_conv = tensor(p + "norm_conv.weight");
    layer.ple_conv = tensor(p + "conv1d.weight");
  }
}

// --- Views ----------------------------------------------------------------------

void Qwen35::wrap_text_runs() {
  const u64 P = page_size(), M = ctx.device->max_buffer_length();
  const auto& files = tensors.files();
  // Gives each file a list, even if it stays empty, because tensor indexes text_runs by file
  // without a bounds check.
  text_runs.assign(files.size(), {});
  // (start, end, skip) of every tensor, per file.
  std::vector<std::vector<std::tuple<u64, u64, bool>>> lists(files.size());
  for (const auto& [name, t] : tensors.tensors()) {
    const bool skip = is_vision_name(name) || NGramTables::is_table(name);
    lists[static_cast<std::size_t>(t.file)].emplace_back(t.offset, t.offset + t.nbytes, skip);
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    auto& list = lists[f];
    const bool whole = file_bufs[f].buf != nullptr;
    if (list.empty()) continue;
    // The buffer over the whole file already serves every tensor in it. Runs are still built when
    // the file holds vision tensors or n-gram tables, so that text weights are bound through views
    // that leave those out where pages allow.
    if (whole && std::none_of(list.begin(), list.end(), [](const auto& e) { return std::get<2>(e); })) continue;
    // Tensors come in the order of the table, not of the file. Sorting by start offset lets
    // neighbours be joined and leaves the runs in ascending order, which tensor relies on.
    std::sort(list.begin(), list.end());
    std::size_t i = 0;
    while (i < list.size()) {
      if (std::get<2>(list[i])) {
        ++i;
        continue;
      }
      // Runs begin and end on page boundaries. With pages of 16384 bytes, a tensor from 20000 to
      // 50000 gives a run from 16384 to 65536, so two runs can share a page.
      const u64 start = round_down(std::get<0>(list[i]), P);
      u64 end = std::get<1>(list[i]);
      // On leaving the loop, i points at the first tensor not taken, either a skipped one or one
      // that would push the run past the largest buffer, and the outer loop goes on from there.
      for (++i; i < list.size() && !std::get<2>(list[i]); ++i) {
        // Takes the larger end, so a tensor that ends before its predecessor does not shrink the
        // run.
        const u64 joined = std::max(end, std::get<1>(list[i]));
        if (!whole && round_up(joined, P) - start > M) break;
        end = joined;
      }
      // Rounding up the last tensor can pass the end of the file, so the end is cut to the file's
      // size.
      end = std::min(round_up(end, P), files[f].size);
      metal::GBuf view = ctx.wrap(const_cast<std::uint8_t*>(files[f].addr) + start, end - start);
      text_runs[f].push_back({start, end, std::move(view)});
    }
  }
}

// Returns a view of one tensor by one of three ways: a copy read into a chunk when streaming, a
// private copy when its offset is misaligned, or a view into a run or file buffer. weight_bytes_
// grows by the tensor's own size in all three, without padding.
metal::GBuf Qwen35::tensor(const std::string& name) {
  const TensorRef& t = tensors.get(name);
  if (streaming) {
    const u64 c = round_up(t.nbytes, 256), chunk = 268435456;
    // Tensors are packed one after another at multiples of 256 bytes, so 1000 bytes use 1024. When
    // the last chunk has too little room a new one is started and the rest of the old one stays
    // unused; read_used refers to the last chunk alone.
    if (read_chunks.empty() || read_chunks.back().buf->length() < read_used + c) {
      // Small tensors share a chunk of 256 MiB, while one that would not fit gets a buffer of its
      // own rounded size.
      read_chunks.push_back(ctx.alloc(t.nbytes + 255 < chunk ? chunk : c, "weights"));
      read_used = 0;
    }
    metal::GBuf view = read_chunks.back();
    view.off = read_used;
    read_used += c;
    if (!read_exact(tensors.files()[static_cast<std::size_t>(t.file)].path, t.offset, t.nbytes,
                    view.ptr<std::uint8_t>())) {
      fail("Cannot read the model weight " + name);
    }
    weight_bytes_ += t.nbytes;
    return view;
  }
  // Keeps a pointer to the table's record, so the table must stay in place for as long as bound_
  // is used.
  bound_.push_back(&t);
  // A view needs an offset that is a multiple of 4: a tensor at 4100 can be viewed in place, one
  // at 4098 is copied to the start of a new buffer. Page-aligned runs do not change this
  // remainder.
  if (t.offset % 4 != 0) {
    metal::GBuf copy = ctx.alloc(t.nbytes);
    std::memcpy(copy.ptr(), tensors.data(t), t.nbytes);
    weight_bytes_ += t.nbytes;
    return copy;
  }
  weight_bytes_ += t.nbytes;
  const auto f = static_cast<std::size_t>(t.file);
  metal::GBuf view;
  const TextRun* run = nullptr;
  for (const TextRun& r : text_runs[f]) {
    // The last run that starts at or before the tensor wins, which depends on the runs being in
    // ascending order. Where two runs share a page, both show the same bytes.
    if (r.start <= t.offset) run = &r;
  }
  if (run != nullptr && run->end >= t.offset + t.nbytes) {
    // The offset is rebased to the run: a tensor at 20000 in a run starting at 16384 lies at 3616.
    view = {run->view.buf, t.offset - run->start};
  } else if (file_bufs[f].buf != nullptr) {
    view = {file_bufs[f].buf, t.offset};
  } else {
    fail("The model weight " + name + " is not in any GPU buffer.");
  }
  // Many tensors share a buffer, so it is listed once. The copies made above return earlier and
  // are not listed.
  if (std::find(warm_list.begin(), warm_list.end(), view.buf) == warm_list.end()) warm_list.push_back(view.buf);
  return view;
}

// --- Binding ---------------------------------------------------------------------

void Qwen35::bind_weights() {
  const Qwen35Config& c = config;
  // The products are formed in 64 bits to keep them from overflowing int. For example, 16 key
  // heads of 128 and 32 value heads of 128 give C = 2 x 2048 + 4096 = 8192.
  const i64 H = c.hidden_size, QW = static_cast<i64>(c.num_attention_heads) * c.head_dim;
  const i64 KVW = static_cast<i64>(c.num_key_value_heads) * c.head_dim;
  const i64 hv = c.linear_num_value_heads, VV = hv * c.linear_value_head_dim;
  const i64 C = 2 * static_cast<i64>(c.linear_num_key_heads) * c.linear_key_head_dim + VV;
  const bool qwen4 = c.hc_count >= 1;

  // The embedding, always 4-bit group-64: its width is read, not assumed.
  const std::string embed = prefix + "embed_tokens";
  {
    const TensorRef& w = tensors.get(embed + ".weight");
    const TensorRef& s = tensors.get(embed + ".scales");
    const TensorRef& b = tensors.get(embed + ".biases");
    const bool two_d = w.shape.size() == 2 && s.shape.size() == 2;
    const i64 in = two_d ? s.shape[1] * 64 : 0;
    const i64 bits = in != 0 ? w.shape[1] * 32 / in : 0;
    if (two_d && bits != 4) fail("Unsupported quantisation (" + std::to_string(bits) + " bits) in " + embed);
    // A word holds eight 4-bit values and a scale covers 64, so H = 512 needs 64 words and 8
    // groups per row. There may be more rows than vocab_size, but not fewer.
    const bool ok = two_d && w.dtype == "U32" && s.dtype == "BF16" && b.dtype == "BF16" && b.shape == s.shape &&
                    s.shape[0] == w.shape[0] && w.shape[0] >= c.vocab_size && w.shape[1] * 8 == H &&
                    s.shape[1] * 64 == H;
    if (!ok) fail("Unsupported quantised weight layout in " + embed);
    embed_weight = tensor(embed + ".weight");
    embed_scales = tensor(embed + ".scales");
    embed_biases = tensor(embed + ".biases");
  }
  if (!qwen4) {
    expect_tensor(tensors, prefix + "norm.weight", H, "BF16");
    final_norm = tensor(prefix + "norm.weight");
  } else {
    final_hc = hc_mix(prefix + "hyper_connection_mixer", false);
  }

  // The head takes a map, so a head off the fast tiling would fail every
  // pass: it is refused here.
  std::string head_name = embed;
  // The last "model." in the prefix is cut out and "lm_head." put in its place:
  // "language_model.model." becomes "language_model.lm_head.". Searching from the front would hit
  // the end of "language_model" instead. The prefix must contain "model.".
  const std::size_t at = prefix.rfind("model.");
  const std::string lm_head = prefix.substr(0, at) + "lm_head." + prefix.substr(at + 6);
  if (!c.tie_word_embeddings && tensors.find(lm_head + "weight") != nullptr) {
    head_name = lm_head.substr(0, lm_head.size() - 1);
    head = qlinear(head_name);
    if (head.in_dim != H || head.out_dim < c.vocab_size || head.experts != 0) {
      fail("Unsupported weight layout in " + head_name);
    }
  } else {
    // Used for tied embeddings and also when no separate head exists in the files. The head shares
    // the embedding's views, so no bytes are counted twice, and its outputs stop at vocab_size
    // even if the embedding has more rows.
    head.weight = embed_weight;
    head.scales = embed_scales;
    head.biases = embed_biases;
    head.in_dim = c.hidden_size;
    head.out_dim = c.vocab_size;
    head.bits = 4;
  }
  // The embedding check alone would let a hidden size of 256 through; as a 4-bit tied head it is
  // refused here, since 256 is not a multiple of 512.
  if (head.generic || head.in_dim % (head.bits == 8 ? 256 : 512) != 0) {
    fail("Unsupported matrix shape in " + head_name);
  }

  layers.resize(static_cast<std::size_t>(c.num_hidden_layers));
  int linear_count = 0, attention_count = 0;
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    Layer& layer = layers[static_cast<std::size_t>(i)];
    const std::string lp = prefix + "layers." + std::to_string(i) + ".";
    const std::string index = std::to_string(i);
    // The last layer of each interval is attention: with an interval of 4, layers 0 to 2 are
    // linear and layer 3 is not. An interval of 0 makes all layers linear.
    layer.linear = c.full_attention_interval == 0 || (i + 1) % c.full_attention_interval != 0;
    if (!qwen4) {
      for (const char* n : {"input_layernorm.weight", "post_attention_layernorm.weight"}) {
        expect_tensor(tensors, lp + n, H, "BF16");
      }
      layer.input_layernorm = tensor(lp + "input_layernorm.weight");
      layer.post_attention_layernorm = tensor(lp + "post_attention_layernorm.weight");
    } else {
      bind_qwen4(layer, lp, i);
    }

    if (layer.linear) {
      const std::string p = lp + "linear_attn.";
      // These three tables run in parallel, so an entry added or moved in one must be changed in
      // the others. The widths are pairs of inputs and outputs.
      QLinear* m[] = {&layer.in_proj_qkv, &layer.in_proj_z, &layer.in_proj_a, &layer.in_proj_b, &layer.out_proj};
      const char* names[] = {"in_proj_qkv", "in_proj_z", "in_proj_a", "in_proj_b", "out_proj"};
      const i64 widths[5][2] = {{H, C}, {H, VV}, {H, hv}, {H, hv}, {VV, H}};
      for (int k = 0; k < 5; ++k) {
        *m[k] = qlinear(p + names[k]);
        if (!m[k]->present()) fail("Unsupported DeltaNet layout in layer " + index);
        expect(*m[k], p + names[k], widths[k][0], widths[k][1]);
      }
      expect_tensor(tensors, p + "conv1d.weight", C * 4, "BF16");
      layer.conv1d = tensor(p + "conv1d.weight");
      expect_tensor(tensors, p + "A_log", hv, "F32", "BF16");
      const TensorRef& a = tensors.get(p + "A_log");
      if (a.dtype == "F32") {
        layer.A_log = tensor(p + "A_log");
      } else {
        const i64 n = a.shape.empty() ? 1 : a.shape[0];
        layer.A_log = ctx.alloc(static_cast<u64>(n) * 4, "A_log");
        const std::uint8_t* src = tensors.data(a);
        auto* dst = layer.A_log.ptr<std::uint32_t>();
        for (i64 k = 0; k < n; ++k) {
          std::uint16_t h;
          std::memcpy(&h, src + 2 * k, 2);
          // BF16 is the upper half of an F32, so shifting by 16 converts exactly: 0x3F80 becomes
          // 0x3F800000, which is 1.0.
          dst[k] = static_cast<std::uint32_t>(h) << 16;
        }
      }
      if (i == 0) {
        // The element count passes for either axis order, so the last axis tells them apart: if it
        // is not 1, norm_offset becomes 1. Layer 0 decides for the whole model.
        const TensorRef& conv = tensors.get(p + "conv1d.weight");
        if (!conv.shape.empty() && conv.shape.back() != 1) norm_offset = 1.0f;
      }
      expect_tensor(tensors, p + "dt_bias", hv, "BF16");
      expect_tensor(tensors, p + "norm.weight", c.linear_value_head_dim, "BF16");
      layer.dt_bias = tensor(p + "dt_bias");
      layer.delta_norm = tensor(p + "norm.weight");
      // Linear and attention layers are numbered separately without gaps. With an interval of 2,
      // layers 0 and 2 get linear_index 0 and 1, and layers 1 and 3 get attn_index 0 and 1.
      layer.linear_index = linear_count++;
    } else {
      const std::string p = lp + "self_attn.";
      layer.q_proj = qlinear(p + "q_proj");
      layer.k_proj = qlinear(p + "k_proj");
      layer.v_proj = qlinear(p + "v_proj");
      layer.o_proj = qlinear(p + "o_proj");
      for (const QLinear* q : {&layer.q_proj, &layer.k_proj, &layer.v_proj, &layer.o_proj}) {
        if (!q->present()) fail("Unsupported attention layout in layer " + index);
      }
      // q_proj yields twice the width that o_proj takes in, unlike the key and value projections,
      // which have a single width each.
      expect(layer.q_proj, p + "q_proj", H, 2 * QW);
      expect(layer.k_proj, p + "k_proj", H, KVW);
      expect(layer.v_proj, p + "v_proj", H, KVW);
      expect(layer.o_proj, p + "o_proj", QW, H);
      expect_tensor(tensors, p + "q_norm.weight", c.head_dim, "BF16");
      expect_tensor(tensors, p + "k_norm.weight", c.head_dim, "BF16");
      layer.q_norm = tensor(p + "q_norm.weight");
      layer.k_norm = tensor(p + "k_norm.weight");
      layer.attn_index = attention_count++;
    }

    const std::string p = lp + "mlp.";
    if (c.num_experts < 1) {
      layer.gate_proj = qlinear(p + "gate_proj");
      layer.up_proj = qlinear(p + "up_proj");
      layer.down_proj = qlinear(p + "down_proj");
      if (!layer.gate_proj.present() || !layer.up_proj.present() || !layer.down_proj.present()) {
        fail("Unsupported MLP layout in layer " + index);
      }
      expect(layer.gate_proj, p + "gate_proj", H, c.intermediate_size);
      expect(layer.up_proj, p + "up_proj", H, c.intermediate_size);
      expect(layer.down_proj, p + "down_proj", c.intermediate_size, H);
      continue;
    }
    // Has to come before the expert matrices, because qlinear appends their parts to the last
    // list. Without streaming the list stays empty.
    expert_parts.emplace_back();
    layer.router = qlinear(p + "gate");
    layer.expert_gate_proj = qlinear(p + "switch_mlp.gate_proj");
    layer.expert_up_proj = qlinear(p + "switch_mlp.up_proj");
    layer.expert_down_proj = qlinear(p + "switch_mlp.down_proj");
    layer.gate_proj = qlinear(p + "shared_expert.gate_proj");
    layer.up_proj = qlinear(p + "shared_expert.up_proj");
    layer.down_proj = qlinear(p + "shared_expert.down_proj");
    layer.shared_expert_gate = qlinear(p + "shared_expert_gate");
    // Streamed experts have shapes but no views: present() cannot tell.
    auto has = [&](const QLinear& q) { return q.present() || (streaming && q.out_dim > 0); };
    // The presence tests come before the width checks so that a missing matrix is reported as a
    // mixture-of-experts layout error.
    if (!layer.router.present() || !has(layer.expert_gate_proj) || !has(layer.expert_up_proj) ||
        !has(layer.expert_down_proj) || !layer.gate_proj.present() || !layer.up_proj.present() ||
        !layer.down_proj.present() || !layer.shared_expert_gate.present()) {
      fail("Unsupported mixture-of-experts layout");
    }
    const i64 E = c.num_experts, Im = c.moe_intermediate_size, Is = c.shared_expert_intermediate_size;
    expect(layer.router, p + "gate", H, E);
    // The checks hold for streamed experts too, since qlinear sets their widths and count before
    // it returns. The shared expert's matrices are checked with a count of 0.
    expect(layer.expert_gate_proj, p + "switch_mlp.gate_proj", H, Im, E);
    expect(layer.expert_up_proj, p + "switch_mlp.up_proj", H, Im, E);
    expect(layer.expert_down_proj, p + "switch_mlp.down_proj", Im, H, E);
    expect(layer.gate_proj, p + "shared_expert.gate_proj", H, Is);
    expect(layer.up_proj, p + "shared_expert.up_proj", H, Is);
    expect(layer.down_proj, p + "shared_expert.down_proj", Is, H);
    expect(layer.shared_expert_gate, p + "shared_expert_gate", H, 1);
  }
}

}  // namespace kelvo
