"""BF16 [rows, cols] matrix to group-64 4-bit codes, in numpy, for the
drafter conversion test.

usage: drafter_convert_reference.py FOLDER/model.safetensors OUT TENSOR...

OUT receives, tensor after tensor, the packed code words (uint32 little-endian, eight 4-bit codes
per word, code j in bits 4j..4j+3, rows one after another), then the scales,
then the biases (bfloat16, rows x cols / 64 each).

Per group of 64: lo/hi over the non-NaN values (+inf/-inf when none);
scale = (hi - lo) / 15 when above 1e-8, else 1e-8; scale and lo rounded to
bfloat16 (nearest, ties to even); code = round((v - lo) / scale), half away
from zero, clamped to 0..15, a NaN giving 0. Arithmetic in float32.
"""
import json
import struct
import sys

import numpy as np


def bf16_round(x):
    bits = x.astype(np.float32).view(np.uint32).astype(np.uint64)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


def bf16_float(h):
    return (h.astype(np.uint32) << 16).view(np.float32)


def convert(f, name):
    f.seek(0)
    n = struct.unpack("<Q", f.read(8))[0]
    entry = json.loads(f.read(n))[name]
    begin, end = entry["data_offsets"]
    f.seek(8 + n + begin)
    raw = np.frombuffer(f.read(end - begin), dtype=np.uint16)
    rows, cols = entry["shape"]
    v = bf16_float(raw).reshape(rows, cols // 64, 64)
    with np.errstate(invalid="ignore"):
        lo = np.where(np.isnan(v), np.float32(np.inf), v).min(axis=2)
        hi = np.where(np.isnan(v), np.float32(-np.inf), v).max(axis=2)
        d = (hi - lo) / np.float32(15)
        scale16 = bf16_round(np.where(d > np.float32(1e-8), d, np.float32(1e-8)))
        bias16 = bf16_round(lo)
        q = (v - bf16_float(bias16)[:, :, None]) / bf16_float(scale16)[:, :, None]
        q = q.astype(np.float32).astype(np.float64)
        r = np.sign(q) * np.floor(np.abs(q) + 0.5)
        codes = np.where(np.isnan(r), 0, np.clip(r, 0, 15)).astype(np.uint32).reshape(rows, cols // 8, 8)
    words = np.zeros((rows, cols // 8), dtype=np.uint32)
    for j in range(8):
        words |= codes[:, :, j] << np.uint32(4 * j)
    return words.astype("<u4").tobytes() + scale16.astype("<u2").tobytes() + bias16.astype("<u2").tobytes()


def main():
    path, out = sys.argv[1:3]
    with open(path, "rb") as f, open(out, "wb") as o:
        for name in sys.argv[3:]:
            o.write(convert(f, name))


if __name__ == "__main__":
    main()
