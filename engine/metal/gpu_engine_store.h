// gpu_engine_store.h: the prefix store of GpuEngineT<M> (format and file
// handling in prefix_store.h) and `resume`, which takes the longest reusable
// prefix from a retained sequence or a stored entry. Included by
// gpu_engine_impl.h.
//
// Every store operation reports by its result and writes no message. Files
// of another model, key mode or key, damaged files and files for a longer
// context are never listed and stay on disk; a listed file whose load fails
// is deleted. Recency lives in the files' modification times, so the least
// recently used order carries over to the next open of the folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/metal/gpu_engine.h"
#include "engine/metal/prefix_store.h"
#include "engine/metal/sealed_reader.h"
#include "engine/metal/sealed_writer.h"

namespace kelvo::metal {

namespace engine_detail {

// Leading tokens `a` and `b` share within their first `bound` (0 below 1).
inline std::int32_t shared_prefix(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b,
                                  std::int64_t bound) {
  bound = std::min<std::int64_t>({bound, static_cast<std::int64_t>(a.size()), static_cast<std::int64_t>(b.size())});
  std::int32_t m = 0;
  while (m < bound && a[static_cast<std::size_t>(m)] == b[static_cast<std::size_t>(m)]) ++m;
  return m;
}

inline bool begins_with(const std::vector<std::int32_t>& whole, const std::vector<std::int32_t>& prefix) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Closes a descriptor when it goes out of scope (unless released first).
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  bool close_now() {
    const int f = fd;
    fd = -1;
    return ::close(f) == 0;
  }
};

}  // namespace engine_detail

template <typename M>
bool GpuEngineT<M>::open_prefix_store(const std::string& dir, std::uint64_t budget_bytes, const std::uint8_t* key) {
  // 1, 2. Forget what was open; an empty folder closes the store.
  store_entries.clear();
  store_dir.clear();
  store_keys.reset();
  store_budget = budget_bytes;
  if (dir.empty()) return true;
  // 3. A key that cannot be derived must not fall back to plain files.
  if (key != nullptr) {
    store_keys = sealed::derive(key);
    if (!store_keys) return false;
  }
  // 4. The keys of this engine's model and drafter, once.
  if (model_key == 0) {
    model_key = fnv_u64(dir_key(model_dir, true), model_->layout_key());
    if (model_->has_drafter()) draft_key = fnv_u64(dir_key(drafter_dir, false), model_->draft_layout_key());
  }
  // 5, 6. The folder (0700 where created) and the entries it holds.
  if (!make_private_folder(dir)) return false;
  store_dir = dir;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".klps") continue;
    StoreEntry e;
    if (read_store_header(it->path().string(), e)) store_entries.push_back(std::move(e));
  }
  trim_store(nullptr);  // 7
  return true;
}

template <typename M>
bool GpuEngineT<M>::read_store_header(const std::string& path, StoreEntry& entry) {
  using u64 = std::uint64_t;
  engine_detail::FdCloser file{open_store_file(path)};
  if (file.fd < 0) return false;
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return false;
  sealed::Reader reader;
  std::uint8_t raw[kStoreHeaderBytes];
  StoreHeader h;
  if (!reader.open(file.fd, store_keys.get()) || !reader.read(raw, sizeof raw, 0) || !decode_store_header(raw, h))
    return false;
  const u64 N = h.tokens, P = h.points;
  const u64 version = store_keys ? kStoreVersionSealed : kStoreVersionPlain;
  if (h.version != version || h.model_key != model_key || N < 1 || N > static_cast<u64>(info.context_max) ||
      P < 1 || P > kStoreMaxPoints || h.payload_bytes != reader.size())
    return false;
  // The section offsets follow from N and P; a file that says otherwise is damaged.
  if (h.cache_offset != store_cache_offset(N, P) ||
      h.draft_offset != h.cache_offset + model_->cache_bytes(static_cast<int>(N)))
    return false;
  const bool has_draft = h.draft_key != 0 && h.draft_key == draft_key;
  const u64 states_from = has_draft ? h.draft_offset + model_->draft_cache_bytes(static_cast<int>(N)) : h.draft_offset;

  std::vector<std::uint8_t> bytes(4 * N + 16 * P);
  if (!reader.read(bytes.data(), bytes.size(), kStoreHeaderBytes)) return false;
  std::vector<std::int32_t> tokens(N);
  for (u64 i = 0; i < N; ++i) {
    std::uint32_t t = 0;
    for (int b = 3; b >= 0; --b) t = (t << 8) | bytes[4 * i + static_cast<u64>(b)];
    tokens[i] = static_cast<std::int32_t>(t);
    if (tokens[i] < 0 || tokens[i] >= info.vocab_size) return false;
  }
  std::vector<StorePoint> points(P);
  std::memcpy(points.data(), bytes.data() + 4 * N, 16 * P);  // little-endian, as the engine's own
  std::int32_t previous = 0;
  for (const StorePoint& p : points) {
    if (p.length < 1 || static_cast<u64>(p.length) > N || p.length <= previous || p.offset >= h.payload_bytes ||
        p.offset < states_from)
      return false;
    previous = p.length;
  }
  entry.path = path;
  entry.tokens = std::move(tokens);
  entry.points = std::move(points);
  entry.cache_offset = h.cache_offset;
  entry.draft_offset = h.draft_offset;
  entry.file_bytes = st.st_size > 0 ? static_cast<u64>(st.st_size) : h.payload_bytes;
  entry.has_draft = has_draft;
  entry.last_use = store_mtime(st);
  return true;
}

template <typename M>
void GpuEngineT<M>::touch(StoreEntry& entry) {
  entry.last_use = store_now();
  set_store_mtime(entry.path, entry.last_use);
}

template <typename M>
void GpuEngineT<M>::trim_store(const StoreEntry* keep) {
  if (store_budget == 0) return;
  const std::string kept = keep != nullptr ? keep->path : std::string();
  const auto total = [&] {
    std::uint64_t sum = 0;
    for (const StoreEntry& e : store_entries) sum += e.file_bytes;
    return sum;
  };
  while (total() > store_budget) {
    std::size_t oldest = store_entries.size();
    for (std::size_t i = 0; i < store_entries.size(); ++i) {
      if (keep != nullptr && store_entries[i].path == kept) continue;
      if (oldest == store_entries.size() || store_entries[i].last_use < store_entries[oldest].last_use) oldest = i;
    }
    if (oldest == store_entries.size()) return;
    ::unlink(store_entries[oldest].path.c_str());
    store_entries.erase(store_entries.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
}

template <typename M>
bool GpuEngineT<M>::store_prefix(std::int32_t seq) {
  using u64 = std::uint64_t;
  // 1. A sequence whose last pass failed holds a half-applied slot: not stored.
  const Seq* s = find(seq);
  if (s == nullptr || store_dir.empty() || s->failed) return false;
  // 2. Only what comes before the first picture can be stored.
  const std::int32_t L = s->picture_start >= 0 ? s->picture_start : s->length;
  if (L < 1 || static_cast<std::size_t>(L) > s->tokens.size()) return false;
  const auto start = std::chrono::steady_clock::now();

  // 3, 4. The points: checkpoints within L, and the sequence's own state at
  // its length unless a checkpoint sits there or a picture follows.
  struct Pt {
    std::int32_t length = 0;
    std::shared_ptr<TextModel::SavedState> state;
    bool has_logits = false;
  };
  std::vector<Pt> pts;
  for (const Ckpt& c : s->checkpoints) {
    if (c.length >= 1 && c.length <= L) pts.push_back({c.length, c.state, c.state->outputs && c.pending.tokens.empty()});
  }
  if (s->picture_start < 0 && (pts.empty() || pts.back().length != s->length)) {
    const bool outputs = s->logits_ready && !s->has_drawn && s->pending.tokens.empty();
    std::shared_ptr<TextModel::SavedState> state = model_->save_state(s->slot, outputs, nullptr);
    const bool logits = state->outputs;
    pts.push_back({s->length, std::move(state), logits});
  }
  if (pts.empty()) return false;  // 5
  const std::int32_t N = pts.back().length;
  const std::vector<std::int32_t> tokens(s->tokens.begin(), s->tokens.begin() + N);

  // 6. Already covered by an entry: only its recency changes.
  const auto covers = [](const std::vector<StorePoint>& have, std::int32_t length, bool logits) {
    return std::any_of(have.begin(), have.end(),
                       [&](const StorePoint& p) { return p.length == length && (!logits || p.has_logits != 0); });
  };
  for (StoreEntry& e : store_entries) {
    if (!engine_detail::begins_with(e.tokens, tokens)) continue;
    if (std::all_of(pts.begin(), pts.end(), [&](const Pt& p) { return covers(e.points, p.length, p.has_logits); })) {
      touch(e);
      return true;
    }
  }

  // 7, 8. The drafter section goes with a drafter slot of the engine's
  // drafter. A prediction head's record ends in the pending row of the
  // slot's last position, which is the entry's last position only when the
  // entry ends where the sequence does (not when a picture cut it short).
  const bool with_draft =
      s->draft_slot >= 0 && draft_key != 0 && (N == s->length || !model_->drafter_is_mtp());
  const std::string temp = store_dir + "/.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++temp_counter);
  engine_detail::FdCloser file{create_store_temp(temp)};
  if (file.fd < 0) return false;

  // 9 - 12. Header, tokens and a zero point table first (patched once every
  // point is written), then the caches and the saved states.
  const u64 P = pts.size();
  StoreHeader h;
  h.version = store_keys ? kStoreVersionSealed : kStoreVersionPlain;
  h.model_key = model_key;
  h.draft_key = with_draft ? draft_key : 0;
  h.tokens = static_cast<std::uint32_t>(N);
  h.points = static_cast<std::uint32_t>(P);
  h.cache_offset = store_cache_offset(static_cast<u64>(N), P);
  bool ok = false, points_written = false, finished = false;
  {
    sealed::Writer writer(file.fd, store_keys.get(), h.cache_offset);
    std::uint8_t raw[kStoreHeaderBytes];
    encode_store_header(h, raw);
    const std::vector<std::uint8_t> token_data = token_bytes(tokens);
    std::vector<StorePoint> table(P);
    ok = writer.write(raw, sizeof raw) && writer.write(token_data.data(), token_data.size()) &&
         writer.write(table.data(), 16 * P) && model_->write_cache(writer, s->slot, N);
    h.draft_offset = h.cache_offset + model_->cache_bytes(N);
    if (ok && with_draft) ok = model_->write_draft_cache(writer, s->draft_slot, N);
    std::size_t done = 0;
    for (; ok && done < pts.size(); ++done) {
      table[done].length = pts[done].length;
      table[done].has_logits = pts[done].has_logits ? 1 : 0;
      table[done].offset = writer.written();
      ok = model_->write_saved(writer, *pts[done].state);
    }
    points_written = ok && done == pts.size();
    h.payload_bytes = writer.written();
    if (points_written) {
      encode_store_header(h, raw);
      ok = writer.patch(raw, sizeof raw, 0) &&
           writer.patch(table.data(), 16 * P, kStoreHeaderBytes + 4 * static_cast<u64>(N));
    }
    finished = ok && points_written && writer.finish();
  }
  drop_cached_pages(file.fd);
  const bool closed = file.close_now();
  // 13, 14. Whole, or gone.
  const std::string path =
      store_dir + "/" +
      store_file_name(model_key, store_keys ? sealed::keyed_hash(*store_keys, token_bytes(tokens).data(), 4 * tokens.size())
                                            : token_key(tokens));
  if (!finished || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }

  // 15. Entries the new file replaces or covers leave the list (and the disk).
  for (std::size_t i = store_entries.size(); i-- > 0;) {
    StoreEntry& e = store_entries[i];
    bool drop = e.path == path;
    if (!drop && engine_detail::begins_with(tokens, e.tokens)) {
      drop = std::all_of(e.points.begin(), e.points.end(), [&](const StorePoint& p) {
        return std::any_of(pts.begin(), pts.end(), [&](const Pt& q) {
          return q.length == p.length && (p.has_logits == 0 || q.has_logits);
        });
      });
      if (drop) ::unlink(e.path.c_str());
    }
    if (drop) store_entries.erase(store_entries.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // 16. The new file as the store reads it.
  StoreEntry e;
  if (!read_store_header(path, e)) return false;
  touch(e);
  store_entries.push_back(std::move(e));
  trim_store(&store_entries.back());
  ++counters.store_writes;
  counters.store_bytes_written += static_cast<std::int64_t>(store_entries.back().file_bytes);
  counters.store_seconds += engine_detail::seconds_since(start);
  return true;
}

template <typename M>
std::pair<std::int32_t, std::int32_t> GpuEngineT<M>::resume(const std::vector<std::int32_t>& tokens) {
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t n = static_cast<std::int64_t>(tokens.size());
  ++counters.resume_calls;  // 1
  counters.resume_tokens += n;

  // 2. The best retained candidate: R itself (no picture) or one of its
  // checkpoints. It is kept by R's retain stamp, since a stored load may
  // evict retained sequences before it is looked up again.
  struct Candidate {
    bool found = false;
    std::uint64_t stamp = 0;
    std::int32_t length = 0;
    std::int32_t checkpoint = -1;  // index in R's checkpoints; -1: R itself
  } best;
  for (const Retained& r : retained_) {
    const Seq& R = r.seq;
    const std::int64_t usable = R.picture_start >= 0 ? R.picture_start : R.length;
    const std::int32_t m = engine_detail::shared_prefix(R.tokens, tokens, std::min(usable, n));
    const auto offer = [&](std::int32_t g, bool logits, std::int32_t checkpoint) {
      if (g < 1 || g > m || (g >= n && !logits)) return;
      if (g > best.length || (g == best.length && best.found && r.stamp > best.stamp)) {
        best = {true, r.stamp, g, checkpoint};
      }
    };
    if (R.picture_start < 0) offer(R.length, R.logits_ready, -1);
    for (std::size_t k = 0; k < R.checkpoints.size(); ++k) {
      offer(R.checkpoints[k].length, R.checkpoints[k].state->outputs, static_cast<std::int32_t>(k));
    }
  }

  // 3. A stored point wins only when strictly longer than every retained
  // candidate and every earlier stored point.
  std::size_t entry = store_entries.size();
  StorePoint point;
  std::int32_t longest = best.length;
  for (std::size_t i = 0; i < store_entries.size(); ++i) {
    const StoreEntry& e = store_entries[i];
    const std::int32_t m = engine_detail::shared_prefix(e.tokens, tokens, n);
    for (const StorePoint& p : e.points) {
      if (p.length > m || (p.length >= n && p.has_logits == 0)) continue;
      if (p.length > longest) {
        longest = p.length;
        entry = i;
        point = p;
      }
    }
  }

  // 4. The stored point, else the retained candidate if it is still retained.
  if (entry < store_entries.size()) {
    const std::pair<std::int32_t, std::int32_t> got = load_stored(entry, point);
    if (got.first >= 0) return got;
  }
  std::size_t index = retained_.size();
  for (std::size_t i = 0; best.found && i < retained_.size(); ++i) {
    if (retained_[i].stamp == best.stamp) index = i;
  }
  if (index == retained_.size()) return {create(), 0};  // 5

  const std::int32_t a = best.length;
  Seq s;
  if (best.checkpoint >= 0 && !free_slots.empty()) {
    // 6. Fork R at checkpoint K into a free slot; R stays retained.
    Retained& r = retained_[index];
    const Seq& R = r.seq;
    const Ckpt& K = R.checkpoints[static_cast<std::size_t>(best.checkpoint)];
    const std::int32_t slot = free_slots.back();
    model_->copy_slot(R.slot, slot, a);
    free_slots.pop_back();
    s.slot = slot;
    s.length = a;
    s.tokens.assign(R.tokens.begin(), R.tokens.begin() + a);
    for (const Ckpt& c : R.checkpoints) {
      if (c.length <= a) s.checkpoints.push_back(c);
    }
    s.grammar = R.grammar;
    if (s.grammar.state) s.grammar.rewind(gvocab(), a);
    s.pending = K.pending;
    s.logits_ready = model_->restore_state(slot, *K.state);
    if (R.draft_slot >= 0) {
      s.draft_slot = take_draft_slot(index);
      if (s.draft_slot >= 0) model_->draft_copy(R.draft_slot, s.draft_slot, a);
    }
    if (s.draft_slot < 0) s.wants_draft = model_->has_drafter();
    s.checkpoints.back().stamp = stamp();  // the one at length a is K's copy
    r.stamp = stamp();
  } else {
    // 7. R itself becomes the sequence; at a checkpoint it is cut back to it.
    s = std::move(retained_[index].seq);
    retained_.erase(retained_.begin() + static_cast<std::ptrdiff_t>(index));
    if (best.checkpoint >= 0) cut(s, static_cast<std::size_t>(best.checkpoint));
  }
  // 8. The per-step state starts afresh.
  s.has_drawn = false;
  s.last.clear();
  if (s.pending.sampling.presence_penalty != 0.0f) s.pending = spec::Pending{};
  s.seen.clear();
  s.rng.seed(rng());
  const std::int32_t id = next_id++;
  seqs.emplace(id, std::move(s));
  ++counters.resume_hits;
  counters.resume_reused += a;
  counters.checkpoint_seconds += engine_detail::seconds_since(start);
  return {id, a};
}

template <typename M>
std::pair<std::int32_t, std::int32_t> GpuEngineT<M>::load_stored(std::size_t index, const StorePoint& point) {
  const auto start = std::chrono::steady_clock::now();
  evict_for_slot();  // 1 (counts retained_evicted)
  if (free_slots.empty()) return {-1, 0};  // 2
  const std::int32_t slot = free_slots.back();
  const StoreEntry& e = store_entries[index];
  const int stored = static_cast<int>(e.tokens.size());

  // 3 - 5. The caches and the point's saved state.
  std::shared_ptr<TextModel::SavedState> state;
  std::int32_t draft_slot = -1;
  {
    engine_detail::FdCloser file{open_store_file(e.path)};
    sealed::Reader reader;
    bool ok = file.fd >= 0 && reader.open(file.fd, store_keys.get()) &&
              model_->read_cache(reader, e.cache_offset, stored, slot, point.length);
    if (ok) {
      state = model_->read_saved(reader, point.offset);
      ok = state != nullptr;
    }
    if (ok && point.has_logits == 0 && state->outputs) {
      // The point does not vouch for the row it carries: it is not restored.
      state->outputs = false;
      state->logits.clear();
      state->cands.clear();
      state->hidden.clear();
      state->taps.clear();
      state->account(state->counter, model_->saved_bytes(false));
    }
    if (ok && e.has_draft) {
      draft_slot = take_draft_slot();
      if (draft_slot >= 0 && !model_->read_draft_cache(reader, e.draft_offset, stored, draft_slot, point.length)) {
        free_draft_slots.push_back(draft_slot);
        draft_slot = -1;
      }
    }
    if (file.fd >= 0) drop_cached_pages(file.fd);
    if (!ok) {
      // 6. The slot stays free; the entry is damaged and goes.
      ::unlink(e.path.c_str());
      store_entries.erase(store_entries.begin() + static_cast<std::ptrdiff_t>(index));
      return {-1, 0};
    }
  }

  // 7. A sequence as `create` makes it, holding the point's prefix.
  free_slots.pop_back();
  Seq s;
  s.slot = slot;
  s.draft_slot = draft_slot;
  if (draft_slot < 0) s.wants_draft = model_->has_drafter();
  s.length = point.length;
  s.tokens.assign(e.tokens.begin(), e.tokens.begin() + point.length);
  s.logits_ready = model_->restore_state(slot, *state);
  counters.store_bytes_read += static_cast<std::int64_t>(
      model_->cache_bytes(point.length) + (draft_slot >= 0 ? model_->draft_cache_bytes(point.length) : 0) +
      model_->saved_bytes(s.logits_ready));
  touch(store_entries[index]);
  // 8. The loaded state as a kept checkpoint, when the budget has room.
  if (checkpoint_budget != 0) {
    Ckpt c;
    c.length = point.length;
    c.kept = true;
    c.stamp = stamp();
    c.state = state;
    s.checkpoints.push_back(std::move(c));
    if (!make_room(0)) s.checkpoints.clear();
  }
  // 9.
  s.rng.seed(rng());
  const std::int32_t id = next_id++;
  const std::int32_t length = s.length;
  seqs.emplace(id, std::move(s));
  ++counters.resume_hits;
  counters.resume_reused += length;
  ++counters.store_reads;
  counters.store_seconds += engine_detail::seconds_since(start);
  return {id, length};
}

}  // namespace kelvo::metal
