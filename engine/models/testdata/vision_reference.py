#!/usr/bin/env python3
"""float64 references of the picture encoder, on numpy only.

  vision_reference.py DIR

DIR holds "args.json" ({"mode": ..., parameters}) and the raw little-endian
input arrays it names; the result is written to DIR/out.f64 (float64, the
outputs of the mode one after another). Modes:

  gemm       M N K batch lda ldb ldc sa sb sc act acc bias f32: A.bin (f32),
             B.bin and bias.bin (both bf16, or both f32), C.bin (f32, the old C) -> C
  softmax    rows N: S.bin -> S
  layernorm  rows hidden eps: X.bin, W.bin, Bias.bin (bf16) -> Y
  posadd     N hidden S: X.bin, P.bin (bf16), I.bin (i32), Wt.bin -> X
  prep       width height patch temporal positions layout: pixels.bin (u8)
             -> patches, then (row, column), indices, weights as float64
  encode     folder prefix width height: pixels.bin -> the feature rows

The patch ordering, position sampling and attention are written the way the
checkpoints' own processor and tower describe them (reshapes and
transposes, linspace sampling, a rotate-half rotary), not as the engine's
loops, so an indexing fault in the engine does not repeat here.
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qwen35_reference import read_folder  # noqa: E402


def load(d, name, dtype):
    return np.fromfile(os.path.join(d, name), dtype=dtype)


def bf16(raw_u16):
    return (raw_u16.astype(np.uint32) << 16).view(np.float32).astype(np.float64)


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


_erf = np.vectorize(math.erf)


def gelu_erf(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def activate(x, act):
    return {0: lambda v: v, 1: gelu_tanh, 2: gelu_erf}[act](x)


def gemm(d, a):
    A = load(d, "A.bin", np.float32).astype(np.float64)
    B = load(d, "B.bin", np.float32).astype(np.float64) if a["f32"] else bf16(load(d, "B.bin", np.uint16))
    C = load(d, "C.bin", np.float32).astype(np.float64)
    bias = None
    if a["bias"]:
        bias = load(d, "bias.bin", np.float32).astype(np.float64) if a["f32"] else bf16(load(d, "bias.bin", np.uint16))
    for b in range(a["batch"]):
        for m in range(a["M"]):
            row = A[b * a["sa"] + m * a["lda"]:][:a["K"]]
            W = np.stack([B[b * a["sb"] + n * a["ldb"]:][:a["K"]] for n in range(a["N"])])
            v = W @ row
            if bias is not None:
                v = v + bias[:a["N"]]
            v = activate(v, a["act"])
            at = b * a["sc"] + m * a["ldc"]
            C[at:at + a["N"]] = (C[at:at + a["N"]] if a["acc"] else 0) + v
    return C


def softmax(d, a):
    S = load(d, "S.bin", np.float32).astype(np.float64).reshape(a["rows"], a["N"])
    e = np.exp(S - S.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def layernorm_rows(X, w, b, eps):
    mean = X.mean(axis=-1, keepdims=True)
    var = ((X - mean) ** 2).mean(axis=-1, keepdims=True)
    return (X - mean) / np.sqrt(var + eps) * w + b


def layernorm(d, a):
    X = load(d, "X.bin", np.float32).astype(np.float64).reshape(a["rows"], a["hidden"])
    return layernorm_rows(X, bf16(load(d, "W.bin", np.uint16)), bf16(load(d, "Bias.bin", np.uint16)), a["eps"])


def posadd(d, a):
    X = load(d, "X.bin", np.float32).astype(np.float64).reshape(a["N"], a["hidden"])
    P = bf16(load(d, "P.bin", np.uint16)).reshape(a["S"], a["hidden"])
    I = load(d, "I.bin", np.int32).reshape(a["N"], 4)
    Wt = load(d, "Wt.bin", np.float32).astype(np.float64).reshape(a["N"], 4)
    return X + np.einsum("nj,njc->nc", Wt, P[I])


def window_order(grid, rows, cols):
    """grid [rows, cols, ...] -> [rows x cols, ...] in 2 x 2 merge windows."""
    g = grid.reshape((rows // 2, 2, cols // 2, 2) + grid.shape[2:])
    g = g.transpose((0, 2, 1, 3) + tuple(range(4, g.ndim)))
    return g.reshape((rows * cols,) + grid.shape[2:])


def prep_arrays(pixels, width, height, patch, temporal, positions, channels_last):
    img = pixels.reshape(height, width, 3).astype(np.float64)
    img = (img / 255.0 - 0.5) * 2.0
    rows, cols = height // patch, width // patch
    # [channels, temporal, rows, patch, cols, patch] -> per patch [channels, temporal, patch, patch]
    chw = np.repeat(img.transpose(2, 0, 1)[:, None], temporal, axis=1)
    p = chw.reshape(3, temporal, rows, patch, cols, patch).transpose(2, 4, 0, 1, 3, 5)
    if channels_last:
        p = p.transpose(0, 1, 3, 4, 5, 2)  # [temporal, patch, patch, channels]
    patches = window_order(p.reshape(rows, cols, -1), rows, cols)
    rc = window_order(np.stack(np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij"), axis=-1), rows, cols)
    s = int(round(math.sqrt(positions)))
    ys = np.linspace(0, s - 1, rows) if rows > 1 else np.zeros(1)
    xs = np.linspace(0, s - 1, cols) if cols > 1 else np.zeros(1)
    y = ys[rc[:, 0]]
    x = xs[rc[:, 1]]
    y0, x0 = np.floor(y).astype(np.int64), np.floor(x).astype(np.int64)
    y1, x1 = np.minimum(y0 + 1, s - 1), np.minimum(x0 + 1, s - 1)
    dy, dx = y - y0, x - x0
    idx = np.stack([y0 * s + x0, y0 * s + x1, y1 * s + x0, y1 * s + x1], axis=1)
    wts = np.stack([(1 - dy) * (1 - dx), (1 - dy) * dx, dy * (1 - dx), dy * dx], axis=1)
    return patches, rc, idx, wts


def prep(d, a):
    pixels = load(d, "pixels.bin", np.uint8)
    out = prep_arrays(pixels, a["width"], a["height"], a["patch"], a["temporal"], a["positions"],
                      a["layout"] == "channels_last")
    return np.concatenate([np.asarray(o, dtype=np.float64).ravel() for o in out])


def rotate_half(x):
    h = x.shape[-1] // 2
    return np.concatenate([-x[..., h:], x[..., :h]], axis=-1)


def encode(d, a):
    _, tensors = read_folder(a["folder"])
    cfg = json.load(open(os.path.join(a["folder"], "config.json")))["vision_config"]
    pre = a["prefix"]

    def t(name):
        dtype, shape, raw = tensors[pre + name]
        assert dtype == "BF16", name
        return bf16(np.frombuffer(raw, dtype=np.uint16)).reshape(shape)

    H, heads, P, T = cfg["hidden_size"], cfg["num_heads"], cfg["patch_size"], cfg["temporal_patch_size"]
    hd = H // heads
    pw = t("patch_embed.proj.weight")
    channels_last = pw.ndim == 5 and pw.shape[1] == T and pw.shape[4] == 3
    patches, rc, idx, wts = prep_arrays(load(d, "pixels.bin", np.uint8), a["width"], a["height"], P, T,
                                        cfg["num_position_embeddings"], channels_last)
    x = patches @ pw.reshape(H, -1).T + t("patch_embed.proj.bias")
    x = x + np.einsum("nj,njc->nc", wts, t("pos_embed.weight")[idx])
    N = x.shape[0]
    inv = 1.0 / (10000.0 ** (np.arange(0, hd // 2, 2) / (hd // 2)))
    ang = np.concatenate([np.outer(rc[:, 0], inv), np.outer(rc[:, 1], inv)], axis=1)
    ang = np.concatenate([ang, ang], axis=1)
    cos, sin = np.cos(ang), np.sin(ang)
    for i in range(cfg["depth"]):
        b = "blocks.%d." % i
        h = layernorm_rows(x, t(b + "norm1.weight"), t(b + "norm1.bias"), 1e-6)
        qkv = h @ t(b + "attn.qkv.weight").T + t(b + "attn.qkv.bias")
        q, k, v = (qkv[:, j * H:(j + 1) * H].reshape(N, heads, hd).transpose(1, 0, 2) for j in range(3))
        q = q * cos + rotate_half(q) * sin
        k = k * cos + rotate_half(k) * sin
        s = q @ k.transpose(0, 2, 1) / math.sqrt(hd)
        p = np.exp(s - s.max(axis=-1, keepdims=True))
        p = p / p.sum(axis=-1, keepdims=True)
        o = (p @ v).transpose(1, 0, 2).reshape(N, H)
        x = x + o @ t(b + "attn.proj.weight").T + t(b + "attn.proj.bias")
        h = layernorm_rows(x, t(b + "norm2.weight"), t(b + "norm2.bias"), 1e-6)
        m = gelu_tanh(h @ t(b + "mlp.linear_fc1.weight").T + t(b + "mlp.linear_fc1.bias"))
        x = x + m @ t(b + "mlp.linear_fc2.weight").T + t(b + "mlp.linear_fc2.bias")
    h = layernorm_rows(x, t("merger.norm.weight"), t("merger.norm.bias"), 1e-6).reshape(N // 4, 4 * H)
    m = gelu_erf(h @ t("merger.linear_fc1.weight").T + t("merger.linear_fc1.bias"))
    return m @ t("merger.linear_fc2.weight").T + t("merger.linear_fc2.bias")


def main():
    d = sys.argv[1]
    a = json.load(open(os.path.join(d, "args.json")))
    out = {"gemm": gemm, "softmax": softmax, "layernorm": layernorm, "posadd": posadd, "prep": prep,
           "encode": encode}[a["mode"]](d, a)
    np.asarray(out, dtype="<f8").tofile(os.path.join(d, "out.f64"))


if __name__ == "__main__":
    main()
