"""Float64 numpy reference of the Brenlow 2 products, for the reference test.

usage: brenlow2_reference.py FOLDER INPUTS OUT_DIR LAYER EPS ROUTE_SCALE GATE_CAP UP_CAP SOFTCAP
       brenlow2_reference.py quantize INPUTS OUT_DIR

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


def quantize_main():
    inputs, out_dir = sys.argv[2:4]
    rows = read_safetensors(inputs)["rows"].astype(np.float64)
    with open(os.path.join(out_dir, "quantized.f64"), "wb") as f:
        f.write(np.ascontiguousarray(quantize(rows), dtype="<f8").tobytes())


if __name__ == "__main__":
    if sys.argv[1] == "quantize":
        quantize_main()
    else:
        main()
