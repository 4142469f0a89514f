// text_model.cpp: the two base answers of TextModel and the snapshot
// accounting.
#include "engine/models/text_model.h"

namespace kelvo {

// Supplies TextModel's default answers and keeps a shared byte counter equal to the sizes of the
// live SavedStates, each withdrawing its share when destroyed.
bool TextModel::trim_chain(int, int, int, int, int) { return false; }

bool TextModel::tree_passes() const { return true; }

TextModel::SavedState::~SavedState() {
  if (counter) *counter -= bytes;
}

void TextModel::SavedState::account(const std::shared_ptr<std::uint64_t>& to, std::uint64_t new_bytes) {
  // The old share goes first, so re-accounting 100 bytes as 40 leaves 40.
  if (counter) *counter -= bytes;
  counter = to;
  bytes = new_bytes;
  if (counter) *counter += bytes;
}

std::shared_ptr<TextModel::SavedState> TextModel::SavedState::reusable(
    const std::shared_ptr<SavedState>& reuse) {
  // A count of 1 means the caller holds the sole reference, so overwriting the state disturbs no
  // other holder.
  if (reuse && reuse.use_count() == 1) return reuse;
  return std::make_shared<SavedState>();
}

}  // namespace kelvo
