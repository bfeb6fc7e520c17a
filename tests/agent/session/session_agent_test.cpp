// ctest-label: sessions agent
// The session agent over ACP with the SDK test agent: steering, cancelling a session and its running
// subagents, holding and closing, answering permission requests and questions (only for the session
// that was asked), and requests on a running adapter that never wait behind another adapter's start
// or another session's reopening.
#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/ensure.h"
#include "tests/agent/session/session_bench.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace PALVENOR_TEST_UNIT {

// Besides describing the agent to open, this is the key under which the adapter table is searched
// for the running adapter further down.
AgentSpec const kCodex{"codex", "", ""};

// Hands the bench's state out as the interface, so the helpers below go through the same virtual
// calls as a session does.
std::shared_ptr<SessionAgent> agent_of(test::AdapterBench const& bench) { return bench.state; }

// Like the helpers that follow, a coroutine that takes its arguments by value: the agent handle
// and the strings live in its frame until the awaited call is done, also when the test goes on
// without waiting.
Task<std::expected<json::Value, Error>> steer(std::shared_ptr<SessionAgent> a, std::string id, std::string text) {
    co_return co_await a->steer(std::move(id), std::move(text));
}
Task<std::expected<void, Error>> cancel(std::shared_ptr<SessionAgent> a, std::string id) {
    co_return co_await a->cancel(std::move(id));
}
// Sends every prompt with kCodex, so it suits sessions that were opened with that spec.
Task<std::expected<json::Value, Error>> prompt(std::shared_ptr<SessionAgent> a, std::string id, std::string text) {
    co_return co_await a->prompt(std::move(id), std::move(text), kCodex);
}
// No option stands for a request that is dismissed; the agent is then told "cancelled".
Task<std::expected<void, Error>> answer(std::shared_ptr<SessionAgent> a, std::string id, std::string request,
                                        std::optional<std::string> option) {
    co_return co_await a->answer_permission(std::move(id), std::move(request), std::move(option));
}
// Takes the answer as JSON text and parses it here, so malformed text would throw instead of
// coming back as an error.
Task<std::expected<void, Error>> reply(std::shared_ptr<SessionAgent> a, std::string id, std::string request,
                                       std::string answer) {
    co_return co_await a->answer_question(std::move(id), std::move(request), json::Value::parse(answer));
}
// close_session has no result. The 0 gives test::start a value to store, so that has_value() tells
// when the close is done.
Task<int> close(std::shared_ptr<SessionAgent> a, std::string id) {
    co_await a->close_session(std::move(id));
    co_return 0;
}
Task<bool> holds(std::shared_ptr<SessionAgent> a, std::string id) { co_return co_await a->holds_session(std::move(id)); }

// Turns success into "ok", so that one string comparison covers both outcomes and a failed check
// prints the error.
std::string error_of(auto const& result) { return result ? std::string("ok") : result.error().text; }

// The request the host was told of (a "permission" or "question" event's object), waiting for it.
json::Value next_ask(test::AdapterBench& bench, std::string const& kind) {
    // An event line is the kind, a space and then JSON. The space is part of the match, so a
    // longer kind with the same beginning does not count.
    auto const seen = test::events_until(bench.io, bench.events, [&](auto const& lines) {
        return std::any_of(lines.begin(), lines.end(), [&](auto const& l) { return l.starts_with(kind + " "); });
    }, 20s);
    // Takes the first line of that kind and cuts off the kind and the space: for "permission
    // {...}" that is 10 + 1 characters, which leaves the object.
    for (auto const& l : seen)
        if (l.starts_with(kind + " ")) return json::Value::parse(l.substr(kind.size() + 1));
    // Notes the failure without leaving the function, as gtest's fatal checks can be used only in
    // functions that return void.
    ADD_FAILURE() << "no " << kind << " came";
    return json::Value::object();
}

// Waits until the program has read `count` messages of `method`.
bool wait_sent(test::AdapterBench& bench, std::string const& program, std::string const& method, std::size_t count) {
    // Accepts more than `count` as well, so a test that needs an exact number has to check it
    // afterwards.
    return test::run_until(bench.io, [&] { return test::sent_params(bench, program, method).size() >= count; }, 20s);
}


// The id that callers use and the id sent to the adapter can differ. The test makes them differ
// and checks that the second one goes out, then checks the errors for an unknown session and for
// an adapter that has ended.
TEST(SessionAgentOverAcp, SteerSendsToTheCurrentAcpSession) {
    test::AdapterBench bench;
    bench.shim("codex-acp");
    auto const id = test::open_session(bench, kCodex);
    {
        // The guard ends with this block, so the table is unlocked again before the steer starts.
        auto guard = bench.state->adapter_lock.try_lock();
        bench.state->adapter_table.sessions.at(id).acp_session_id = "sess-now";  // as after a recovery
    }
    auto steered = bench.run(steer(agent_of(bench), id, "go on"));
    ASSERT_TRUE(steered) << steered.error().text;
    EXPECT_EQ(*steered, json::Value::parse(R"({"steered":true})"));
    auto const sent = test::sent_params(bench, "codex-acp", "_session/steering");
    ASSERT_EQ(sent.size(), 1u);
    // Compared as text, so the extra "_meta" part and the absence of further fields are checked
    // too.
    EXPECT_EQ(compact_json(sent[0]),
              R"({"sessionId":"sess-now","prompt":[{"type":"text","text":"go on"}],"_meta":{"steering":{"idleBehavior":"promptRequired"}}})");
    // Both calls look the session up first, so an id that was never opened gets the same error
    // from either.
    for (auto const* unknown : {"steer", "cancel"}) {
        auto const text = std::string(unknown) == "steer" ? error_of(bench.run(steer(agent_of(bench), "nope", "x")))
                                                          : error_of(bench.run(cancel(agent_of(bench), "nope")));
        EXPECT_EQ(text, "unknown agent session") << unknown;
    }
    // The session itself stays known when its adapter ends, so the error now speaks of the agent
    // and not of an unknown session.
    test::kill_adapter(bench, "codex-acp", kCodex);
    EXPECT_EQ(error_of(bench.run(steer(agent_of(bench), id, "x"))), "agent is not running");
    EXPECT_EQ(error_of(bench.run(cancel(agent_of(bench), id))), "agent is not running");
}

// A steer that fails or is not answered in time gives its own error, and nothing else is sent
// because of it, neither a retry nor a cancel.
TEST(SessionAgentOverAcp, SteerFailuresAreTheRequestsOwn) {
    struct Case {
        char const* cue;
        char const* value;
        char const* error;
    } const cases[] = {
        {"ACP_TEST_FAIL", "_session/steering", "agent error -32603: _session/steering failed on cue"},
        {"ACP_TEST_HANG", "_session/steering", "_session/steering timed out"},
    };
    for (auto const& c : cases) {
        auto limits = test::fast_limits();
        // The hanging case has to wait until this limit runs out, so it sets how long the test
        // takes.
        limits.session_request = 6s;
        test::AdapterBench bench(limits);
        bench.shim("codex-acp", {{c.cue, c.value}});
        auto const id = test::open_session(bench, kCodex);
        // Counted after the session is open, so the difference below is what the steer alone sent.
        auto const before = test::raw_messages(bench, "codex-acp").size();
        EXPECT_EQ(error_of(bench.run(steer(agent_of(bench), id, "x"))), c.error);
        EXPECT_EQ(test::raw_messages(bench, "codex-acp").size(), before + 1) << "one request and nothing else";
    }
}

// Cancels once without children and once with them. The adapter should get one message for the
// first and three for the second.
TEST(SessionAgentOverAcp, CancelGoesToTheSessionThenItsRunningChildren) {
    test::AdapterBench bench;
    bench.shim("codex-acp");
    auto const id = test::open_session(bench, kCodex);
    EXPECT_TRUE(bench.run(cancel(agent_of(bench), id)));
    // Waits until the first cancel has been read before the children are added, so that it is sure
    // to be the first of the four recorded.
    ASSERT_TRUE(wait_sent(bench, "codex-acp", "session/cancel", 1));
    {
        std::lock_guard lock(bench.state->parents_mutex);
        // Each entry maps a child to its parent and to whether it runs. "c3" has ended and "x"
        // belongs to another session, so the second cancel goes to the session, "c1" and "c2":
        // with the first one that makes 4.
        bench.state->child_sessions = {{"c1", {id, true}}, {"c2", {id, true}}, {"c3", {id, false}}, {"x", {"other", true}}};
    }
    EXPECT_TRUE(bench.run(cancel(agent_of(bench), id)));
    ASSERT_TRUE(wait_sent(bench, "codex-acp", "session/cancel", 4));
    Strings ids;
    for (auto const& p : test::sent_params(bench, "codex-acp", "session/cancel")) ids.push_back(compact_json(p));
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], R"({"sessionId":")" + id + R"("})");
    EXPECT_EQ(ids[1], ids[0]);  // the session's own comes first
    // The order among the children is not fixed, so that part is sorted. The first two entries
    // stay in place, as their position is what is being checked.
    std::sort(ids.begin() + 2, ids.end());
    EXPECT_EQ(ids[2], R"({"sessionId":"c1"})");
    EXPECT_EQ(ids[3], R"({"sessionId":"c2"})");
}

// A released session is still held and can be reached; a closed one is not. Closing twice at the
// same time sends one request.
TEST(SessionAgentOverAcp, HoldsParkedSessionsAndClosesOnce) {
    test::AdapterBench bench;
    // The agent declares that it can close sessions, so that there is a "session/close" request to
    // count.
    bench.shim("codex-acp", {{"ACP_TEST_CAPS", R"({"sessionCapabilities":{"close":{}}})"}});
    auto const parked = test::open_session(bench, kCodex);
    auto const open = test::open_session(bench, kCodex);
    bench.run([](AgentStateHandle s, std::string id) -> Task<int> {
        // The function borrows the state by reference. The handle is a parameter of this
        // coroutine, so the state lives at least until the await is over.
        co_await release_adapter_session(*s, id);
        co_return 0;
    }(bench.state, parked));
    EXPECT_TRUE(bench.run(holds(agent_of(bench), parked)));
    // A parked session on a running adapter is still reached under its last ACP session id.
    EXPECT_EQ(error_of(bench.run(steer(agent_of(bench), parked, "x"))), "ok");
    EXPECT_EQ(test::sent_params(bench, "codex-acp", "_session/steering").back()["sessionId"], parked);
    {
        std::lock_guard lock(bench.state->parents_mutex);
        // One child for each session, so that the check below can tell forgetting the closed
        // session's child from clearing the whole map.
        bench.state->child_sessions = {{"c1", {open, true}}, {"c2", {parked, true}}};
    }
    // Both closes are started before either is waited for, so the second one comes while the first
    // may still be under way.
    auto a = test::start(bench.io, close(agent_of(bench), open));
    auto b = test::start(bench.io, close(agent_of(bench), open));
    ASSERT_TRUE(test::run_until(bench.io, [&] { return a->has_value() && b->has_value(); }, 20s));
    EXPECT_FALSE(bench.run(holds(agent_of(bench), open)));
    {
        std::lock_guard lock(bench.state->parents_mutex);
        EXPECT_EQ(bench.state->child_sessions.size(), 1u);  // the closed session's child is forgotten
        EXPECT_TRUE(bench.state->child_sessions.contains("c2"));
    }
    // An id that is not known is no error: the call just returns.
    bench.run(close(agent_of(bench), "nope"));
    int closes = 0;
    // Adds 1 for each request that names the closed session. The comparison with 1 below then
    // rules out both a missing and a doubled close.
    for (auto const& p : test::sent_params(bench, "codex-acp", "session/close")) closes += p["sessionId"] == open;
    EXPECT_EQ(closes, 1);
}

// Two rounds on one session: first an option is chosen, then the request is dismissed. In each
// round a second answer has to be refused.
TEST(SessionAgentOverAcp, AnswersAPermissionRequestOnce) {
    test::AdapterBench bench;
    // The option's id differs from its kind, so the response shows that the id is what is sent
    // back.
    bench.shim("codex-acp", {{"ACP_TEST_OPTIONS", R"([{"optionId":"yes-once","name":"Yes","kind":"allow_once"}])"}});
    auto const id = test::open_session(bench, kCodex);
    for (auto const& option : {std::optional<std::string>("yes-once"), std::optional<std::string>()}) {
        // Started and not awaited, since the prompt cannot finish before its permission request
        // has been answered.
        auto running = test::start(bench.io, prompt(agent_of(bench), id, "permission"));
        auto const ask = next_ask(bench, "permission");
        // The host names a request by the compact JSON text of the adapter's id, so a number 3
        // would be "3", while a string keeps its quotes.
        auto const request = ask["requestId"].get<std::string>();
        EXPECT_EQ(ask["sessionId"], id);
        EXPECT_EQ(error_of(bench.run(answer(agent_of(bench), id, request, option))), "ok");
        // The first answer takes the request off the pending ones, so the same call finds nothing
        // the second time.
        EXPECT_EQ(error_of(bench.run(answer(agent_of(bench), id, request, option))),
                  "no pending permission request with that id");
        ASSERT_TRUE(test::run_until(bench.io, [&] { return running->has_value(); }, 20s));
        // The response carries the request's id as the adapter sent it, and the outcome.
        json::Value response;
        // Looks for a message with a result and this id, which is the host's response; requests
        // and notifications carry no result.
        for (auto const& m : test::raw_messages(bench, "codex-acp"))
            if (m.contains("result") && compact_json(m["id"]) == request) response = m;
        ASSERT_TRUE(response.is_object()) << request;
        EXPECT_EQ(compact_json(response["result"]), option ? R"({"outcome":{"outcome":"selected","optionId":"yes-once"}})"
                                                           : R"({"outcome":{"outcome":"cancelled"}})");
    }
}

// Two malformed answers come first and are refused. The question has to stay pending after them,
// since the third answer, a proper one, is still accepted.
TEST(SessionAgentOverAcp, AnswersAQuestionOnceAndOnlyWhenWellFormed) {
    test::AdapterBench bench;
    bench.shim("codex-acp");
    auto const id = test::open_session(bench, kCodex);
    auto running = test::start(bench.io, prompt(agent_of(bench), id, "form"));
    auto const request = next_ask(bench, "question")["requestId"].get<std::string>();
    EXPECT_EQ(error_of(bench.run(reply(agent_of(bench), id, request, R"({"action":"accept","content":null})"))),
              "an accepted answer carries an object");
    EXPECT_EQ(error_of(bench.run(reply(agent_of(bench), id, request, R"({"action":"maybe"})"))),
              "an answer is accept, decline or cancel");
    EXPECT_EQ(error_of(bench.run(reply(agent_of(bench), id, request, R"({"action":"accept","content":{"branch":"main"}})"))),
              "ok");
    // Well formed, so it is refused because the question has been answered and not because of its
    // shape.
    EXPECT_EQ(error_of(bench.run(reply(agent_of(bench), id, request, R"({"action":"decline"})"))),
              "no pending question with that id");
    ASSERT_TRUE(test::run_until(bench.io, [&] { return running->has_value(); }, 20s));
    ASSERT_TRUE(**running) << (*running)->error().text;
    // The agent repeats the answer it got as text after "form ", so this shows what arrived there
    // and not just what the host accepted.
    auto const seen = test::events_until(bench.io, bench.events, [](auto const& lines) {
        return std::any_of(lines.begin(), lines.end(), [](auto const& l) { return l.find("form {") != std::string::npos; });
    }, 20s);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto const& l) {
        // The backslashes belong to the searched text: the event line is JSON and holds the
        // repeated answer inside a string, where the quotes are escaped.
        return l.find(R"(form {\"action\":\"accept\",\"content\":{\"branch\":\"main\"}})") != std::string::npos;
    }));
}

// A request can be answered only through the session it was made for, or through the parent when a
// subagent made it. Other sessions are refused, on the same adapter and on another, and a refusal
// leaves the request open.
TEST(SessionAgentOverAcp, AnAnswerReachesOnlyTheSessionThatWasAsked) {
    test::AdapterBench bench;
    // Both adapters are given the same file for their ids, as the host keeps sessions of all
    // adapters in one table and tells them apart by id.
    auto const ids = (bench.dir() / "ids").string();
    bench.shim("codex-acp", {{"ACP_TEST_IDS_FILE", ids}});
    bench.shim("claude-agent-acp", {{"ACP_TEST_IDS_FILE", ids}});
    ::setenv("CLAUDE_CONFIG_DIR", (bench.dir() / "claude").c_str(), 1);
    auto const asked = test::open_session(bench, kCodex);
    auto const neighbour = test::open_session(bench, kCodex);                           // same adapter
    auto const elsewhere = test::open_session(bench, AgentSpec{"claude", "fable", ""});  // another adapter
    ::unsetenv("CLAUDE_CONFIG_DIR");
    auto running = test::start(bench.io, prompt(agent_of(bench), asked, "permission"));
    auto const request = next_ask(bench, "permission")["requestId"].get<std::string>();
    // A session that exists but was not asked hears that no such request is pending; an empty or
    // unknown id is refused earlier, as a session. None of the four may use the request up,
    // because the right session answers it afterwards.
    struct Case {
        std::string session;
        char const* error;
    } const refused[] = {
        {"", "unknown agent session"},
        {neighbour, "no pending permission request with that id"},
        {elsewhere, "no pending permission request with that id"},
        {"nope", "unknown agent session"},
    };
    for (auto const& c : refused)
        EXPECT_EQ(error_of(bench.run(answer(agent_of(bench), c.session, request, "allow"))), c.error) << c.session;
    // Still open for its own session.
    EXPECT_EQ(error_of(bench.run(answer(agent_of(bench), asked, request, "allow"))), "ok");
    ASSERT_TRUE(test::run_until(bench.io, [&] { return running->has_value(); }, 20s));
    // A subagent's request belongs to its parent.
    {
        std::lock_guard lock(bench.state->parents_mutex);
        // Makes "child-1" a running subagent of the asked session, which is the link that the last
        // two checks depend on.
        bench.state->child_sessions["child-1"] = {asked, true};
    }
    {
        std::lock_guard lock(bench.state->aliases_mutex);
        // An alias that has nothing to do with the request, as neither its key nor its target is
        // "child-1". The answers below must come out the same with it there.
        bench.state->session_aliases["child-1-alias"] = "nobody";
    }
    // Copied out of the table as a shared pointer, so the connection can be used after the table's
    // guard is gone.
    std::shared_ptr<RpcConn> conn;
    {
        auto guard = bench.state->adapter_lock.try_lock();
        conn = bench.state->adapter_table.adapters.at(kCodex)->conn;
    }
    {
        std::lock_guard lock(conn->permissions->mutex);
        // Enters a pending request by hand. The key is the id as JSON text, quotes included, and
        // the value is the plain id, so answers below have to pass the quoted form.
        conn->permissions->map["\"x-1\""] = "x-1";
        // Says that the request came from the child. Both maps are written under the permissions
        // mutex, so the two entries appear together.
        conn->permission_sessions["\"x-1\""] = "child-1";
    }
    EXPECT_EQ(error_of(bench.run(answer(agent_of(bench), neighbour, "\"x-1\"", "allow"))),
              "no pending permission request with that id");
    EXPECT_EQ(error_of(bench.run(answer(agent_of(bench), asked, "\"x-1\"", "allow"))), "ok");
}

// Holds one session in its load and another adapter in its start, then sends five kinds of call to
// a session that is already running. They have to finish while both are still held.
TEST(SessionAgentOverAcp, ARunningAdapterIsServedWhileAnotherStartsAndAnotherSessionLoads) {
    test::AdapterBench bench;
    auto const ids = (bench.dir() / "ids").string();
    // The load and the other adapter's initialize are answered only once the test opens their gates.
    auto const load_gate = bench.dir() / "load-gate", init_gate = bench.dir() / "init-gate";
    // The gate names the method it holds back and the file that opens it. Other methods, such as
    // "session/new" and "session/prompt", are answered as usual.
    bench.shim("codex-acp", {{"ACP_TEST_IDS_FILE", ids}, {"ACP_TEST_GATE", "session/load:" + load_gate.string()}});
    bench.shim("claude-agent-acp", {{"ACP_TEST_IDS_FILE", ids}, {"ACP_TEST_GATE", "initialize:" + init_gate.string()}});
    ::setenv("CLAUDE_CONFIG_DIR", (bench.dir() / "claude").c_str(), 1);
    auto const served = test::open_session(bench, kCodex);
    AgentSpec const other{"codex", "m2", ""};
    auto const loading = test::open_session(bench, other);
    // Releases the session, so that ensure_agent_session below has to load it again and runs into
    // the gate.
    bench.run([](AgentStateHandle s, std::string id) -> Task<int> {
        co_await release_adapter_session(*s, id);
        co_return 0;
    }(bench.state, loading));
    // Leaves a permission request open for the later calls to answer. This prompt stays pending
    // until then.
    auto asking = test::start(bench.io, prompt(agent_of(bench), served, "permission"));
    auto const request = next_ask(bench, "permission")["requestId"].get<std::string>();

    auto reopening = test::start(bench.io, [](AgentStateHandle s, std::string id) -> Task<std::string> {
        auto r = co_await ensure_agent_session(*s, id);
        co_return r ? std::string("ok") : r.error().text;
    }(bench.state, loading));
    auto starting = test::start(bench.io, [](AgentStateHandle s) -> Task<std::string> {
        // A named local, because new_session takes it from this frame and it has to last until the
        // await is over.
        auto options = test::session_options(AgentSpec{"claude", "fable", ""}, std::nullopt);
        auto r = co_await new_session(*s, options);
        co_return r ? std::string("ok") : r.error().text;
    }(bench.state));
    // Both are under way (and held there) before the requests below go out.
    ASSERT_TRUE(test::run_until(bench.io, [&] {
        // The load has been read by the agent and the other adapter's process was started. Without
        // this wait the calls below might finish first and prove nothing.
        return !test::sent_params(bench, "codex-acp", "session/load").empty() && !bench.starts("claude-agent-acp").empty();
    }, 20s));
    // Makes the calls one after another and adds a word for each that works, or the word with its
    // error. The result shows which step failed; with no failure it is "steer cancel note answer
    // prompt".
    auto fast = test::start(bench.io, [](std::shared_ptr<SessionAgent> a, AgentStateHandle s, std::string id,
                                         std::string request) -> Task<std::string> {
        // Named arguments only: g++ 12 may destroy a temporary argument of an awaited coroutine twice.
        std::string out;
        std::string more = "more", plan = "plan", allow = "allow", stream = "stream 1";
        AgentSpec spec{"codex", "", ""};
        auto steered = co_await a->steer(id, more);
        out += steered ? "steer " : "steer:" + steered.error().text + " ";
        // The cancel does not take the pending request away, as the answer further down still
        // finds it.
        auto cancelled = co_await a->cancel(id);
        out += cancelled ? "cancel " : "cancel:" + cancelled.error().text + " ";
        // Gives no result to check; that the next line is reached shows that the call did not
        // wait.
        co_await note_current_mode(*s, id, plan);
        out += "note ";
        std::optional<std::string> option = allow;
        auto answered = co_await a->answer_permission(id, request, option);
        out += answered ? "answer " : "answer:" + answered.error().text + " ";
        auto prompted = co_await a->prompt(id, stream, spec);
        out += prompted ? "prompt" : "prompt:" + prompted.error().text;
        co_return out;
    }(agent_of(bench), bench.state, served, request));
    // The gates are still closed here, so a call that waited behind the load or the start could
    // not finish, and the test would fail at this line.
    ASSERT_TRUE(test::run_until(bench.io, [&] { return fast->has_value(); }, 30s));
    EXPECT_EQ(**fast, "steer cancel note answer prompt");
    // This and the next check show that both were really held the whole time; if they had finished
    // early, the quick calls would say nothing about waiting.
    EXPECT_FALSE(reopening->has_value()) << "the reopening should still be loading";
    EXPECT_FALSE(starting->has_value()) << "the other adapter should still be starting";
    // Creating the files opens the gates, and the load and the start can go on.
    test::write_file(load_gate, "");
    test::write_file(init_gate, "");
    // The first prompt ends as well, since its permission request was answered by the calls above.
    ASSERT_TRUE(test::run_until(bench.io, [&] { return reopening->has_value() && starting->has_value() && asking->has_value(); }, 60s));
    EXPECT_EQ(**reopening, "ok");
    EXPECT_EQ(**starting, "ok");
    ::unsetenv("CLAUDE_CONFIG_DIR");
}
}  // namespace
