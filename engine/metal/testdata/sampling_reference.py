#!/usr/bin/env python3
"""Draws of the device engine's sampling, worked out on their own.

Input (the file named by the first argument), JSON:
  {"streams": [{"id": sequence id, "first": first generator seed,
                "draws": [{"cands": [[token, logit], ...]   the row's candidate area,
                           "seen": [...], "banned": [...], "excluded": [...],
                           "temperature", "top_k", "top_p", "min_p",
                           "presence_penalty", "seed"}, ...]}]}
Output: {"tokens": [[...], ...]}, one list per stream.

Logits are float32; the cuts work in float64 as the engine's do: candidates
after the banned list and the presence penalty, sorted by logit (highest
first, equal logits by lower id), top_k, p_i = exp(float32(l_i - l_0) / T)
normalised, top_p, min_p; a nonzero seed that differs from the stream's last
reseeds with SplitMix64's mix of the id and the seed into the reference
MT19937-64 initialisation; one 64-bit output per draw picks the index.
"""
import json
import math
import struct
import sys

M64 = (1 << 64) - 1


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class MT64:
    N, MM = 312, 156
    MATRIX_A = 0xB5026F5AA96619E9
    UM, LM = 0xFFFFFFFF80000000, 0x7FFFFFFF

    def __init__(self, seed):
        self.mt = [0] * self.N
        self.mt[0] = seed & M64
        for i in range(1, self.N):
            prev = self.mt[i - 1]
            self.mt[i] = (6364136223846793005 * (prev ^ (prev >> 62)) + i) & M64
        self.mti = self.N

    def next(self):
        if self.mti >= self.N:
            mt = self.mt
            for i in range(self.N):
                x = (mt[i] & self.UM) | (mt[(i + 1) % self.N] & self.LM)
                y = x >> 1
                if x & 1:
                    y ^= self.MATRIX_A
                mt[i] = mt[(i + self.MM) % self.N] ^ y
            self.mti = 0
        x = self.mt[self.mti]
        self.mti += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & M64


def splitmix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


G = 0x9E3779B97F4A7C15


def stream_seed(seq_id, seed):
    i = seq_id & 0xFFFFFFFF
    return splitmix(((splitmix((i + G) & M64) ^ seed) + G) & M64)


def draw(d, state):
    banned = set(d.get("banned", []))
    seen = set(d.get("seen", []))
    pen = f32(d.get("presence_penalty", 0.0))
    cands = []
    for tok, logit in d["cands"]:
        if tok in banned:
            continue
        l = f32(logit)
        if pen != 0.0 and tok in seen:
            l = f32(l - pen)
        cands.append((tok, l))
    cands.sort(key=lambda c: (-c[1], c[0]))
    temp = f32(d["temperature"])
    if temp <= 0:
        return cands[0][0]
    n = len(cands)
    if d["top_k"] > 0:
        n = min(n, d["top_k"])
    p = [math.exp(f32(cands[i][1] - cands[0][1]) / temp) for i in range(n)]
    s = sum(p)
    p = [x / s for x in p]
    top_p = f32(d["top_p"])
    if top_p < 1:
        run = 0.0
        for i in range(n):
            run += p[i]
            if run >= top_p:
                n = i + 1
                break
    min_p = f32(d["min_p"])
    if min_p > 0 and n >= 2:
        for i in range(1, n):
            if p[i] < p[0] * min_p:
                n = i
                break
    seed = d["seed"]
    if seed != 0 and seed != state["seed"]:
        state["rng"] = MT64(stream_seed(state["id"], seed))
        state["seed"] = seed
    excluded = set(d.get("excluded", []))
    take = list(range(n))
    if excluded:
        rest = [i for i in range(n) if cands[i][0] not in excluded]
        if sum(p[i] for i in rest) > 0:
            take = rest
    total = sum(p[i] for i in take)
    u = float(state["rng"].next()) * 2.0 ** -64
    c = total * u
    for i in take:
        c -= p[i]
        if c <= 0:
            return cands[i][0]
    return cands[take[-1]][0]


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    out = []
    for st in spec["streams"]:
        state = {"id": st["id"], "seed": 0, "rng": MT64(st["first"])}
        out.append([draw(d, state) for d in st["draws"]])
    json.dump({"tokens": out}, sys.stdout)


if __name__ == "__main__":
    main()
