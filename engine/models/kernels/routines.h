// routines.h: the kernel routines, one table of bodies per instruction-set
// path.
//
// How a kernel is built (three layers, only the middle one per path):
//
//   kernel_table.h   the kernel names the library exports, each routed to an
//                    entry function with a variant number; many names share
//                    one entry (the variant selects what differs)
//   entry (*.cpp)    plain code: reads the constant blocks, checks every
//                    binding against the extent it will touch (kernel.h),
//                    takes this part's share of the rows and calls the
//                    active path's body
//   body (*.inc)     the arithmetic over pointers and row ranges, written
//                    once over the vector layer (vec.h); routines.inc
//                    compiles every body into one unit per path
//                    (routines_scalar.cpp, routines_avx2.cpp,
//                    routines_avx512.cpp) and fills that path's Routines
//
// Bodies never see a binding or a Call: what they touch was checked before.
// Adding a routine: a field here, its body file, one line in routines.inc,
// its entry and its names in kernel_table.h.
#pragma once

#include <cstdint>

#include "engine/models/kernels/isa.h"

namespace kelvo::kernels {

// --- The 8-bit row form of the quantised products --------------------------
//
// A row of K float32 inputs is reduced, per 64 columns (group g), to int8
// values q = round(x x 127 / max|x|) and a scale d = max|x| / 127, so that
// x ~ d x q with an error of at most max|x| / 254 per value. The product with
// a group-64 weight column (scale s, bias b per group, codes w) is then
//
//   sum_g ( d_g x s_g x sum_k w_k q_k  +  b_g x e_g ),   e_g = d_g x sum_k q_k
//
// with the inner sums exact in int32. Layout of one prepared row (the path's
// lane count decides the order, so a row is read only by the path that
// wrote it; the library's path never changes in a process):
//
//   q8   K bytes. 4-bit weights: chunks of C = 8 x kLanes columns (the tail
//        past the last whole chunk in chunks of 8), each the chunk's even
//        columns then its odd ones, matching a weight word's nibbles (low
//        nibble = even column). 8-bit weights: the columns in order.
//   dv   one float per int32 lane of a chunk, the d of that lane's group:
//        K / 8 floats for 4-bit (a lane covers one weight word of 8 codes),
//        K / 4 for 8-bit (4 codes).
//   e    K / 64 floats (e_g above), or `e_parts` floats per group whose
//        in-order sum is e_g.
//
// Rows sit in groups of 8 (the row tables): row r's q8 starts at
// q8 + (r >> 3) x q8_group + (r & 7) x q8_row, and likewise dv and e.
struct QRows {
  const std::int8_t* q8;
  const float* dv;
  const float* e;
  std::uint64_t q8_group, q8_row;  // bytes
  std::uint64_t dv_group, dv_row;  // floats
  std::uint64_t e_group, e_row;    // floats
  std::uint32_t e_parts;           // 1 or 8
};

// A group-64 quantised matrix: column n (an output) has row_bytes of packed
// codes (low bits first) and row_groups bf16 scales and biases; K inputs.
struct QMatrix {
  const std::uint8_t* words;
  const std::uint16_t* scales;
  const std::uint16_t* biases;
  std::uint64_t K, row_bytes, row_groups;
  int bits;  // 4 or 8
};

// Output rows: row r goes to out + dest(r) x stride, dest(r) = map[r] with
// a map, else r; accumulate adds to what is there.
struct QOut {
  float* out;
  std::uint64_t stride;
  const std::uint32_t* map;
  bool accumulate;
};

// One row of a DeltaNet value head: k and q (kDeltaKd floats each,
// normalised), the row's values v (v[j] for column j), the outputs out[j]
// (null: not written), beta, decay and kq = k.q. Per column j:
//   w = beta (v[j] - decay s.k); s = decay s + w k; out[j] = decay s.q + w kq
// with s.k and s.q taken before the update.
inline constexpr std::uint64_t kDeltaKd = 128;
struct DeltaRow {
  const float* k;
  const float* q;
  const float* v;
  float* out;
  float beta, decay, kq;
};

// One chunk of a DeltaNet value head in the matrix form of the recurrence:
// rows t < n (n <= kDeltaChunk), q_t and k_t normalised as DeltaRow's, v_t
// the values, beta_t and gamma_t (decay) the gates. With D[t][i] =
// gamma_{i+1} .. gamma_t (1 when i = t) and cum[t] = gamma_0 .. gamma_t, for
// column j of the state (s_j before the chunk) and vectors over the rows:
//   x[t] = s_j.k_t, y[t] = s_j.q_t
//   r = beta (v_j - cum x); u = T r, T = (I + A)^-1, A[t][i] = beta_t D[t][i] k_t.k_i (i < t)
//   out_j = cum y + M u, M[t][i] = D[t][i] q_t.k_i (i <= t)
//   s_j = cum[n - 1] s_j + sum_t D[n - 1][t] u[t] k_t
// which is the row-by-row recurrence over the chunk's rows. What depends on
// the chunk alone, not on the state's columns, is made once per chunk
// (delta_chunk_prep): its rows, the normalised k_t then q_t (2 kDeltaChunk
// rows of kDeltaKd floats, zero past n), and its gates (kDeltaGates floats:
// beta, cum and tail[t] = D[n - 1][t], kDeltaChunk each, then T and M by
// rows, kDeltaChunk x kDeltaChunk each; zero past n). A chunk's values lie
// at v + t x stride, its outputs at out + t x out_stride (out null: not
// written).
inline constexpr std::uint64_t kDeltaChunk = 16;
inline constexpr std::uint64_t kDeltaGates = 3 * kDeltaChunk + 2 * kDeltaChunk * kDeltaChunk;
struct DeltaChunk {
  const float* rows;
  const float* gates;
  const float* v;
  std::uint64_t stride;
  std::uint64_t n;
  float* out;
  std::uint64_t out_stride;
};

// Largest K of a quantised product (groups held on the stack).
inline constexpr std::uint64_t kMaxProductK = 65536;

struct Routines {
  // dst[i] = src[i] for i < n (copyf).
  void (*copy)(float* dst, const float* src, std::uint64_t n);
  // The same, the stores past the caches (a copy not read again soon).
  void (*copy_stream)(float* dst, const float* src, std::uint64_t n);
  // out[r] = the column of the largest value of row r, for rows first ..
  // end - 1 of `rows` (width values each): equal values give the lowest
  // column, NaN never wins, a row with no value above -infinity gives 0.
  void (*row_argmax)(const float* rows, std::uint64_t width, std::int32_t* out,
                     std::uint64_t first, std::uint64_t end);
  // One row of K float32 values (K a multiple of 64) into the 8-bit row form
  // for `bits`-bit weights (QRows above): q8 (K bytes), dv and e (K / 64).
  void (*qprep)(const float* x, std::uint64_t K, int bits, std::int8_t* q8, float* dv, float* e);
  // out rows r0 .. r1 - 1, columns n0 .. n1 - 1 of the product of prepared
  // rows with a quantised matrix. Each value is summed in one fixed order,
  // the path's own (quant_product_body.inc), whatever the other rows and
  // columns of the call.
  void (*qdot)(const QRows& x, const QMatrix& w, const QOut& out, std::uint64_t r0, std::uint64_t r1,
               std::uint64_t n0, std::uint64_t n1);
  // sum over i < n of a[i] x b[i] in a fixed order (lanes, then the tail).
  float (*fdot)(const float* a, const float* b, std::uint64_t n);
  // out[i x nb + j] = fdot(a[i], b[j], n) for na <= 4 rows and nb <= 2
  // columns (both at least 1), the same bits as one fdot per pair.
  void (*fdots)(const float* const* a, int na, const float* const* b, int nb, std::uint64_t n, float* out);
  // dst[i] = the bfloat16 src[i] widened, i < n.
  void (*bf16_widen)(const std::uint16_t* src, float* dst, std::uint64_t n);
  // `groups` whole groups of 64 4-bit codes (QMatrix's packing) as floats:
  // dst[64 g + i] = scale_g x code + bias_g, one product and one sum in
  // float32 (the same bits on every path).
  void (*dequant4)(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                   std::uint64_t groups, float* dst);
  // out[c] = fdot(x, row c's 64 x `groups` values) for the `count` rows from
  // codes, scales and biases (row_bytes and row_groups apart): the same bits
  // as dequant4 followed by fdot, without the rows stored.
  void (*dot4)(const float* x, const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
               std::uint64_t groups, std::uint64_t row_bytes, std::uint64_t row_groups, std::uint64_t count,
               float* out);
  // dst[i] = src[i] narrowed to an IEEE half (to nearest, ties to even), i < n.
  void (*half_narrow)(const float* src, std::uint16_t* dst, std::uint64_t n);
  // dst[i] = the IEEE half src[i] widened (exact), i < n.
  void (*half_widen)(const std::uint16_t* src, float* dst, std::uint64_t n);
  // The largest of l[0 .. n - 1] (NaN never wins; -inf when none is larger).
  float (*max_of)(const float* l, std::uint64_t n);
  // The offsets j < n with l[j] > t, in order, into at[0 ..]: at most room
  // of them (room >= kLanes x 4 of the widest path, 64), *found how many.
  // Returns how far it scanned: n, or the offset from which the rest did not
  // fit (everything above t before it is in at).
  std::uint64_t (*above)(const float* l, std::uint64_t n, float t, std::uint32_t* at, std::uint64_t room,
                         std::uint64_t* found);
  // Over l[0 .. n - 1], skipping NaN, -inf and values not below m: sum of
  // e = exp(l - m) and sum of e x (l - m) (row statistics), each in a fixed
  // order; *ties = how many values equal m. The values equal to m (e = 1)
  // are left out of the sum for the caller to add, so that a sum far below 1
  // keeps its own precision.
  void (*exp_sums)(const float* l, std::uint64_t n, float m, float* sum, float* moment, std::uint64_t* ties);
  // y = x / sqrt(mean(x^2) + eps) x (w + offset), w bfloat16, one row.
  void (*rmsnorm)(const float* x, const std::uint16_t* w, float offset, float eps, std::uint64_t width,
                  float* y);
  // The causal width-4 convolution and SiLU of channels 0 .. n - 1 over
  // `rows` rows in order: out[r][c] = SiLU(w0 h0 + w1 h1 + w2 h2 + w3 x),
  // x = in[r][c], h the three inputs before it (oldest first), w = 4 rows of
  // n weights (out[r] null: row r's outputs are not written); h0, h1, h2 then
  // hold the last three inputs.
  void (*conv_silu)(const float* const* in, float* const* out, std::uint64_t rows, const float* w, float* h0,
                    float* h1, float* h2, std::uint64_t n);
  // One row of the DeltaNet output norm: per head (vd values of o, z and
  // y), y = o / sqrt(mean(o^2) + eps) x w x SiLU(z) (sigmoid(z) when
  // sigmoid_gate is set); w holds vd floats.
  void (*gated_norm)(const float* o, const float* z, const float* w, std::uint64_t heads, std::uint64_t vd, float eps,
                     int sigmoid_gate, float* y);
  // Attention of kvh key-value heads, each shared by g query heads, over n
  // positions: query head h = kv g + j (j < g) has its hd floats at q + h hd
  // (hd a multiple of 16), and the keys and values of key-value head kv at
  // position pos[i] are hd halves at k + pos[i] stride + kv hd and v +
  // pos[i] stride + kv hd. Per head h: m[h] = the largest score s = q.k x
  // scale (-inf when n is 0), l[h] = the sum of e = exp(s - m[h]) and acc[h
  // hd ..] = the sum of e x v. scores: room for kvh x g x n floats. A head's
  // bits depend on neither g nor kvh.
  void (*attend)(const float* q, std::uint64_t kvh, std::uint64_t g, std::uint64_t hd, const std::uint16_t* k,
                 const std::uint16_t* v, std::uint64_t stride, const std::uint64_t* pos, std::uint64_t n, float scale,
                 float* scores, float* m, float* l, float* acc);
  // Columns c0 .. c1 - 1 of one value head's DeltaNet state (column j:
  // kDeltaKd floats at s + j x kDeltaKd) through rows[0 .. n - 1] in order
  // (DeltaRow). Each column's bits depend only on its own inputs, never on
  // c0, c1 or n.
  void (*delta_rows)(float* s, std::uint64_t c0, std::uint64_t c1, const DeltaRow* rows, std::uint64_t n);
  // Columns c0 .. c1 - 1 (multiples of kDeltaChunk, at most kDeltaKd of them)
  // of one value head's state through chunks[0 .. count - 1] in order
  // (DeltaChunk). Each column's bits depend only on its own inputs, never on
  // c0 or c1.
  void (*delta_chunks)(float* s, std::uint64_t c0, std::uint64_t c1, const DeltaChunk* chunks, std::uint64_t count);
  // A chunk's rows and gates (DeltaChunk) from its n rows' q and k (kDeltaKd
  // floats each at q and k + t x stride, not normalised) and its n betas and
  // decays.
  void (*delta_chunk_prep)(const float* q, const float* k, std::uint64_t stride, const float* beta,
                           const float* decay, std::uint64_t n, float* rows, float* gates);
  // The products of one NVFP4 weight row with `count` expert input rows of k
  // values (k a multiple of 16; brenlow.h) into out[0 .. count - 1]: w the
  // weight's k / 2 code bytes (column 2i in the low nibble of byte i); xe and
  // xo the inputs' even and odd columns as twice their e2m1 values (int8,
  // byte i holding columns 2i and 2i + 1); ws the weight's k / 16 e4m3 block
  // scales (one byte per 16 columns, decoded in the product); per 8 columns
  // (4 code bytes) of an input, xc = -12 x the sum of their xe and xo bytes
  // and xs = the input's block scale divided by 4, times 2^120. Input i's
  // bytes start at xe + i k / 2 and xo + i k / 2, its lanes at xc + i k / 8
  // and xs + i k / 8. Every term (the integer sum of 8 columns, on the SIMD
  // paths of a 16-column block over whole steps of 128 columns (avx2) or 256
  // (avx512), x ws x xs x 2^-120) is
  // exact; a product sums them in a fixed order (the lanes over whole chunks,
  // then the rest), its bits the same whatever count and its place in it.
  void (*fp4dot)(const std::uint8_t* w, const std::uint8_t* ws, const std::int8_t* xe, const std::int8_t* xo,
                 const std::int32_t* xc, const float* xs, std::uint64_t k, std::uint64_t count, float* out);
  // The fast stream mixer's up product and mix (hc.h), rows r0 .. r1 - 1 and
  // channels h0 .. h1 - 1 (multiples of 16) of out ([rows][H]):
  //   out[r][h] = sum over s < hc in order of (inv_hc + u[s][h]) x norm[r][s][h]
  // with u[s][h] column s H + h of the product of prepared row r of x
  // (RowForm rows, e_parts 1) with the 4-bit matrix w (K a multiple of 128
  // up to 1024); norm is [rows][hc][H], hc <= 8. A value's bits depend only
  // on its own row and channel.
  void (*up_mix)(const QRows& x, const QMatrix& w, const float* norm, std::uint64_t H, std::uint64_t hc,
                 float inv_hc, std::uint64_t r0, std::uint64_t r1, std::uint64_t h0, std::uint64_t h1, float* out);
  // y[i] = SiLU(x[i]) = x[i] / (1 + e^-x[i]) for i < n, e^x as exp_v (vec.h).
  void (*silu)(const float* x, float* y, std::uint64_t n);
};

extern const Routines kScalarRoutines;
extern const Routines kAvx2Routines;
extern const Routines kAvx512Routines;

// The table of a path. REQUIRES: the processor runs it (isa <= supported_isa()).
const Routines& routines_for(Isa isa);
// The table of the path this process chose at load.
const Routines& routines();

// a[i] = SiLU(g[i]) x u[i] for i < n (a may be g): the one activation of the
// gated feed-forward kernels, so that a fused pair and its separate products
// give the same bits.
inline void silu_times(const float* g, const float* u, float* a, std::uint64_t n) {
  routines().silu(g, a, n);
  for (std::uint64_t i = 0; i < n; ++i) a[i] *= u[i];
}

}  // namespace kelvo::kernels
