#!/usr/bin/env python3
"""float64 reference of a Qwen3.5 target's multi-token-prediction head
(dense or mixture of experts), on numpy only.

  mtp_reference.py TARGET HEAD JOB OUT

TARGET: the target model folder (its embedding, final norm, head and
configuration). HEAD: the folder of "mtp.safetensors". Its BF16 matrices go
through the group-64 quantisation of quantize_rows_reference.py (4 bits; the
router and the shared-expert gate 8 bits) and are dequantised, its norm
weights w become bfloat16(w + 1 - offset) with the target's norm offset added
back, so the reference sees the weights the head's loader makes. The layer,
its attention and its MLP are qwen35_reference.py's own blocks.
JOB: a JSON object
  {"features": FILE, "depth": D,
   "ingests": [[slot, pos, [feature rows], [tokens]], ...],
   "passes": [[[slot, pos, token, count], ...], ...],
   "chains": [[token, ...], ...]}
where FILE holds float32 rows of hidden_size values (the target's hidden
states after its last layer). The ingests are applied in order, then each
pass's requests are proposed (the head's state carries over). A chain (one
per pass: request after request, depth after depth) names the greedy token
each depth embeds at the next; it must score within CHAIN_SLACK x (1 + the
largest |logit|) of the best, else the script fails. OUT receives,
pass after pass, request after request, depth after depth, the head's logits
over min(vocab_size, 98304) tokens as little-endian float64.

The head, as the engine runs it. MTP position p pairs the hidden state after
token p with the embedding of token p + 1: its layer input is
  fc_embedding(norm(embed(token), pre_fc_norm_embedding))
  + fc_hidden(norm(norm(hidden, the target's norm), pre_fc_norm_hidden)),
and each slot keeps these inputs by position (the layer's keys and values)
and a pending hidden row (the last ingested row). An ingest of n rows from
position pos pairs the pending row (when there is one and pos > 0) with the
first token, then row k with token k + 1; its last row becomes the pending
row. A proposal at pos with token t: depth 0 pairs the pending row with t at
position pos - 1; depth d > 0 pairs the previous depth's norm(output,
mtp.norm) with its greedy token at position pos - 1 + d. Each depth's logits
are the target's head over norm(output, mtp.norm).
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qwen35_reference as q35  # noqa: E402
import quantize_rows_reference as qr  # noqa: E402

CHAIN_SLACK = 0.05  # the engine's logits lie within about 0.02 x (1 + max) of float64


def dequantised(raw, rows, ld, col0, cols, bits):
    """Columns col0 .. col0 + cols - 1 of a BF16 [rows, ld] matrix through the
    loader's quantisation, as float64 (scale x code + bias)."""
    packed = qr.quantize(raw, rows, ld, col0, cols, bits)
    nw, ng, per = rows * cols * bits // 32, rows * cols // 64, 32 // bits
    words = np.frombuffer(packed[:nw * 4], dtype="<u4").reshape(rows, cols // per)
    scales = qr.bf16_float(np.frombuffer(packed[nw * 4:nw * 4 + ng * 2], dtype="<u2")).astype(np.float64)
    biases = qr.bf16_float(np.frombuffer(packed[nw * 4 + ng * 2:], dtype="<u2")).astype(np.float64)
    codes = np.stack([(words >> np.uint32(bits * j)) & np.uint32((1 << bits) - 1) for j in range(per)], axis=-1)
    return scales.reshape(rows, -1).repeat(64, axis=1) * codes.reshape(rows, cols) + \
        biases.reshape(rows, -1).repeat(64, axis=1)


class Head:
    """The head's layer as a qwen35_reference model of one attention layer."""

    def __init__(self, target, folder):
        self.c = dict(target.c)
        self.c["num_hidden_layers"] = 1
        self.eps, self.theta, self.rotary, self.offset = target.eps, target.theta, target.rotary, target.offset
        self.linear = [False]
        self.routing = None
        self.t = q35.read_safetensors(os.path.join(folder, "mtp.safetensors"))
        self.H = target.c["hidden_size"]

    def f(self, name):
        """A norm weight as stored for the norm kernels (they add the offset)."""
        w = (q35.floats(self.t, "mtp." + name).astype(np.float32) + np.float32(1.0)) - np.float32(self.offset)
        return qr.bf16_float(qr.bf16_round(w)).astype(np.float64)

    def bf16(self, name, bits, col0=0, cols=None):
        dtype, (rows, ld), raw = self.t[name]
        assert dtype == "BF16", name
        return dequantised(np.frombuffer(raw, dtype="<u2"), rows, ld, col0, ld if cols is None else cols, bits)

    def w(self, name):
        """A matrix by the target's names: 8 bits for the gates, the experts
        stacked."""
        if name.endswith("switch_mlp.gate_proj") or name.endswith("switch_mlp.up_proj") or \
                name.endswith("switch_mlp.down_proj"):
            part = name.rsplit(".", 1)[1]
            p = name[:-len("switch_mlp.") - len(part)]
            return np.vstack([self.w(p + "experts.%d.%s" % (e, part)) for e in range(self.c["num_experts"])])
        bits = 8 if name.endswith("mlp.gate") or name.endswith("shared_expert_gate") else 4
        return self.bf16("mtp." + name + ".weight", bits)

    def fc(self):
        return self.bf16("mtp.fc.weight", 4, 0, self.H), self.bf16("mtp.fc.weight", 4, self.H, self.H)


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    target = q35.Model(argv[1])
    head = Head(target, argv[2])
    with open(argv[3]) as f:
        job = json.load(f)
    H, eps, off = target.c["hidden_size"], target.eps, target.offset
    feats = np.fromfile(job["features"], dtype="<f4").astype(np.float64).reshape(-1, H)
    vocab = min(target.c["vocab_size"], 98304)
    unembed = q35.unembedding(target)[:vocab]
    fc_e, fc_h = head.fc()
    target_norm = target.f("norm.weight")

    def layer_input(token, normed_hidden):
        e = q35.rms_norm(q35.embedding(target, [token])[0], head.f("pre_fc_norm_embedding.weight"), eps, off)
        h = q35.rms_norm(normed_hidden, head.f("pre_fc_norm_hidden.weight"), eps, off)
        return e @ fc_e.T + h @ fc_h.T

    inputs = {}   # slot -> {position: layer input row}
    pending = {}  # slot -> hidden row

    def output(slot, p):
        """The layer's output row at position p over the slot's inputs 0 .. p."""
        x = np.stack([inputs[slot][i] for i in range(p + 1)])
        return q35.layer(head, 0, x)[-1]

    for slot, pos, rows, tokens in job["ingests"]:
        n = len(rows)
        f = 1 if slot in pending and pos > 0 else 0
        mine = inputs.setdefault(slot, {})
        for k in range(n - 1 + f):
            hidden = pending[slot] if k == 0 and f else feats[rows[k - f]]
            mine[pos + k - f] = layer_input(tokens[k - f + 1], q35.rms_norm(hidden, target_norm, eps, off))
        pending[slot] = feats[rows[n - 1]]

    out = []
    for reqs, chain in zip(job["passes"], job["chains"]):
        D = min(job["depth"], max(1, max(r[3] for r in reqs) - 1))
        for i, (slot, pos, token, _) in enumerate(reqs):
            normed = q35.rms_norm(pending[slot], target_norm, eps, off)
            mine = inputs.setdefault(slot, {})
            for d in range(D):
                p = pos - 1 + d
                mine[p] = layer_input(token, normed)
                normed = q35.rms_norm(output(slot, p), head.f("norm.weight"), eps, off)
                logits = normed @ unembed.T
                out.append(logits)
                token = chain[i * D + d]
                top = logits.max()
                if logits[token] < top - CHAIN_SLACK * (1 + np.abs(logits).max()):
                    raise SystemExit("mtp_reference.py: request %d's depth %d gives %d, not a greedy token"
                                     " (%.4f against %.4f)" % (i, d, token, logits[token], top))
    np.vstack(out).astype("<f8").tofile(argv[4])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
