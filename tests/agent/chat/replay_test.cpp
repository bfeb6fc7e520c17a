// ctest-label: chats sessions agent
// The replay of a thread for a new agent session: which messages become turns, the sentences for
// questions and proposals, and the budget.
#include <string>

#include <gtest/gtest.h>

#include "helper/agent-host/src/chat/replay.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;

// Builds a message with only a role and a text. Without cid, kind or context_refs, nothing is
// added to the text or skipped, so a test sets just the key it is about.
Value user(std::string text) { return Value{{"role", "user"}, {"content", std::move(text)}}; }
Value assistant(std::string text) { return Value{{"role", "assistant"}, {"content", std::move(text)}}; }

// Joins the turns as "role:content|", so one comparison checks their number, order, roles and
// texts together.
std::string contents(Replay const& r) {
    std::string out;
    for (auto const& t : r.turns) out += t["role"].get<std::string>() + ":" + t["content"].get<std::string>() + "|";
    return out;
}

// A message gives a turn only if it comes from the user or the assistant and has a text that is
// more than white space. An empty context_refs list adds nothing to the text.
TEST(Replay, MessagesBecomeTurnsAndTrailingUserTurnsAreDropped) {
    std::vector<Value> const messages = {
        user("hi"),
        Value{{"role", "notice"}, {"content", "a notice"}},
        assistant(""),
        assistant(" \n\t"),
        Value{{"role", "assistant"}, {"content", 5}},
        Value{{"role", "user"}, {"content", "plain"}, {"context_refs", Value::array()}},
        assistant("hello"),
        user("one"),
        user("two"),
    };
    // Of the nine messages, the notice, the empty text, the blank text and the number 5 give no
    // turn. "one" and "two" follow the last assistant turn and are cut off, which leaves three.
    auto const r = replay_turns(messages);
    EXPECT_EQ(contents(r), "user:hi|user:plain|assistant:hello|");
    EXPECT_EQ(r.dropped, 0u);  // the two trailing user turns are not counted
    // Comparing the written text also checks the order of the keys and that the turn has no
    // others.
    EXPECT_EQ(json::write_compact(r.turns[0]), R"({"role":"user","content":"hi"})");

    // Without an assistant turn every user turn is a trailing one, so nothing is left, and this is
    // still not counted as dropped.
    auto const all_users = replay_turns({user("a"), user("b")});
    EXPECT_TRUE(all_users.turns.empty());
    EXPECT_EQ(all_users.dropped, 0u);

    // The second argument of replay_turns is a cid to leave out. Messages without a cid are not
    // affected by it.
    auto with_cid = assistant("skip me");
    with_cid["cid"] = "c1";
    EXPECT_EQ(contents(replay_turns({user("a"), with_cid, assistant("b")}, "c1")), "user:a|assistant:b|");
}

// Only the start of the text is pinned: the person's own words come first and something about the
// attachment follows. The wording of that part is left open here.
TEST(Replay, AUserMessageCarriesItsAttachments) {
    Value m = user("see this");
    m["context_refs"] = Value::parse(R"([{"kind":"file","label":"notes.md","id":"f1"}])");
    auto const turn = turn_from_message(m);
    // This must stop the test when there is no turn, because reading an empty optional below is
    // undefined behaviour.
    ASSERT_TRUE(turn.has_value());
    EXPECT_NE((*turn)["content"].get<std::string>(), "see this");
    EXPECT_TRUE((*turn)["content"].get<std::string>().starts_with("see this"));
}

// The sentence follows the message's own text after a blank line, or stands alone if there is no
// text. A proposal is named by pending.summary, then by plan.summary if that is empty, and else by
// "an action". An approved proposal and an approval with acp set add no sentence.
TEST(Replay, ProposalsAndQuestionsAddASentence) {
    auto msg = [](char const* text) { return Value::parse(text); };
    struct Case { char const* name; Value message; char const* content; };
    // An answer is shown by the label of its option: "r" and "b" become Red and Blue, while "g"
    // has no option and is shown as it is. The answer 1 does not match the value 1.0 and stays 1,
    // and an empty label gives way to the value, here 2. A blank text counts as skipped.
    Case const cases[] = {
        {"declined proposal", msg(R"({"role":"assistant","content":"Plan below.","kind":"approval","decided":"stop",
            "pending":{"summary":"Run the tests"}})"),
         "Plan below.\n\n(I proposed: Run the tests. The person did not approve it, so nothing was changed.)"},
        {"agent approval adds nothing", msg(R"({"role":"assistant","content":"Plan below.","kind":"approval","acp":true,
            "decided":"stop","pending":{"summary":"Run the tests"}})"), "Plan below."},
        {"plan summary", msg(R"({"role":"assistant","kind":"plan","decided":"skip","pending":{"summary":""},
            "plan":{"summary":"Refactor"}})"),
         "(I proposed: Refactor. The person did not approve it, so nothing was changed.)"},
        {"no names", msg(R"({"role":"assistant","kind":"plan","decided":"steer"})"),
         "(I proposed: an action. The person did not approve it, so nothing was changed.)"},
        {"approved proposal", msg(R"({"role":"assistant","content":"x","kind":"plan","decided":"approve"})"), "x"},
        {"boolean no", msg(R"({"role":"assistant","kind":"ask","decided":"answered",
            "ask":{"questions":[{"id":"q","prompt":"Deploy now?","kind":"boolean"}]},"answers":{"q":false}})"),
         "(I asked: Deploy now? The person answered: no.)"},
        {"boolean yes, skipped, labels", msg(R"({"role":"assistant","kind":"ask","decided":"answered",
            "ask":{"questions":[
              {"id":"a","prompt":"Go?","kind":"boolean"},
              {"id":"b","prompt":"Why?","kind":"text"},
              {"id":"c","prompt":"Colours?","kind":"multi","options":[{"value":"r","label":"Red"},{"value":"b","label":"Blue"}]},
              {"id":"d","prompt":"When?","kind":"date_range"},
              {"id":"e","prompt":"Size?","kind":"single","options":[{"value":1,"label":"One"},{"value":2,"label":""}]},
              {"id":"f","prompt":"Exact?","kind":"single","options":[{"value":1.0,"label":"Float one"}]},
              {"id":"g","prompt":"Two?","kind":"single","options":[{"value":2,"label":""}]}]},
            "answers":{"a":true,"b":"  ","c":["r","b","g"],"d":{"start":"2026-01-01","end":"2026-01-02"},"e":1,"f":1,"g":2}})"),
         "(I asked: Go? The person answered: yes. Why? The person answered: (skipped). Colours? The person answered: "
         "Red, Blue, g. When? The person answered: 2026-01-01 - 2026-01-02. Size? The person answered: One. "
         "Exact? The person answered: 1. Two? The person answered: 2.)"},
        {"steered ask", msg(R"({"role":"assistant","kind":"ask","decided":"steer",
            "ask":{"questions":[{"id":"1","prompt":"A"},{"id":"2","prompt":"B"}]}})"),
         "(I asked: A / B. The person wrote a message instead of answering.)"},
        {"skipped ask", msg(R"({"role":"assistant","kind":"ask","decided":"skipped",
            "ask":{"questions":[{"id":"1","prompt":"A"},{"id":"2"}]}})"), "(I asked: A / . The person skipped it.)"},
        {"answered without answers", msg(R"({"role":"assistant","kind":"ask","decided":"answered","answers":null,
            "ask":{"questions":[{"id":"1","prompt":"A"}]}})"), "(I asked: A. The person skipped it.)"},
    };
    for (auto const& c : cases) {
        auto const turn = turn_from_message(c.message);
        ASSERT_TRUE(turn.has_value()) << c.name;
        EXPECT_EQ((*turn)["content"], c.content) << c.name;
        EXPECT_EQ((*turn)["role"], "assistant") << c.name;
    }
    // Open and expired asks, and an ask without its form, add nothing: with no text there is no turn.
    for (char const* open : {R"({"role":"assistant","kind":"ask","decided":"","ask":{"questions":[{"prompt":"A"}]}})",
                             R"({"role":"assistant","kind":"ask","decided":"expired","ask":{"questions":[{"prompt":"A"}]}})",
                             R"({"role":"assistant","kind":"ask","decided":"steer","ask":null})"})
        EXPECT_FALSE(turn_from_message(Value::parse(open)).has_value()) << open;
}

// A turn costs its length in UTF-16 units plus the fixed kReplayTurnCost. Turns are kept from the
// newest backwards while the sum stays within kReplayBudget.
TEST(Replay, TheNewestTurnsAreKeptWithinTheBudget) {
    // Three turns whose costs sum to exactly the budget: all kept; one unit more drops the oldest.
    std::size_t const each = kReplayBudget / 4;  // 50000 each for four turns
    // Takes the fixed cost off, so that the whole turn costs exactly the given number. A cost
    // below kReplayTurnCost would wrap around, as the type is unsigned.
    auto const content = [&](std::size_t cost) { return std::string(cost - kReplayTurnCost, 'x'); };
    // The list must end with an assistant turn, or the trailing user turns would be removed before
    // the budget matters.
    std::vector<Value> exact = {user(content(each)), assistant(content(each)), user(content(each)),
                                assistant(content(each))};
    auto r = replay_turns(exact);
    EXPECT_EQ(r.turns.size(), 4u);
    EXPECT_EQ(r.dropped, 0u);
    // The sum is now one over the budget. The three newer turns cost 150000 and stay, so only the
    // oldest goes.
    exact[0] = user(content(each + 1));
    r = replay_turns(exact);
    EXPECT_EQ(r.turns.size(), 3u);
    EXPECT_EQ(r.dropped, 1u);
    // The kept part may begin with an assistant turn; it is not cut further to start with the
    // user.
    EXPECT_EQ(r.turns[0]["role"], "assistant");

    // UTF-16 units count: "é" is one unit, "😀" two.
    std::string emoji;
    // Each round adds four bytes but two units, hence the division by 2. If code points were
    // counted, the text would take about half the budget and "older" would be kept as well.
    for (std::size_t i = 0; i < (kReplayBudget - kReplayTurnCost) / 2; ++i) emoji += "\xF0\x9F\x98\x80";
    r = replay_turns({user("older"), assistant(emoji)});
    EXPECT_EQ(r.turns.size(), 1u);
    EXPECT_EQ(r.dropped, 1u);

    // A newest turn that alone is over the budget leaves nothing.
    r = replay_turns({user("a"), assistant(std::string(kReplayBudget, 'y'))});
    // The text alone is as long as the budget, and the fixed cost of the turn comes on top.
    EXPECT_TRUE(r.turns.empty());
    // "a" would fit by itself, but keeping stops at the first turn that does not fit, so both are
    // counted.
    EXPECT_EQ(r.dropped, 2u);
}

// The type matters as well as the value: 1 differs from 1.0, from "1" and from true. The order
// counts in a list but not among the keys of an object.
TEST(Replay, OptionValuesCompareAsJson) {
    struct Case { char const* answer; char const* value; bool same; };
    Case const cases[] = {
        {"1", "1", true}, {"1", "1.0", false}, {"1.5", "1.5", true}, {R"("1")", "1", false},
        {"[1,2]", "[1,2]", true}, {"[1,2]", "[2,1]", false}, {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
        {"true", "1", false}, {"null", "null", true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(option_with_value(Value::parse(c.answer), Value{{"value", Value::parse(c.value)}}), c.same)
            << c.answer << " vs " << c.value;
    // An option without a value key does not match the answer 1, even though it has a label.
    EXPECT_FALSE(option_with_value(Value(1), Value{{"label", "no value"}}));
    // A missing or non-text prompt still gives an empty entry, so the result has one entry per
    // question. This is why the skipped ask above reads "A / ".
    EXPECT_EQ(collect_prompts(Value::parse(R"([{"prompt":"A"},{},{"prompt":3}])")),
              (std::vector<std::string>{"A", "", ""}));
}

}  // namespace
}  // namespace palvenor::agent
