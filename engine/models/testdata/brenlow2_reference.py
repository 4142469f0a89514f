"""Float64 numpy reference of the Brenlow 2 products, for the reference test.

usage: brenlow2_reference.py FOLDER INPUTS OUT_DIR LAYER EPS ROUTE_SCALE GATE_CAP UP_CAP SOFTCAP
       brenlow2_reference.py quantize INPUTS OUT_DIR
       brenlow2_reference.py pass FOLDER SETTINGS OUT_DIR

The second form reads the F32 [n, width] tensor "rows" of INPUTS and writes
quantized.f64 [n, width], each row's NVFP4 values (the rule below).

FOLDER holds the model's "model.safetensors"; INPUTS is a safetensors file of
what the compute device read and wrote in one pass (F32 unless said):
  tokens        I32 [rows]          the pass tokens
  head_rows     [outputs, H]        the normalised head read rows
  logits        [outputs, U]        the logits the device wrote (for the statistics)
  expert_input  [rows, H]           layer LAYER's FFN input
  routes        I32 [rows, K]       the experts the device chose per row
  gate_up       [rows K, 2I]        the device's gate/up products (input of the activation)

OUT_DIR receives float64 little-endian files, row-major:
  embed.f64      [rows, H]       e / sqrt(mean(e^2) + eps) * embed_norm, e the bf16 row
  head.f64       [outputs, U]    unembed x head row (group-64 affine codes)
  logits.f64     [outputs, U]    head, then cap tanh(x / cap) when cap > 0
  stats.f64      [outputs, 3]    of the device's logits: max, ln sum exp, entropy
  router.f64     [rows, E]       router weight x expert input
  choice.f64     [rows, K]       the K largest sigmoid(l_e) + bias_e, equal keys by lower e
  weights.f64    [rows, K]       route_scale sigmoid(l_j) / sum of the chosen sigmoids
  gate_up.f64    [rows K, 2I]    w13 of the chosen expert x the NVFP4 expert input
  expert_out.f64 [rows K, H]     w2 x the NVFP4 activation of the device's gate/up
  routed.f64     [rows, H]       sum_j weights_j expert_out_j

NVFP4: element = e2m1 code x e4m3 block scale (one per 16 columns) x amax /
outer for the weights; a row of values is quantised with s = max|x| / (6 x
448), block scale = e4m3(block max |x| / (6 s)), code = e2m1(x / (block
scale x s)), nearest with ties to even, codes clamped to 6.

The third form runs whole passes (see run_pass) of the sequences SETTINGS
(JSON) lists and writes logits.f64 [outputs, U], one row per listed output.
"""
import json
import os
import struct
import sys

import numpy as np

E2M1 = np.array([0, 0.5, 1, 1.5, 2, 3, 4, 6], dtype=np.float64)


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    kinds = {"F32": "<f4", "I32": "<i4", "U32": "<u4", "U8": "u1", "F8_E4M3": "u1", "BF16": "<u2"}
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        a = np.frombuffer(data[begin:end], dtype=kinds[entry["dtype"]])
        out[name] = a.reshape(entry["shape"]) if entry["shape"] else a
    return out


def bf16(h):
    return (h.astype(np.uint32) << 16).view(np.float32).astype(np.float64)


def e2m1_value(code):
    v = E2M1[code & 7]
    return np.where(code & 8, -v, v)


def e4m3_values():
    codes = np.arange(128)
    exp, man = codes >> 3, codes & 7
    normal = (1 + man / 8.0) * np.exp2(exp - 7.0)
    sub = man / 8.0 * 2.0 ** -6
    v = np.where(exp == 0, sub, normal)
    v[127] = np.nan  # the one NaN of e4m3 (no infinities)
    return v


E4M3 = e4m3_values()


def e4m3_value(code):
    v = E4M3[code & 127]
    return np.where(code & 128, -v, v)


def nearest(x, table):
    """x >= 0 rounded to the nearest entry of the ascending table, ties to the even code."""
    i = np.clip(np.searchsorted(table, x), 1, len(table) - 1)
    lo, hi = table[i - 1], table[i]
    up = (x - lo > hi - x) | ((x - lo == hi - x) & ((i - 1) % 2 == 1))
    return np.where(x >= table[-1], table[-1], np.where(up, hi, lo))


def quantize(x):
    """Rows of x (n a multiple of 16) to their NVFP4 values."""
    finite = E4M3[:127]
    s = np.abs(x).max(axis=1) / (6 * 448)
    blocks = x.reshape(x.shape[0], -1, 16)
    safe = np.where(s > 0, s, 1)[:, None]
    scale = nearest(np.abs(blocks).max(axis=2) / (6 * safe), finite)
    div = np.where(scale > 0, scale, 1)[:, :, None] * safe[:, :, None]
    mag = nearest(np.abs(blocks) / div, E2M1)
    q = np.sign(blocks) * mag * scale[:, :, None] * safe[:, :, None]
    q[s == 0] = 0
    return q.reshape(x.shape)


def nvfp4_weights(t, m, e):
    codes = t[m][e]
    rows = codes.shape[0]
    w = np.empty((rows, codes.shape[1] * 2))
    w[:, 0::2] = e2m1_value(codes & 15)
    w[:, 1::2] = e2m1_value(codes >> 4)
    scales = e4m3_value(t[m + "_scale"][e])
    w *= np.repeat(scales, 16, axis=1)[:, : w.shape[1]]
    return w * (float(t[m + "_amax"][e]) / float(t[m + "_outer_scale_denominator"][e]))


def kvant(t, name):
    words = t[name].astype(np.uint64)
    scales = bf16(t[name + ".kvant_scales"])
    biases = bf16(t[name + ".kvant_biases"])
    n, groups = scales.shape
    k = groups * 64
    bits = words.shape[1] * 32 // k
    per = 32 // bits
    codes = np.empty((n, k))
    for j in range(per):
        codes[:, j::per] = (words >> np.uint64(j * bits)) & np.uint64((1 << bits) - 1)
    return codes * np.repeat(scales, 64, axis=1) + np.repeat(biases, 64, axis=1)


def cap(x, c):
    return c * np.tanh(x / c) if c > 0 else x


def main():
    folder, inputs, out_dir = sys.argv[1:4]
    layer = int(sys.argv[4])
    eps, route_scale, gate_cap, up_cap, softcap = map(float, sys.argv[5:10])
    t = read_safetensors(os.path.join(folder, "model.safetensors"))
    t = {k[len("model.llm."):]: v for k, v in t.items() if k.startswith("model.llm.")}
    given = read_safetensors(inputs)
    f64 = {k: v.astype(np.float64) for k, v in given.items()}
    results = {}

    e = bf16(t["embed.weight"][given["tokens"]])
    results["embed"] = e / np.sqrt((e * e).mean(axis=1, keepdims=True) + eps) * t["embed_norm.weight"]

    unembed = kvant(t, "unembed.weight")[: given["logits"].shape[1]]
    results["head"] = f64["head_rows"] @ unembed.T
    results["logits"] = cap(results["head"], softcap)

    logits = f64["logits"]
    top = logits.max(axis=1, keepdims=True)
    p = np.exp(logits - top)
    z = p.sum(axis=1, keepdims=True)
    log_norm = top + np.log(z)
    entropy = -((p / z) * (logits - log_norm)).sum(axis=1, keepdims=True)
    results["stats"] = np.hstack([top, log_norm, entropy])

    p_ = "layers.%d.mlp." % layer
    x = f64["expert_input"]
    router = x @ t[p_ + "gate.weight"].astype(np.float64).T
    results["router"] = router
    routes = given["routes"]
    keys = 1 / (1 + np.exp(-router)) + t[p_ + "gate.bias"]
    results["choice"] = np.argsort(-keys, axis=1, kind="stable")[:, : routes.shape[1]]
    s = 1 / (1 + np.exp(-np.take_along_axis(router, routes, axis=1)))
    total = s.sum(axis=1, keepdims=True)
    weights = np.where(total > 0, route_scale * s / np.where(total > 0, total, 1), 0)
    results["weights"] = weights

    rows, k = routes.shape
    xq = quantize(x)
    gate_up = np.stack([nvfp4_weights(t, p_ + "experts.w13_weight", routes[r, j]) @ xq[r]
                        for r in range(rows) for j in range(k)])
    results["gate_up"] = gate_up
    device = f64["gate_up"]
    i = device.shape[1] // 2
    g, u = cap(device[:, :i], gate_cap), cap(device[:, i:], up_cap)
    act = quantize(g / (1 + np.exp(-g)) * u)
    expert_out = np.stack([nvfp4_weights(t, p_ + "experts.w2_weight", routes[r, j]) @ act[r * k + j]
                           for r in range(rows) for j in range(k)])
    results["expert_out"] = expert_out
    results["routed"] = np.einsum("rj,rjh->rh", weights, expert_out.reshape(rows, k, -1))

    for name, v in results.items():
        with open(os.path.join(out_dir, name + ".f64"), "wb") as f:
            f.write(np.ascontiguousarray(v, dtype="<f8").tobytes())



# --- Whole passes --------------------------------------------------------------
#
# SETTINGS: {"config": the model's resolved settings (the keys read below),
# "sequences": [[token, ...], ...], "outputs": [[sequence, position], ...]}.
# Each sequence is one slot fed from position 0; its rows run through every
# visit of the looped depth and the head. The reference keeps the three
# roundings that are part of what a row is: the quantised products see their
# input rows in the 8-bit form (per 64 columns q = round(x 127 / max|x|),
# x' = q max|x| / 127), the experts see NVFP4 inputs and activations, and the
# key and value caches hold float16 values.


def rms(x, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps)


def softmax(x, axis=-1):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def rows8(x):
    g = x.reshape(x.shape[0], -1, 64)
    m = np.abs(g).max(axis=2, keepdims=True)
    safe = np.where(m > 0, m, 1)
    return (np.rint(g * 127 / safe) * safe / 127).reshape(x.shape)


def causal_conv(x, taps):
    """y[p] = sum_j taps[:, j] x[p - 3 + j], rows before the first being 0."""
    n = x.shape[0]
    padded = np.vstack([np.zeros((3, x.shape[1])), x])
    return sum(taps[:, j] * padded[j:j + n] for j in range(4))


def clip_rows(v, t):
    """v x min(1, t / |v|) over the last axis; t <= 0 leaves v."""
    if t <= 0:
        return v
    norm = np.sqrt((v * v).sum(axis=-1, keepdims=True))
    return v * np.minimum(1, t / np.where(norm > 0, norm, 1))


class Model:
    def experts(self, name, e):
        key = (name, e)
        if key not in self.cache:
            self.cache[key] = nvfp4_weights(self.t, name, e)
        return self.cache[key]

    def __init__(self, folder, c):
        t = read_safetensors(os.path.join(folder, "model.safetensors"))
        self.t = {k[len("model.llm."):]: v for k, v in t.items() if k.startswith("model.llm.")}
        self.c = c
        self.cache = {}

    def f(self, name):
        return self.t[name].astype(np.float64)

    def matrix(self, name):
        if name not in self.cache:
            self.cache[name] = kvant(self.t, name)
        return self.cache[name]

    def linear(self, name, x):
        return rows8(x) @ self.matrix(name).T

    def depth(self, blocks, current, queries, eps):
        """Per query, the softmax mix over the block slices and the current rows."""
        sources = np.stack(blocks + [current])  # [S, n, H]
        logits = np.einsum("qh,snh->qns", queries, rms(sources, eps))
        a = softmax(logits)
        return [np.einsum("ns,snh->nh", a[q], sources) for q in range(len(queries))]

    def controllers(self, L, first, inputs, states, norms):
        c, eps = self.c, self.c["eps"]
        j = L - c["core_start"]
        cq, ckv = self.f("middle_cycle_cross_pass_queries"), self.f("middle_cycle_cross_pass_kv_queries")
        queries = [cq[2 * j], ckv[2 * j], ckv[2 * j + 1], cq[2 * j + 1]]
        names = ["attn", "k", "v", "mlp"]
        out = []
        for z, v in enumerate(inputs):
            ctl = first + z
            a = softmax(np.stack([states[0] @ queries[ctl], states[1] @ queries[ctl]], axis=1))
            message = a[:, :1] * states[0] + a[:, 1:] * states[1]
            p = "layers.%d.controllers.%s." % (L, names[ctl])
            state = np.hstack([rms(v, eps), message]) @ self.f(p + "down_weight").T
            y = v * sigmoid(state @ self.f(p + "forget_weight").T) + (state @ self.f(p + "gain_weight").T) * message
            out.append(rms(y, eps) * norms[z])
        return out

    def visit(self, i, L, x, blocks, states, positions):
        c, eps = self.c, self.c["eps"]
        n, B = x.shape[0], c["block_layers"]
        A, Kh, D = c["heads"], c["kv_heads"], c["head_dim"]
        local = L in c["local_layers"]
        ctrl = c["core_start"] <= L < c["core_end"] and i >= c["core_end"]
        p = "layers.%d." % L
        if local:
            norms = [self.f(p + "attn_norm.weight")] * 3
        else:
            norms = [self.f(p + n_ + "_input_norm.weight") for n_ in ("q", "k", "v")]
        if L == 0:
            ins = [rms(x, eps) * norms[0]]
        else:
            queries = self.f("attn_res.attn_queries.%d" % (L - 1)).reshape(-1, x.shape[1])
            reads = self.depth(blocks[:(L + B - 1) // B], x, queries, eps)
            if ctrl:
                ins = self.controllers(L, 0, [reads[0]] * 3 if len(reads) == 1 else reads, states, norms)
            else:
                ins = [r * norms[q] for q, r in enumerate(rms(np.stack(reads), eps))]
        q_in = ins[0]
        k_in, v_in = (ins[1], ins[2]) if len(ins) == 3 else (ins[0], ins[0])

        q = self.linear(p + "wq_du.weight", q_in).reshape(n, A, D)
        r = self.linear(p + "wr_du.weight", q_in).reshape(n, A, -1)
        gate = self.linear(p + "gate_attn.weight", q_in).reshape(n, A, D)
        k = self.linear(p + "wk_dv.weight", k_in)
        v = self.linear(p + "wv_dv.weight", v_in)
        sink = q_in @ self.f(p + "attn_sink_proj.weight").T

        # Queries: L2 clip, per-head scale, and on global layers the log scaling by position.
        s = np.ones(n)
        if not local:
            floor = max(c["n_floor"], 1.0)
            s = 1 + c["alpha"] * np.log(np.maximum(positions + 1.0, floor) / floor)
        qh = clip_rows(q, c["qk_clip"]) * self.f(p + "q_l2_clip.scale")[None, :, None] * s[:, None, None]
        rc = clip_rows(r, c["rel_clip"]) * self.f(p + "rel_l2_clip.scale")[None, :, None]
        profiles = rc @ self.f(p + "rel_logits_proj.proj")  # [n, A, X]

        # Keys and values: four-tap causal convolutions, static taps per channel on local
        # layers, per-row taps per head on global ones; keys clipped per head.
        def conv(inp, src, kind):
            if local:
                return causal_conv(inp, self.f(p + kind + "_sconv.weight"))
            taps = (src @ self.f(p + kind + "_sconv.weight_proj").T).reshape(n, Kh, 4)
            padded = np.vstack([np.zeros((3, inp.shape[1])), inp]).reshape(n + 3, Kh, D)
            return sum(taps[:, :, j:j + 1] * padded[j:j + n] for j in range(4)).reshape(n, Kh * D)

        kc = conv(k, k_in, "k").reshape(n, Kh, D)
        if c["qk_clip"] > 0:
            kc = kc * np.minimum(1, c["qk_clip"] / np.sqrt((kc * kc).sum(axis=2, keepdims=True) + eps))
        kc = kc.astype(np.float16).astype(np.float64)
        vc = conv(v, v_in, "v").reshape(n, Kh, D).astype(np.float16).astype(np.float64)

        # Attention with the relative profile, a sink logit and the output gate.
        X = profiles.shape[2]
        window = c["window"] if local else 0
        att = np.zeros((n, A, D))
        for t_ in range(n):
            first = max(0, t_ - window + 1) if window > 0 else 0
            us = np.arange(first, t_ + 1)
            for h in range(A):
                g = h // (A // Kh)
                logits = c["scale"] * (kc[us, g] @ qh[t_, h]) + profiles[t_, h, np.minimum(t_ - us, X - 1)]
                top = max(sink[t_, h], logits.max())
                w = np.exp(logits - top)
                att[t_, h] = sigmoid(gate[t_, h]) * (w @ vc[us, g]) / (np.exp(sink[t_, h] - top) + w.sum())
        ao = self.linear(p + "wo_ud.weight", att.reshape(n, A * D))
        y = causal_conv(ao, self.f(p + "attn_sconv.weight"))
        residual = x + y
        blocks[L // B] = y if L % B == 0 else blocks[L // B] + y

        # The FFN input, routing and the NVFP4 experts.
        read = self.depth(blocks[:L // B + 1], residual, self.f("attn_res.mlp_queries.%d" % L)[None, :], eps)[0]
        if ctrl:
            ei = self.controllers(L, 3, [read], states, [self.f(p + "mlp_norm.weight")])[0]
        else:
            ei = rms(read, eps) * self.f(p + "mlp_norm.weight")
        m = p + "mlp."
        router = ei @ self.f(m + "gate.weight").T
        K = c["top"]
        routes = np.argsort(-(sigmoid(router) + self.f(m + "gate.bias")), axis=1, kind="stable")[:, :K]
        sr = sigmoid(np.take_along_axis(router, routes, axis=1))
        total = sr.sum(axis=1, keepdims=True)
        weights = np.where(total > 0, c["route_scale"] * sr / np.where(total > 0, total, 1), 0)
        xq = quantize(ei)
        routed = np.zeros_like(x)
        for row in range(n):
            for j in range(K):
                e = routes[row, j]
                gu = self.experts(m + "experts.w13_weight", e) @ xq[row]
                half = gu.shape[0] // 2
                g_, u_ = cap(gu[:half], c["gate_cap"]), cap(gu[half:], c["up_cap"])
                act = quantize((g_ * sigmoid(g_) * u_)[None, :])[0]
                routed[row] += weights[row, j] * (self.experts(m + "experts.w2_weight", e) @ act)
        return residual + causal_conv(routed, self.f(p + "mlp_sconv.weight"))

    def sequence(self, tokens):
        """The logits of every row of one sequence fed from position 0."""
        c, eps = self.c, self.c["eps"]
        e = bf16(self.t["embed.weight"][np.asarray(tokens)])
        x = rms(e, eps) * self.f("embed_norm.weight")
        blocks = [x.copy(), None, None, None]
        states = None
        positions = np.arange(len(tokens), dtype=np.float64)
        for i, L in enumerate(c["visits"]):
            if L == c["core_start"] and i != c["core_start"]:
                # A repeated core pass: the message states of the one before, then slice 1.
                states = (rms(blocks[2], eps), rms(x, eps))
                x = blocks[1].copy()
            x = self.visit(i, L, x, blocks, states, positions)
        head_blocks = c["layers"] // c["block_layers"]
        hidden = self.depth(blocks[:head_blocks], x, self.f("attn_res.output_query")[None, :], eps)[0]
        hidden = rms(hidden, eps) * self.f("norm.weight")
        logits = rows8(hidden) @ self.matrix("unembed.weight")[: c["vocab"]].T
        return cap(logits, c["softcap"])


def pass_main():
    folder, settings, out_dir = sys.argv[2:5]
    with open(settings) as f:
        s = json.load(f)
    model = Model(folder, s["config"])
    logits = [model.sequence(t) for t in s["sequences"]]
    rows = np.stack([logits[q][pos] for q, pos in s["outputs"]])
    with open(os.path.join(out_dir, "logits.f64"), "wb") as f:
        f.write(np.ascontiguousarray(rows, dtype="<f8").tobytes())

def quantize_main():
    inputs, out_dir = sys.argv[2:4]
    rows = read_safetensors(inputs)["rows"].astype(np.float64)
    with open(os.path.join(out_dir, "quantized.f64"), "wb") as f:
        f.write(np.ascontiguousarray(quantize(rows), dtype="<f8").tobytes())


if __name__ == "__main__":
    if sys.argv[1] == "quantize":
        quantize_main()
    elif sys.argv[1] == "pass":
        pass_main()
    else:
        main()
