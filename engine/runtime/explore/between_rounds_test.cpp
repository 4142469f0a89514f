// between_rounds_test.cpp: the sync point over the FakeEngine (notes,
// ranking, pruning, board or continue turns, batching, signals) and its pure
// pieces. Every case checks (in the fixture) that only the trunk and the
// lines' sequences are left.
#include "engine/runtime/explore/between_rounds.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/prompts/board_prompt.h"
#include "engine/runtime/explore/explore_testing.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/explore/ranking_testing.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/text_limits.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;
const std::string kDots = std::string(kEllipsis);

TEST(StripTurnEnd, DropsOnlyALeadingEndMarker) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<|im_end|>\n<|im_start|>user\nx", "\n<|im_start|>user\nx"},
      {"<|im_end|>", ""},
      {"<|im_end", "<|im_end"},
      {"x<|im_end|>", "x<|im_end|>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_turn_end(c.in), c.out);
  }
}

TEST(NoteStop, LineBreakOrACleanSentenceOfTwelveBytes) {
  struct Case {
    const char* text;
    bool stops;
    const char* after;
  } cases[] = {
      {"The cache is cold.\nMore", true, "The cache is cold."},
      {"\n", true, ""},
      {"The cache is cold.", true, "The cache is cold."},
      {"It is cold.", false, "It is cold."},         // 11 bytes
      {"  It is cold.  ", false, "  It is cold.  "},  // 11 bytes once trimmed
      {"The cache is cold", false, "The cache is cold"},
      {"The cache is e.g.", false, "The cache is e.g."},  // not a clean end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(note_stop(text), c.stops);
    EXPECT_EQ(text, c.after);
  }
}

TEST(CleanPart, CutsABrokenOffTail) {
  struct Case {
    const char* raw;
    std::string clean;
  } cases[] = {
      {"Found: the cache is cold.", "The cache is cold."},
      {"the cache is cold and the disk is slow, but", "The cache is cold and the disk is slow" + kDots},
      {"cold, and then the disk is slow and the queue", "Cold, and then the disk is slow and the queue" + kDots},
      {"the cache is cold;", "The cache is cold" + kDots},
      {"the cache is:", "The cache is" + kDots},
      {"", ""},
      {" , ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(clean_part(c.raw), c.clean);
  }
}

TEST(FallbackFound, TheLastSentenceOfTheText) {
  const std::string long_text(320, 'x');
  const std::string euro = "\xE2\x82\xAC";
  std::string straddling(298, 'x');
  straddling += euro;  // bytes 298..300: the cut at 300 would split it
  struct Case {
    const char* name;
    std::string text;
    std::string found;
  } cases[] = {
      {"last sentence", "First point. Second point here.", "Second point here."},
      {"a stop among the last two characters is not a boundary", "One. Two.", "Two."},
      {"line break", "Heading\nthe body", "the body"},
      {"no boundary", "  just words  ", "just words"},
      {"empty", "", ""},
      {"over 300 bytes", long_text, std::string(300, 'x') + kDots},
      {"never splits a character", straddling, std::string(298, 'x') + kDots},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fallback_found(c.text), c.found);
  }
}

TEST(PruneChoice, FirstLowestBelowTheThreshold) {
  struct Case {
    const char* name;
    std::map<std::int32_t, double> p;
    std::int32_t index;
  } cases[] = {
      {"0.08 < 0.1", {{1, 0.5}, {2, 0.3}, {3, 0.12}, {4, 0.08}}, 3},
      {"0.1 is not below 0.1", {{1, 0.5}, {2, 0.3}, {3, 0.1}, {4, 0.1}}, -1},
      {"equal lowest: the first", {{1, 0.5}, {2, 0.05}, {3, 0.4}, {4, 0.05}}, 1},
      {"an unranked line counts as 0", {{1, 0.5}, {2, 0.3}, {3, 0.2}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PruneChoice choice = prune_choice({1, 2, 3, 4}, c.p, 0.4);
    EXPECT_EQ(choice.index, c.index);
    EXPECT_DOUBLE_EQ(choice.threshold, 0.1);
  }
}

class SyncTest : public RankingFixture {
 protected:
  std::int32_t id(const char* piece) const { return tok_->single_token(piece); }
  // Line i writes `found` for its Found part and `open` for its Open part.
  void script_notes(const Ids& found, const Ids& open) {
    for (const Line& line : run_->lines) {
      fake_->script(line.seq, found);
      fake_->script(line.seq, open);
    }
  }
  // "rain umbrella." (14 bytes, a clean end) and "bring" + line break.
  void script_default_notes() {
    script_notes({id("rain"), kSpace, id("umbrella"), kDot}, {id("bring"), kNewline});
  }
  std::vector<const FakeEngine::Call*> calls_of(const char* kind) const {
    std::vector<const FakeEngine::Call*> out;
    for (const FakeEngine::Call& c : fake_->log) {
      if (c.kind == kind) out.push_back(&c);
    }
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const json::Value& e : events_) out.push_back(e["type"].as_string());
    return out;
  }
  // The tokens fed to `seq` after its first `from` tokens, `n` of them.
  Ids segment(std::int32_t seq, std::size_t from, std::size_t n) const {
    const Ids& all = fake_->held(seq);
    if (all.size() < from + n) return {};
    return Ids(all.begin() + std::ptrdiff_t(from), all.begin() + std::ptrdiff_t(from + n));
  }
};

// Notes, ranking, pruning and the board in one sync point, each step one
// batched engine call (checks: one feed per question).
TEST_F(SyncTest, NotesRankingPruningAndBoardInBatches) {
  Options o;
  o.early_stop = true;
  make(true, true, o);
  fake_->max_sequences = 16;  // all four check forks in one group
  add_lines(4, true);
  script_default_notes();
  // Check forks 5..8 follow lines 1..4: line 4 reads No to every question,
  // the others Yes, so its quality is 0.4 against 0.6.
  for (std::int32_t fork = 5; fork <= 8; ++fork) set_yes(fork, fork == 8 ? 0.0001 : 0.9999);
  delib_->sync_point(ctx_, 1);

  EXPECT_EQ(types(), (std::vector<std::string>{"note", "note", "note", "note", "score", "prune",
                                               "board"}));
  const Ids lines = {1, 2, 3, 4};
  const auto feeds = calls_of("feed");
  ASSERT_EQ(feeds.size(), 6u);  // note turns, open cues, three checks, boards
  EXPECT_EQ(feeds[0]->seqs, lines);
  EXPECT_EQ(feeds[1]->seqs, lines);
  EXPECT_EQ(feeds[2]->seqs, (Ids{5, 6, 7, 8}));
  EXPECT_EQ(feeds[5]->seqs, (Ids{1, 2, 3}));
  const auto steps = calls_of("step");
  ASSERT_EQ(steps.size(), 6u);  // 4 Found tokens, then 2 Open tokens
  for (const FakeEngine::Call* s : steps) EXPECT_EQ(s->seqs, lines);

  const std::string note = "Rain umbrella. Open problem: Bring" + kDots;
  for (const json::Value& e : events_of("note")) {
    EXPECT_EQ(e["round"].as_int(-1), 1);
    EXPECT_EQ(e["text"].as_string(), note);
    EXPECT_EQ(e["found"].as_string(), "Rain umbrella.");
    EXPECT_EQ(e["open"].as_string(), "Bring" + kDots);
  }
  EXPECT_EQ(events_of("score")[0]["stage"].as_string(), "pre_exchange");
  const json::Value prune = events_of("prune")[0];
  EXPECT_EQ(prune["id"].as_int(-1), 4);
  EXPECT_EQ(prune["threshold"].as_number(-1), 0.1);
  EXPECT_LT(prune["p"].as_number(-1), 0.1);
  EXPECT_EQ(prune["at_tokens"].as_int(-1), 0);
  const json::Value board = events_of("board")[0];
  EXPECT_EQ(board["round"].as_int(-1), 1);
  EXPECT_EQ(board["delivered"].dump(), R"({"1":[2,3],"2":[3,1],"3":[1,2]})");

  std::int32_t board_total = 0;
  for (Line& line : run_->lines) {
    SCOPED_TRACE(line.seed.id);
    EXPECT_EQ(line.notes, std::vector<std::string>{note});
    EXPECT_EQ(line.found, std::vector<std::string>{"Rain umbrella."});
    EXPECT_EQ(line.open, std::vector<std::string>{"Bring" + kDots});
    EXPECT_GT(line.p, 0);
    EXPECT_FALSE(line.turn_closed);
    EXPECT_EQ(line.pruned, line.seed.id == 4);
    EXPECT_EQ(line.live, line.seed.id != 4);
    if (line.seed.id == 4) {
      EXPECT_EQ(line.status, "pruned");
      continue;
    }
    // The board is the last thing fed: the other two lines' notes.
    std::vector<std::pair<Seed, std::string>> peers;
    for (std::int32_t j = 1; j <= 2; ++j) {
      peers.emplace_back(run_->lines[std::size_t((line.seed.id - 1 + j) % 3)].seed, note);
    }
    const Ids turn = delib_->encode(grammar::board_turn(line.seed, peers));
    const Ids& held = fake_->held(line.seq);
    ASSERT_GE(held.size(), turn.size());
    EXPECT_EQ(Ids(held.end() - std::ptrdiff_t(turn.size()), held.end()), turn);
    board_total += std::int32_t(turn.size());
  }
  EXPECT_EQ(board["tokens"].as_int(-1), board_total);
  EXPECT_EQ(run_->board_tokens, board_total);
  EXPECT_EQ(run_->note_tokens, 4 * 6);
}

TEST_F(SyncTest, BoardsPeersAndContinueTurns) {
  struct Case {
    const char* name;
    int lines;
    std::int32_t board_peers;
    bool exchange;
    std::int32_t round;
    const char* delivered;  // null: no board event
  } cases[] = {
      {"six lines, four peers", 6, 4, true, 2,
       R"({"1":[2,3,4,5],"2":[3,4,5,6],"3":[4,5,6,1],"4":[5,6,1,2],"5":[6,1,2,3],"6":[1,2,3,4]})"},
      {"three lines see the other two", 3, 4, true, 2, R"({"1":[2,3],"2":[3,1],"3":[1,2]})"},
      {"one line: an empty board", 1, 4, true, 2, R"({"1":[]})"},
      {"board_peers 0: every other line", 3, 0, true, 2, R"({"1":[2,3],"2":[3,1],"3":[1,2]})"},
      {"exchange off: continue turns", 3, 4, false, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.board_peers = c.board_peers;
    make(true, true, o);
    fake_->max_sequences = 16;
    events_.clear();
    add_lines(c.lines, true);
    run_->request.exchange = c.exchange;
    script_default_notes();
    delib_->sync_point(ctx_, c.round);
    EXPECT_EQ(events_of("score")[0]["stage"].as_string(), "partial");
    const auto board = events_of("board");
    EXPECT_EQ(board.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(board[0]["delivered"].dump(), c.delivered);
    }
    // The turns count toward the board total with or without the exchange.
    EXPECT_GT(run_->board_tokens, 0);
    if (c.exchange) continue;
    std::int32_t total = 0;
    for (const Line& line : run_->lines) {
      const Ids turn = delib_->encode(grammar::continue_turn(line.seed));
      const Ids& held = fake_->held(line.seq);
      EXPECT_EQ(Ids(held.end() - std::ptrdiff_t(turn.size()), held.end()), turn);
      total += std::int32_t(turn.size());
    }
    EXPECT_EQ(run_->board_tokens, total);
  }
}

// A line whose model closed its turn gets its next turns without a second
// "<|im_end|>"; a line with a note gets the "later" note turn.
TEST_F(SyncTest, NoteTurnFollowsTheLinesTurnAndNotes) {
  struct Case {
    const char* name;
    bool turn_closed;
    bool has_note;
  } cases[] = {
      {"open turn, first note", false, false},
      {"closed turn, first note", true, false},
      {"open turn, later note", false, true},
      {"closed turn, later note", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    add_lines(1, true);
    Line& line = run_->lines[0];
    line.turn_closed = c.turn_closed;
    if (c.has_note) line.notes = {"Earlier."};
    script_default_notes();
    delib_->sync_point(ctx_, 2);
    std::string turn = grammar::note_turn(c.has_note);
    if (c.turn_closed) turn = strip_turn_end(turn);
    const Ids want = delib_->encode(turn);
    EXPECT_EQ(segment(line.seq, 12, want.size()), want);
    EXPECT_FALSE(line.turn_closed);
    EXPECT_EQ(line.notes.size(), c.has_note ? 2u : 1u);
  }
}

TEST_F(SyncTest, EmptyNoteStreamsFallBackToTheText) {
  add_lines(2, true);
  run_->lines[0].text = "First point. The second point here.";
  run_->lines[1].text = "";
  script_notes({kImEnd}, {kImEnd});
  delib_->sync_point(ctx_, 1);
  EXPECT_EQ(run_->lines[0].notes, std::vector<std::string>{"The second point here."});
  EXPECT_EQ(run_->lines[0].open, std::vector<std::string>{""});
  EXPECT_EQ(run_->lines[1].notes, std::vector<std::string>{""});
  EXPECT_EQ(run_->note_tokens, 0);
}

TEST_F(SyncTest, PruningNeedsEarlyStopAndThreeLines) {
  struct Case {
    const char* name;
    bool early_stop;
    int lines;
    bool pruned;
  } cases[] = {
      {"on, three lines", true, 3, true},
      {"on, two lines", true, 2, false},
      {"off", false, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.early_stop = c.early_stop;
    o.prune_ratio = 2.0;  // threshold 2/n: any line of an even ranking is below it
    make(true, true, o);
    events_.clear();
    add_lines(c.lines, true);
    script_default_notes();
    delib_->sync_point(ctx_, 1);
    const auto prune = events_of("prune");
    ASSERT_EQ(prune.size(), c.pruned ? 1u : 0u);  // at most one per sync point
    if (c.pruned) {
      EXPECT_EQ(prune[0]["id"].as_int(-1), 1);  // equal probabilities: the first
    }
    EXPECT_EQ(run_->lines[0].pruned, c.pruned);
    EXPECT_EQ(run_->lines[0].live, !c.pruned);
  }
}

// Signals at each engine call of a sync point pass through, with every check
// fork released and the notes already kept left on the lines.
TEST_F(SyncTest, SignalsPassAtEveryCall) {
  make(true);
  add_lines(3, true);
  script_default_notes();
  delib_->sync_point(ctx_, 1);
  const int total = fake_->calls;  // driving calls of a whole sync point
  ASSERT_GT(total, 10);
  events_.clear();
  for (int at = 1; at <= total; ++at) {
    for (bool answer_now : {false, true}) {
      SCOPED_TRACE(testing::Message() << "call " << at << (answer_now ? " answer now" : " stop"));
      make(true);
      add_lines(3, true);
      script_default_notes();
      DeliberatorPeer::set_current_run(*delib_, "r1");
      delib_->stage.store(Deliberator::kStageExplore);
      request_at(*fake_, *delib_, at, answer_now, "r1");
      if (answer_now) {
        EXPECT_THROW(delib_->sync_point(ctx_, 1), AnswerNowSignal);
      } else {
        EXPECT_THROW(delib_->sync_point(ctx_, 1), StopRun);
      }
      fake_->on_call = nullptr;
      fake_->clear_interrupt();
      EXPECT_EQ(fake_->live(), held());
      // Notes are kept once both parts are read, before the ranking.
      const bool noted = !events_of("note").empty();
      for (const Line& line : run_->lines) EXPECT_EQ(line.notes.size(), noted ? 1u : 0u);
      events_.clear();
    }
  }
}

// A check group whose later fork cannot be made gives back the forks it
// already made. Line 2's sequence is the retained prefix, which `new_seq`
// never gives up for a fork of itself; the draft makes room for line 1's.
TEST_F(SyncTest, AFailedForkInACheckGroupReleasesTheGroup) {
  add_lines(2, true);
  fake_->release(run_->lines[1].seq);
  delib_->retained.seq = run_->lines[1].seq = fake_->create();
  fake_->set_length(delib_->retained.seq, 12);
  delib_->draft.seq = fake_->create();
  fake_->max_sequences = std::int32_t(fake_->live().size());  // no free sequence
  std::string reason;
  EXPECT_FALSE(delib_->run_checks(ctx_, lines(), &reason));
  EXPECT_EQ(reason, "no free sequence for the checks");
  EXPECT_EQ(delib_->draft.seq, -1);  // given up for line 1's fork
  EXPECT_EQ(fake_->live(), held());  // line 1's fork went back
  delib_->retained.seq = -1;         // the line owns it in this test
}

}  // namespace
}  // namespace kelvo::runtime
