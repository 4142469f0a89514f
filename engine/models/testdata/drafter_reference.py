#!/usr/bin/env python3
"""float64 reference of a block drafter's proposals, on numpy only.

  drafter_reference.py TARGET DRAFTER JOB OUT

TARGET: the target model folder (its token embedding, output head and
rms_norm_eps). DRAFTER: the drafter folder; its BF16 matrices go through the
4-bit conversion of drafter_convert_reference.py and are dequantised
(scale x code + bias), so the reference sees the drafter's converted weights.
JOB: a JSON object
  {"features": FILE, "ingests": [[slot, pos, [feature rows]], ...],
   "passes": [[[slot, pos, token, count], ...], ...]}
where FILE holds float32 feature rows of T x hidden values (T target layer
ids). The ingests are applied in order, then each pass's requests run as
one drafting pass (the caches carry over). OUT receives, pass after pass,
for each mask row in order, the drafter's logits over its vocabulary
(min(target vocabulary, 98304)) as little-endian float64.

The drafter, as the engine runs it:
  ingest: h = norm(fc(features)) with hidden_norm; for every layer, the
    keys norm(h k_proj) with k_norm, rotated at the cache position, and the
    values h v_proj, stored at the slot's positions.
  proposal: x = embedding of [token, mask, ..., mask] per request; per layer
    h = norm(x) with input_layernorm; q, k, v; q and k normed with q_norm and
    k_norm and rotated at their positions; the block's keys and values enter
    the cache; each row attends (scale 1/sqrt(128)) to its slot's positions
    0 .. end - 1, end the position after its block, or in a sliding layer the
    last `sliding_window` of them; x += attention o_proj; x += the SwiGLU MLP
    of norm(x) with post_attention_layernorm; the mask rows' norm(x) with norm
    times the target's head cut to the drafter's vocabulary.
  Rotary: rotate-half over the whole 128-wide head at rope_theta. Norm
  weights are used as stored. The drafter's rms_norm_eps is the q/k norms'
  epsilon; the other norms take the target's.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drafter_convert_reference as convert  # noqa: E402
import qwen35_reference as q35  # noqa: E402

HD = 128


def dequantised(path, name, shape):
    rows, cols = shape
    with open(path, "rb") as f:
        raw = convert.convert(f, name)
    nw, ng = rows * cols // 8, rows * cols // 64
    words = np.frombuffer(raw[:nw * 4], dtype="<u4").reshape(rows, cols // 8)
    scales = convert.bf16_float(np.frombuffer(raw[nw * 4:nw * 4 + ng * 2], dtype="<u2")).astype(np.float64)
    biases = convert.bf16_float(np.frombuffer(raw[nw * 4 + ng * 2:], dtype="<u2")).astype(np.float64)
    codes = np.stack([(words >> np.uint32(4 * j)) & np.uint32(15) for j in range(8)], axis=-1).reshape(rows, cols)
    return scales.reshape(rows, cols // 64).repeat(64, axis=1) * codes + biases.reshape(rows, cols // 64).repeat(64, axis=1)


def norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rope(x, positions, theta):
    return q35.rope(x, np.asarray(positions, dtype=np.float64), HD, theta)


class Drafter:
    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.c = json.load(f)
        path = os.path.join(folder, "model.safetensors")
        self.t = q35.read_safetensors(path)
        self.m = {}
        for name, (dtype, shape, _) in self.t.items():
            if len(shape) == 2:
                self.m[name] = dequantised(path, name, shape)
        c = self.c
        self.layers = c["num_hidden_layers"]
        self.heads, self.kvh = c["num_attention_heads"], c["num_key_value_heads"]
        self.eps = c.get("rms_norm_eps", 1e-6)
        rope_p = c.get("rope_parameters", {})
        self.theta = rope_p.get("rope_theta", c.get("rope_theta", 1e7))
        types = c.get("layer_types", [])
        self.sliding = [i < len(types) and types[i] == "sliding_attention" for i in range(self.layers)]
        self.window = c.get("sliding_window", 0)
        self.mask = c["dflash_config"]["mask_token_id"]

    def f(self, name):
        return q35.floats(self.t, name)


def propose(d, target, head, eps_t, put, k_cache, v_cache, requests):
    """The mask rows' logits of one drafting pass."""
    tokens, slots, positions, ends, mask_rows = [], [], [], [], []
    for slot, pos, token, count in requests:
        for j in range(count):
            if j:
                mask_rows.append(len(tokens))
            tokens.append(token if j == 0 else d.mask)
            slots.append(slot)
            positions.append(pos + j)
            ends.append(pos + count)
    x = q35.embedding(target, tokens)
    group = d.heads // d.kvh
    for l in range(d.layers):
        p = "layers.%d." % l
        h = norm(x, d.f(p + "input_layernorm.weight"), eps_t)
        q = norm((h @ d.m[p + "self_attn.q_proj.weight"].T).reshape(-1, d.heads, HD),
                 d.f(p + "self_attn.q_norm.weight"), d.eps)
        q = rope(q, positions, d.theta)
        k = norm((h @ d.m[p + "self_attn.k_proj.weight"].T).reshape(-1, d.kvh, HD),
                 d.f(p + "self_attn.k_norm.weight"), d.eps)
        k = rope(k, positions, d.theta)
        v = (h @ d.m[p + "self_attn.v_proj.weight"].T).reshape(-1, d.kvh, HD)
        put(l, slots, positions, k, v)
        out = np.zeros((len(tokens), d.heads, HD))
        for r in range(len(tokens)):
            end = ends[r]
            lo = max(0, end - d.window) if d.sliding[l] else 0
            keys = np.stack([k_cache[(l, slots[r], i)] for i in range(lo, end)])  # [n, kvh, HD]
            vals = np.stack([v_cache[(l, slots[r], i)] for i in range(lo, end)])
            for hh in range(d.heads):
                s = keys[:, hh // group] @ q[r, hh] / np.sqrt(HD)
                w = np.exp(s - s.max())
                out[r, hh] = (w / w.sum()) @ vals[:, hh // group]
        x = x + out.reshape(len(tokens), -1) @ d.m[p + "self_attn.o_proj.weight"].T
        h = norm(x, d.f(p + "post_attention_layernorm.weight"), eps_t)
        x = x + (q35.silu(h @ d.m[p + "mlp.gate_proj.weight"].T) * (h @ d.m[p + "mlp.up_proj.weight"].T)) @ \
            d.m[p + "mlp.down_proj.weight"].T
    hl = norm(x[mask_rows], d.f("norm.weight"), eps_t)
    return hl @ head.T


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    target = q35.Model(argv[1])
    d = Drafter(argv[2])
    with open(argv[3]) as f:
        job = json.load(f)
    eps_t = target.eps
    T = len(d.c["dflash_config"]["target_layer_ids"])
    H = target.c["hidden_size"]
    feats = np.fromfile(job["features"], dtype="<f4").astype(np.float64).reshape(-1, T * H)
    vocab = min(target.c["vocab_size"], 98304)
    head = q35.unembedding(target)[:vocab]

    k_cache, v_cache = {}, {}  # (layer, slot, pos) -> [kvh, HD]

    def put(l, slots, positions, k, v):
        for r in range(len(positions)):
            k_cache[(l, slots[r], positions[r])] = k[r]
            v_cache[(l, slots[r], positions[r])] = v[r]

    for slot, pos, rows in job["ingests"]:
        h = norm(feats[rows] @ d.m["fc.weight"].T, d.f("hidden_norm.weight"), eps_t)
        positions = [pos + i for i in range(len(rows))]
        for l in range(d.layers):
            p = "layers.%d." % l
            k = norm((h @ d.m[p + "self_attn.k_proj.weight"].T).reshape(-1, d.kvh, HD),
                     d.f(p + "self_attn.k_norm.weight"), d.eps)
            k = rope(k, positions, d.theta)
            v = (h @ d.m[p + "self_attn.v_proj.weight"].T).reshape(-1, d.kvh, HD)
            put(l, [slot] * len(rows), positions, k, v)

    out_rows = [propose(d, target, head, eps_t, put, k_cache, v_cache, reqs) for reqs in job["passes"]]
    np.vstack(out_rows).astype("<f8").tofile(argv[4])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
