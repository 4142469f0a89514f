// prompt_plan.cpp: the framing step and the planning step of a deliberation
// (`Deliberator::frame`, `Deliberator::plan_prompt`).
#include "engine/runtime/prompt_plan.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/services/fact_select.h"
#include "engine/runtime/prompts/names.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/request.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Line breaks inside a fact or an idea would break the prompt's one-line
// layout.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

bool is_prefix(const Ids& prefix, const Ids& of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

bool playbook_brings_seeds(const Request& r) { return !r.playbook.seeds.empty(); }

// The text one earlier turn adds to the stable part (as prompt_parts writes
// it); empty for roles that prompts leave out.
std::string history_turn_text(const grammar::HistoryTurn& h) {
  if (h.role != "user" && h.role != "assistant") return {};
  return grammar::turn(h.role, grammar::quote(grammar::trim_view(h.content)));
}

}  // namespace

bool has_advisor(const Request::Advisor& a) {
  return !a.id.empty() || !a.name.empty() || !a.brief.empty();
}

bool asks_for_result_line(std::string_view question, std::string_view marker) {
  std::string m = ascii_lower(grammar::trim_view(marker));
  while (!m.empty() && m.back() == ':') m.pop_back();
  if (m.empty()) return false;
  return ascii_lower(question).find(m) != std::string::npos;
}

std::string question_text(std::string_view question, std::string_view marker,
                          bool unknown_allowed) {
  const std::string m = grammar::trim(marker);
  if (!unknown_allowed || !asks_for_result_line(question, marker) ||
      ascii_lower(question).find(ascii_lower(m + " unknown")) != std::string::npos) {
    return std::string(question);
  }
  return grammar::trim(question) +
         " If the answer cannot be known from what you know or what you were given, write '" + m +
         " unknown'.";
}

std::string advisor_name(std::string_view name) {
  std::string_view t = grammar::trim_view(name);
  if (t.size() <= 60) return std::string(t);
  std::size_t cut = 60;
  // Byte 60 continues a character that began before it: cut before that
  // character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut));
}

std::int32_t history_reserve(std::int32_t context_max) {
  return context_max >= 4096 ? 1024 : std::max(600, context_max / 4);
}

// ---------------------------------------------------------------------------
// Framing

void Deliberator::frame(RunState& run) const {
  const Request& r = run.request;
  run.framing = Framing{};
  run.seeds.clear();
  run.memory_used.clear();
  run.memory_left_out.clear();
  run.seeds_left_out.clear();
  run.brief_tokens = 0;
  run.memory_tokens = 0;
  run.memory_by_relevance = false;

  // Seeds in order; the first of a name wins (playbook seeds come first).
  auto adopt = [&](const std::vector<Seed>& list, const char* origin) {
    for (const Seed& s : list) {
      std::string name = grammar::sanitize_name(s.name);
      std::string idea = grammar::trim(s.idea);
      if (name.empty() || idea.empty()) continue;
      if (name.find('-') == std::string::npos) name += "-view";
      const bool taken = std::any_of(run.seeds.begin(), run.seeds.end(),
                                     [&](const Seed& have) { return have.name == name; });
      if (taken) continue;
      Seed seed;
      seed.name = std::move(name);
      seed.idea = clip(one_line(std::move(idea)), 40, /*at_sentence=*/true);
      seed.origin = origin;
      run.seeds.push_back(std::move(seed));
    }
  };

  if (has_advisor(r.advisor)) {
    run.framing.advisor_name = advisor_name(r.advisor.name);
    run.framing.brief = clip(r.advisor.brief, 160, /*at_sentence=*/true);
    run.brief_tokens = static_cast<std::int32_t>(encode(run.framing.brief).size());

    std::vector<std::string> texts, ids;
    std::vector<std::int32_t> costs;
    for (const Request::Fact& f : r.advisor.memory) {
      std::string text = one_line(grammar::trim(f.text));
      if (text.empty()) continue;
      text = clip(text, 48, /*at_sentence=*/false);
      costs.push_back(static_cast<std::int32_t>(encode(text).size()) + 2);
      texts.push_back(std::move(text));
      ids.push_back(f.id);
    }
    const memory::Selection sel = memory::select(texts, costs, 320, r.message, r.history,
                                                 options.memory_position_weight);
    run.memory_by_relevance = sel.by_relevance;
    for (std::int32_t i : sel.chosen) {
      run.memory_tokens += costs[std::size_t(i)];
      run.framing.facts.push_back(texts[std::size_t(i)]);
      run.memory_used.push_back(ids[std::size_t(i)]);
    }
    for (std::int32_t i : sel.left_out) run.memory_left_out.push_back(ids[std::size_t(i)]);
    adopt(r.playbook.seeds, "playbook");
    adopt(r.advisor.seeds, "advisor");
  } else {
    adopt(r.playbook.seeds, "playbook");
  }

  run.framing.fixed_approaches = !run.seeds.empty();
  if (!r.playbook.answer_shape.empty()) {
    run.framing.answer_shape = clip(r.playbook.answer_shape, 80, /*at_sentence=*/true);
  }
  const bool seeded = playbook_brings_seeds(r);
  run.playbook_id = seeded ? r.playbook.id : std::string();
  run.playbook_name = seeded ? r.playbook.name : std::string();
  run.playbook_auto = false;
  run.framing.may_fix_approaches = !seeded && !r.playbooks.empty();
  // A record written for a turn that asked clarifying questions begins with
  // "Asked for clarification": the next turn may not ask again.
  const bool automatic = r.effort != "quick" && r.effort != "balanced" && r.effort != "deep";
  run.framing.clarify = automatic && r.clarify == "auto" && !seeded &&
                        !r.context_record.starts_with("Asked for clarification");
}

// ---------------------------------------------------------------------------
// Planning

void Deliberator::plan_prompt(RunState& run) {
  const Request& r = run.request;
  run.stable_tokens = -1;
  run.reused = 0;
  run.drafted = 0;
  run.history_dropped = 0;
  run.draft_miss.clear();
  {
    std::lock_guard<std::mutex> lock(mutex);
    run.yielded_before = prefix_stats_.yielded;
  }

  const std::string question = question_text(r.message, r.result_marker, r.unknown_allowed);
  const std::int32_t context = engine.model().context_max;
  const std::int32_t limit = context - history_reserve(context);

  // The prompt with the oldest `dropped` turns of the history left out.
  std::vector<grammar::HistoryTurn> history;
  grammar::PromptParts parts;
  auto build = [&](std::size_t dropped) {
    history.assign(r.history.begin() + std::ptrdiff_t(dropped), r.history.end());
    parts = grammar::prompt_parts(r.context_record, history, question, run.framing);
    run.prompt_tokens = encode(parts.stable + parts.tail);
  };
  build(0);

  // History trimming. Dropping is done in steps: the oldest user+assistant
  // pair, else the oldest single turn. The first step count at which the
  // prompt falls below `limit` is found from per-turn token counts (every
  // turn starts and ends at a special token, so the counts add up with the
  // tokenizers in use), then confirmed with at most two full encodings, and
  // walked one step at a time only where a count did not add up.
  if (static_cast<std::int64_t>(run.prompt_tokens.size()) >= context - 600 && !r.history.empty()) {
    std::vector<std::size_t> step_end;  // turns dropped after each step
    for (std::size_t i = 0; i < r.history.size();) {
      const bool pair = i + 1 < r.history.size() && r.history[i].role == "user" &&
                        r.history[i + 1].role == "assistant";
      i += pair ? 2 : 1;
      step_end.push_back(i);
    }
    auto too_long = [&] { return static_cast<std::int64_t>(run.prompt_tokens.size()) >= limit; };
    auto at = [&](std::size_t step) { return step == 0 ? 0 : step_end[step - 1]; };

    std::int64_t predicted = static_cast<std::int64_t>(run.prompt_tokens.size());
    std::size_t step = 0;
    while (predicted >= limit && step < step_end.size()) {
      for (std::size_t i = at(step); i < step_end[step]; ++i) {
        const std::string text = history_turn_text(r.history[i]);
        if (!text.empty()) predicted -= static_cast<std::int64_t>(encode(text).size());
      }
      ++step;
    }
    if (step > 0) {
      build(at(step));
      if (too_long()) {
        while (too_long() && step < step_end.size()) build(at(++step));
      } else {
        // Confirm that the step before still did not fit (step 0 is known not
        // to); otherwise walk back to the first step that fits.
        while (step > 1) {
          Ids fitted = std::move(run.prompt_tokens);
          grammar::PromptParts fitted_parts = std::move(parts);
          build(at(step - 1));
          if (too_long()) {
            run.prompt_tokens = std::move(fitted);
            parts = std::move(fitted_parts);
            history.assign(r.history.begin() + std::ptrdiff_t(at(step)), r.history.end());
            break;
          }
          --step;
        }
      }
    }
    run.history_dropped = static_cast<std::int32_t>(at(step));
  }

  auto give_up_prefixes = [&](const char* why) {
    drop_draft(/*yielded=*/false, /*used=*/false);
    drop_retained(/*yielded=*/false);
    run.prefix_miss = why;
  };
  if (!options.prefix_retention || !r.retain_prefix) return give_up_prefixes("off");

  const Ids stable = encode(parts.stable);
  if (stable.size() >= run.prompt_tokens.size() || !is_prefix(stable, run.prompt_tokens)) {
    return give_up_prefixes("split");
  }
  run.stable_tokens = static_cast<std::int32_t>(stable.size());

  if (retained.seq < 0) {
    run.prefix_miss = "none";
  } else if (!is_prefix(retained.tokens, stable)) {
    drop_retained(/*yielded=*/false);
    run.prefix_miss = "changed";
  } else {
    run.prefix_miss.clear();
    run.reused = static_cast<std::int32_t>(retained.tokens.size());
  }

  if (draft.seq >= 0) {
    const auto n = static_cast<std::int32_t>(draft.tokens.size());
    const bool usable = retained.seq >= 0 && retained.tokens.size() == stable.size() &&
                        run.reused == run.stable_tokens && draft.base == run.stable_tokens &&
                        draft.tokens.size() < run.prompt_tokens.size() &&
                        is_prefix(draft.tokens, run.prompt_tokens);
    if (usable) {
      run.drafted = n - run.reused;
      run.reused = n;
    } else {
      run.draft_miss = "changed";
      drop_draft(/*yielded=*/false, /*used=*/false);
    }
  }
}

}  // namespace kelvo::runtime
