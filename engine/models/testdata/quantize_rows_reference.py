"""Group-64 quantisation of BF16 rows, in numpy, for the conversion tests.

usage: quantize_rows_reference.py IN OUT ROWS LD COL0 COLS BITS

IN holds ROWS x LD bfloat16 values (little-endian, rows LD elements apart);
columns COL0 .. COL0 + COLS - 1 of every row are quantised at BITS (4 or 8).
OUT receives the code words (uint32 little-endian, 32 / BITS codes per word,
code j of a word in bits j x BITS upward, rows one after another), then the
scales, then the biases (bfloat16, ROWS x COLS / 64 each).

Per group of 64: lo/hi over the non-NaN values (+inf/-inf when none);
scale = max((hi - lo) / (2^BITS - 1), 1e-8) with a NaN difference taking
1e-8 (numpy's fmax); scale and lo rounded to bfloat16 (nearest, ties to
even, on the bits); code = round((v - lo) / scale) with halves away from
zero, clamped to 0 .. 2^BITS - 1, a NaN giving 0. Arithmetic in float32.
"""
import sys

import numpy as np


def bf16_round(x):
    bits = x.astype(np.float32).view(np.uint32).astype(np.uint64)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


def bf16_float(h):
    return (h.astype(np.uint32) << 16).view(np.float32)


def quantize(raw, rows, ld, col0, cols, bits):
    levels = (1 << bits) - 1
    per_word = 32 // bits
    v = bf16_float(raw.reshape(rows, ld)[:, col0:col0 + cols]).reshape(rows, cols // 64, 64)
    with np.errstate(invalid="ignore"):
        lo = np.where(np.isnan(v), np.float32(np.inf), v).min(axis=2)
        hi = np.where(np.isnan(v), np.float32(-np.inf), v).max(axis=2)
        d = (hi - lo) / np.float32(levels)
        scale16 = bf16_round(np.fmax(d, np.float32(1e-8)))
        bias16 = bf16_round(lo)
        q = (v - bf16_float(bias16)[:, :, None]) / bf16_float(scale16)[:, :, None]
        q = q.astype(np.float32).astype(np.float64)
        r = np.sign(q) * np.floor(np.abs(q) + 0.5)
        codes = np.where(np.isnan(r), 0, np.clip(r, 0, levels)).astype(np.uint32)
    codes = codes.reshape(rows, cols // per_word, per_word)
    words = np.zeros((rows, cols // per_word), dtype=np.uint32)
    for j in range(per_word):
        words |= codes[:, :, j] << np.uint32(bits * j)
    return words.astype("<u4").tobytes() + scale16.astype("<u2").tobytes() + bias16.astype("<u2").tobytes()


def main():
    src, out = sys.argv[1:3]
    rows, ld, col0, cols, bits = (int(a) for a in sys.argv[3:8])
    raw = np.fromfile(src, dtype="<u2", count=rows * ld)
    with open(out, "wb") as o:
        o.write(quantize(raw, rows, ld, col0, cols, bits))


if __name__ == "__main__":
    main()
