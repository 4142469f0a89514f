// brenlow2_config_test.cpp: reading a Brenlow 2 configuration (loop
// refusals, visits, defaults, end ids), its shape check and the sizes the
// memory plan uses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/models/brenlow2.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using fixtures::Brenlow2Spec;

// Edits "text_config" (t) or its "loop_config" (l) of a spec's config.json.
using Edit = std::function<void(json::Value& t, json::Value& l)>;

// Checks reading, shape limits and size formulas on configurations built from a small
// Brenlow2Spec. edited() takes the nested objects out, lets a case change them and puts them back
// from the inside out, loop first, so both sets of changes reach the result; a "loop_config" set
// through `t` would be overwritten by `l`. refusal() runs from_json and then check() and turns a
// thrown message into a string, which lets one table hold accepted and refused cases. The loop
// test calls from_json alone, to show that those refusals do not depend on check().
json::Value edited(const Brenlow2Spec& spec, const Edit& edit) {
  json::Value c = fixtures::brenlow2_config(spec);
  json::Value t = c["text_config"];
  json::Value l = t["loop_config"];
  edit(t, l);
  t.set("loop_config", l);
  c.set("text_config", t);
  return c;
}

// The message of reading and checking, "" when both pass.
std::string refusal(const json::Value& config) {
  try {
    // Reading and checking share one try, so the string alone does not tell which of them threw;
    // both can give the loop message.
    Brenlow2Config::from_json(config).check();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The default spec has 3 layers and a core of layer 1 alone, so core_end 1 empties the core and
// core_end 3 leaves no layer after it.
TEST(Brenlow2Config, LoopRefusalsComeFromReading) {
  struct Case {
    const char* name;
    Edit edit;
  } cases[] = {
      {"no loop_config", [](json::Value&, json::Value& l) { l = json::Value(); }},
      {"core_start 0", [](json::Value&, json::Value& l) { l.set("core_start", 0); }},
      {"empty core", [](json::Value&, json::Value& l) { l.set("core_end", 1); }},
      {"no tail", [](json::Value&, json::Value& l) { l.set("core_end", 3); }},
      {"no passes", [](json::Value&, json::Value& l) { l.set("num_passes", 0); }},
      {"variable loop", [](json::Value&, json::Value& l) { l.set("is_varloop", true); }},
      {"4,402 visits",
       [](json::Value& t, json::Value& l) {
         // The core is layers 1 to 22, so the count is 24 + 199 x 22 = 4,402. core_end 23 still
         // leaves one tail layer, which makes the visit limit the sole reason to refuse.
         t.set("num_hidden_layers", 24);
         l.set("core_end", 23);
         l.set("num_passes", 200);
       }},
      {"passes near 2^31", [](json::Value&, json::Value& l) { l.set("num_passes", 2147483647); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value config = edited(Brenlow2Spec{}, c.edit);
    try {
      Brenlow2Config::from_json(config);
      // Reached when nothing was thrown. It records the failure and lets the remaining cases run.
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kBrenlowLoopMessage);
    }
  }
  // "is_varloop" false is read; so are 4,096 visits exactly (3 layers and a
  // 1-layer core visited 4,094 times).
  EXPECT_NO_THROW(Brenlow2Config::from_json(edited(Brenlow2Spec{}, [](json::Value&, json::Value& l) {
    l.set("is_varloop", false);
    l.set("num_passes", 4094);
  })));
  EXPECT_EQ(Brenlow2Config::from_json(edited(Brenlow2Spec{}, [](json::Value&, json::Value& l) {
              l.set("num_passes", 4094);
            })).visits.size(),
            4096u);
}

// Layers 0 and 1 run once, the core 2, 3, 4 three times and the tail 5, 6, 7 once: 2 + 9 + 3 = 14
// visits.
TEST(Brenlow2Config, VisitsRepeatTheCoreInOrder) {
  Brenlow2Spec s;
  s.layers = 8;
  s.core_start = 2;
  s.core_end = 5;
  s.passes = 3;
  s.local_layers = {0, 3, 6};
  const Brenlow2Config c = Brenlow2Config::from_json(fixtures::brenlow2_config(s));
  EXPECT_EQ(c.visits, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 2, 3, 4, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(c.local_visit_count(), 5);  // layer 0, layer 3 three times, layer 6
}

TEST(Brenlow2Config, DefaultsLayerBitsAndEndIds) {
  const json::Value config = edited(Brenlow2Spec{}, [](json::Value& t, json::Value& l) {
    t.set("local_layer_ids", json::Value::array());
    // The lookup gives a const reference, so the cast is needed to fill the array in place. The
    // array has to be set first, or there would be no element to refer to.
    json::Value& ids = const_cast<json::Value&>(t["local_layer_ids"]);
    // Id 3 equals the layer count, -1 is below range, "1" is a string and 0.5 is not integral,
    // which leaves layer 2.
    for (json::Value id : {json::Value(3), json::Value(-1), json::Value("1"), json::Value(2), json::Value(0.5)}) {
      ids.push(id);
    }
    // Unlike a layer id, a fractional integer setting is accepted and loses its fraction: 100.9
    // reads as 100.
    t.set("intermediate_size", 100.9);
    t.set("head_dim", "128");  // not a number: the default 0
    t.set("rms_norm_eps", 1e-5);
    // A null counts as not a number, so route_scale and, below, gate_rank keep their defaults of 1
    // and 64.
    t.set("route_scale", json::Value());
    l.set("gate_rank", json::Value());
  });
  const Brenlow2Config c = Brenlow2Config::from_json(config);
  EXPECT_EQ(c.local_layers, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(c.intermediate_size, 100);
  EXPECT_EQ(c.head_dim, 0);
  EXPECT_EQ(c.rms_norm_eps, 1e-5f);
  EXPECT_EQ(c.route_scale, 1.0f);
  EXPECT_EQ(c.gate_rank, 64);
  EXPECT_EQ(c.num_passes, 1);
  EXPECT_EQ(c.unpadded_vocab_size, c.vocab_size);  // absent: the vocabulary
  EXPECT_EQ(c.model_type, "brenlow2_loop");

  // Single values, not arrays: a number from 0 up gives one id, while a negative number, a null or
  // a string gives none.
  struct Eos {
    json::Value value;
    std::vector<std::int32_t> ids;
  } eos[] = {
      {json::Value(-1), {}},
      {json::Value(7), {7}},
      {json::Value(), {}},
      {json::Value("2"), {}},
  };
  for (const Eos& e : eos) {
    json::Value top = fixtures::brenlow2_config(Brenlow2Spec{});
    top.set("eos_token_id", e.value);
    EXPECT_EQ(Brenlow2Config::from_json(top).eos_ids, e.ids) << e.value.dump();
  }
  Brenlow2Spec dup;
  dup.eos_ids = {5, 2, 5};
  json::Value top = fixtures::brenlow2_config(dup);
  // The string becomes id 0 rather than vanishing, and the repeated 5 stays, so the list keeps the
  // length of the array.
  const_cast<json::Value&>(top["eos_token_id"]).push("x");
  EXPECT_EQ(Brenlow2Config::from_json(top).eos_ids, (std::vector<std::int32_t>{5, 2, 5, 0}));
}

// Starts from a fixture that passes, and nearly all cases change one key, so a refusal points at
// that key's rule. Limits such as 4111 and 4112 are tried on both sides.
TEST(Brenlow2Config, CheckAcceptsOnlyTheMiniShapes) {
  // Captures key and value by copy, because the returned edit runs after this call has ended.
  auto set = [](const char* key, json::Value v) {
    return [key, v](json::Value& t, json::Value&) { t.set(key, v); };
  };
  auto loop = [](const char* key, int v) { return [key, v](json::Value&, json::Value& l) { l.set(key, v); }; };
  const std::string dims = kBrenlowDimensionsMessage;
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  } cases[] = {
      {"the fixture", [](json::Value&, json::Value&) {}, ""},
      {"intermediate 4111", set("intermediate_size", 4111), ""},
      {"intermediate 4112", set("intermediate_size", 4112), dims},
      {"d_rel 17", set("d_rel", 17), dims},
      {"hidden 2048", set("hidden_size", 2048), dims},
      {"head_dim 64", set("head_dim", 64), dims},
      {"heads 2 x kv", set("num_attention_heads", 2), dims},
      {"rel_extent 512", set("rel_extent", 512), dims},
      {"window 1025", set("sliding_window_size", 1025), dims},
      {"257 experts", set("n_routed_experts", 257), dims},
      {"9 per token", set("num_experts_per_tok", 9), dims},
      {"conv 3", set("sconv_kernel_size", 3), dims},
      {"gate rank 32", loop("gate_rank", 32), dims},
      {"blocks of 4", set("n_layers_per_attn_res_block", 4), dims},
      // Lower bounds.
      {"no kv heads",
       [](json::Value& t, json::Value&) {
         // Both counts go to 0 to keep heads == 3 x kv heads true; with one changed, the ratio
         // rule would refuse first and the lower bound would go untested.
         t.set("num_key_value_heads", 0);
         t.set("num_attention_heads", 0);
       },
       dims},
      {"no experts", set("n_routed_experts", 0), dims},
      {"no experts per token", set("num_experts_per_tok", 0), dims},
      {"more per token than experts", set("num_experts_per_tok", 5), dims},
      {"no intermediate", set("intermediate_size", 0), dims},
      {"window 0", set("sliding_window_size", 0), dims},
      {"d_rel 0", set("d_rel", 0), dims},
      {"unpadded 0", set("unpadded_vocab_size", 0), dims},
      {"unpadded above vocab", set("unpadded_vocab_size", 321), dims},
      {"unpadded = vocab", set("unpadded_vocab_size", 320), ""},
      // Depth blocks.
      {"global layer 0", set("local_layer_ids", json::Value::array()), dims},
      {"25 layers", set("num_hidden_layers", 25), dims},
      {"2 passes, core to 2", loop("num_passes", 2), kBrenlowLoopMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(edited(Brenlow2Spec{}, c.edit)), c.message);
  }

  // A repeated core must end after layer 12.
  for (const int end : {12, 13}) {
    Brenlow2Spec s;
    // 14 layers leave a tail even for core_end 13. With fewer, from_json would refuse that case
    // with the same loop message and hide what check() does.
    s.layers = 14;
    s.core_start = 6;
    s.core_end = end;
    s.passes = 2;
    EXPECT_EQ(refusal(fixtures::brenlow2_config(s)), end == 12 ? kBrenlowLoopMessage : "") << end;
  }
  EXPECT_EQ(refusal(fixtures::brenlow2_config(fixtures::brenlow2_mini())), "");
}

// The core repeats, so a formula that used the 8 layers instead of the 10 visits would fail here.
TEST(Brenlow2Config, SizesCountVisitsNotLayers) {
  // 8 layers, core 2..4 twice: visits 0 1 2 3 2 3 4 5 6 7 (10); local layers
  // 0 and 3 give 3 local visits, 7 global ones.
  Brenlow2Spec s;
  s.layers = 8;
  s.core_start = 2;
  s.core_end = 4;
  s.passes = 2;
  s.local_layers = {0, 3};
  s.kv_heads = 2;
  s.window = 8;
  s.unpadded_vocab = 300;
  const Brenlow2Config c = Brenlow2Config::from_json(fixtures::brenlow2_config(s));
  const std::uint64_t kv = 2 * 128;
  // 7 global visits x 4 x 256 = 7,168 bytes per token.
  EXPECT_EQ(Brenlow2::kv_bytes_per_token(c), 7u * 4 * kv);
  EXPECT_EQ(Brenlow2::fixed_bytes_per_seq(c, 1024),
            4 * (3 * (8 + 1024) * kv + 300 + 10 * 6 * (2304 + kv)));
  // The row count enters through the local visits alone: 992 fewer rows save 4 x 3 x 992 x 256 =
  // 3,047,424 bytes.
  EXPECT_EQ(Brenlow2::fixed_bytes_per_seq(c, 32) + 4 * 3 * (1024 - 32) * kv, Brenlow2::fixed_bytes_per_seq(c, 1024));
  EXPECT_EQ(Brenlow2::pass_rows(), 1024);
}

}  // namespace
}  // namespace kelvo
