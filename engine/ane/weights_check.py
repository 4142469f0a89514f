#!/usr/bin/python3
"""An independent reader of the split's weights file.

weights_check.py FILE SEED UNITS: checks the 128-byte header and every
rotation element against a rotation made here from first principles (a
Mersenne Twister of its own for the signs, Sylvester's construction of the
Hadamard matrix, Python's own half-precision packing). Prints "ok", or the
first difference, and exits 1 on a difference.
"""
import struct
import sys


def mt19937(seed):
    """MT19937 with the standard initialisation, as a generator of draws."""
    mt = [0] * 624
    mt[0] = seed & 0xFFFFFFFF
    for i in range(1, 624):
        mt[i] = (1812433253 * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i) & 0xFFFFFFFF
    index = 624
    while True:
        if index >= 624:
            for i in range(624):
                y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
                mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            index = 0
        y = mt[index]
        index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        yield y


def sylvester(n):
    """The n x n Hadamard matrix of +1 and -1, n a power of two."""
    h = [[1]]
    while len(h) < n:
        h = [row + row for row in h] + [row + [-v for v in row] for row in h]
    return h


def main():
    path, seed, units = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3])
    data = open(path, "rb").read()
    size = units * 512 * 512 * 2
    want = (struct.pack("<II", 1, 2) + bytes(56) + struct.pack("<IIQQ", 0xDEADBEEF, 1, size, 128) +
            bytes(40))
    if len(data) != 128 + size:
        print("file has %d bytes, expected %d" % (len(data), 128 + size))
        return 1
    if data[:128] != want:
        at = next(i for i in range(128) if data[i] != want[i])
        print("header differs at byte %d" % at)
        return 1
    draws = mt19937(seed)
    signs = [1 if next(draws) & 1 == 0 else -1 for _ in range(512)]
    scale = struct.unpack("<f", struct.pack("<I", 0x3D3504F3))[0]
    h = sylvester(512)
    block = b"".join(struct.pack("<e", signs[r] * h[r][c] * scale) for r in range(512) for c in range(512))
    for u in range(units):
        got = data[128 + u * len(block):128 + (u + 1) * len(block)]
        if got != block:
            at = next(i for i in range(len(block)) if got[i] != block[i])
            print("unit %d differs at element (%d, %d)" % (u, at // 2 // 512, at // 2 % 512))
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
