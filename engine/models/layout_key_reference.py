"""Layout keys of prefix-store records, computed from a model folder's
config.json alone, for the records tests: python3 layout_key_reference.py
qwen35|brenlow2 CONFIG_JSON prints the key in decimal; python3
layout_key_reference.py draft TARGET_CONFIG_JSON DRAFTER_CONFIG_JSON prints
the key of a block drafter's records; python3 layout_key_reference.py mtp
TARGET_CONFIG_JSON [MTP_CONFIG_JSON] that of a multi-token-prediction head's
(depth from "draft_tokens", else 3 for Qwen3.5 and 2 for Qwen4).

Independent of the C++ code: the words come straight from the JSON, with
Python integers masked to 64 bits (sign extension for Qwen3.5/Qwen4, zero
extension of the 32-bit value for Brenlow 2)."""
import json
import sys

MASK = (1 << 64) - 1


def fnv1a(start, words):
    h = start
    for w in words:
        for b in (w & MASK).to_bytes(8, "little"):
            h ^= b
            h = (h * 0x100000001B3) & MASK
    return h


def qwen35(c):
    c = c.get("text_config", c)
    L = c["num_hidden_layers"]
    interval = c.get("full_attention_interval", 4)
    full = sum(1 for i in range(L) if interval > 0 and (i + 1) % interval == 0)
    nk, nv = c["linear_num_key_heads"], c["linear_num_value_heads"]
    dk, dv = c["linear_key_head_dim"], c["linear_value_head_dim"]
    words = [1, c["hidden_size"], L, c["vocab_size"], c["num_key_value_heads"], c["head_dim"], interval,
             nk, nv, dk, dv, 2 * nk * dk + nv * dv, full, L - full, 128, 8, 16]
    hc = c.get("hc_count", 0)
    if hc >= 1:
        ids = c.get("ple_layer_ids", [])
        if ids:
            part = c.get("ngram_size", 3) * (hc * (c.get("ple_conv_kernel_size", 4) - 1) * c["hidden_size"] + 1) * 4 - 4
            words += [4, hc & 0xFFFFFFFF, ids[0], part]
        else:
            words += [4, hc & 0xFFFFFFFF, 0, 0]
    return fnv1a(0xCBF29CE484222325, words)


def brenlow2(c):
    t = c["text_config"]
    loop = t["loop_config"]
    L = t["num_hidden_layers"]
    start, end, passes = loop["core_start"], loop["core_end"], loop.get("num_passes", 1)
    visits = start + (end - start) * passes + (L - end)
    local = set(t.get("local_layer_ids", []))
    kv = t["num_key_value_heads"] * t["head_dim"]
    words = [t["hidden_size"], L, t.get("unpadded_vocab_size", t["vocab_size"]), t["num_attention_heads"],
             t["num_key_value_heads"], t["head_dim"], t["sliding_window_size"], t["rel_extent"], visits, start, end,
             6 * (t["hidden_size"] + kv), 2] + [1 if l in local else 0 for l in range(L)]
    return fnv1a(0xBB547E9244D4BDE0, [w & 0xFFFFFFFF for w in words])


def draft(target, drafter):
    # A block drafter: not a prediction head (0), proposals of 8 rows, an
    # output head of min(target vocabulary, 98304) rows.
    t = target.get("text_config", target)
    words = [1, 0, drafter["num_hidden_layers"], drafter["num_key_value_heads"], drafter["head_dim"],
             min(t["vocab_size"], 98304), 8, t["num_key_value_heads"], t["head_dim"], t["hidden_size"]]
    return fnv1a(0xCBF29CE484222325, words)


def mtp(target, head):
    # A prediction head: no block-drafter layers or heads, proposals of
    # depth + 1 rows.
    t = target.get("text_config", target)
    depth = 3 if t.get("hc_count", 0) < 1 else 2
    if isinstance(head.get("draft_tokens"), (int, float)) and not isinstance(head["draft_tokens"], bool):
        depth = int(head["draft_tokens"])
    depth = min(max(depth, 1), 7)
    words = [1, 1, 0, 0, 0, min(t["vocab_size"], 98304), depth + 1, t["num_key_value_heads"], t["head_dim"],
             t["hidden_size"]]
    return fnv1a(0xCBF29CE484222325, words)


def load(path):
    with open(path) as f:
        return json.load(f)


if __name__ == "__main__":
    if sys.argv[1] == "draft":
        print(draft(load(sys.argv[2]), load(sys.argv[3])))
    elif sys.argv[1] == "mtp":
        print(mtp(load(sys.argv[2]), load(sys.argv[3]) if len(sys.argv) > 3 else {}))
    else:
        print({"qwen35": qwen35, "brenlow2": brenlow2}[sys.argv[1]](load(sys.argv[2])))
