// understand.cpp: the opening reply of a deliberation and the forking of its
// lines (`Deliberator::understand`). The steps and events are listed in
// understand.h.
//
// Everything the model writes here goes into the trunk itself, so every line
// forked from it later carries the same opening, proposal and approaches.
//
// How `understand` ends:
//
//   lines     2..8 lines made, the trunk holds the whole opening ending with
//             "<|im_end|>\n" (`trunk_closed`), `propose.done` and `fork` sent
//   at once   `direct_answer` or `clarify_answer` ran (mode "direct" /
//             "clarify"); also after an answer-now request from the prompt
//             feeding on
//   thrown    RuntimeError "no_room" (no trunk) or "too_long" (trunk made,
//             nothing fed); StopRun and engine failures pass through
//
// Sequences: the trunk and the baseline belong to the run state (the run
// entry releases them); the retained prefix and the draft belong to the
// Deliberator. The opening holds no other sequence on any way out (the
// playbook menus' forks are released inside the choice).
#include "engine/runtime/explore/understand.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/prompts/names.h"
#include "engine/runtime/prompts/opening_reply.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/prompts/sentence_end.h"
#include "engine/runtime/text_limits.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

// A prompt must leave more than this many tokens of the context free.
constexpr std::int32_t kPromptRoom = 600;

constexpr std::int32_t kProposalTokens = 80;
constexpr std::int32_t kNameTokens = 14;
constexpr std::int32_t kIdeaTokens = 44;
// The proposal stops at its first line break once that line holds this many
// bytes; the idea stops at a clean sentence end once it holds this many.
constexpr std::size_t kProposalLine = 20;
constexpr std::size_t kIdeaSentence = 15;
// More hyphens than this end a name: the model is rambling, not naming.
constexpr std::ptrdiff_t kNameHyphens = 5;

constexpr std::string_view kNoRoomMessage =
    "There is not enough free memory to start this answer right now.";
constexpr std::string_view kTooLongMessage =
    "This message is too long for this model's working memory.";

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The request's effort as the run normalised it: "auto" for anything but
// "quick", "balanced" and "deep" (the run entry has already turned "auto" and
// "quick" into "balanced" when the request's playbook brings seeds).
std::string request_effort(const std::string& effort) {
  return effort == "quick" || effort == "balanced" || effort == "deep" ? effort : "auto";
}

bool ends_with(std::string_view text, char c) { return !text.empty() && text.back() == c; }

// A stream of the opening on `seq`: the answer sampling's temperature, top_k
// and top_p, without min_p and presence penalty.
void opening_stream(Deliberator::Gen& g, std::int32_t seq, const AnswerSampling& as,
                    std::int32_t limit) {
  g.seq = seq;
  g.sampling.temperature = as.temperature;
  g.sampling.top_k = as.top_k;
  g.sampling.top_p = as.top_p;
  g.sampling.min_p = 0;
  g.sampling.presence_penalty = 0;
  g.limit = limit;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure steps

std::uint64_t prompt_fingerprint(const std::vector<std::int32_t>& tokens) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::int32_t t : tokens) {
    const auto u = static_cast<std::uint32_t>(t);
    for (int shift = 0; shift < 32; shift += 8) {
      h ^= (u >> shift) & 0xFFu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

LineCaps line_caps(bool deep, std::int32_t max_lines, std::int32_t free, std::int32_t fixed) {
  const std::int32_t limit = deep ? 8 : 4;
  const std::int32_t minimum = deep ? 4 : 2;
  LineCaps caps;
  caps.lines = std::min(max_lines, limit);
  caps.want = caps.lines;
  if (free - 2 < caps.lines) {
    caps.fewer = free >= 4;
    caps.lines = std::max(free - 2, 0);
  }
  caps.fit = caps.lines > 2 ? std::min(caps.lines - 1, fixed) : std::min(caps.lines, fixed);
  caps.forced = std::min(caps.lines, std::max(caps.fit, minimum));
  return caps;
}

void seat_advisor(std::vector<Seed>& fixed, std::int32_t fit) {
  std::vector<Seed> advisor, others;
  for (const Seed& s : fixed) (s.origin == "advisor" ? advisor : others).push_back(s);
  if (advisor.empty() || others.empty() || fit < 2 ||
      others.size() < static_cast<std::size_t>(fit)) {
    return;
  }
  const auto before = others.begin() + (fit - 1);
  fixed.assign(others.begin(), before);
  fixed.push_back(advisor.front());
  fixed.insert(fixed.end(), before, others.end());
  fixed.insert(fixed.end(), advisor.begin() + 1, advisor.end());
}

std::string tidy_idea(std::string_view text, std::string_view name) {
  std::string idea = grammar::trim(text);
  if (!idea.empty() && !grammar::ends_sentence_clean(idea)) {
    const std::size_t mark = idea.find_last_of(";,");
    if (mark != std::string::npos && 2 * mark > idea.size()) idea = grammar::trim(idea.substr(0, mark));
    while (!idea.empty() && (idea.back() == ',' || idea.back() == ':' || idea.back() == ';')) {
      idea.pop_back();
    }
    idea += kEllipsis;
  }
  std::size_t digits = 0;
  while (digits < idea.size() && idea[digits] >= '0' && idea[digits] <= '9') ++digits;
  if (digits > 0 && digits < idea.size() && (idea[digits] == '.' || idea[digits] == ')')) {
    idea = grammar::trim(std::string_view(idea).substr(digits + 1));
  } else if (!idea.empty() && (idea[0] == '*' || idea[0] == '-')) {
    idea = grammar::trim(std::string_view(idea).substr(1));
  }
  if (idea.empty()) idea = "Approach the question as \"" + std::string(name) + "\" suggests.";
  return idea;
}

// ---------------------------------------------------------------------------
// The opening

void Deliberator::understand(Ctx& ctx) {
  RunState& run = *ctx.state;
  const Request& req = run.request;
  const AnswerSampling& as = options.answer_sampling;
  stage.store(kStageUnderstand, std::memory_order_release);
  const auto start = std::chrono::steady_clock::now();

  // The delta callback of the opening, also called with n = 0 for every piece
  // fed here, so the event stream shows the whole opening reply in order.
  auto on_propose_delta = [&](std::string_view piece, std::int32_t n) {
    run.proposal_text += piece;
    json::Value ev = ctx.ev("propose.delta");
    ev.set("text", piece);
    ev.set("n", n);
    ctx.emit(ev);
  };
  auto feed_and_send = [&](std::string_view text) {
    feed_text(run.trunk, text);
    on_propose_delta(text, 0);
  };
  auto record_time = [&] { run.understand_s = seconds_since(start); };
  // One stream at a time; the baseline rides only in the rounds.
  auto decode = [&](Gen& g) {
    std::vector<Gen*> streams = {&g};
    generate(ctx, streams, /*with_baseline=*/false);
  };

  // --- The trunk: a fork of the draft, of the retained prefix, or new.
  if (run.drafted > 0) {
    run.trunk = new_seq(draft.seq, /*speculative=*/true, /*need_speculation=*/true);
    if (run.trunk < 0) {
      drop_draft(/*yielded=*/true, /*used=*/false);
      run.drafted = 0;
      run.reused = retained.seq >= 0 ? static_cast<std::int32_t>(retained.tokens.size()) : 0;
      if (run.reused == 0) run.prefix_miss = "none";
    }
  }
  if (run.trunk < 0 && run.reused > 0) {
    run.trunk = new_seq(retained.seq, /*speculative=*/true, /*need_speculation=*/true);
    if (run.trunk < 0) {
      drop_retained(/*yielded=*/false);
      run.reused = 0;
      run.prefix_miss = "none";
    }
  }
  if (run.trunk < 0) {
    run.trunk = new_seq(-1, /*speculative=*/false, /*need_speculation=*/true);
    if (run.trunk < 0) throw RuntimeError("no_room", std::string(kNoRoomMessage));
  }
  if (engine.can_speculate(run.trunk)) speculative_prefix = true;

  const Ids& prompt = run.prompt_tokens;
  const auto prompt_size = static_cast<std::int32_t>(prompt.size());
  if (static_cast<std::int64_t>(prompt_size) + kPromptRoom >= engine.model().context_max) {
    throw RuntimeError("too_long", std::string(kTooLongMessage));
  }
  run.prompt_count = prompt_size;
  run.prompt_fingerprint = prompt_fingerprint(prompt);

  auto slice = [&prompt](std::int32_t from, std::int32_t to) {
    from = std::clamp<std::int32_t>(from, 0, static_cast<std::int32_t>(prompt.size()));
    to = std::clamp<std::int32_t>(to, from, static_cast<std::int32_t>(prompt.size()));
    return Ids(prompt.begin() + from, prompt.begin() + to);
  };
  auto feed_prompt = [&](std::int32_t from, std::int32_t to) {
    feed_all({{run.trunk, slice(from, to)}});
  };
  // Becomes the retained prefix when it speculates as the trunk does.
  auto keep_as_retained = [&](std::int32_t fork, std::int32_t retain) {
    if (fork < 0) return;
    if (engine.can_speculate(fork) != engine.can_speculate(run.trunk)) {
      engine.release(fork);
      return;
    }
    retained.seq = fork;
    retained.tokens = slice(0, retain);
  };
  bool counted = false;
  auto count_prefix = [&] {
    counted = true;
    std::lock_guard<std::mutex> lock(mutex);
    ++prefix_stats_.runs;
    if (run.reused > 0) ++prefix_stats_.hits;
    prefix_stats_.reused += static_cast<std::uint64_t>(std::max(run.reused, 0));
    prefix_stats_.read += static_cast<std::uint64_t>(std::max(prompt_size - run.reused, 0));
    prefix_stats_.drafted += static_cast<std::uint64_t>(std::max(run.drafted, 0));
    prefix_stats_.retained = static_cast<std::int32_t>(retained.tokens.size());
  };

  bool answering = false;  // a stage of the direct answers has taken over
  try {
    // --- The prompt, and the retained prefix for the next question.
    const std::int32_t retain = run.stable_tokens;
    if (retain < 0) {
      feed_prompt(run.reused, prompt_size);
    } else if (run.drafted < 1) {
      feed_prompt(run.reused, retain);
      drop_retained(/*yielded=*/false);
      keep_as_retained(engine.fork_speculative(run.trunk), retain);
      feed_prompt(retain, prompt_size);
    } else {
      // The draft extended the retained prefix, which still holds the stable
      // part: a fork of it stays the retained prefix.
      const std::int32_t fork = retained.seq >= 0 ? engine.fork_speculative(retained.seq) : -1;
      drop_draft(/*yielded=*/false, /*used=*/true);
      drop_retained(/*yielded=*/false);
      keep_as_retained(fork, retain);
      feed_prompt(run.reused, prompt_size);
    }
    count_prefix();

    // --- The single-pass baseline, only when it never costs a line.
    const std::string effort = request_effort(req.effort);
    if (req.baseline && effort != "quick") {
      const std::int32_t cap = std::min(req.max_lines, effort == "deep" ? 8 : 4);
      if (free_slots() > cap + 2) {
        run.baseline_seq = new_seq(run.trunk, /*speculative=*/true, /*need_speculation=*/true);
      }
      if (run.baseline_seq >= 0) {
        feed_text(run.baseline_seq, "[ANSWER]\n");
        Gen& b = run.baseline;
        b = Gen{};
        b.seq = run.baseline_seq;
        b.sampling.temperature = as.temperature;
        b.sampling.top_p = as.top_p;
        b.sampling.top_k = as.top_k;
        b.sampling.min_p = 0;
        b.sampling.presence_penalty = as.presence_penalty;
        b.sampling.banned = bans;
        b.limit = answer_limit(run.baseline_seq);
        b.stop = [](Gen& g) { return cut_at_control_tag(g.text); };
        run.baseline_rides = true;
        run.baseline_start = std::chrono::steady_clock::now();
      }
    }

    // --- The opening tag.
    std::size_t opening = 1;  // 0 answer, 1 propose, 2 clarify
    if (effort == "quick") {
      feed_text(run.trunk, grammar::kAnswerTag);
      run.direct_reason = "quick";
      opening = 0;
    } else if (effort == "balanced" || effort == "deep") {
      feed_text(run.trunk, grammar::kProposeTag);
    } else {
      run.direct_reason = "model";
      std::vector<std::string> tags = {std::string(grammar::kAnswerTag),
                                       std::string(grammar::kProposeTag)};
      if (run.framing.clarify) tags.emplace_back(grammar::kClarifyTag);
      opening = choose(run.trunk, tags);
    }
    if (opening == 0 || opening == 2) {
      on_propose_delta(opening == 0 ? grammar::kAnswerTag : grammar::kClarifyTag, 0);
      record_time();
      answering = true;
      if (opening == 0) {
        direct_answer(ctx, run.direct_reason.c_str(), /*new_turn=*/false);
      } else {
        clarify_answer(ctx);
      }
      return;
    }

    auto answer_for_memory = [&] {
      json::Value w = warning_event(ctx, "no_room_for_lines", warning_message("no_room_for_lines"));
      ctx.emit(w);
      record_time();
      run.direct_reason = "memory";
      answering = true;
      direct_answer(ctx, "memory", /*new_turn=*/true);
    };
    if (free_slots() <= 3) return answer_for_memory();

    // --- The proposal.
    on_propose_delta(grammar::kProposeTag, 0);
    feed_and_send("\n");
    Gen proposal;
    opening_stream(proposal, run.trunk, as, kProposalTokens);
    proposal.sampling.banned = end_bans;
    proposal.stop = [](Gen& g) {
      const std::size_t nl = g.text.find('\n');
      if (nl == std::string::npos) return false;
      if (grammar::trim_view(std::string_view(g.text).substr(0, nl)).size() < kProposalLine) {
        return false;
      }
      g.text.resize(nl);
      return true;
    };
    proposal.on_delta = on_propose_delta;
    decode(proposal);
    run.proposal = grammar::trim(proposal.text);
    run.understand_tokens += proposal.count;

    if (req.playbook.seeds.empty() && !req.playbooks.empty()) choose_playbook(ctx);

    // --- The [FORK] block and its caps.
    feed_and_send(ends_with(proposal.raw_text, '\n') ? "[FORK]\n" : "\n[FORK]\n");
    const LineCaps caps = line_caps(run.effort == "deep", req.max_lines, free_slots(),
                                    static_cast<std::int32_t>(run.seeds.size()));
    if (caps.fewer) {
      json::Value w = warning_event(ctx, "fewer_lines", fewer_lines_message(caps.lines));
      w.set("got", caps.lines);
      w.set("want", caps.want);
      ctx.emit(w);
    }
    seat_advisor(run.seeds, caps.fit);
    if (caps.lines < 2) return answer_for_memory();

    std::vector<Seed> seeds;  // the approaches of the block, ids 1..
    for (std::int32_t i = 0; i < caps.fit; ++i) {
      Seed s = run.seeds[std::size_t(i)];
      s.id = i + 1;
      feed_and_send(grammar::approach_open(s.id) + s.name + "\"] " + grammar::quote(s.idea) + " " +
                    std::string(grammar::kApproachClose) + "\n");
      seeds.push_back(std::move(s));
    }
    bool closed = false;
    auto close_block = [&] {
      feed_and_send(grammar::kForkClose);
      closed = true;
    };
    if (caps.fit > 0 && caps.fit == caps.lines) close_block();
    for (std::size_t i = std::size_t(caps.fit); i < run.seeds.size(); ++i) {
      run.seeds_left_out.push_back(run.seeds[i].name);
    }

    while (!closed && static_cast<std::int32_t>(seeds.size()) < caps.lines) {
      const auto id = static_cast<std::int32_t>(seeds.size()) + 1;
      const bool forced = static_cast<std::int32_t>(seeds.size()) < caps.forced;
      const std::string open = grammar::approach_open(id);
      if (seeds.empty() || forced) {
        feed_text(run.trunk, open);
      } else if (choose(run.trunk, {open, std::string(grammar::kForkClose)}) == 1) {
        on_propose_delta(grammar::kForkClose, 0);
        break;
      }
      on_propose_delta(open, 0);

      // The name: name characters only, and a closing quote only after a
      // hyphen inside it.
      Gen name;
      opening_stream(name, run.trunk, as, kNameTokens);
      name.sampling.temperature = 0.6f;
      name.sampling.top_p = 0.9f;
      name.sampling.allowed = name_body_tokens;
      name.stop = [this](Gen& g) {
        const std::size_t quote = g.text.find('"');
        if (quote != std::string::npos) {
          g.text.resize(quote);
          return true;
        }
        if (g.text.find('-', 1) != std::string::npos) g.sampling.allowed = name_tokens;
        return std::count(g.text.begin(), g.text.end(), '-') > kNameHyphens;
      };
      name.on_delta = on_propose_delta;
      decode(name);
      feed_and_send(ends_with(name.raw_text, '"') ? "] " : "\"] ");

      std::string approach = grammar::tidy_name(name.text);
      if (approach.empty()) approach = "approach-" + std::to_string(id);
      if (approach.find('-') == std::string::npos) approach += "-view";
      const bool clash = std::any_of(seeds.begin(), seeds.end(),
                                     [&](const Seed& s) { return s.name == approach; });
      if (clash) approach += "-" + std::to_string(id);

      Gen idea;
      opening_stream(idea, run.trunk, as, kIdeaTokens);
      idea.sampling.banned = end_bans;
      idea.stop = [](Gen& g) {
        const std::size_t nl = g.text.find('\n');
        if (nl != std::string::npos) {
          g.text.resize(nl);
          return true;
        }
        return grammar::trim_view(g.text).size() >= kIdeaSentence &&
               grammar::ends_sentence_clean(g.text);
      };
      idea.on_delta = on_propose_delta;
      decode(idea);
      run.understand_tokens += name.count + idea.count;
      const std::string thought = tidy_idea(idea.text, approach);
      feed_and_send(" " + std::string(grammar::kApproachClose) + "\n");

      // Beyond the forced count a repeated name or idea means the model has
      // run out of approaches: the block ends without it.
      if (!forced) {
        const bool repeated = std::any_of(seeds.begin(), seeds.end(), [&](const Seed& s) {
          return grammar::trim_view(s.idea) == grammar::trim_view(thought);
        });
        if (clash || repeated) {
          close_block();
          break;
        }
      }
      Seed s;
      s.id = id;
      s.name = std::move(approach);
      s.idea = thought;
      s.origin = "model";
      seeds.push_back(std::move(s));
      if (id == caps.lines) close_block();
    }

    // --- Closing the turn and reporting the opening.
    feed_text(run.trunk, grammar::kTurnClose);
    run.trunk_closed = true;

    json::Value done = ctx.ev("propose.done");
    done.set("text", std::string(grammar::kProposeTag) + "\n" + run.proposal + "\n" +
                         grammar::fork_text(seeds));
    done.set("tokens", run.understand_tokens);
    done.set("mode", "deliberate");
    ctx.emit(done);

    json::Value fork = ctx.ev("fork");
    fork.set("source", run.fork_source);
    json::Value list = json::Value::array();
    for (const Seed& s : seeds) {
      json::Value one = json::Value::object();
      one.set("id", s.id);
      one.set("strategy", s.name);
      one.set("hypothesis", s.idea);
      one.set("origin", s.origin);
      list.push(std::move(one));
    }
    fork.set("seeds", std::move(list));
    if (!run.seeds_left_out.empty()) {
      json::Value left = json::Value::array();
      for (const std::string& n : run.seeds_left_out) left.push(n);
      fork.set("seeds_left_out", std::move(left));
    }
    ctx.emit(fork);

    for (Seed& s : seeds) {
      Line line;
      line.seed = std::move(s);
      line.live = true;
      line.status = "ok";
      run.lines.push_back(std::move(line));
    }
    record_time();
  } catch (const AnswerNowSignal&) {
    // The direct answers move the stage to converge before they feed, so no
    // answer-now request reaches them; one that did would be answered twice.
    if (answering) throw;
    engine.clear_interrupt();
    answer_now.store(false, std::memory_order_release);
    // The answer needs the whole question: a prompt cut short by the request
    // is fed to its end first (a stop may still end the run here).
    const std::int32_t held = engine.length(run.trunk);
    if (held < prompt_size) feed_prompt(held, prompt_size);
    if (!counted) count_prefix();
    record_time();
    run.lines.clear();
    run.direct_reason = "answer_now";
    direct_answer(ctx, "answer_now", /*new_turn=*/true);
  }
}

}  // namespace kelvo::runtime
