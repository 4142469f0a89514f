// pass_plan.h: the plan of one model pass, filled by the GPU engine and read
// by the text model.
//
// The engine's names are used. The text model's own descriptions call some
// fields otherwise; they are the same fields:
//
//   here              text model's name   meaning
//   segments          segs                runs of consecutive rows of one slot
//   Seg::count        Seg::rows           rows in the run
//   out_slots         out_dest            slot or scratch row receiving each output row
//   snapshot          spec_slot           slot whose drafted rows a chain verification
//                                         checks (and keeps state for); -1 none
//   tape              verify              the pass verifies drafted rows: record what is
//                                         needed to keep only a prefix or a path later
//   parents           tree                per row its parent row in the pass, -1 a root;
//                                         empty except in a tree verification
//   image_positions   image_pos           three rotary positions per picture row
//   ImageSpan::count  ImageSpan::rows
//
// What the model may rely on: the rows of a segment are consecutive and their
// positions run upward from its `start`; out_slots holds the sequence's slot
// for ordinary rows and scratch rows (after the slots) in a verification
// pass; a chain verification sets `snapshot`, `tape` (and `capture` when the
// sequence has a drafter) and holds at most 8 rows; a tree verification fills
// `parents` with parents before children, sets `tape` and leaves `snapshot`
// at -1; a decode step holds at most 32 rows. Values are never negative
// except `snapshot` and `parents`, so the 32-bit fields are the same bits
// whether a table reads them signed or unsigned.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvo::metal {

template <typename Buf>
struct PassPlanT {
  // One run of consecutive rows of one slot; copied unchanged (16 bytes) into
  // the model's segment table.
  struct Seg {
    std::int32_t slot = 0;
    std::int32_t first = 0;  // first row of the run in the pass
    std::int32_t count = 0;  // rows in the run
    std::int32_t start = 0;  // position of the first row in its sequence
  };

  // A run of rows that take picture features instead of token embeddings.
  struct ImageSpan {
    std::int32_t first = 0;        // first row
    std::int32_t count = 0;        // rows
    Buf features;                  // float32 rows, hidden_size values each; may hold no buffer
    std::int32_t feature_row = 0;  // first feature row used
  };

  std::vector<std::int32_t> tokens;     // token of each row
  std::vector<std::int32_t> slots;      // model slot of each row
  std::vector<std::int32_t> positions;  // position of each row in its sequence
  std::vector<Seg> segments;
  std::vector<std::int32_t> out_rows;   // rows whose outputs are wanted
  std::vector<std::int32_t> out_slots;  // per out_rows entry: the output row receiving it
  bool capture = false;                 // keep the rows' hidden states for the drafter
  std::int32_t snapshot = -1;
  bool tape = false;
  std::vector<std::int32_t> parents;
  std::vector<ImageSpan> images;
  std::vector<std::int32_t> image_positions;
};

static_assert(sizeof(PassPlanT<int>::Seg) == 16, "a segment is four 32-bit fields");

}  // namespace kelvo::metal
