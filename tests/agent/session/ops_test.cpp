// ctest-label: sessions agent
// The session's operations over a recording stand-in agent: what each passes on, what it changes in
// the record, and when it asks nothing of the agent.
#include <gtest/gtest.h>

#include "helper/agent-host/src/session/ops.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;

// Each override records its call before it looks at the failure text, so a refused operation still
// shows up in the list. The ids and texts are taken by value, which keeps them alive in the
// coroutine frame however long the task is suspended.
struct RecordingAgent final : test::StubSessionAgent {
    std::vector<std::string> calls;  // "op id arg..."
    // Stays set until a test resets it, so one assignment covers several calls. Cancelling and
    // closing never read it.
    std::optional<std::string> fail;  // every answering operation gives this error when set
    Value steer_answer = Value::object();
    AgentSpec last_spec;

    Task<std::expected<Value, Error>> prompt(std::string id, std::string text, AgentSpec spec) override {
        calls.push_back("prompt " + id + " " + text);
        last_spec = spec;
        if (fail) co_return std::unexpected(Error{*fail});
        co_return Value{{"stopReason", "end_turn"}};
    }
    Task<std::expected<Value, Error>> steer(std::string id, std::string text) override {
        calls.push_back("steer " + id + " " + text);
        if (fail) co_return std::unexpected(Error{*fail});
        co_return steer_answer;
    }
    Task<std::expected<void, Error>> cancel(std::string id) override {
        calls.push_back("cancel " + id);
        // Fails whatever the failure text holds, which lets a test show that the session's cancel
        // drops the error. The name is qualified because the member of the same name hides the
        // free function inside this class.
        co_return palvenor::fail("agent is not running");
    }
    Task<std::expected<void, Error>> answer_permission(std::string id, std::string request,
                                                       std::optional<std::string> option) override {
        // An absent option is written as a marker, so a missing choice can be told from an empty
        // one, which would leave only a trailing space.
        calls.push_back("permission " + id + " " + request + " " + option.value_or("(none)"));
        if (fail) co_return std::unexpected(Error{*fail});
        co_return std::expected<void, Error>{};
    }
    Task<std::expected<void, Error>> answer_question(std::string id, std::string request, Value reply) override {
        calls.push_back("question " + id + " " + request + " " + json::write_compact(reply));
        if (fail) co_return std::unexpected(Error{*fail});
        co_return std::expected<void, Error>{};
    }
    Task<std::expected<Value, Error>> set_mode(std::string id, std::string mode) override {
        calls.push_back("set_mode " + id + " " + mode);
        if (fail) co_return std::unexpected(Error{*fail});
        co_return Value::object();
    }
    Task<void> close_session(std::string id) override {
        calls.push_back("close " + id);
        co_return;
    }
};

// GoogleTest builds a new fixture for each test, so calls, failure text and record never carry
// over from one test to another. Within a test they do, and must be cleared by hand.
struct Ops : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();
    AgentSession session;
    void SetUp() override {
        // The session shares ownership of the same object the test keeps, so what the session asks
        // can be read straight from the fixture.
        session.agent = agent;
        session.state.session_id = "acp-1";
    }
    template <class T>
    T run(Task<T> task) {
        return test::run_async(io, std::move(task));
    }
};

TEST_F(Ops, PromptAnswersAndCancelPassTheBoundIdAndRawSettings) {
    session.state.model = "o3";
    auto const answer = run(session_prompt(session, std::string("hello")));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value("stopReason", ""), "end_turn");
    // The fields are brand, model and effort. The stored brand is empty here and must reach the
    // agent empty, so the agent can tell that no brand was chosen.
    EXPECT_EQ(agent->last_spec, (AgentSpec{"", "o3", ""}));  // no default brand
    EXPECT_TRUE(run(session_answer_permission(session, std::string("7"), std::string("allow"))).has_value());
    EXPECT_TRUE(run(session_answer_permission(session, std::string("8"), std::nullopt)).has_value());
    EXPECT_TRUE(run(session_answer_question(session, std::string("9"), Value{{"action", "decline"}})).has_value());
    // The wrapper gives the runner a value to return. The session comes in as a parameter rather
    // than a capture, because captures live in the closure object and not in the coroutine frame.
    run([](AgentSession& s) -> Task<bool> {
        co_await session_cancel(s);  // its error is dropped
        co_return true;
    }(session));
    // The whole list is compared, so order counts as well as content. The cancel appears although
    // the agent answered it with an error.
    EXPECT_EQ(agent->calls, (std::vector<std::string>{"prompt acp-1 hello", "permission acp-1 7 allow",
                                                      "permission acp-1 8 (none)",
                                                      R"(question acp-1 9 {"action":"decline"})", "cancel acp-1"}));
    agent->fail = "agent error -32602: bad";
    EXPECT_EQ(run(session_prompt(session, std::string("x"))).error().text, "agent error -32602: bad");
    EXPECT_EQ(run(session_answer_permission(session, std::string("7"), std::nullopt)).error().text, "agent error -32602: bad");

    session.state.session_id.clear();  // unbound: passed on as it is, the agent answers
    agent->fail.reset();
    (void)run(session_prompt(session, std::string("y")));
    // The two spaces are the empty id between its separators: "prompt " + "" + " " + "y".
    EXPECT_EQ(agent->calls.back(), "prompt  y");
}

TEST_F(Ops, SteeringGivesTheOutcomeText) {
    struct Case { char const* answer; char const* outcome; };
    // Only a string outcome is handed on. A missing outcome, the number 3 and a null answer each
    // give an empty text and still count as success, so callers must be ready for an empty
    // outcome.
    Case const cases[] = {
        {R"({"outcome":"injected"})", "injected"}, {R"({"outcome":"queued"})", "queued"},
        {R"({})", ""}, {R"({"outcome":3})", ""}, {R"(null)", ""},
    };
    for (auto const& c : cases) {
        agent->steer_answer = Value::parse(c.answer);
        auto const out = run(session_send_steering(session, std::string("also this")));
        ASSERT_TRUE(out.has_value()) << c.answer;
        EXPECT_EQ(*out, c.outcome) << c.answer;
    }
    EXPECT_EQ(agent->calls.back(), "steer acp-1 also this");
    agent->fail = "agent error -32601: Method not found";
    EXPECT_EQ(run(session_send_steering(session, std::string("x"))).error().text, "agent error -32601: Method not found");

    // The failure text is still set here. Getting "no session" instead of it, with an empty call
    // list, shows that steering checks the binding itself before it reaches the agent, unlike
    // prompting.
    agent->calls.clear();
    session.state.session_id.clear();
    EXPECT_EQ(run(session_send_steering(session, std::string("x"))).error().text, "no session");
    EXPECT_TRUE(agent->calls.empty());
}

TEST_F(Ops, SetModeChangesTheCurrentModeOnlyOnSuccess) {
    session.state.current_mode = "default";
    agent->fail = "agent error -32000: no";
    EXPECT_EQ(run(session_set_mode(session, std::string("plan"))).error().text, "agent error -32000: no");
    EXPECT_EQ(session_snapshot(session).current_mode, "default");
    agent->fail.reset();
    EXPECT_TRUE(run(session_set_mode(session, std::string("default"))).has_value());  // asked even when current
    // Both requests are listed, the refused one included. Setting a mode directly does not compare
    // it with the current one, whereas applying a level or a workspace mode does.
    EXPECT_EQ(agent->calls, (std::vector<std::string>{"set_mode acp-1 plan", "set_mode acp-1 default"}));
    EXPECT_TRUE(run(session_set_mode(session, std::string("plan"))).has_value());
    EXPECT_EQ(session_snapshot(session).current_mode, "plan");
}

TEST_F(Ops, LevelsAndWorkspaceModesSwitchOnlyWhatNeedsIt) {
    Value const claude_modes = Value::parse(R"([{"id":"default"},{"id":"acceptEdits"},{"id":"bypassPermissions"}])");
    Value const two_modes = Value::parse(R"([{"id":"default"},{"id":"acceptEdits"}])");
    // One row is a starting record, one operation on it and the full result: the calls made and
    // the three fields that may change.
    struct Case {
        char const* name;
        bool relay;          // session_apply_relay_mode instead of session_apply_permission_level
        char const* arg;
        char const* brand;
        Value modes;
        bool bound;
        char const* current;
        std::vector<std::string> calls;
        char const* level;    // permission_level afterwards
        char const* desired;  // desired_mode afterwards
        char const* kickoff;  // kickoff_level afterwards
    };
    // Take the step down: "autonomous" maps to bypassPermissions for claude, the two-mode list
    // lacks it, so acceptEdits is requested while the stored level stays "autonomous". In the row
    // with the capital letter, "want" and "ask" are the seeded values, which shows that an unknown
    // level writes nothing.
    Case const cases[] = {
        {"a level switches to its mode", false, "autonomous", "claude", claude_modes, true, "default",
         {"set_mode acp-1 bypassPermissions"}, "autonomous", "", ""},
        {"not a level id: nothing", false, "Autonomous", "claude", claude_modes, true, "default", {}, "ask", "want", "ask"},
        {"unbound: stored, no call", false, "accept_edits", "claude", claude_modes, false, "default", {}, "accept_edits",
         "", ""},
        {"mode already current", false, "accept_edits", "claude", claude_modes, true, "acceptEdits", {}, "accept_edits",
         "", ""},
        {"steps down to an offered mode", false, "autonomous", "claude", two_modes, true, "default",
         {"set_mode acp-1 acceptEdits"}, "autonomous", "", ""},
        {"a brand the map lacks", false, "autonomous", "mystery", claude_modes, true, "default", {}, "autonomous", "", ""},
        {"no modes offered: the level's own mode", false, "accept_edits", "codex", Value::array(), true, "",
         {"set_mode acp-1 agent"}, "accept_edits", "", ""},
        {"a policy mode is its level", true, "acceptEdits", "claude", claude_modes, true, "default",
         {"set_mode acp-1 acceptEdits"}, "accept_edits", "", ""},
        {"another mode is wanted", true, "plan", "claude", claude_modes, true, "default", {"set_mode acp-1 plan"}, "ask",
         "plan", ""},
        {"another mode, already current", true, "plan", "claude", claude_modes, true, "plan", {}, "ask", "plan", ""},
        {"another mode, unbound", true, "plan", "claude", claude_modes, false, "default", {}, "ask", "plan", ""},
    };
    for (auto const& c : cases) {
        // The recorder is shared by all rows, so without this a row would also see the calls of
        // the rows before it.
        agent->calls.clear();
        auto& s = session.state;
        // A fresh record brings the permission level back to its default "ask", which the rows
        // that want a plain mode expect to find unchanged.
        s = SessionState{};
        s.session_id = c.bound ? "acp-1" : "";
        s.brand = c.brand;
        for (auto const& m : c.modes) s.modes.push_back(m);
        s.current_mode = c.current;
        // Seeded with values no successful row expects, so an empty result proves the field was
        // cleared and not just never set.
        s.desired_mode = "want";
        s.kickoff_level = "ask";
        auto const out = c.relay ? run(session_apply_relay_mode(session, c.arg))
                                 : run(session_apply_permission_level(session, c.arg));
        // Every row succeeds, even the unknown level and the unbound session: having nothing to
        // switch is not an error.
        EXPECT_TRUE(out.has_value()) << c.name;
        EXPECT_EQ(agent->calls, c.calls) << c.name;
        auto const after = session_snapshot(session);
        EXPECT_EQ(after.permission_level, c.level) << c.name;
        EXPECT_EQ(after.desired_mode, c.desired) << c.name;
        EXPECT_EQ(after.kickoff_level, c.kickoff) << c.name;
    }

    // A failed switch keeps the stored level and clears, and gives the error.
    session.state = SessionState{};
    session.state.session_id = "acp-1";
    session.state.brand = "claude";
    session.state.desired_mode = "want";
    // No modes are listed in this record, so the level's own mode is requested and the agent gets
    // the chance to refuse it.
    agent->fail = "agent error -32000: refused";
    EXPECT_EQ(run(session_apply_permission_level(session, std::string("autonomous"))).error().text, "agent error -32000: refused");
    // The level is stored before the agent is asked and is not rolled back on refusal. The current
    // mode, by contrast, moves only after the agent agrees, so it is still empty.
    EXPECT_EQ(session_snapshot(session).permission_level, "autonomous");
    EXPECT_EQ(session_snapshot(session).desired_mode, "");
    EXPECT_EQ(session_snapshot(session).current_mode, "");
}

TEST_F(Ops, ClosingForgetsFirstSoASecondCloseAsksNothing) {
    session.state.cwd = "/w";
    run([](AgentSession& s) -> Task<bool> {
        co_await session_close_agent_session(s);
        co_await session_close_agent_session(s);
        co_return true;
    }(session));
    // The first close takes the id out of the record and then passes it to the agent. The second
    // finds an empty id and stops there, so the agent hears of the session once.
    EXPECT_EQ(agent->calls, (std::vector<std::string>{"close acp-1"}));
    EXPECT_EQ(session_snapshot(session).session_id, "");
    EXPECT_EQ(session_snapshot(session).cwd, "");
}

}  // namespace
}  // namespace palvenor::agent
