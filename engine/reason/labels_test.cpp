// Tests of label reading: label forms, probabilities, reading on forks and
// on the readings' own sequences, and the digit tokens.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using testing::StrategyFake;

// Yes when the sequence's text ends with "+?", No when it ends with "-?",
// even odds otherwise.
struct Yeses : StrategyFake {
  Yeses() {
    // The script looks at the last two characters of the whole held text, so a prompt such as "Q"
    // on its own gives even odds. With "+?" the four Yes spellings each get logit 4 and the four
    // No spellings 0, so Yes weighs 4e^4 / (4e^4 + 4), about 0.982.
    engine.reply = [this](const std::vector<std::int32_t>& held) {
      const std::string t = text(held);
      FakeEngine::Reply r;
      const bool yes = t.size() >= 2 && t.compare(t.size() - 2, 2, "+?") == 0;
      const bool no = t.size() >= 2 && t.compare(t.size() - 2, 2, "-?") == 0;
      for (const char* v : {"Yes", " Yes", "yes", " yes"}) r.logits[id(v)] = yes ? 4.0f : 0.0f;
      for (const char* v : {"No", " No", "no", " no"}) r.logits[id(v)] = no ? 4.0f : 0.0f;
      return r;
    };
  }
  std::int32_t sequence(const std::string& text) {
    const std::int32_t s = engine.create();
    engine.feed(s, tok.encode(text, true));
    return s;
  }
};

TEST(LabelForms, SpellingsThatAreSingleTokens) {
  StrategyFake f;
  // " maybe " carries spaces on both sides and must still find its three spellings. The result
  // keeps the order of the labels, and the ids inside one form list come back ascending, hence the
  // sorts below.
  const auto forms = label_forms(f.tok, {"Yes", "No", " maybe ", "zzz"});
  ASSERT_EQ(forms.size(), 4u);
  std::vector<std::int32_t> yes = f.ids({"Yes", " Yes", "yes", " yes"});  // never "YES"
  std::sort(yes.begin(), yes.end());
  EXPECT_EQ(forms[0], yes);
  std::vector<std::int32_t> no = f.ids({"No", " No", "no", " no"});
  std::sort(no.begin(), no.end());
  EXPECT_EQ(forms[1], no);
  std::vector<std::int32_t> maybe = f.ids({"maybe", " maybe", "Maybe"});
  std::sort(maybe.begin(), maybe.end());
  EXPECT_EQ(forms[2], maybe);
  // A label without a single-token spelling keeps its place with an empty list, so the indexes of
  // the other labels do not shift.
  EXPECT_TRUE(forms[3].empty());
  // Single letters meet their lower-case spelling once.
  EXPECT_EQ(label_forms(f.tok, {"A"})[0], (std::vector<std::int32_t>{f.id("A"), f.id("a")}));
  // One label without a token was tolerated above because others had forms. This list must throw,
  // even though the vocabulary does hold two spaces as a token.
  EXPECT_THROW(label_forms(f.tok, {"zzz", "  "}), std::invalid_argument);
}

TEST(LabelProbs, RenormalisesOverTheLabels) {
  StrategyFake f;
  const std::int32_t s = f.engine.create();
  const std::vector<std::vector<std::int32_t>> forms = {{f.id("x")}, {f.id("y"), f.id("z")}, {}};
  f.engine.set_logit(s, f.id("x"), 1.0f);
  f.engine.set_logit(s, f.id("y"), 1.0f);
  f.engine.set_logit(s, f.id("z"), 1.0f);
  // Three equal logits give each token one third: the first label has one token, the second sums
  // two, and the third has none and gets exactly 0.
  const std::vector<double> p = label_probs(f.engine, s, forms);
  EXPECT_NEAR(p[0], 1.0 / 3, 1e-12);
  EXPECT_NEAR(p[1], 2.0 / 3, 1e-12);
  EXPECT_EQ(p[2], 0.0);
  // A token in two forms counts for both.
  const std::vector<double> twice = label_probs(f.engine, s, {{f.id("x")}, {f.id("x")}});
  EXPECT_NEAR(twice[0], 0.5, 1e-12);
  const float inf = std::numeric_limits<float>::infinity();
  for (const char* v : {"x", "y", "z"}) f.engine.set_logit(s, f.id(v), -inf);
  // With every label token at -inf the total weight is 0, and the result must be zeros, not the
  // NaN of 0 / 0.
  EXPECT_EQ(label_probs(f.engine, s, forms), (std::vector<double>{0, 0, 0}));
}

TEST(Read, ReadsOnForksAndLeavesTheSequencesAlone) {
  Yeses f;
  const std::int32_t a = f.sequence("Q");
  const std::int32_t b = f.sequence("R");
  Reasoner r(f.engine);
  const auto before_a = f.engine.held(a);
  const std::vector<double> yes = r.read_yes({{a, "+?"}, {b, "-?"}, {a, ""}});
  ASSERT_EQ(yes.size(), 3u);
  const double e4 = std::exp(4.0);
  EXPECT_NEAR(yes[0], 4 * e4 / (4 * e4 + 4), 1e-12);
  EXPECT_NEAR(yes[1], 4 / (4 * e4 + 4), 1e-12);
  EXPECT_NEAR(yes[2], 0.5, 1e-12);  // an empty text reads the unchanged fork
  EXPECT_EQ(f.engine.held(a), before_a);
  EXPECT_EQ(f.engine.live(), (std::set<std::int32_t>{a, b}));
  EXPECT_TRUE(f.engine.errors.empty());
}

TEST(Read, BatchesByFreeSequences) {
  Yeses f;
  // Sequence a takes one of the three places, so two forks fit at a time and three readings need
  // two feeds.
  f.engine.max_sequences = 3;
  const std::int32_t a = f.sequence("Q");
  Reasoner r(f.engine);
  const int feeds_before = f.engine.calls;
  const auto yes = r.read_yes({{a, "+?"}, {a, "-?"}, {a, "+?"}});
  EXPECT_EQ(f.engine.calls - feeds_before, 2);  // two forks, then one
  // The third reading comes from the second batch, so this also checks that later batches land at
  // their own index.
  EXPECT_GT(yes[2], 0.9);
  f.engine.max_sequences = 1;
  try {
    r.read_yes({{a, "+?"}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "read: the engine has no free sequence");
  }
  f.engine.max_sequences = 3;
  try {
    // Two places are free here, so it is the unknown id 42 that fails. The first reading can
    // already have its fork by then, and the check of the live set below requires that fork to be
    // gone.
    r.read_yes({{a, "+?"}, {42, "+?"}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "read: unknown sequence, or none free");
  }
  EXPECT_EQ(f.engine.live(), (std::set<std::int32_t>{a}));
}

TEST(ReadOwned, OneReadingPerSequencePerFeed) {
  Yeses f;
  const std::int32_t a = f.sequence("Q");
  const std::int32_t b = f.sequence("R");
  Reasoner r(f.engine);
  const int calls = static_cast<int>(f.engine.log.size());
  // Readings on the same sequence wait for one another: the first feed takes a "+?" with b "-?",
  // the second a "-?", the third a "x". The results still follow the order of the readings, so
  // yes[2] belongs to b.
  const auto yes = r.read_owned_yes({{a, "+?"}, {a, "-?"}, {b, "-?"}, {a, "x"}});
  ASSERT_EQ(f.engine.log.size() - calls, 3u);
  EXPECT_EQ(f.engine.log[calls].seqs, (std::vector<std::int32_t>{a, b}));
  EXPECT_EQ(f.engine.log[calls + 1].seqs, (std::vector<std::int32_t>{a}));
  EXPECT_GT(yes[0], 0.9);
  EXPECT_LT(yes[1], 0.1);
  EXPECT_LT(yes[2], 0.1);
  EXPECT_NEAR(yes[3], 0.5, 1e-12);
  // The probabilities alone would not show text left behind, since the script reads just the last
  // two characters. The held text has to be compared.
  EXPECT_EQ(f.text(f.engine.held(a)), "Q");
  EXPECT_EQ(f.text(f.engine.held(b)), "R");
  EXPECT_EQ(f.engine.live(), (std::set<std::int32_t>{a, b}));
}

TEST(ReadOwned, UnknownSequenceInterruptAndFailedCut) {
  Yeses f;
  const std::int32_t a = f.sequence("Q");
  Reasoner r(f.engine);
  const int calls = f.engine.calls;
  // Turns a call into its error message, or "" when nothing was thrown, so each case below is one
  // comparison.
  auto message = [&](const std::vector<Reading>& readings) -> std::string {
    try {
      r.read_owned_yes(readings);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  f.engine.cuts = false;  // the fake's checkpoints are refused
  EXPECT_EQ(message({{a, "+?"}}), "read: unknown sequence");
  EXPECT_EQ(f.engine.calls, calls);  // nothing fed
  f.engine.cuts = true;
  // Faults are keyed by call number, and the refused reading above made no call, so the next feed
  // is calls + 1. "+?" is two tokens; one of them is already held when the interrupt comes.
  f.engine.faults[calls + 1] = {FakeEngine::Fault::kInterrupt, "", 1};  // takes one token
  EXPECT_EQ(message({{a, "+?"}}), "read: interrupted");
  EXPECT_EQ(f.text(f.engine.held(a)), "Q");  // cut back before the report
  f.engine.clear_interrupt();
  f.engine.stuck.insert(a);
  EXPECT_EQ(message({{a, "+?"}}), "read: a sequence could not be cut back");
}

TEST(NoDigits, DigitTokensThenTheExtraIds) {
  runtime::FakeTokenizer tok({"a", "1", "23", " 4", "", "9x"});
  FakeEngine engine(tok);
  Reasoner r(engine);
  const TokenIdList plain = r.no_digits(nullptr);
  // Ids are positions in the piece list. A token counts when its first byte is a digit, so "9x" is
  // in, while " 4" and the empty piece are out.
  EXPECT_EQ(*plain, (std::vector<std::int32_t>{1, 2, 5}));
  const TokenIdList extra = r.no_digits(std::make_shared<const std::vector<std::int32_t>>(
      std::vector<std::int32_t>{0, 3}));
  EXPECT_EQ(*extra, (std::vector<std::int32_t>{1, 2, 5, 0, 3}));
  EXPECT_NE(plain.get(), r.no_digits(nullptr).get());
  // The extra ids 0 and 3 went into the returned list alone; the list the reasoner keeps must not
  // grow from call to call.
  EXPECT_EQ(*r.digit_tokens, (std::vector<std::int32_t>{1, 2, 5}));
}

}  // namespace
}  // namespace kelvo::reason
