// ctest-label: turns agent
// The turn record: the model a turn reports, the throttled change notice, the deferred result, the
// choice names of a card question; the turn status and result records; the turn's own messages; and
// the running record the relay shows.
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/turn/records.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/turn/messages.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// Checks how a turn's state becomes the records, notices and messages that others read, by calling
// the functions on hand-filled state and JSON with no agent process running. Plain functions are
// tested through tables of cases; those that need a thread, session and turn use Chat, whose
// io_context moves only while a test drives it with run_async or run_until. Turn fields are set
// and read under the turn's mutex. Key lists are compared in order, so the tests rely on JSON
// objects keeping their insertion order.
std::vector<std::string> keys_of(Value const& object) {
    std::vector<std::string> keys;
    for (auto const& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

TEST(TurnRecord, ResolvesTheReportedModel) {
    struct Case {
        char const* name;
        std::string usage_model;
        std::vector<std::pair<std::string, std::uint64_t>> models;
        std::string alias_key, alias_value;
        char const* setting;
        char const* model;
    };
    // The first entry has fewer tokens than the second, so a match on the name and the fallback to
    // the most tokens give different answers.
    std::vector<std::pair<std::string, std::uint64_t>> const two{{"claude-opus-4", 10}, {"claude-sonnet", 50}};
    // "opus[1m]" is not part of "claude-opus-4"; only its stem "opus" is, so the bracketed part
    // must be dropped before matching. "gpt" matches neither name, and 50 tokens against 10 then
    // pick "claude-sonnet". An alias whose key equals the setting comes before that count: the
    // same two entries with "gpt" then give "gpt-5".
    Case const cases[] = {
        {"the usage's model wins", "named", two, "", "", "opus[1m]", "named"},
        {"the setting's stem matches", "", two, "", "", "opus[1m]", "claude-opus-4"},
        {"no match: the most tokens", "", two, "", "", "gpt", "claude-sonnet"},
        {"equal tokens: the later", "", {{"a", 5}, {"b", 5}}, "", "", "gpt", "b"},
        {"no entries: the setting", "", {}, "", "", "gpt", "gpt"},
        {"only empty names: the setting", "", {{"", 9}}, "", "", "gpt", "gpt"},
        {"the alias of this setting", "", two, "gpt", "gpt-5", "gpt", "gpt-5"},
        {"an alias of another setting", "", {}, "other", "gpt-5", "gpt", "gpt"},
    };
    for (auto const& c : cases) {
        TurnState state;
        state.usage.model = c.usage_model;
        state.usage.models = c.models;
        state.model_alias_key = c.alias_key;
        state.model_alias_value = c.alias_value;
        EXPECT_EQ(resolved_model(state, c.setting), c.model) << c.name;
    }
}

TEST(TurnRecord, NamesTheCardChoices) {
    std::array<std::string, 3> const choices{"Allow once", "Always allow", "Deny"};
    EXPECT_EQ(permission_choice_name("Allow once", choices), "allow_once");
    EXPECT_EQ(permission_choice_name("Always allow", choices), "allow_always");
    EXPECT_EQ(permission_choice_name("Deny", choices), "reject");
    // An answer that equals none of the three labels counts as a rejection, so an unknown label
    // grants nothing.
    EXPECT_EQ(permission_choice_name("Maybe", choices), "reject");
}

// The members' order matters: the turn is built from the thread, the session and the context's
// executor, so it stands after them, and the context, declared first, is destroyed last.
struct Chat {
    asio::io_context io;
    SessionHandle session = std::make_shared<AgentSession>();
    ThreadHandle thread = std::make_shared<ChatThread>();
    TurnHandle turn = new_turn({.chat = thread, .session = session, .executor = io.get_executor()});

    // Replaces the whole message list. The thread's lock is awaited, so this has to run as a
    // coroutine on the context; it has finished when put returns.
    void put(std::vector<Value> messages) {
        auto task = [](ThreadHandle t, std::vector<Value> m) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            locked->messages = std::move(m);
            co_return true;
        };
        test::run_async(io, task(thread, std::move(messages)));
    }
};

TEST(TurnRecord, ThrottlesChangeNoticesUnlessUrgent) {
    Chat c;
    int woken = 0;
    // Counts the wake-ups. The loop ends by itself once five seconds pass without a notice.
    auto watch = [](ThreadHandle t, int* count) -> Task<void> {
        for (;;) {
            if (!co_await t->changed->wait_until(Clock::now() + 5s)) co_return;
            ++*count;
        }
    };
    asio::co_spawn(c.io, watch(c.thread, &woken), asio::detached);
    // The predicate is never true, so this simply runs the loop for 20 ms. The watcher has to
    // reach its first wait before a notice is given, or that notice could be missed.
    test::run_until(c.io, [] { return false; }, 20ms);
    notify_turn_change(*c.turn, false);
    test::run_until(c.io, [&] { return woken == 1; }, 1s);
    notify_turn_change(*c.turn, false);  // within 800 ms: no wake-up
    test::run_until(c.io, [] { return false; }, 50ms);
    // One check for two facts: the first notice arrived, and the second, given inside the 800 ms
    // window, added nothing during the 50 ms that followed.
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(c.thread->take_urgent());
    // This still falls within the window of the first notice; being urgent, it wakes the watcher
    // all the same and leaves a mark that take_urgent reads.
    notify_turn_change(*c.turn, true);
    EXPECT_TRUE(test::run_until(c.io, [&] { return woken == 2; }, 1s));
    EXPECT_TRUE(c.thread->take_urgent());
    {
        std::lock_guard lock(c.turn->mutex);
        // Moves the last notice back to just past the 800 ms window instead of sleeping, so an
        // ordinary notice passes again.
        c.turn->state.last_change_notice = Clock::now() - 801ms;
    }
    notify_turn_change(*c.turn, false);
    EXPECT_TRUE(test::run_until(c.io, [&] { return woken == 3; }, 1s));
}

TEST(TurnRecord, DeliversTheDeferredResultWhenDue) {
    struct Case {
        char const* name;
        std::string card_id;
        Clock::duration after_due;
        bool taken;
        bool queued;
    };
    // The due moment itself already counts as due; one millisecond earlier does not. Without a
    // card the result is still removed from the state but does not reach the queue.
    Case const cases[] = {
        {"not yet due", "card-1", -1ms, false, false},
        {"due", "card-1", 0ms, true, true},
        {"no card: taken and dropped", "", 0ms, true, false},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        Chat c;
        c.session->state.card_id = k.card_id;
        // One fixed instant serves both as the due time and as the base of the time passed in, so
        // the outcome does not depend on how fast the test runs.
        auto const due = Clock::now();
        Channel<Value>::Receiver rx;
        {
            std::lock_guard lock(c.turn->mutex);
            auto& s = c.turn->state;
            s.current_cid = "m1";
            s.deferred_result = Value{{"model", "m"}};
            s.deferred_due = due;
            // A real channel is put in place as the turn's result queue. The receiver is kept
            // outside the locked block so the queue can be looked into afterwards.
            auto [tx, r] = Channel<Value>::make();
            s.results_sender = std::move(tx);
            rx = std::move(r);
        }
        take_due_turn_notice(*c.turn, due + k.after_due);
        std::lock_guard lock(c.turn->mutex);
        EXPECT_EQ(!c.turn->state.deferred_result.has_value(), k.taken);
        // The delivered mark follows the taking, not the queueing: a result dropped for want of a
        // card is marked too, as the third case shows.
        EXPECT_EQ(c.turn->state.deferred_delivered, k.taken);
        EXPECT_EQ(rx.try_receive().has_value(), k.queued);
    }
}

TEST(TurnRecord, AChatWithoutACardSendsNoFinalResult) {
    Chat c;
    c.session->state.agent_id = "ag1";
    auto final_result = [](TurnHandle t) -> Task<bool> {
        co_await send_final_result(t, true);
        co_return true;
    };
    test::run_async(c.io, final_result(c.turn));
    std::lock_guard lock(c.turn->mutex);
    // The test never sets a sender and gives the session no card id, so an empty sender here shows
    // that the call ended without opening a result queue.
    EXPECT_FALSE(c.turn->state.results_sender.has_value());
}

TEST(TurnStatus, BuildsTheRecordKeyByKey) {
    auto tool = [](char const* id, char const* status, Value extra = Value::object()) {
        Value t{{"id", id}, {"status", status}};
        for (auto& [k, v] : extra.items()) t[k] = v;
        return t;
    };
    struct Case {
        char const* name;
        TurnStatusInput input;
        std::vector<std::string> keys;
        std::function<void(Value const&)> check;
    };
    // Times are milliseconds since the epoch, so 0 and 1500 give timestamps that can be written
    // out in full. The spaces around the model name must be gone in the record.
    TurnStatusInput bare;
    bare.since = 0;
    bare.last_at = 1500;
    bare.model = "  opus ";
    // Both steps are active and "b" is the later one, but it has a parent and so belongs to a
    // subagent. The record falls back to "a", which has no command and shows its title.
    TurnStatusInput doing = bare;
    doing.tools = {tool("a", "pending", Value{{"title", "Old read"}}),
                   tool("b", "in_progress", Value{{"command", "ls"}, {"parent", "sub:x"}})};
    // An empty command counts as none, so the title is used, cut from 150 characters to 120.
    TurnStatusInput long_title = bare;
    long_title.tools = {tool("a", "in_progress", Value{{"command", ""}, {"title", std::string(150, 'x')}})};
    // Fills every optional part. The cost 0.123456 is rounded to four decimals, 0.1235; the plan
    // counts two completed steps of three, the unknown status "x" adding only to the total; the
    // usage's model replaces the configured one.
    TurnStatusInput full = bare;
    full.billing = "api";
    full.usage.cost_known = true;
    full.usage.cost_total = 0.123456;
    full.usage.context = std::pair<std::int64_t, std::int64_t>{10, 100};
    full.usage.model = "named";
    full.plan = Value::array({Value{{"status", "completed"}}, Value{{"status", "completed"}}, Value{{"status", "x"}}});
    full.waiting = "ask";
    // The cost is still known here, but its key must vanish because billing is not "api". An empty
    // plan and an unset waiting kind drop their keys as well.
    TurnStatusInput subscription = full;
    subscription.billing = "subscription";
    subscription.plan = Value::array();
    subscription.waiting.reset();
    // These keys stand in every record, in this order; the cases append the optional ones, with
    // "subagents" last.
    std::vector<std::string> const base{"since", "last_at", "doing", "model", "effort", "tokens", "billing"};
    auto with = [&](std::vector<std::string> extra) {
        auto k = base;
        k.insert(k.end(), extra.begin(), extra.end());
        return k;
    };
    Case const cases[] = {
        {"no tools", bare, with({"subagents"}),
         [](Value const& r) {
             EXPECT_EQ(r["doing"], "");
             EXPECT_EQ(r["subagents"], Value::array());
             EXPECT_EQ(r["since"], "1970-01-01T00:00:00.000Z");
             EXPECT_EQ(r["last_at"], "1970-01-01T00:00:01.500Z");
             EXPECT_EQ(r["model"], "opus");
         }},
        {"a step of a subagent is passed over", doing, with({"subagents"}),
         [](Value const& r) { EXPECT_EQ(r["doing"], "Old read"); }},
        {"a long title is cut", long_title, with({"subagents"}),
         [](Value const& r) { EXPECT_EQ(r["doing"], std::string(120, 'x')); }},
        {"every optional key", full, with({"context", "cost_usd", "plan", "waiting", "subagents"}),
         [](Value const& r) {
             EXPECT_EQ(r["cost_usd"], 0.1235);
             EXPECT_EQ(r["plan"], (Value{{"done", 2}, {"total", 3}}));
             EXPECT_EQ(r["context"], (Value{{"used", 10}, {"size", 100}}));
             EXPECT_EQ(r["model"], "named");
             EXPECT_EQ(r["waiting"], "ask");
         }},
        {"a cost without api billing, an empty plan", subscription, with({"context", "subagents"}), nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const record = turn_record_json(c.input);
        EXPECT_EQ(keys_of(record), c.keys);
        // The last case has no check of its own, which leaves the function empty; calling it would
        // throw.
        if (c.check) c.check(record);
    }
}

TEST(TurnStatus, OrdersAndCutsTheSubagents) {
    TurnStatusInput input;
    // Numbers 0, 3, 6 and 9 are active, and "at" rises with the number, so the newest have the
    // highest. Of the six finished ones only 8, 7, 5 and 4 fit into the eight places; 2 and 1 fall
    // out.
    for (int i = 0; i < 10; ++i)
        input.tools.push_back(Value{{"id", "sub:" + std::to_string(i)},
                                    {"status", i % 3 == 0 ? "in_progress" : "completed"},
                                    {"at", i},
                                    {"sub", Value{{"model", "m"}, {"tokens", 12.5}}}});
    // This step belongs to sub:9, so its command shows up as that subagent's "doing" and not as an
    // item of its own.
    input.tools.push_back(Value{{"id", "step"}, {"parent", "sub:9"}, {"status", "pending"}, {"command", "ls"}});
    auto const record = turn_record_json(input);
    std::vector<std::string> ids;
    for (auto const& item : record["subagents"]) ids.push_back(item.value("id", ""));
    // Active first (9, 6, 3, 0), then the others, newest first; eight in all.
    EXPECT_EQ(ids, (std::vector<std::string>{"sub:9", "sub:6", "sub:3", "sub:0", "sub:8", "sub:7", "sub:5", "sub:4"}));
    auto const& first = record["subagents"][0];
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"id", "title", "type", "model", "status", "since", "ended",
                                                        "tokens", "tools", "doing"}));
    EXPECT_EQ(first["doing"], "ls");
    // 12.5 tokens are rounded up to a whole number.
    EXPECT_EQ(first["tokens"], 13);
    EXPECT_EQ(first["since"], "1970-01-01T00:00:00.009Z");
    EXPECT_EQ(first["ended"], "");

    // A record over 3000 bytes loses items from the end.
    for (auto& tool : input.tools)
        if (tool.contains("sub")) tool["title"] = std::string(110, 't');
    for (auto& tool : input.tools) tool["sub"]["type"] = std::string(110, 'y');
    // The loop above also gave the plain step a "sub" object, since indexing adds a missing key,
    // so the step is removed before the record is built again.
    input.tools.pop_back();
    auto const cut = turn_record_json(input);
    EXPECT_LE(json::write_compact(cut).size(), kTurnStatusBytes);
    EXPECT_LT(cut["subagents"].size(), 8u);
    // Items are dropped only until the record fits, so some must remain.
    EXPECT_GT(cut["subagents"].size(), 0u);
}

TEST(TurnStatus, FindsWhatTheTurnWaitsFor) {
    Value const approval{{"kind", "approval"}, {"acp", true}, {"decided", ""}};
    // An approval whose answer is being sent no longer counts as waiting, which leaves the ask
    // beside it as the answer. With the plain approval in its place the result is "permission",
    // although the ask stands first.
    Value sending = approval;
    sending["sending"] = true;
    Value const ask{{"kind", "ask"}, {"acp", true}};
    Value decided = ask;
    decided["decided"] = "expired";
    EXPECT_EQ(turn_waiting_kind({ask, sending}), "ask");
    EXPECT_EQ(turn_waiting_kind({ask, approval}), "permission");
    EXPECT_EQ(turn_waiting_kind({decided}), std::nullopt);
    EXPECT_FALSE(is_pending_approval(Value{{"kind", "approval"}, {"acp", false}}));
    EXPECT_FALSE(is_pending_approval(Value{{"kind", "notice"}, {"acp", true}}));
    // Despite its name the check accepts questions too. "acp" and "decided" are judged by truth
    // value: the text "x" counts as set, and 0 as not yet decided.
    EXPECT_TRUE(is_pending_approval(Value{{"kind", "ask"}, {"acp", "x"}, {"decided", 0}}));
}

TEST(TurnResult, BuildsTheFullForm) {
    TurnState state;
    state.since = now_ms() + 60'000;  // the clock stands before the start: no negative duration
    state.billing = "api";
    state.usage.cost_known = true;
    state.usage.cost_total = 1.5;
    state.usage.models = {{"m1", 3}};
    auto const result = build_turn_result(state, "ag1", "kick-1", "thr", "m1", true);
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"agent_id", "kickoff_id", "turn", "model", "billing", "tokens",
                                                         "models", "subagents", "duration_ms", "ended", "cost_usd"}));
    // The turn's id joins the thread's name and the start time in milliseconds.
    EXPECT_EQ(result["turn"], "thr:" + std::to_string(state.since));
    EXPECT_EQ(result["duration_ms"], 0);
    EXPECT_EQ(result["models"], Value::array({Value{{"model", "m1"}, {"total", 3}}}));
    // The cost stays known; the change of billing alone removes the key.
    state.billing = "subscription";
    EXPECT_FALSE(build_turn_result(state, "ag1", "kick-1", "thr", "m1", true).contains("cost_usd"));
}

TEST(TurnMessages, StartsStreamingMessagesWithTheAuthor) {
    Chat c;
    c.session->state.agent_id = "ag1";
    c.session->state.agent_name = "Ada";
    auto const a = start_streaming_message(*c.turn);
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"role", "streaming", "acp", "content", "thinking", "acp_tools",
                                                    "acp_plan", "cid", "by"}));
    EXPECT_EQ(keys_of(a["by"]), (std::vector<std::string>{"kind", "agent", "name"}));
    // While the machine is empty, "by" has no such key, as the list above shows; once it is set,
    // the next message carries it.
    c.turn->machine = "box";
    auto const b = start_streaming_message(*c.turn);
    EXPECT_EQ(b["by"]["machine"], "box");
    EXPECT_NE(a["cid"], b["cid"]);
}

TEST(TurnMessages, GathersSubagentToolIds) {
    // Only a string that starts with exactly "sub:" counts, and the bare prefix is enough. Other
    // case, a missing colon, a number and a missing id are passed over, and what the list already
    // held stays in front.
    std::vector<Value> const values{Value{{"toolCallId", "sub:"}}, Value{{"toolCallId", "sub:abc"}},
                                    Value{{"toolCallId", "sub"}},  Value{{"toolCallId", "Sub:x"}},
                                    Value{{"toolCallId", 5}},      Value::object()};
    std::vector<std::string> ids{"first"};
    sub_tool_call_ids(values, ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"first", "sub:", "sub:abc"}));
}

TEST(RunningRecord, ShowsTheToolsOfEveryMessageAndThePlanOfTheCurrentOne) {
    Chat c;
    // The first message has a finished plan of one step and the last an unfinished plan of two, so
    // the record tells which was used. The approval stands between them and is not one of the
    // turn's own message ids set below.
    c.put({Value{{"cid", "m1"}, {"acp_tools", Value::array({Value{{"id", "t1"}, {"status", "completed"}}})},
                 {"acp_plan", Value::array({Value{{"status", "completed"}}})}},
           Value{{"cid", "a1"}, {"kind", "approval"}, {"acp", true}},
           Value{{"cid", "m2"}, {"acp_tools", Value::array({Value{{"id", "t2"}, {"status", "completed"}}})}},
           Value{{"cid", "m3"},
                 {"acp_tools", Value::array({Value{{"id", "t3"}, {"status", "in_progress"}, {"title", "Run"}}})},
                 {"acp_plan", Value::array({Value{{"status", "completed"}}, Value{{"status", "pending"}}})}}});
    {
        std::lock_guard lock(c.turn->mutex);
        c.turn->state.message_cids = {"m1", "m2", "m3"};
        c.turn->state.current_cid = "m3";
    }
    EXPECT_EQ(test::run_async(c.io, turn_tools_plan_json(c.turn)), std::nullopt);  // not busy
    c.session->state.busy = true;
    auto const record = test::run_async(c.io, turn_tools_plan_json(c.turn));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["doing"], "Run");
    EXPECT_EQ((*record)["plan"], (Value{{"done", 1}, {"total", 2}}));
    // The approval is found in the thread although its id is not in the turn's list.
    EXPECT_EQ((*record)["waiting"], "permission");
    {
        std::lock_guard lock(c.turn->mutex);
        c.turn->state.current_cid = "m2";  // no plan there
    }
    // The earlier message's plan must not stand in for the one the current message lacks.
    EXPECT_FALSE(test::run_async(c.io, turn_tools_plan_json(c.turn))->contains("plan"));
}

}  // namespace
}  // namespace palvenor::agent
