// brenlow2_folder_test.cpp: the Brenlow 2 fixture folder opens with the
// checkpoint reader, its config reads and passes the model's check, and its
// vision tensor sits between text tensors.
#include "engine/models/testing/brenlow2_folder.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/base/safetensors.h"
#include "engine/models/brenlow2.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo::fixtures {
namespace {

TEST(Brenlow2Folder, OpensChecksAndSplitsTextAroundTheVisionTensor) {
  TempDir d;
  Brenlow2Spec spec;
  write_brenlow2_sparse_folder(d.path(), spec);
  Brenlow2Config::from_json(brenlow2_config(spec)).check();
  Brenlow2Config::from_json(brenlow2_config(brenlow2_mini())).check();

  SafeTensors st;
  st.open(d.path());
  const TensorRef& vision = st.get("vision_tower.patch_embed.proj.weight");
  const TensorRef& before = st.get("model.llm.layers.0.mlp.experts.w2_weight_outer_scale_denominator");
  const TensorRef& after = st.get("model.llm.layers.1.attn_norm.weight");
  EXPECT_EQ(before.offset + before.nbytes, vision.offset);
  EXPECT_EQ(vision.offset + vision.nbytes, after.offset);
  EXPECT_EQ(st.get("model.llm.embed.weight").dtype, "BF16");
  EXPECT_EQ(st.get("model.llm.layers.1.mlp.experts.w13_weight").dtype, "U8");
  const TensorRef& codes = st.get("model.llm.unembed.weight");
  const TensorRef& scales = st.get("model.llm.unembed.weight.kvant_scales");
  EXPECT_EQ(codes.dtype, "U32");
  EXPECT_EQ(codes.shape, (std::vector<std::int64_t>{320, 2304 * 4 / 32}));
  EXPECT_EQ(scales.shape, (std::vector<std::int64_t>{320, 2304 / 64}));
  // Global layer 2 has three attention depth queries, local layer 1 one.
  EXPECT_EQ(st.get("model.llm.attn_res.attn_queries.1").shape[0], 3);
  EXPECT_EQ(st.get("model.llm.attn_res.attn_queries.0").shape[0], 1);
  EXPECT_EQ(st.get("model.llm.middle_cycle_cross_pass_queries").shape[0], 2);
}

}  // namespace
}  // namespace kelvo::fixtures
