// brenlow2_testing.h: a Brenlow2 the tests can construct and look into.
#pragma once

#include "engine/models/brenlow2.h"

namespace kelvo::testing {

// Re-exports members of Brenlow2 under public access, so a test can drive single steps of a pass
// and read the buffers between them. It adds no state or behaviour: the names refer to the base's
// own members, so a write through one changes what later steps see. For instance, encode_visit
// spaces the slices of qkv_inputs by n_rows and takes the tiled attention kernel when tile_count
// is above zero; a direct call with N above n_rows would make those slices overlap. Each name must
// stay accessible to derived classes, and inherited constructors keep their base access.
class TestBrenlow2 final : public Brenlow2 {
 public:
  using Brenlow2::Brenlow2;
  using Brenlow2::attention_tiles;
  using Brenlow2::bound_;
  using Brenlow2::dense;
  using Brenlow2::depth;
  using Brenlow2::blocks;
  using Brenlow2::dynamic_k;
  using Brenlow2::encode_head;
  using Brenlow2::encode_visit;
  using Brenlow2::k;
  using Brenlow2::message_states;
  using Brenlow2::moe_tiles;
  using Brenlow2::qkv_inputs;
  using Brenlow2::v;
  using Brenlow2::x;
  using Brenlow2::hlog;
  using Brenlow2::linear;
  using Brenlow2::out_dests;
  using Brenlow2::out_rows;
  using Brenlow2::pass_positions;
  using Brenlow2::pass_segments;
  using Brenlow2::pass_slots;
  using Brenlow2::pass_tokens;
  using Brenlow2::row_in_segment;
  using Brenlow2::setup_pass;
  using Brenlow2::tile_count;
  using Brenlow2::cands_out;
  using Brenlow2::conv_floats;
  using Brenlow2::conv_state;
  using Brenlow2::embed;
  using Brenlow2::embed_norm;
  using Brenlow2::expert_input;
  using Brenlow2::expert_input_fp4;
  using Brenlow2::expert_input_scale;
  using Brenlow2::expert_out;
  using Brenlow2::gate_up;
  using Brenlow2::moe_idx;
  using Brenlow2::moe_w;
  using Brenlow2::router;
  using Brenlow2::routed;
  using Brenlow2::host_hidden;
  using Brenlow2::k_caches;
  using Brenlow2::layers;
  using Brenlow2::local_len;
  using Brenlow2::local_visits;
  using Brenlow2::logits_out;
  using Brenlow2::made;
  using Brenlow2::message_queries;
  using Brenlow2::n_context;
  using Brenlow2::n_rows;
  using Brenlow2::n_slots;
  using Brenlow2::run_buffers;
  using Brenlow2::run_ends;
  using Brenlow2::runs;
  using Brenlow2::slot_len;
  using Brenlow2::stats_out;
  using Brenlow2::unembed;
  using Brenlow2::v_caches;
};

}  // namespace kelvo::testing
