#!/usr/bin/python3
"""The n-gram hash in Python's unbounded integers: the reference the C++ hash
is tested against (ngram_test.cpp). Written from the algorithm's definition,
not from the C++ code: every wrap-around is an explicit reduction mod 2**64.

Input on stdin, one JSON object:
  {"cases": [{"vocab", "ngram_size", "heads", "base", "seed", "index",
              "boundary", "queries": [{"token", "context": [...]}]}]}
Output on stdout, one JSON array, one object per case:
  {"multipliers": [...], "moduli": [...], "rows": [[...] per query]}
every number written as a decimal string.
"""
import json
import sys

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


def prime(n):
    if n < 2:
        return False
    if n % 2 == 0:
        return n == 2
    d = 3
    while d * d <= n:
        if n % d == 0:
            return False
        d += 2
    return True


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def build(c):
    n, heads, index = c["ngram_size"], c["heads"], c["index"]
    tables = (n - 1) * heads
    wanted = range(index * tables, index * tables + tables)
    primes, candidate = [], c["base"]
    while len(primes) < wanted.stop:
        if prime(candidate):
            primes.append(candidate)
        candidate += 1
    moduli = primes[wanted.start:]
    g = ((2**63 - 1) // c["vocab"]) // 2
    h = (c["seed"] + 10007 * index + 2 * GOLDEN) & MASK
    multipliers = []
    for _ in range(n):
        multipliers.append(2 * (mix(h) % g) + 1)
        h = (h + GOLDEN) & MASK
    return multipliers, moduli


def rows(c, multipliers, moduli, token, context):
    n, heads, boundary = c["ngram_size"], c["heads"], c["boundary"]
    window = [None, context[0]]
    for k in range(2, n):
        window.append(boundary if window[k - 1] == boundary else context[k - 1])
    # Two's complement of a (possibly negative) token, as 64 bits.
    h = ((token & MASK) * multipliers[0]) & MASK
    out = []
    for k in range(1, n):
        h ^= ((window[k] & MASK) * multipliers[k]) & MASK
        for j in range(heads):
            out.append(h % moduli[(k - 1) * heads + j])
    return out


def main():
    result = []
    for c in json.load(sys.stdin)["cases"]:
        multipliers, moduli = build(c)
        result.append({
            "multipliers": [str(m) for m in multipliers],
            "moduli": [str(m) for m in moduli],
            "rows": [[str(r) for r in rows(c, multipliers, moduli, q["token"], q["context"])]
                     for q in c["queries"]],
        })
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
