// text_model_test.cpp: the base answers of TextModel and the snapshot
// accounting, on a model of this test whose slots are host vectors.
#include "engine/models/text_model.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelvo {
namespace {

// A model with a recurrent blob and one output row per slot, host memory
// only. It answers the operations this test does not reach with a throw.
class HostModel final : public TextModel {
 public:
  static constexpr int kVocab = 10, kBlob = 24;

  // The counter starts at zero and is held through a shared pointer, because save_state hands it
  // on to snapshots that may outlive the model.
  HostModel() : saved_(std::make_shared<std::uint64_t>(0)) {}

  std::uint64_t saved_bytes(bool outputs) const override {
    // By hand: 24 bytes without outputs, and 24 + 10 * 4 + 1024 + 16 = 1104 with them.
    return kBlob + (outputs ? kVocab * 4 + kCandAreaBytes + sizeof(RowStats) : 0);
  }
  std::uint64_t saved_bytes_now() const override { return *saved_; }

  std::shared_ptr<SavedState> save_state(int slot, bool outputs,
                                         const std::shared_ptr<SavedState>& reuse) override {
    // `reuse` comes in by const reference, so the call itself adds no owner, and a caller holding
    // the sole reference gets its own object back.
    std::shared_ptr<SavedState> s = SavedState::reusable(reuse);
    // The blob is filled with the slot number, so one byte tells a test which save last wrote the
    // snapshot.
    s->state.assign(kBlob, static_cast<std::uint8_t>(slot));
    s->outputs = outputs;
    // Assigning zero elements empties what an earlier save with outputs left, so a refilled
    // snapshot keeps no stale logits or candidates.
    s->logits.assign(outputs ? kVocab : 0, static_cast<float>(slot));
    s->cands.assign(outputs ? kCandCapacity : 0, Cand{slot, 0.0f});
    // account takes a refilled snapshot's old bytes off its counter before adding the new ones;
    // adding to saved_ directly would count the snapshot twice.
    s->account(saved_, saved_bytes(outputs));
    return s;
  }

  const Summary& summary() const override { return summary_; }
  SafeTensors& weights() override { throw unused(); }
  const std::vector<const TensorRef*>& bound() const override { return bound_; }
  std::uint64_t weight_bytes() const override { return 0; }
  ExpertCache* expert_cache() const override { return nullptr; }
  void warm_weights() override {}
  void allocate(int, int, int) override {}
  std::uint64_t state_bytes() const override { return 0; }
  double run(const metal::PassPlanT<metal::GBuf>&) override { throw unused(); }
  double run_passes(const std::vector<metal::PassPlanT<metal::GBuf>>&) override { throw unused(); }
  Qwen35Vision* vision() const override { return nullptr; }
  int rope_delta(int) const override { return 0; }
  void set_rope_delta(int, int) override {}
  void reset_slot(int) override {}
  void copy_slot(int, int, int) override {}
  bool restore_state(int, const SavedState&) override { throw unused(); }
  void flush() override {}
  std::uint64_t layout_key() const override { return 0; }
  std::uint64_t cache_bytes(int) const override { return 0; }
  bool write_cache(sealed::Writer&, int, int) override { throw unused(); }
  bool read_cache(sealed::Reader&, std::uint64_t, int, int, int) override { throw unused(); }
  std::uint64_t draft_layout_key() const override { return 0; }
  std::uint64_t draft_cache_bytes(int) const override { return 0; }
  // With zero drafter cache bytes there is nothing to write or read, so both drafter record calls
  // report success.
  bool write_draft_cache(sealed::Writer&, int, int) override { return true; }
  bool read_draft_cache(sealed::Reader&, std::uint64_t, int, int, int) override { return true; }
  bool write_saved(sealed::Writer&, const SavedState&) override { throw unused(); }
  std::shared_ptr<SavedState> read_saved(sealed::Reader&, std::uint64_t) override { throw unused(); }
  // The scratch rows follow the slots' rows, so this is slots + i for a table with one slot.
  int scratch_row(int i) const override { return 1 + i; }
  void rollback(int, int, int) override { throw unused(); }
  void rollback_path(int, int, const std::vector<int>&) override { throw unused(); }
  bool trim_pending(int, int, int) override { return false; }
  void copy_logit_row(int, int) override {}
  bool load_drafter(const std::string&, int, std::uint64_t) override { return false; }
  int draft_slots() const override { return 0; }
  bool has_drafter() const override { return false; }
  bool drafter_is_mtp() const override { return false; }
  int draft_block() const override { return 1; }
  void draft_ingest(int, int, int, int) override {}
  void draft_ingest_rows(int, int, const std::vector<int>&) override {}
  std::vector<int> draft_propose(int, int, int) override { return {}; }
  std::vector<int> draft_propose_multi(const std::vector<DraftReq>&) override { return {}; }
  void draft_copy(int, int, int) override {}
  const float* logits(int) const override { return nullptr; }
  void keep_hidden(bool) override {}
  const float* hidden(int) const override { return nullptr; }
  void set_taps(const std::vector<int>&) override {}
  int taps() const override { return 0; }
  const float* tap(int, int) const override { return nullptr; }
  const RowStats* stats(int) const override { return nullptr; }
  const Cand* cands(int) const override { return nullptr; }
  const float* draft_logits(int) const override { return nullptr; }
  const RowStats* draft_stats(int) const override { return nullptr; }
  const Cand* draft_cands(int) const override { return nullptr; }
  int draft_vocab() const override { return 0; }

 private:
  // Returns the exception instead of throwing it, so each `throw unused()` visibly ends its
  // function and no return value has to be made up.
  static std::logic_error unused() { return std::logic_error("not reached by this test"); }
  std::shared_ptr<std::uint64_t> saved_;
  Summary summary_;
  std::vector<const TensorRef*> bound_;
};

// HostModel overrides neither trim_chain nor tree_passes, so the calls reach the answers of the
// base class itself.
TEST(TextModel, TheBaseAnswersChainTrimsAndTreePasses) {
  HostModel m;
  TextModel& base = m;
  EXPECT_FALSE(base.trim_chain(0, 0, 5, 3, 1));
  EXPECT_TRUE(base.tree_passes());
}

TEST(TextModel, LiveSnapshotsAreCountedUntilTheLastReferenceGoes) {
  HostModel m;
  const std::uint64_t with = m.saved_bytes(true), without = m.saved_bytes(false);
  // If both sizes were equal, the sums below could not show whose bytes had left the counter.
  ASSERT_NE(with, without);
  auto a = m.save_state(0, true, nullptr);
  auto b = m.save_state(1, false, nullptr);
  EXPECT_EQ(a->bytes, with);
  EXPECT_EQ(b->bytes, without);
  EXPECT_EQ(m.saved_bytes_now(), with + without);

  // Copying the pointer adds an owner but no second SavedState, so the count stays at 1104 + 24 =
  // 1128.
  std::shared_ptr<TextModel::SavedState> second_owner = a;
  a.reset();  // one owner left: nothing changes
  EXPECT_EQ(m.saved_bytes_now(), with + without);
  second_owner.reset();  // the last reference: exactly its bytes go
  EXPECT_EQ(m.saved_bytes_now(), without);
  b.reset();
  EXPECT_EQ(m.saved_bytes_now(), 0u);
}

TEST(TextModel, ASnapshotIsRefilledOnlyWhenTheCallerIsItsOnlyOwner) {
  HostModel m;
  auto s = m.save_state(2, true, nullptr);
  // A raw pointer remembers the object's identity without becoming an owner; a second shared
  // pointer here would make the next save allocate a new snapshot.
  TextModel::SavedState* first = s.get();

  // Sole owner: the same object, re-accounted with its new size.
  s = m.save_state(3, false, s);
  EXPECT_EQ(s.get(), first);
  EXPECT_EQ(s->state[0], 3);
  EXPECT_TRUE(s->logits.empty());
  // The count is 24, not 1104 + 24: the old size left when the object was refilled.
  EXPECT_EQ(m.saved_bytes_now(), m.saved_bytes(false));

  // Held elsewhere too: that snapshot is left as it was, a new one is made.
  std::shared_ptr<TextModel::SavedState> checkpoint = s;
  // `s` and `checkpoint` both own the snapshot now, so it may not be refilled even though the
  // caller passes it as `reuse`.
  auto fresh = m.save_state(4, true, s);
  EXPECT_NE(fresh.get(), first);
  EXPECT_EQ(checkpoint->state[0], 3);
  EXPECT_FALSE(checkpoint->outputs);
  // Both snapshots are alive, the old one with 24 bytes and the new one with 1104.
  EXPECT_EQ(m.saved_bytes_now(), m.saved_bytes(false) + m.saved_bytes(true));
}

TEST(TextModel, ASnapshotOutlivesItsModel) {
  auto model = std::make_unique<HostModel>();
  auto kept = model->save_state(0, true, nullptr);
  auto dropped = model->save_state(1, true, nullptr);
  // A weak pointer watches the counter without keeping it alive, so the last check can see it go.
  std::weak_ptr<std::uint64_t> counter = kept->counter;
  model.reset();
  ASSERT_FALSE(counter.expired());  // the snapshots hold it
  // Two snapshots with outputs: 2 * 1104 = 2208, read after the model is gone.
  EXPECT_EQ(*counter.lock(), 2 * kept->bytes);
  dropped.reset();
  EXPECT_EQ(*counter.lock(), kept->bytes);
  kept.reset();
  // With the model and both snapshots gone, nothing holds the counter any more.
  EXPECT_TRUE(counter.expired());
}

// A snapshot refilled by another model leaves its first model's count.
TEST(TextModel, RefillingMovesTheBytesToTheNewModelsCounter) {
  HostModel first, second;
  auto s = first.save_state(0, true, nullptr);
  s = second.save_state(0, false, s);
  // `s` had one owner, so the second model refilled the same object: its 1104 bytes left the first
  // counter and 24 went to the second.
  EXPECT_EQ(first.saved_bytes_now(), 0u);
  EXPECT_EQ(second.saved_bytes_now(), second.saved_bytes(false));
}

}  // namespace
}  // namespace kelvo
