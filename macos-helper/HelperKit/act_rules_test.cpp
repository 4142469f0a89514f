/*
 * Checks request parsing, the latest-look test, the safety rules and the geometry under them,
 * mostly through tables of small changes to a valid starting point. Parsing cases patch a complete
 * JSON request through act_request, and safety cases alter a fresh Act whose request and control
 * agree. Since the rest of each case stays valid, a failure can be put down to the change the row
 * names. Rows that break two rules at once pin the order in which the rules are tried.
 */
#include "macos-helper/HelperKit/act_rules.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::helper {
namespace {

using namespace std::chrono_literals;

// Spelled out again rather than taken from the code under test, so a change of wording there fails
// here.
const char kRequestMessage[] = "token, element, kind (press or type), role, label, frame and pid are needed";

json::Value parse(const std::string& text) {
  json::Value v;
  std::string err;
  // EXPECT rather than ASSERT, because a function that returns a value cannot use the ASSERT
  // macros. A bad literal marks the test as failed and the run goes on with whatever `v` holds.
  EXPECT_TRUE(json::parse(text, v, &err)) << err << ": " << text;
  return v;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A complete request with `fields` replacing or adding members (a null value
// removes the member).
json::Value act_request(const std::string& fields) {
  // The merge is one level deep: a change to `frame` replaces the whole object, so a row that
  // drops `h` has to repeat x, y and w.
  json::Value base = parse(R"({"id":3,"op":"screen_act","token":"T","element":"ax-4","kind":"type",)"
                           R"("role":"textfield","label":"Name","pid":42,"frame":{"x":100,"y":100,"w":50,"h":20},)"
                           R"("text":"hello"})");
  const json::Value changes = parse(fields);
  json::Value out = json::Value::object();
  // First pass: walks the base members and keeps, replaces or drops each one. A null in `changes`
  // means removal, so these requests can show a missing key but never a key that holds null.
  for (const json::Member& m : base.members()) {
    const json::Value* c = changes.find(m.first);
    if (c == nullptr) {
      out.set(m.first, m.second);
    } else if (!c->is_null()) {
      out.set(m.first, *c);
    }
  }
  // Second pass: adds members the base lacks, such as windowId. Without it those rows would
  // silently test the unchanged request.
  for (const json::Member& m : changes.members()) {
    if (base.find(m.first) == nullptr && !m.second.is_null()) out.set(m.first, m.second);
  }
  return out;
}

TEST(ActRequest, ParsesTheNineKeys) {
  // excludePids is not among the keys stepRequest reads; it is here to show that an extra key does
  // no harm.
  const StepRequest r = stepRequest(act_request(R"({"windowId":77,"excludePids":[1]})"));
  EXPECT_EQ(r.token, "T");
  EXPECT_EQ(r.element, "ax-4");
  EXPECT_EQ(r.kind, "type");
  EXPECT_EQ(r.role, "textfield");
  EXPECT_EQ(r.label, "Name");
  EXPECT_EQ(r.pid, 42);
  EXPECT_EQ(r.frame, (Rect{100, 100, 50, 20}));
  EXPECT_EQ(r.windowId, 77u);
  EXPECT_EQ(r.text, "hello");
}

TEST(ActRequest, FieldTable) {
  // The defaults repeat the base request's pid and text, with no windowId, so a row states only
  // what its change should alter. Rows that must not parse leave them unused.
  struct Case {
    const char* changes;
    bool parses;
    std::int32_t pid = 42;
    std::optional<std::uint32_t> windowId = std::nullopt;
    std::string text = "hello";
  };
  // The number rows sit on both sides of each limit. A fraction is cut toward zero, so 123.9 gives
  // 123 and -123.9 gives -123, and 2147483647.5 still fits while 2147483648 does not. A windowId
  // of the wrong type reads as none, but one that is out of range fails.
  const Case cases[] = {
      {R"({"token":null})", false},
      {R"({"token":5})", false},
      {R"({"element":null})", false},
      {R"({"element":["ax-4"]})", false},
      {R"({"kind":null})", false},
      {R"({"kind":"press"})", true},
      {R"({"kind":"Press"})", false},
      {R"({"kind":"click"})", false},
      {R"({"role":null})", false},
      {R"({"label":null})", false},
      {R"({"label":""})", true},
      {R"({"pid":null})", false},
      {R"({"pid":"42"})", false},
      {R"({"pid":true})", false},
      {R"({"pid":123.9})", true, 123},
      {R"({"pid":-123.9})", true, -123},
      {R"({"pid":2147483647})", true, 2147483647},
      {R"({"pid":2147483647.5})", true, 2147483647},
      {R"({"pid":-2147483648})", true, -2147483647 - 1},
      {R"({"pid":2147483648})", false},  // beyond int32: refused, not converted
      {R"({"pid":-2147483649})", false},
      {R"({"pid":1e300})", false},
      {R"({"pid":9223372036854775807})", false},
      {R"({"frame":null})", false},
      {R"({"frame":[100,100,50,20]})", false},
      {R"({"frame":{"x":100,"y":100,"w":50}})", false},  // no h
      {R"({"frame":{"x":100,"y":"100","w":50,"h":20}})", false},
      {R"({"frame":{"x":100,"y":100,"w":0,"h":-20}})", true},  // sizes are not tested
      {R"({"windowId":"77"})", true, 42, std::nullopt},
      {R"({"windowId":7.9})", true, 42, 7u},
      {R"({"windowId":0})", true, 42, 0u},
      {R"({"windowId":4294967295})", true, 42, 4294967295u},
      {R"({"windowId":4294967296})", false},
      {R"({"windowId":-1})", false},
      {R"({"text":null})", true, 42, std::nullopt, ""},
      {R"({"text":12})", true, 42, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    const json::Value request = act_request(c.changes);
    if (!c.parses) {
      // Caught by hand instead of with EXPECT_THROW, because the code, message and extra of the
      // error are checked as well. ADD_FAILURE reports a call that returned without throwing.
      try {
        stepRequest(request);
        ADD_FAILURE() << "parsed";
      } catch (const HelperError& e) {
        EXPECT_EQ(e.code, "request");
        EXPECT_STREQ(e.message(), kRequestMessage);
        EXPECT_EQ(e.extra.dump(), "{}");
      }
      continue;
    }
    const StepRequest r = stepRequest(request);
    EXPECT_EQ(r.pid, c.pid);
    EXPECT_EQ(r.windowId, c.windowId);
    EXPECT_EQ(r.text, c.text);
  }
  // A value that is no object at all has to end in the same error type as a missing field.
  EXPECT_THROW(stepRequest(json::Value("not an object")), HelperError);
}

TEST(ActRequest, FrameFromNeedsFourNumbers) {
  // The unknown key z is ignored and a negative origin is kept as it is.
  EXPECT_EQ(frameFrom(parse(R"({"x":-1.5,"y":2,"w":3,"h":4,"z":9})")), (Rect{-1.5, 2, 3, 4}));
  EXPECT_EQ(frameFrom(parse(R"({"x":1,"y":2,"w":3})")), std::nullopt);
  EXPECT_EQ(frameFrom(parse(R"({"x":1,"y":2,"w":3,"h":null})")), std::nullopt);
  EXPECT_EQ(frameFrom(parse("[1,2,3,4]")), std::nullopt);
}

TEST(ActLook, NamesLatestLookTable) {
  // Well away from both ends of the clock's range, so adding a row's age, even the negative one,
  // cannot overflow.
  const ActClock::time_point t0 = ActClock::time_point(1000h);
  const LookStamp stamp{"T", 42, 9, t0};
  // Only token, pid and windowId matter to namesLatestLook, so the other fields keep their
  // defaults.
  StepRequest base;
  base.token = "T";
  base.pid = 42;
  struct Case {
    const char* name;
    std::optional<LookStamp> look;
    std::string token;
    std::int32_t pid;
    std::optional<std::uint32_t> windowId;
    // Added to t0 to give `now`; -10s therefore puts `now` ten seconds before the look was stored.
    ActClock::duration age;
    bool named;
  };
  // The 299.9 s and 300 s rows fix the limit as exclusive. Each refused row differs from an
  // accepted one in a single respect.
  const Case cases[] = {
      {"no look stored", std::nullopt, "T", 42, std::nullopt, 1s, false},
      {"another token", stamp, "U", 42, std::nullopt, 1s, false},
      {"299.9 s old", stamp, "T", 42, std::nullopt, 299900ms, true},
      {"300 s old", stamp, "T", 42, std::nullopt, 300s, false},
      {"stored in the future", stamp, "T", 42, std::nullopt, -10s, true},
      {"another pid", stamp, "T", 43, std::nullopt, 1s, false},
      {"no window named", stamp, "T", 42, std::nullopt, 1s, true},
      {"the same window", stamp, "T", 42, 9u, 1s, true},
      {"another window", stamp, "T", 42, 8u, 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRequest r = base;
    r.token = c.token;
    r.pid = c.pid;
    r.windowId = c.windowId;
    EXPECT_EQ(namesLatestLook(r, c.look, t0 + c.age), c.named);
  }
  // Ages beyond the clock's range, without overflow: a look from the far past
  // is old, one from the far future young.
  const LookStamp ancient{"T", 42, 9, ActClock::time_point::min()};
  // max minus min does not fit the tick type, so this goes through the overflow branch, which
  // answers old.
  EXPECT_FALSE(namesLatestLook(base, ancient, ActClock::time_point::max()));
  const LookStamp future{"T", 42, 9, ActClock::time_point::max()};
  // Here the stamp is later than `now`, so no subtraction is made at all.
  EXPECT_TRUE(namesLatestLook(base, future, ActClock::time_point::min()));
}

// A `type` of "hello" into an enabled text field that has not moved.
struct Act {
  StepRequest request;
  ControlNow control;
  // Holds 7 and not the request's 42, so a case reaches the own-window rule just by setting the
  // pid to 7.
  std::unordered_set<std::int32_t> excluded{7};

  Act() {
    request.token = std::string("T");  // not from const char*: a false -Wrestrict of g++ 12 at -O3
    request.element = "ax-4";
    request.kind = "type";
    request.role = "textfield";
    request.label = "Name";
    request.pid = 42;
    request.frame = Rect{100, 100, 50, 20};
    request.text = "hello";
    // Mirrors the role, label and frame of the request and is enabled, so an untouched Act passes
    // every rule.
    control = ControlNow{"textfield", "", "Name", Rect{100, 100, 50, 20}, true};
  }
  // Runs the rules on the members as they stand now, so changes must be made before the call.
  std::optional<HelperError> refusal() const { return stepRefusal(request, control, excluded); }
};

// Expected messages, written out in full. kMoved also tells the loop below which error code to
// expect.
const std::string kMoved = "That control has changed since the look";
const std::string kOwn = "Tevora does not act on its own windows";
const std::string kPassword = "Tevora never types into a password field";
const std::string kNoText = "That control does not take text";
const std::string kLength = "The text must be 1 to 120 characters";
const std::string kControl = "The text may not hold a line break or a control character";
const std::string kOff = "That control is switched off";
// Four emoji joined by three U+200D. The joiner is a format character (Cf), so rule 8 refuses the
// sequence although it shows as one picture.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";

TEST(ActSafety, RulesAloneAndInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture and use only their Act and names
    // from namespace scope.
    void (*change)(Act&);
    std::string message;  // empty: allowed
  };
  // The base centre is (125, 110). Rect{124, 132, 50, 20} has its centre at (149, 142), which is
  // 24 and 32 away and so exactly 40, still allowed. Rect{115, 105, 20, 10} has the same centre as
  // the base, which shows that a change of size alone is no move.
  const Case cases[] = {
      {"unchanged type", [](Act&) {}, ""},
      {"unchanged press", [](Act& a) { a.request.kind = "press"; }, ""},
      // Rules 1 to 3: moved.
      {"role changed", [](Act& a) { a.control.role = "searchfield"; }, kMoved},
      {"label changed", [](Act& a) { a.control.label = "Surname"; }, kMoved},
      {"label differs in case", [](Act& a) { a.control.label = "name"; }, kMoved},
      {"label differs by a space", [](Act& a) { a.control.label = "Name "; }, kMoved},
      {"canonically equal label",
       [](Act& a) {
         // The request holds é as one code point and the control holds e plus U+0301: different
         // bytes, same text.
         a.request.label = "Caf\xC3\xA9";
         a.control.label = "Cafe\xCC\x81";
       },
       ""},
      {"centre moved by exactly 40", [](Act& a) { a.control.visible = Rect{124, 132, 50, 20}; }, ""},
      {"centre moved by 40.01", [](Act& a) { a.control.visible = Rect{140.01, 100, 50, 20}; }, kMoved},
      {"same centre, other size", [](Act& a) { a.control.visible = Rect{115, 105, 20, 10}; }, ""},
      {"centres beyond the double range",  // inf - inf: no distance at all
       [](Act& a) { a.request.frame = a.control.visible = Rect{1.7e308, 0, 1.7e308, 20}; }, kMoved},
      // Rules 4 and 5.
      {"own window", [](Act& a) { a.request.pid = 7; }, kOwn},
      {"press on a password field",
       [](Act& a) {
         // Typing is not what triggers rule 5: a press on such a field is refused too.
         a.request.kind = "press";
         a.control.subrole = "AXSecureTextField";
       },
       kPassword},
      // Rule 6 before any check of the text.
      {"type on a button",
       [](Act& a) {
         // The role changes on both sides, otherwise rule 1 would answer first. The empty text
         // would break rule 7, so getting kNoText proves that rule 6 runs before it.
         a.request.role = a.control.role = "button";
         a.request.text = "";
       },
       kNoText},
      // Rule 7.
      {"120 characters", [](Act& a) { a.request.text = repeat("a", 120); }, ""},
      {"121 characters", [](Act& a) { a.request.text = repeat("a", 121); }, kLength},
      {"empty text", [](Act& a) { a.request.text = ""; }, kLength},
      {"120 accented clusters", [](Act& a) { a.request.text = repeat("e\xCC\x81", 120); }, ""},
      {"121 accented clusters", [](Act& a) { a.request.text = repeat("e\xCC\x81", 121); }, kLength},
      // Rule 8.
      {"family emoji", [](Act& a) { a.request.text = kFamily; }, kControl},
      {"tab", [](Act& a) { a.request.text = "a\tb"; }, kControl},
      {"line feed", [](Act& a) { a.request.text = "a\nb"; }, kControl},
      {"next line", [](Act& a) { a.request.text = "a\xC2\x85" "b"; }, kControl},
      {"line separator", [](Act& a) { a.request.text = "a\u2028b"; }, kControl},
      {"byte-order mark", [](Act& a) { a.request.text = "\uFEFFab"; }, kControl},
      {"non-breaking space", [](Act& a) { a.request.text = "a\u00A0b"; }, ""},
      {"accents and emoji", [](Act& a) { a.request.text = "Caf\xC3\xA9 \U0001F600"; }, ""},
      // Rule 9.
      {"switched off, valid text", [](Act& a) { a.control.enabled = false; }, kOff},
      {"switched off press",
       [](Act& a) {
         a.request.kind = "press";
         a.control.enabled = false;
       },
       kOff},
      // Order.
      {"label changed in an excluded process",
       [](Act& a) {
         // From here on each case but the last breaks two rules, and the expected message belongs
         // to the earlier one.
         a.control.label = "Other";
         a.request.pid = 7;
       },
       kMoved},
      {"moved in an excluded process",
       [](Act& a) {
         a.control.visible = Rect{300, 300, 50, 20};
         a.request.pid = 7;
       },
       kMoved},
      {"password field in an excluded process",
       [](Act& a) {
         a.control.subrole = "AXSecureTextField";
         a.request.pid = 7;
       },
       kOwn},
      {"121 characters into a switched-off field",
       [](Act& a) {
         a.request.text = repeat("a", 121);
         a.control.enabled = false;
       },
       kLength},
      {"tab into a switched-off field",
       [](Act& a) {
         a.request.text = "\t";
         a.control.enabled = false;
       },
       kControl},
      {"a press never looks at the text",
       [](Act& a) {
         // 200 tabs in a button would break rules 6, 7 and 8 for a type; a press gets through
         // because it skips all three.
         a.request.kind = "press";
         a.request.role = a.control.role = "button";
         a.request.text = repeat("\t", 200);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Act for each row, so no change carries over to the next.
    Act act;
    c.change(act);
    const std::optional<HelperError> got = act.refusal();
    if (c.message.empty()) {
      EXPECT_FALSE(got.has_value()) << (got ? got->message() : "");
      continue;
    }
    // ASSERT, because the lines below dereference `got`.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message(), c.message);
    EXPECT_EQ(got->code, c.message == kMoved ? "moved" : "refused");
    EXPECT_EQ(got->extra.dump(), "{}");
  }
}

TEST(ActSafety, MissingTextParsesThenFailsTheLengthRule) {
  Act act;
  // Joins the two halves: the parsed request still matches the control in Act, so the missing
  // text, read as "", is the only thing left to refuse.
  act.request = stepRequest(act_request(R"({"text":null})"));
  const std::optional<HelperError> got = act.refusal();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message(), kLength);
}

TEST(ActGeometry, CentreAndDistance) {
  // 10 + 30/2 = 25 and 20 + 40/2 = 40. Negative sizes go through the same sum without being
  // normalised: 10 - 15 = -5 and 20 - 20 = 0.
  EXPECT_EQ(centre(Rect{10, 20, 30, 40}), (Point{25, 40}));
  EXPECT_EQ(centre(Rect{10, 20, -30, -40}), (Point{-5, 0}));
  // The centres are (1, 1) and (4, 5), a 3-4-5 triangle, so the exact comparison with 5.0 holds.
  EXPECT_EQ(distance(Rect{0, 0, 2, 2}, Rect{3, 4, 2, 2}), 5.0);
  EXPECT_EQ(distance(Rect{0, 0, 2, 2}, Rect{0, 0, 2, 2}), 0.0);
}

}  // namespace
}  // namespace kelvo::helper
