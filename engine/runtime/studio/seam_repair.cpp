// seam_repair.cpp: `Deliberator::fanout_seams`, the joins between parts
// written side by side.
//
// A seam is the join of two consecutive parts that have text (an empty part
// in between is skipped). Each is judged on two excerpts: the end of the
// left part from `seam_tail_start`, the start of the right part up to
// `seam_head_end`, both bounded by the window (240 bytes for code, 360 for
// prose) and cut at line or sentence boundaries where possible, at UTF-8
// character boundaries always (CJK text has no ASCII spaces or full stops to
// cut at).
//
//   checks:  batches of seam questions, one plain fork of the plan per seam,
//            fed together, one yes/no reading each; p < floor fails
//   picks:   failed prose seams not opening a heading, lowest p first, never
//            two next to each other, at most `fanout_max_repairs`
//   repairs: last picked first; one rewrite stream per seam on a
//            speculative fork; a rewrite of a sane size replaces the left
//            excerpt, the right excerpt, and empties the right part
//
// Forks are released on every way out. An engine error while checking ends
// the checks (the seams not read stay unread); a signal passes through.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/studio/fanout.h"
#include "engine/runtime/prompts/outline.h"
#include "engine/runtime/prompts/part_prompts.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/seq_guard.h"

namespace kelvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;

bool is_space(char c) { return grammar::is_trim_space(c); }
bool is_stop(char c) { return c == '.' || c == '!' || c == '?'; }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// One join (local to `fanout_seams`).
struct Seam {
  std::size_t left = 0;        // part index of the earlier part
  std::size_t right = 0;       // part index of the later part
  double p = -1;               // P(Yes); -1 unread or unreadable
  bool failed = false;         // p was read and lies below the floor
  bool repaired = false;       // a rewrite was accepted
};

struct Excerpts {
  std::size_t tail = 0;  // tail start in the left part
  std::size_t head = 0;  // head end in the right part
  std::string end;       // the left part's end, trimmed
  std::string start;     // the right part's start, trimmed
};

Excerpts excerpts(const std::vector<std::string>& parts, const Seam& s, std::size_t window) {
  Excerpts x;
  const std::string& l = parts[s.left];
  const std::string& r = parts[s.right];
  x.tail = seam_tail_start(l, window);
  x.head = seam_head_end(r, window);
  x.end = grammar::trim(std::string_view(l).substr(x.tail));
  x.start = grammar::trim(std::string_view(r).substr(0, x.head));
  return x;
}

double since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::size_t seam_tail_start(std::string_view left, std::size_t window) {
  std::size_t e = left.size();
  while (e > 0 && is_space(left[e - 1])) --e;
  if (e <= window) return 0;
  const std::size_t s = e - window;
  for (std::size_t i = s; i + 2 <= e; ++i) {
    if (left[i] == '\n' || (is_stop(left[i]) && left[i + 1] == ' ')) {
      std::size_t j = i + 1;
      while (j < e && is_space(left[j])) ++j;
      return j;
    }
  }
  const std::size_t space = left.find(' ', s);
  if (space != std::string_view::npos && space < e) return space + 1;
  std::size_t at = s;  // forward to the next character's first byte
  while (at < e && is_continuation(left[at])) ++at;
  return at;
}

std::size_t seam_head_end(std::string_view right, std::size_t window) {
  std::size_t b = 0;
  while (b < right.size() && is_space(right[b])) ++b;
  if (right.size() - b <= window) return right.size();
  const std::size_t m = b + window;
  for (std::size_t e = m; e >= b + 2; --e) {
    const char c = right[e - 1];
    if (c == '\n' || (is_stop(c) && (e == right.size() || right[e] == '\n' || right[e] == ' '))) {
      return e;
    }
  }
  const std::size_t space = right.rfind(' ', m);
  if (space != std::string_view::npos && space > b) return space;
  std::size_t at = m;  // back to the first byte of the character the window splits
  while (at > b && is_continuation(right[at])) --at;
  return at;
}

std::vector<std::size_t> pick_repairs(const std::vector<SeamCandidate>& seams,
                                      std::int32_t max_repairs) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < seams.size(); ++i) {
    if (seams[i].repairable) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return seams[a].p < seams[b].p; });
  std::vector<bool> picked(seams.size(), false);
  std::vector<std::size_t> out;
  for (std::size_t i : order) {
    if (static_cast<std::int32_t>(out.size()) >= max_repairs) break;
    if ((i > 0 && picked[i - 1]) || (i + 1 < seams.size() && picked[i + 1])) continue;
    picked[i] = true;
    out.push_back(i);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

bool rewrite_fits(std::size_t rewrite_bytes, std::size_t excerpt_bytes) {
  // 0.4 x <= n <= 2 x, in integers: 5 n >= 2 x.
  return rewrite_bytes > 0 && rewrite_bytes * 5 >= excerpt_bytes * 2 &&
         rewrite_bytes <= excerpt_bytes * 2;
}

void Deliberator::fanout_seams(Ctx& ctx, std::int32_t plan_seq, const grammar::Outline& outline,
                               std::vector<std::string>& parts, json::Value& report) {
  const bool code = outline.form == "code";
  const std::size_t window = code ? kSeamWindowCode : kSeamWindowProse;

  std::vector<Seam> seams;
  std::size_t prev = parts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (grammar::trim_view(parts[i]).empty()) continue;
    if (prev < parts.size()) seams.push_back(Seam{prev, i});
    prev = i;
  }

  // --- Checks: as many seam questions per batch as sequences allow.
  const Clock::time_point start = Clock::now();
  std::int32_t checks = 0;
  const std::vector<std::int32_t> labels = {yes_token, no_token};
  std::size_t next = 0;
  while (next < seams.size() && yes_token >= 0 && no_token >= 0) {
    const std::int32_t room = free_slots();
    if (room <= 0) break;
    SeqGuard forks(engine);
    std::vector<std::size_t> batch;
    try {
      std::vector<Engine::Feed> questions;
      for (std::size_t i = next; i < seams.size() && batch.size() < std::size_t(room); ++i) {
        const std::int32_t fork = new_seq(plan_seq, /*speculative=*/false);
        if (fork < 0) break;
        forks.seqs.push_back(fork);
        const Excerpts x = excerpts(parts, seams[i], window);
        questions.push_back(
            Engine::Feed{fork, encode(grammar::seam_turn(seams[i].left, x.end, x.start))});
        batch.push_back(i);
      }
      if (batch.empty()) break;
      feed_all(std::move(questions));
      for (std::size_t k = 0; k < batch.size(); ++k) {
        Seam& s = seams[batch[k]];
        const std::vector<float> lp = engine.label_logprobs(forks.seqs[k], labels);
        ++checks;
        if (lp.size() == 2 && std::isfinite(lp[0])) {
          s.p = std::exp(static_cast<double>(lp[0]));
          s.failed = s.p < options.fanout_seam_floor;
        }
      }
    } catch (const std::exception&) {
      break;  // the guard releases the batch; unread seams stay unread
    }
    next = batch.back() + 1;
  }
  const Clock::time_point checked = Clock::now();

  // --- Repairs (prose only).
  std::int32_t repairs = 0;
  std::int32_t repair_tokens = 0;
  if (!code && options.fanout_max_repairs >= 1) {
    std::vector<SeamCandidate> candidates;
    for (const Seam& s : seams) {
      const std::string_view head = grammar::trim_view(parts[s.right]);
      candidates.push_back(SeamCandidate{s.p, s.failed && (head.empty() || head[0] != '#')});
    }
    const Tokenizer& tok = engine.tokenizer();
    for (std::size_t i : pick_repairs(candidates, options.fanout_max_repairs)) {
      Seam& s = seams[i];
      const Excerpts x = excerpts(parts, s, window);
      SeqGuard fork(engine);
      fork.seqs.push_back(new_seq(plan_seq, /*speculative=*/true));
      if (fork.seqs[0] < 0) break;
      feed_text(fork.seqs[0], grammar::seam_repair_turn(s.left, x.end, x.start));

      Gen g;
      g.seq = fork.seqs[0];
      g.sampling = answer_sampling(options.answer_sampling, true, tag_bans);
      g.solo = true;
      const std::size_t excerpt_tokens =
          tok.encode(x.end, true).size() + tok.encode(x.start, true).size();
      g.limit = static_cast<std::int32_t>(1.5 * static_cast<double>(excerpt_tokens)) + 32;
      MarkerCut cut(kRepairMarkers);
      g.stop = [this, &cut](Gen& gen) {
        if (gen.count == 1) gen.sampling.banned = bans;
        return cut(gen.text);
      };
      std::vector<Gen*> streams = {&g};
      generate(ctx, streams, /*with_baseline=*/false);
      fork.release();
      repair_tokens += g.count;

      const std::string rewrite = grammar::trim(g.text);
      if (!rewrite_fits(rewrite.size(), x.end.size() + x.start.size())) continue;
      std::string& l = parts[s.left];
      std::string& r = parts[s.right];
      const std::string_view rest = std::string_view(r).substr(x.head);
      std::string joined = l.substr(0, x.tail);
      joined += rewrite;
      if (!rest.empty() && !is_space(rest[0])) joined += ' ';
      joined += rest;
      l = std::move(joined);
      r.clear();
      s.repaired = true;
      ++repairs;
    }
  }
  const Clock::time_point end = Clock::now();

  json::Value list = json::Value::array();
  std::int32_t failures = 0;
  for (const Seam& s : seams) {
    json::Value o = json::Value::object();
    o.set("after_part", static_cast<std::int32_t>(s.left) + 1);
    o.set("p", s.p < 0 ? json::Value() : json::Value(round4(s.p)));
    o.set("failed", s.failed);
    o.set("repaired", s.repaired);
    list.push(std::move(o));
    if (s.failed) ++failures;
  }
  report.set("seams", std::move(list));
  report.set("seam_checks", checks);
  report.set("seam_failures", failures);
  report.set("seam_repairs", repairs);
  report.set("repair_tokens", repair_tokens);
  report.set("seam_s", round3(since(start, end)));
  report.set("seam_check_s", round3(since(start, checked)));
}

}  // namespace kelvo::runtime
