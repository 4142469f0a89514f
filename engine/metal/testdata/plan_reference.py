#!/usr/bin/python3
"""The memory plan of a Qwen-family model folder, worked out on its own from
config.json and the safetensors headers, for the planner's tests.

    plan_reference.py MODEL_DIR OPTIONS_JSON DEVICE_JSON

OPTIONS_JSON: {"context", "max_sequences", "min_context", "min_sequences",
"draft_sequences", "drafter", "expert_cache_bytes", "memory_cap",
"reserve_bytes"}, each optional (the engine's defaults otherwise).
DEVICE_JSON: {"working_set_bytes", "memory_bytes"}.
Prints the plan as one JSON object, its twelve fields in the reply's order.
Python integers never wrap; every quantity that may go negative is a float.
"""
import json
import os
import struct
import sys


def headers(folder):
    """name -> (dtype, shape, bytes) over every *.safetensors of a folder."""
    out = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".safetensors"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            (n,) = struct.unpack("<Q", f.read(8))
            head = json.loads(f.read(n))
        for key, t in head.items():
            if key == "__metadata__":
                continue
            begin, end = t["data_offsets"]
            out[key] = (t["dtype"], t.get("shape", []), end - begin)
    return out


def drafter_cost(folder, kv_heads, head_dim):
    """(weight bytes, state bytes per token) of a drafter folder, (0, 0) for none."""
    def is_file(p):
        return os.path.isfile(os.path.join(folder, p))

    mtp = is_file("mtp.safetensors")
    if mtp:
        state = 4 * max(kv_heads, 0) * max(head_dim, 0)
    else:
        if not (is_file("config.json") and is_file("model.safetensors")):
            return 0, 0
        try:
            cfg = json.load(open(os.path.join(folder, "config.json")))
        except ValueError:
            return 0, 0
        if (cfg.get("architectures") or [None])[0] != "DFlashDraftModel":
            return 0, 0
        def pos(k):
            v = cfg.get(k)
            return v if isinstance(v, int) and v > 0 else 0
        state = 4 * pos("num_hidden_layers") * pos("num_key_value_heads") * pos("head_dim")
    weights = 0
    for name, (dtype, shape, nbytes) in headers(folder).items():
        if mtp and name.rfind("mtp.") != 0:  # only names whose last "mtp." opens them
            continue
        if len(shape) == 2:
            r, c = shape
            b = 8 if name.endswith("mlp.gate.weight") or name.endswith("mlp.shared_expert_gate.weight") else 4
            weights += r * c * b // 8 + r * (c // 64) * 4
        elif len(shape) == 3 and mtp:
            e, r, c = shape
            weights += e * (r * c // 2 + r * (c // 64) * 4)
        else:
            weights += nbytes
    return weights, state


def main():
    folder = sys.argv[1]
    opt = json.loads(sys.argv[2])
    dev = json.loads(sys.argv[3])
    top = json.load(open(os.path.join(folder, "config.json")))
    t = top["text_config"] if "text_config" in top else top
    mtype = t.get("model_type") if isinstance(t.get("model_type"), str) else top.get("model_type", "")
    qwen4 = mtype.startswith("qwen4") or str(top.get("model_type", "")).startswith("qwen4")

    def g(k, d=0):
        v = t.get(k, d)
        return int(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else d

    H = g("hidden_size")
    layers = g("num_hidden_layers")
    V = g("vocab_size")
    heads = g("num_attention_heads")
    kvh = g("num_key_value_heads")
    hd = g("head_dim", H // (heads if heads >= 2 else 1))
    lkh, lvh = g("linear_num_key_heads"), g("linear_num_value_heads")
    lkd, lvd = g("linear_key_head_dim"), g("linear_value_head_dim")
    interval = g("full_attention_interval", 4)
    experts, k = g("num_experts"), g("num_experts_per_tok")
    Ie, Is = g("moe_intermediate_size"), g("shared_expert_intermediate_size")
    hc = g("hc_count") if qwen4 else 0
    ih, icr = (g("indexer_head_dim"), g("indexer_compress_ratio")) if qwen4 else (0, 0)
    ple_ids = t.get("ple_layer_ids") if qwen4 else None
    ple_layer = ple_ids[0] - 1 if isinstance(ple_ids, list) and len(ple_ids) == 1 else -1
    conv = g("ple_conv_kernel_size", 4) if qwen4 else 4
    ngram = g("ngram_size", 3) if qwen4 else 3

    # Per-token cache, per-sequence state, scratch.
    n_attn = layers // interval if interval > 0 else 0
    q = 2 * ih + (2 * ih) // max(icr, 1) if hc > 0 else 0
    kv = n_attn * (4 * kvh * hd + q)
    rec = (layers - n_attn) * (4 * lvh * lkd * lvd + 12 * (lvh * lvd + 2 * lkh * lkd))
    if hc > 0 and ple_layer >= 0:
        rec += 4 * (ngram * (conv - 1) * hc * H + ngram) - 4
    R = 512
    W = max(H, g("intermediate_size"), 2 * heads * hd, lvh * lvd + 2 * lkh * lkd)
    M = max(max(k, 1) * Ie, Is)
    scratch = 8 * R * (2 * W + max(W, M))
    if experts > 0:
        scratch += R * k * (4 * (H + Ie) + 16)
    if hc > 0:
        scratch += 20 * R * H * hc

    # The weight split.
    E = D = N = 0
    expert_layers = per_layer = 0
    for name, (dtype, shape, nbytes) in headers(folder).items():
        if "visual" in name or "vision" in name or "mtp." in name:
            continue
        if ".ple_embedding.ngram_embedding." in name:
            N += nbytes
        elif "switch_mlp." in name:
            E += nbytes
            if "switch_mlp.gate_proj.weight" in name:
                expert_layers += 1
                per_layer = shape[0] if shape else 1
        else:
            D += nbytes
    L = (E // expert_layers // per_layer) * per_layer if expert_layers and per_layer else 0

    # The request.
    seqs = max(opt.get("max_sequences", 12), 2)
    ctx = max(opt.get("context", 8192), 512)
    min_seqs = min(seqs, max(opt.get("min_sequences", 4), 2))
    min_ctx = min(ctx, max(opt.get("min_context", 2048), 512))
    dseq = min(max(opt.get("draft_sequences", 6), 0), 2)
    option = opt.get("expert_cache_bytes", 0)

    # The device, its cap, and the base.
    ws, memory = dev["working_set_bytes"], dev["memory_bytes"]
    cap, reserve = opt.get("memory_cap", 0), opt.get("reserve_bytes", 0)
    if cap:
        ws = min(ws or memory, cap) if (ws or memory) else cap
    avail = ws if ws else memory
    base = float(avail - reserve - scratch) if reserve else 0.75 * avail - 500000000.0

    # The drafter.
    drafter = opt.get("drafter", "")
    if drafter == "none":
        dfolder = ""
    elif drafter:
        dfolder = drafter
    elif os.path.exists(os.path.join(folder, "dflash")):
        dfolder = os.path.join(folder, "dflash")
    elif os.path.isfile(os.path.join(folder, "mtp", "mtp.safetensors")):
        dfolder = os.path.join(folder, "mtp")
    else:
        dfolder = os.path.join(folder, "dflash")
    if hc > 0 and dfolder and not os.path.isfile(os.path.join(dfolder, "mtp.safetensors")):
        dfolder = ""
    Wd, sd = drafter_cost(dfolder, kvh, hd) if dfolder else (0, 0)

    def S(x):
        return rec + 4 * V + x * kv

    def estimate(counting):
        Wc = Wd if counting else 0
        ds = dseq if counting else 0
        p = {"weight_bytes": E + D + Wc, "kv_bytes_per_token": kv, "recurrent_bytes_per_seq": rec,
             "total_bytes": 0, "fits": False, "note": "", "budget_bytes": 0, "sequence_bytes": S(ctx),
             "drafter_state_bytes": sd * ctx if counting else 0, "streams_experts": False,
             "expert_cache_bytes": 0, "expert_total_bytes": E}
        if experts >= 1:
            stream, cache = False, 0
            if option > 0:
                stream, cache = True, max(min(E, option), L)
            elif option == 0 and L > 0:
                B1 = base - D - Wc - min_ctx * ds * sd
                if not B1 >= E + min_seqs * S(min_ctx):
                    keep = max(E // 4, 2 * L)
                    room = max(min(B1 - keep, seqs * S(ctx)), min_seqs * S(min_ctx))
                    cand = B1 - room
                    if cand >= L:
                        stream, cache = True, max(min(E, cand), L)
            if stream and int(cache) > 0:
                p["streams_experts"] = True
                p["expert_cache_bytes"] = int(cache)
                p["weight_bytes"] = int(cache) + D + Wc
        p["total_bytes"] = p["weight_bytes"] + seqs * S(ctx) + ds * ctx * sd + scratch
        p["budget_bytes"] = int(max(0.0, base - p["weight_bytes"]))
        p["fits"] = ws == 0 or 0.85 * ws > p["total_bytes"]
        if not p["fits"] and p["streams_experts"]:
            p["fits"] = min_seqs * S(min_ctx) + ds * min_ctx * sd <= p["budget_bytes"]
        return p

    counted = Wd != 0
    plan = estimate(counted)
    if not plan["fits"] and counted:
        other = estimate(False)
        if other["fits"]:
            plan, counted = other, False

    MB = lambda b: str(b >> 20)
    note = "weights %s MB, state %s MB for %d sequences of %d tokens" % (
        MB(plan["weight_bytes"]), MB(plan["total_bytes"] - plan["weight_bytes"]), seqs, ctx)
    if plan["streams_experts"]:
        note += "; experts (%s MB) read from disk through a cache of %s MB" % (
            MB(plan["expert_total_bytes"]), MB(plan["expert_cache_bytes"]))
    if Wd:
        if counted:
            note += "; the drafter's weights (%s MB) counted" % MB(Wd)
        else:
            note += "; the drafter left out (no memory for its %s MB)" % MB(Wd)
    if N:
        note += "; n-gram tables (%s MB) read from disk as needed, not counted" % MB(N)
    plan["note"] = note
    print(json.dumps(plan))


main()
