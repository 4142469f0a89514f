#!/usr/bin/env python3
"""float64 reference of a Qwen3.5 model folder (dense or mixture of
experts), on numpy only.

Reads the folder itself (its own safetensors reader and group-64
dequantisation), so a fault in the engine's loader or kernels cannot hide in
the reference. One function per block (embedding, norms, Gated DeltaNet,
attention, MLP, head) for the drafters' references to reuse.

  qwen35_reference.py [--routing FILE] FOLDER OUT TOKENS...

TOKENS: one comma-separated token list per sequence. OUT receives, for every
sequence in order and every position of it, the vocabulary's logits as
little-endian float64 (rows = the sum of the sequences' lengths).

With experts, float32 and float64 may order two router logits that are
almost equal differently, and a row routed to another expert is not
comparable. FILE then gives the routing to follow: per row (same order),
per layer, num_experts_per_tok little-endian int32 expert ids. Each choice
must be among the top num_experts_per_tok of the float64 router logits up to
ROUTING_SLACK, else the script fails naming the row and layer; the weights
and everything else stay float64. Without FILE the script routes itself.
"""
import json
import os
import struct
import sys

import numpy as np

ROUTING_SLACK = 0.2  # router logits (spread about 1); the engine's are within 0.13 of float64


# --- the folder -------------------------------------------------------------

def read_safetensors(path):
    """name -> (dtype, shape, raw bytes) of one safetensors file."""
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack_from("<Q", data, 0)
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, t in header.items():
        if name == "__metadata__":
            continue
        begin, end = t["data_offsets"]
        out[name] = (t["dtype"], tuple(t["shape"]), data[base + begin:base + end])
    return out


def read_folder(folder):
    """(text config, tensors) of a model folder, single file or sharded."""
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    text = config.get("text_config", config)
    tensors = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".safetensors"):
            tensors.update(read_safetensors(os.path.join(folder, name)))
    return text, tensors


def floats(tensors, name):
    """A BF16 or F32 tensor as float64, in its shape."""
    dtype, shape, raw = tensors[name]
    if dtype == "BF16":
        v = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
    elif dtype == "F32":
        v = np.frombuffer(raw, dtype="<f4")
    else:
        raise ValueError(name + " is " + dtype)
    return v.astype(np.float64).reshape(shape)


def matrix(tensors, name):
    """[N, K] float64 of a matrix: scale x code + bias per group of 64 columns
    (codes packed from each u32 word's low bits up, 4 or 8 bits), or a BF16
    weight."""
    if name + ".scales" not in tensors:
        return floats(tensors, name + ".weight")
    _, wshape, raw = tensors[name + ".weight"]
    scales = floats(tensors, name + ".scales")
    biases = floats(tensors, name + ".biases")
    k = scales.shape[-1] * 64
    bits = wshape[-1] * 32 // k
    if bits not in (4, 8):
        raise ValueError(name + ": not a 4- or 8-bit group-64 matrix")
    words = np.frombuffer(raw, dtype="<u4").reshape(-1, wshape[-1])
    per = 32 // bits
    shifts = (np.arange(per, dtype=np.uint32) * bits)
    codes = ((words[:, :, None] >> shifts) & ((1 << bits) - 1)).reshape(words.shape[0], k)
    s = np.repeat(scales.reshape(-1, k // 64), 64, axis=1)
    b = np.repeat(biases.reshape(-1, k // 64), 64, axis=1)
    return s * codes.astype(np.float64) + b


class Model:
    def __init__(self, folder):
        self.c, self.t = read_folder(folder)
        embed = next(n for n in self.t if n.endswith("embed_tokens.weight"))
        self.prefix = embed[:-len("embed_tokens.weight")]
        c = self.c
        if c.get("hc_count", 0):
            raise SystemExit("qwen35_reference.py: only Qwen3.5 folders are computed")
        self.eps = c["rms_norm_eps"]
        rope = c.get("rope_parameters", c)
        self.theta = rope.get("rope_theta", c.get("rope_theta", 10000.0))
        self.rotary = rope.get("partial_rotary_factor", c.get("partial_rotary_factor", 1.0))
        n = c["num_hidden_layers"]
        self.linear = [t == "linear_attention" for t in c["layer_types"]] if "layer_types" in c else \
            [(i + 1) % c["full_attention_interval"] != 0 for i in range(n)]
        first = next(i for i in range(n) if self.linear[i])
        conv = self.t["%slayers.%d.linear_attn.conv1d.weight" % (self.prefix, first)][1]
        # Norm weights are stored as w - 1 when conv1d is [C, 1, kernel].
        self.offset = 1.0 if conv[-1] != 1 else 0.0
        self.routing = None  # [rows, layers, k] of the sequence being computed, or None

    def w(self, name):
        return matrix(self.t, self.prefix + name)

    def f(self, name):
        return floats(self.t, self.prefix + name)


# --- the blocks ---------------------------------------------------------------

def rms_norm(x, weight, eps, offset):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * (weight + offset)


def silu(v):
    return v / (1 + np.exp(-v))


def sigmoid(v):
    return 1 / (1 + np.exp(-v))


def embedding(m, tokens):
    return m.w("embed_tokens")[np.asarray(tokens)]


def deltanet(m, i, h):
    """Gated DeltaNet of layer i over normed rows h [T, hidden] from zero
    states: causal depthwise convolution + SiLU of q|k|v, L2-normed q (scaled
    by 1/sqrt(kd)) and k, per value head S = decay S; S += k (beta (v - S k));
    o = S q; then RMS norm (plain weight) x SiLU(z), out_proj."""
    c, p = m.c, "layers.%d.linear_attn." % i
    kh, vh = c["linear_num_key_heads"], c["linear_num_value_heads"]
    kd, vd = c["linear_key_head_dim"], c["linear_value_head_dim"]
    T = h.shape[0]
    qkv = h @ m.w(p + "in_proj_qkv").T
    z = h @ m.w(p + "in_proj_z").T
    a = h @ m.w(p + "in_proj_a").T
    b = h @ m.w(p + "in_proj_b").T
    C = qkv.shape[1]
    kernel = m.f(p + "conv1d.weight").reshape(C, -1)
    K = kernel.shape[1]
    padded = np.vstack([np.zeros((K - 1, C)), qkv])
    e = silu(sum(padded[t:t + T] * kernel[:, t] for t in range(K)))
    q = e[:, :kh * kd].reshape(T, kh, kd)
    k = e[:, kh * kd:2 * kh * kd].reshape(T, kh, kd)
    v = e[:, 2 * kh * kd:].reshape(T, vh, vd)
    q = q / (np.sqrt(np.sum(q * q, -1, keepdims=True) + 1e-6) * np.sqrt(kd))
    k = k / np.sqrt(np.sum(k * k, -1, keepdims=True) + 1e-6)
    beta = sigmoid(b)
    decay = np.exp(-np.exp(m.f(p + "A_log")) * np.log1p(np.exp(a + m.f(p + "dt_bias"))))
    state = np.zeros((vh, vd, kd))
    o = np.zeros((T, vh, vd))
    for t in range(T):
        for j in range(vh):
            g = j * kh // vh
            s = state[j] * decay[t, j]
            s += np.outer(beta[t, j] * (v[t, j] - s @ k[t, g]), k[t, g])
            state[j] = s
            o[t, j] = s @ q[t, g]
    normed = o / np.sqrt(np.mean(o * o, -1, keepdims=True) + m.eps) * m.f(p + "norm.weight")
    gated = (normed * silu(z.reshape(T, vh, vd))).reshape(T, vh * vd)
    return gated @ m.w(p + "out_proj").T


def rope(x, positions, rot, theta):
    """Rotate-half rotary embedding of the first `rot` dims of x [T, heads, hd]."""
    half = rot // 2
    ang = positions[:, None] * theta ** (-2.0 * np.arange(half) / rot)
    cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    y = x.copy()
    x1, x2 = x[..., :half], x[..., half:rot]
    y[..., :half] = x1 * cos - x2 * sin
    y[..., half:rot] = x2 * cos + x1 * sin
    return y


def attention(m, i, h):
    """Gated full attention of layer i over rows h [T, hidden] at positions
    0..T-1: q_proj gives each head's query then its output gate; q and k RMS
    normed, rotated; causal softmax(q k / sqrt(hd)) v, x sigmoid(gate), o_proj."""
    c, p = m.c, "layers.%d.self_attn." % i
    heads, kvh, hd = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    T = h.shape[0]
    qg = (h @ m.w(p + "q_proj").T).reshape(T, heads, 2 * hd)
    q, gate = qg[..., :hd], qg[..., hd:]
    k = (h @ m.w(p + "k_proj").T).reshape(T, kvh, hd)
    v = (h @ m.w(p + "v_proj").T).reshape(T, kvh, hd)
    q = rms_norm(q, m.f(p + "q_norm.weight"), m.eps, m.offset)
    k = rms_norm(k, m.f(p + "k_norm.weight"), m.eps, m.offset)
    pos = np.arange(T, dtype=np.float64)
    rot = int(hd * m.rotary)
    q, k = rope(q, pos, rot, m.theta), rope(k, pos, rot, m.theta)
    group = heads // kvh
    mask = np.triu(np.full((T, T), -np.inf), 1)
    out = np.zeros((T, heads, hd))
    for j in range(heads):
        s = q[:, j] @ k[:, j // group].T / np.sqrt(hd) + mask
        s = np.exp(s - s.max(-1, keepdims=True))
        out[:, j] = (s / s.sum(-1, keepdims=True)) @ v[:, j // group]
    return (out * sigmoid(gate)).reshape(T, heads * hd) @ m.w(p + "o_proj").T


def swiglu_mlp(m, p, h):
    return (silu(h @ m.w(p + "gate_proj").T) * (h @ m.w(p + "up_proj").T)) @ m.w(p + "down_proj").T


def mlp(m, i, h):
    return swiglu_mlp(m, "layers.%d.mlp." % i, h)


def moe(m, i, h):
    """Mixture of experts of layer i: softmax router probabilities, the
    num_experts_per_tok largest (equal ones by lower expert id), renormalised
    under norm_topk_prob; each chosen expert's SwiGLU MLP weighted, plus the
    shared expert scaled by the sigmoid of its gate."""
    c, p = m.c, "layers.%d.mlp." % i
    E, k = c["num_experts"], c["num_experts_per_tok"]
    logits = h @ m.w(p + "gate").T
    z = np.exp(logits - logits.max(-1, keepdims=True))
    prob = z / z.sum(-1, keepdims=True)
    order = np.argsort(-prob, axis=-1, kind="stable")
    if m.routing is not None:
        given = m.routing[:, i, :]
        kth = logits[np.arange(h.shape[0]), order[:, k - 1]]
        for t in range(h.shape[0]):
            if np.any(logits[t, given[t]] < kth[t] - ROUTING_SLACK) or len(set(given[t])) != k:
                raise SystemExit("qwen35_reference.py: row %d of layer %d is routed to %s, not a top %d"
                                 " (router logits %s)" % (t, i, list(given[t]), k, np.round(logits[t], 4)))
        order = given
    gate = m.w(p + "switch_mlp.gate_proj").reshape(E, -1, h.shape[1])
    up = m.w(p + "switch_mlp.up_proj").reshape(E, -1, h.shape[1])
    down = m.w(p + "switch_mlp.down_proj").reshape(E, h.shape[1], -1)
    out = np.zeros_like(h)
    for t in range(h.shape[0]):
        chosen = order[t, :k]
        w = prob[t, chosen]
        if c.get("norm_topk_prob", True):
            w = w / w.sum()
        for e, wt in zip(chosen, w):
            out[t] += wt * ((silu(gate[e] @ h[t]) * (up[e] @ h[t])) @ down[e].T)
    shared = swiglu_mlp(m, p + "shared_expert.", h)
    return out + sigmoid(h @ m.w(p + "shared_expert_gate").T) * shared


def layer(m, i, x):
    p = "layers.%d." % i
    h = rms_norm(x, m.f(p + "input_layernorm.weight"), m.eps, m.offset)
    x = x + (deltanet(m, i, h) if m.linear[i] else attention(m, i, h))
    h = rms_norm(x, m.f(p + "post_attention_layernorm.weight"), m.eps, m.offset)
    return x + (moe(m, i, h) if m.c.get("num_experts", 0) else mlp(m, i, h))


def unembedding(m):
    """The head matrix [vocab, hidden]: the embedding when tied, else lm_head."""
    if m.c.get("tie_word_embeddings", False):
        return m.w("embed_tokens")
    at = m.prefix.rfind("model.")
    return matrix(m.t, m.prefix[:at] + "lm_head" + m.prefix[at + len("model."):].rstrip("."))


def head(m, x):
    h = rms_norm(x, m.f("norm.weight"), m.eps, m.offset)
    return h @ unembedding(m).T


def logits(m, tokens):
    x = embedding(m, tokens)
    for i in range(m.c["num_hidden_layers"]):
        x = layer(m, i, x)
    return head(m, x)


def main(argv):
    routing = None
    if len(argv) > 2 and argv[1] == "--routing":
        routing, argv = argv[2], argv[:1] + argv[3:]
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    m = Model(argv[1])
    seqs = [[int(t) for t in seq.split(",")] for seq in argv[3:]]
    if routing is not None:
        c = m.c
        given = np.fromfile(routing, dtype="<i4").reshape(-1, c["num_hidden_layers"], c["num_experts_per_tok"])
        if given.shape[0] != sum(len(s) for s in seqs):
            raise SystemExit("qwen35_reference.py: the routing file has %d rows" % given.shape[0])
    rows, first = [], 0
    for seq in seqs:
        if routing is not None:
            m.routing = given[first:first + len(seq)]
            first += len(seq)
        rows.append(logits(m, seq))
    np.vstack(rows).astype("<f8").tofile(argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
