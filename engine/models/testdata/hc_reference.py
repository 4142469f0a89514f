"""Float64 reference of the hyper-connection kernels (engine/models/kernels/hc.h).

Usage: hc_reference.py CASES.json

CASES.json holds {"cases": [...]}; each case names an operation ("op"), its
sizes, and its arrays as files of raw little-endian float64 values
("in": {name: path}); every result is written as raw float64 to the path the
case gives for it ("out": {name: path}). Shapes follow the kernels' tables:
streams [rows][hc][H], norm weights [hc][H], x [rows][H], stream weights
[rows][hc], mixer matrices dequantised [N][K].
"""
import json
import sys

import numpy as np


def load(case, name, shape):
    return np.fromfile(case["in"][name], dtype="<f8").reshape(shape)


def save(case, name, value):
    np.asarray(value, dtype="<f8").tofile(case["out"][name])


def rms_rows(s, w, eps):
    # s [rows][hc][H], w [hc][H]: every stream normed on its own
    return s / np.sqrt(np.mean(s * s, axis=2, keepdims=True) + eps) * w[None, :, :]


def silu(v):
    return v / (1.0 + np.exp(-v))


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def run(case):
    op = case["op"]
    H, hc = case["H"], case.get("hc", 1)
    rows = case.get("rows", 0)
    if op == "hc_norm":
        total = case["stream_rows"]
        s = load(case, "streams", (total, hc, H))
        w = load(case, "weight", (hc, H))
        if case.get("inject"):
            x = load(case, "source", (rows, H))
            iw = load(case, "weights", (rows, hc))
            s = s.copy()
            s[:rows] += iw[:, :, None] * x[:, None, :]
            save(case, "streams", s)
        picked = s[case["list"]] if "list" in case else s[:rows]
        save(case, "out", rms_rows(picked, w, case["eps"]))
    elif op == "hc_inject":
        s = load(case, "streams", (rows, hc, H))
        x = load(case, "x", (rows, H))
        iw = load(case, "weights", (rows, hc))
        save(case, "streams", s + iw[:, :, None] * x[:, None, :])
    elif op == "hc_tile":
        x = load(case, "x", (rows, H))
        save(case, "streams", np.repeat(x[:, None, :], hc, axis=1))
    elif op == "fill_zero":
        v = load(case, "values", (case["length"],)).copy()
        v[case["first"]:case["first"] + case["count"]] = 0.0
        save(case, "values", v)
    elif op == "mix":
        # The whole mixer: optional inject, norm, down, act, up, mix, weights.
        r, e, total = case["r"], case["e"], case["stream_rows"]
        s = load(case, "streams", (total, hc, H))
        if case.get("inject"):
            x = load(case, "x", (total, H))
            iw = load(case, "weights", (total, hc))
            s = s + iw[:, :, None] * x[:, None, :]
        picked = s[case["list"]] if "list" in case else s[:rows]
        n = rms_rows(picked, load(case, "norm", (hc, H)), case["eps"])
        d = n.reshape(len(picked), hc * H) @ load(case, "down", (e, hc * H)).T
        u = (silu(d[:, :r]) @ load(case, "up", (hc * H, r)).T).reshape(len(picked), hc, H)
        save(case, "out", np.sum((1.0 / hc + u) * n, axis=1))
        gates = 2.0 * sigmoid(d[:, r:r + hc]) if e > r else np.full((len(picked), hc), 1.0 / hc)
        save(case, "stream_weights", gates)
    elif op == "ple":
        # The n-gram embedding step: gate, norm, causal convolution with taps
        # ng rows apart over each segment's slot state.
        pe, pk, ng, slots = case["pe"], case["pk"], case["ng"], case["slots"]
        C, F = hc * H, ng * (pk - 1)
        x_in = load(case, "ple_rows", (rows, pe))
        k = (x_in @ load(case, "key", (C, pe)).T).reshape(rows, hc, H)
        v = x_in @ load(case, "value", (H, pe)).T
        s = load(case, "streams", (rows, hc, H))
        q = rms_rows(s, load(case, "norm_query", (hc, H)), case["eps"])
        kn = rms_rows(k, load(case, "norm_key", (hc, H)), case["eps"])
        g = sigmoid(np.sum(kn * q, axis=2) / np.sqrt(H))
        gated = g[:, :, None] * v[:, None, :]
        sig = rms_rows(gated, load(case, "norm_conv", (hc, H)), case["eps"]).reshape(rows, C)
        w = load(case, "conv", (C, pk))
        state = load(case, "state", (slots, F, C)).copy()
        out = s.reshape(rows, C).copy()
        if case["snapshot"] >= 0:
            save(case, "snapshot", state[case["snapshot"]])
        for slot, first, count in case["segments"]:
            full = np.concatenate([state[slot], sig[first:first + count]])
            for t in range(count):
                for j in range(pk):
                    out[first + t] += w[:, j] * full[F + t - (pk - 1 - j) * ng]
            state[slot] = full[-F:]
        save(case, "streams", out)
        save(case, "state", state)
        save(case, "tape", sig)
    else:
        raise SystemExit("unknown op " + op)


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)["cases"]
    for case in cases:
        run(case)


if __name__ == "__main__":
    main()
