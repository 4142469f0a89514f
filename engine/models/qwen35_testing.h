// qwen35_testing.h: a Qwen35 the tests can construct and look into.
#pragma once

#include <stdexcept>

#include "engine/models/qwen35.h"

namespace kelvo::testing {

// Opens a Qwen35 to tests by re-declaring its members in a public section, so a test can read or
// set them on the object directly. The class adds no state or code, so an instance runs exactly as
// its base does. A using-declaration can name members that are public or protected in the base but
// not private ones, so removing, renaming or making private a listed member of Qwen35 stops this
// header from compiling. The inherited constructors differ from the other names: they keep the
// access they have in Qwen35, and load_test_model builds the object through them.
class TestQwen35 final : public Qwen35 {
 public:
  using Qwen35::Qwen35;
  using Qwen35::bound_;
  using Qwen35::embed_weight;
  using Qwen35::embed_scales;
  using Qwen35::embed_biases;
  using Qwen35::expert_ids;
  using Qwen35::file_bufs;
  using Qwen35::final_hc;
  using Qwen35::final_norm;
  using Qwen35::head;
  using Qwen35::layers;
  using Qwen35::ngram_tables;
  using Qwen35::norm_offset;
  using Qwen35::prefix;
  using Qwen35::text_runs;
  using Qwen35::warm_list;
  using Qwen35::made;
  using Qwen35::k_cache;
  using Qwen35::conv_state;
  using Qwen35::delta_state;
  using Qwen35::logits_out;
  using Qwen35::hn;
  using Qwen35::x;
  using Qwen35::row_layer_time;
  using Qwen35::A;
  using Qwen35::row_tables;
  using Qwen35::row_sums;
  using Qwen35::row_tables2;
  using Qwen35::row_sums2;
  using Qwen35::table_owner;
  using Qwen35::table_owner2;
  using Qwen35::recent_tokens;
  using Qwen35::half_input;
  using Qwen35::drafter;
  using Qwen35::draft_rows;
  using Qwen35::draft_features;
  using Qwen35::rope3;
  using Qwen35::tree;
  using Qwen35::pass_tokens;
  using Qwen35::pass_slots;
  using Qwen35::pass_positions;
  using Qwen35::pass_segments;
  using Qwen35::out_rows;
  using Qwen35::out_dests;
  using Qwen35::hlog;
  using Qwen35::streams;
  using Qwen35::v_cache;
  using Qwen35::indexer_keys;
  using Qwen35::indexer_block_keys;
  using Qwen35::ple_conv_state;
  using Qwen35::conv_snapshot;
  using Qwen35::delta_snapshot;
  using Qwen35::tapes;
  using Qwen35::B;
  using Qwen35::C;
  using Qwen35::D;
  using Qwen35::E;
  using Qwen35::F;
  using Qwen35::attn_partials;
  using Qwen35::attn_partial_sums;
  using Qwen35::last_no_output;
  using Qwen35::rollback_rows;
  using Qwen35::rollback_segments;
  using Qwen35::pass_row_count;
  using Qwen35::pass_context;
  using Qwen35::pass_rope3;
  using Qwen35::pass_tree;
  using Qwen35::pass_longest_seg;
  using Qwen35::pass_sparse;
  using Qwen35::taps_buf;
  using Qwen35::tap_stride;
  using Qwen35::kv_moves;
  using Qwen35::lost;
  using Qwen35::chain_mark_slot;
  using Qwen35::chain_mark_pos;
  using Qwen35::kept_hidden;
  using Qwen35::gate_epoch;
  using Qwen35::decode_gate;
  using Qwen35::cool_down;
  using Qwen35::moe_idx;
  using Qwen35::moe_active;
  using Qwen35::in_flight;
  using Qwen35::expert_gate;
  using Qwen35::guesses;
  using Qwen35::indexer_rows;
  using Qwen35::indexer_queries;
  using Qwen35::indexer_scores;
  using Qwen35::key_selection;
  using Qwen35::stream_norm;
  using Qwen35::mix_down;
  using Qwen35::mix_act;
  using Qwen35::mix_up;
  using Qwen35::stream_weights;
  using Qwen35::guess_input;
  using Qwen35::guess_rows;
  using Qwen35::pass_tape;
  using Qwen35::pass_snapshot;
  using Qwen35::ple_rows;
  using Qwen35::ple_tape;
  using Qwen35::ple_snapshot;
  using Qwen35::ple_verify_slot;
  using Qwen35::ple_verify_row;
  using Qwen35::ple_verify_tokens;
  using Qwen35::ngram_hash;
  using Qwen35::inject_pending;
  using Qwen35::inject_rows;
  using Qwen35::mtp_no_output;

};

}  // namespace kelvo::testing
