// ctest-label: turns agent
// The turn driver against a scripted session agent: the rounds and their texts, the ends a run can
// take (normal, the turn limit, a stop, an agent that ignores the stop, a silent prompt, a failed tools
// server, failures and the one rerun), the drain marker, and the card's turn results.
#include "helper/agent-host/src/turn/driver.h"

#include <deque>

#include <gtest/gtest.h>

#include "helper/agent-host/src/session/reopen.h"
#include "helper/agent-host/src/turn/catalogue.h"
#include "helper/agent-host/src/turn/records.h"
#include "fakes/records.h"
#include "test_support/chat_thread.h"
#include "test_support/run_async.h"
#include "test_support/session_source.h"
#include "test_support/session_agent_stub.h"
#include "test_support/turn_jobs.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;

// An empty part adds no text and no blank line. With both parts empty the prompt goes out as it
// is, without the context tags.
TEST(TurnDriver, PutsTheWaitingContextInFrontOfTheFirstPrompt) {
    struct Case {
        char const* preamble;
        char const* screen;
        char const* text;
    };
    Case const cases[] = {
        {"", "", "fix it"},
        {"", "SCREEN", "<palvenor-context>\nSCREEN\n</palvenor-context>\n\nfix it"},
        {"PRE", "", "<palvenor-context>\nPRE\n</palvenor-context>\n\nfix it"},
        {"PRE", "SCREEN", "<palvenor-context>\nPRE\n\nSCREEN\n</palvenor-context>\n\nfix it"},
    };
    for (auto const& c : cases) EXPECT_EQ(first_round_text(c.preamble, c.screen, "fix it"), c.text) << c.preamble;
}

// An absent limit gives 4 and the rest is clamped to 1 through 20, so -3 becomes 1 and 50 becomes
// 20. The default of 4 also sets the number of prompts in the turn limit test below.
TEST(TurnDriver, ClampsTheRoundLimit) {
    struct Case {
        std::optional<std::int64_t> max_rounds;
        std::int64_t limit;
    };
    Case const cases[] = {{std::nullopt, 4}, {0, 1}, {-3, 1}, {1, 1}, {7, 7}, {20, 20}, {50, 20}};
    for (auto const& c : cases) EXPECT_EQ(round_limit(c.max_rounds), c.limit);
}

TEST(TurnDriver, KnowsWhatIsStillInFlight) {
    // Builds a message of run "c1" that holds one tool entry, so that the tool cases differ only
    // in the entry.
    auto tools = [](Value entry) { return Value{{"cid", "c1"}, {"acp_tools", Value::array({std::move(entry)})}}; };
    struct Case {
        char const* name;
        Value message;
        bool in_flight;
    };
    // Start-up entries of a tools server are told apart by an id that begins with "mcp_startup.",
    // dot included. The bare "mcp_startup" therefore counts as a tool, and so does an entry whose
    // id is a number, which must not upset the check.
    Case const cases[] = {
        {"running tool", tools(Value{{"id", "t1"}, {"status", "in_progress"}}), true},
        {"pending tool", tools(Value{{"id", "t1"}, {"status", "pending"}}), true},
        {"finished tool", tools(Value{{"id", "t1"}, {"status", "completed"}}), false},
        {"tools server start-up", tools(Value{{"id", "mcp_startup.palvenor%2Dsession.1"}, {"status", "pending"}}), false},
        {"short start-up id", tools(Value{{"id", "mcp_startup"}, {"status", "pending"}}), true},
        {"id not a text", tools(Value{{"id", 7}, {"status", "pending"}}), true},
        {"tool of another run", Value{{"cid", "old"}, {"acp_tools", Value::array({Value{{"status", "pending"}}})}}, false},
        {"open approval", Value{{"kind", "approval"}, {"acp", true}, {"decided", ""}}, true},
        {"decided approval", Value{{"kind", "approval"}, {"acp", true}, {"decided", "apply"}}, false},
        {"open ask", Value{{"kind", "ask"}, {"acp", 1}}, true},
    };
    // The second argument lists the cids of the run. It filters tools only: the tool under "old"
    // is passed over, while an approval or ask with no cid at all still counts as long as it is
    // undecided.
    for (auto const& c : cases) EXPECT_EQ(something_in_flight({c.message}, {"c1"}), c.in_flight) << c.name;
}

TEST(TurnDriver, DefaultLimits) {
    // What a turn is made with when its maker names no periods, as the chat start makes it.
    auto const turn = new_turn({});
    auto const& driver = turn->driver_limits;
    auto const& silence = driver.silence;
    struct Case {
        char const* name;
        std::chrono::milliseconds value;
        std::chrono::milliseconds want;
    } const cases[] = {
        {"silence before the cancel", silence.silent, 90s},
        {"wait for an answer after the cancel", silence.after_cancel, 10s},
        {"longest tick of the watch", driver.longest_tick, 200ms},
        {"the watch's cancel request", driver.cancel, 5s},
        {"drain marker", driver.drain_marker, 5s},
        {"grace after a stop", driver.after_stop, 10s},
        {"card heartbeat", driver.card.heartbeat, 120s},
    };
    for (auto const& c : cases) EXPECT_EQ(c.value, c.want) << c.name;
}

// One scripted answer to a prompt.
struct Step {
    // With no answer and `hang` unset the prompt fails with `error`. When `hang` is set neither
    // field is looked at.
    std::optional<Value> answer;      // the result; none: the error below
    std::string error;
    bool hang = false;                // wait until cancelled (or forever with `ignore_cancel`)
    bool stop = false;                // the turn is stopped while this prompt runs
};

// The agent plays `steps` front to back, one for each prompt, and records what the driver asks of
// it. Hanging prompts wait on the shared latch `release`, which either `cancel` or the test itself
// sets. With `ignore_cancel` only the test can set it.
struct ScriptedAgent final : test::StubSessionAgent {
    std::deque<Step> steps;
    std::vector<std::string> prompts;
    std::vector<std::string> closed;
    int cancels = 0;
    int running = 0;  // prompts that have not ended yet
    bool ignore_cancel = false;
    // Shared, because a hanging prompt keeps its own reference while it waits.
    std::shared_ptr<Latch> release = std::make_shared<Latch>();
    // Weak on purpose: the turn is made from the session and the session holds this agent, so a
    // shared pointer back could close a ring that is never freed.
    std::weak_ptr<Turn> turn;

    Task<std::expected<Value, Error>> prompt(std::string, std::string text, AgentSpec) override {
        prompts.push_back(text);
        // The count goes down in a destructor, so it also drops when the driver destroys a prompt
        // that is still suspended, not just when the prompt returns. `++running` yields the member
        // itself, which is what `count` then refers to.
        struct Running {
            int& count;
            ~Running() { --count; }
        } const live{++running};
        // An empty script answers with a normal end, so a test that does not care about the answer
        // can leave `steps` alone.
        Step step = steps.empty() ? Step{Value{{"stopReason", "end_turn"}}} : steps.front();
        if (!steps.empty()) steps.pop_front();
        if (step.stop)
            if (auto t = turn.lock()) {
                // The lock ends with this block, before the co_await below, so the turn's mutex is
                // not held while the prompt is suspended.
                std::lock_guard lock(t->mutex);
                t->state.stop_requested = true;
            }
        if (step.hang) {
            auto const latch = release;
            // The 60 s cap is longer than the time limits the tests wait with, so a prompt seen to
            // end within them did not end by this timeout. Both ways out of the wait answer
            // "cancelled".
            co_await latch->wait_until(Clock::now() + 60s);
            co_return Value{{"stopReason", "cancelled"}};
        }
        if (!step.answer) co_return std::unexpected(step.error);
        co_return *step.answer;
    }
    Task<std::expected<void, Error>> cancel(std::string) override {
        // Counted even when the cancel is ignored, so a test can tell that the driver asked
        // although nothing came of it.
        ++cancels;
        if (!ignore_cancel) release->set();
        co_return std::expected<void, Error>{};
    }
    Task<void> close_session(std::string id) override {
        closed.push_back(id);
        co_return;
    }
    Task<bool> holds_session(std::string) override { co_return false; }
};

struct Opener final : SessionOpener {
    int opened = 0;
    Task<std::expected<OpenedSession, Error>> open_session(SessionSnapshot snapshot, Replay) override {
        ++opened;
        OpenedSession session;
        // The first reopened session is "acp-2", which keeps it apart from the "acp-1" that
        // TurnRun starts with.
        session.session_id = "acp-" + std::to_string(opened + 1);
        session.brand = snapshot.brand;
        session.model = snapshot.model;
        co_return session;
    }
};

Value answer(char const* stop_reason) { return Value{{"stopReason", stop_reason}}; }

// One turn with its session, thread and scripted agent, all run on a single io_context. `io` is
// declared first so that it is destroyed last, after the turn that was given its executor.
struct TurnRun {
    asio::io_context io;
    std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
    std::shared_ptr<Opener> opener = std::make_shared<Opener>();
    SessionHandle session = std::make_shared<AgentSession>();
    ThreadHandle thread = std::make_shared<ChatThread>();
    TurnHandle turn;

    explicit TurnRun(DriverLimits limits = {}) {
        session->agent = agent;
        session->opener = opener;
        session->state.session_id = "acp-1";
        session->state.brand = "claude";
        session->state.agent_id = "ag1";
        session->state.agent_name = "Ada";
        // Overrides what the test passed in. The default tick of 200 ms would be too coarse for
        // limits of 100 or 150 ms.
        limits.longest_tick = 10ms;
        turn = new_turn({.chat = thread, .session = session, .executor = io.get_executor(), .driver_limits = limits});
        // Can only be set here, since the agent exists before the turn does. Without it a step
        // with `stop` would have no turn to mark.
        agent->turn = turn;
    }
    // Runs the turn to its end and hands back the result of `run_turn`. In these tests that is
    // false when the turn leaves a message or notice of its own, and true for the timed-out turn
    // that leaves nothing and gives its waiting texts back.
    bool run(std::string prompt = "fix it", std::chrono::milliseconds limit = 20s) {
        return test::run_async(io, run_turn(std::move(prompt), turn, false), limit);
    }
    std::vector<ChatMessage> messages() { return test::thread_messages(io, thread); }
    void add(Value message) {
        // The thread and message are parameters rather than captures: a coroutine copies its
        // parameters into its frame, while captures live in the lambda object and would go with
        // it.
        auto task = [](ThreadHandle t, Value m) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            locked->messages.push_back(std::move(m));
            co_return true;
        };
        test::run_async(io, task(thread, std::move(message)));
    }
};

std::string const kFallback = "Palvenor AI could not answer that.";

TEST(TurnDriver, AnEndTurnClosesTheMessageAndReleasesTheSession) {
    TurnRun r;
    // The screen text waits on the session and is used up by the first prompt of the turn.
    session_offer_screen(*r.session, "SCREEN");
    r.agent->steps = {Step{answer("end_turn")}};
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.agent->prompts, std::vector<std::string>{"<palvenor-context>\nSCREEN\n</palvenor-context>\n\nfix it"});
    auto const messages = r.messages();
    ASSERT_EQ(messages.size(), 1u);
    auto const& m = messages[0];
    EXPECT_EQ(m["role"], "assistant");
    // The key has to be gone, not merely false.
    EXPECT_FALSE(m.contains("streaming"));
    EXPECT_EQ(m["content"], kFallback);  // nothing streamed: the fallback text
    EXPECT_EQ(m["by"], (Value{{"kind", "acp"}, {"agent", "ag1"}, {"name", "Ada"}}));
    EXPECT_TRUE(m.value("cid", "").starts_with("h"));
    EXPECT_FALSE(session_snapshot(*r.session).busy);
    EXPECT_TRUE(last_turn_ended_normally(*r.turn));
    // The cid is set only while a run has its message open, which is why a later test can wait for
    // it to become non-empty.
    EXPECT_EQ(turn_current_cid(*r.turn), "");
}

TEST(TurnDriver, RoundsEndAtTheTurnLimitOrAtAStop) {
    struct Case {
        char const* name;
        std::deque<Step> steps;
        std::size_t prompts;
        bool stopped;  // the message reads "stopped" and no notice follows
    };
    // This answer makes the driver prompt again with "Continue.". No limit is given, so the
    // default of 4 applies: "fix it" and three times "Continue.", then the notice.
    Step const more{answer("max_turn_requests")};
    Step stop_more = more;
    // Same answer, but the stop arrives while the prompt runs. The driver must look at the flag
    // after the answer: the second prompt is the last, and two steps stay unused.
    stop_more.stop = true;
    Case const cases[] = {
        {"four times", {more, more, more, more}, 4, false},
        {"a stop in the second round", {more, stop_more, more, more}, 2, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TurnRun r;
        r.agent->steps = c.steps;
        EXPECT_FALSE(r.run());
        std::vector<std::string> expected{"fix it"};
        while (expected.size() < c.prompts) expected.push_back("Continue.");
        EXPECT_EQ(r.agent->prompts, expected);
        auto const messages = r.messages();
        ASSERT_FALSE(messages.empty());
        if (c.stopped) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].value("stopped", false), true);
        } else {
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[0]["content"], kFallback);
            EXPECT_EQ(messages[1], (Value{{"role", "notice"}, {"content", translate("en", "assistant.acp.turn_limit")}}));
        }
        // Neither the turn limit nor a stop counts as a normal end, even though the agent answered
        // each prompt without an error.
        EXPECT_FALSE(last_turn_ended_normally(*r.turn));
    }
}

TEST(TurnDriver, AnAgentThatIgnoresTheStopIsAbandoned) {
    DriverLimits limits;
    limits.after_stop = 200ms;
    TurnRun r(limits);
    r.agent->ignore_cancel = true;
    // In field order: no answer, no error, hang, and stop the turn while the prompt runs.
    Step hang{std::nullopt, "", true, true};
    r.agent->steps = {hang};
    auto const started = Clock::now();
    EXPECT_FALSE(r.run());
    // The lower bound shows that the agent got its whole grace period of 200 ms before it was
    // given up.
    EXPECT_GE(Clock::now() - started, 200ms);
    EXPECT_EQ(r.agent->closed, std::vector<std::string>{"acp-1"});
    auto const messages = r.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].value("stopped", false), true);
    // The id of the closed session is cleared too, and the session is free again although its
    // prompt is still waiting inside the agent.
    EXPECT_EQ(session_snapshot(*r.session).session_id, "");
    EXPECT_FALSE(session_snapshot(*r.session).busy);
    r.agent->release->set();  // let the abandoned prompt end
    // The condition is never true, so this simply runs the loop for 50 ms, time for the woken
    // prompt to finish before the io_context goes away.
    test::run_until(r.io, [] { return false; }, 50ms);
}

TEST(TurnDriver, APromptSilentForTheQuietLimitEndsAsTimedOut) {
    DriverLimits limits;
    limits.quiet = 300ms;
    TurnRun r(limits);
    r.agent->ignore_cancel = true;
    session_offer_preamble(*r.session, "PRE");
    r.agent->steps = {Step{std::nullopt, "", true}};
    // An approval waiting for a person holds the watch off until it is decided.
    r.add(Value{{"cid", "ask-1"}, {"kind", "approval"}, {"acp", true}, {"decided", ""}});
    auto done = test::start(r.io, run_turn(std::string("fix it"), r.turn, false));
    // 600 ms is twice the quiet limit, so without the open approval the turn would have ended
    // within this wait.
    EXPECT_FALSE(test::run_until(r.io, [&] { return done->has_value(); }, 600ms));
    auto decide = [](ThreadHandle t) -> Task<bool> {
        auto locked = co_await lock_thread(t);
        // Index 0 is the approval, since it was added before the turn started and so stands ahead
        // of the turn's own message.
        locked->messages[0]["decided"] = "apply";
        co_return true;
    };
    test::run_async(r.io, decide(r.thread));
    ASSERT_TRUE(test::run_until(r.io, [&] { return done->has_value(); }, 10s));
    // Nothing streamed: the failed turn leaves nothing and gives the waiting texts back.
    EXPECT_TRUE(**done);
    EXPECT_EQ(r.agent->closed, std::vector<std::string>{"acp-1"});
    auto const messages = r.messages();
    // Just the approval is left: the turn's own empty message was taken out again.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["cid"], "ask-1");
    // The preamble was part of the failed prompt and is back on the session for the next turn to
    // use.
    EXPECT_EQ(session_snapshot(*r.session).pending_preamble, "PRE");
    r.agent->release->set();
    test::run_until(r.io, [] { return false; }, 50ms);
}

TEST(TurnDriver, AfterAFailedToolsServerASilentAgentIsCancelledThenEnded) {
    // Empties the log, so that the lines taken at the end come from this test alone.
    test::HostLogs::get().take();
    TurnRun r(DriverLimits{.silence = {.silent = 150ms, .after_cancel = 150ms}});
    r.agent->ignore_cancel = true;
    r.agent->steps = {Step{std::nullopt, "", true}};
    auto done = test::start(r.io, run_turn(std::string("fix it"), r.turn, false));
    // The tools server failed while a tool of the run is still running: no cancel while it runs.
    ASSERT_TRUE(test::run_until(r.io, [&] { return !turn_current_cid(*r.turn).empty(); }, 5s));
    auto const cid = turn_current_cid(*r.turn);
    // Each call replaces the whole tool list, keeping the failed start-up entry next to tool t1.
    // The pointer from `message_by_cid` leads into the locked messages and is used only under that
    // lock.
    auto running = [](ThreadHandle t, std::string cid, char const* status) -> Task<bool> {
        auto locked = co_await lock_thread(t);
        auto* m = message_by_cid(locked->messages, cid);
        (*m)["content"] = "working";
        (*m)["acp_tools"] = Value::array({Value{{"id", "t1"}, {"status", status}},
                                           Value{{"id", "mcp_startup.palvenor%2Dsession.1"}, {"status", "failed"}}});
        co_return true;
    };
    test::run_async(r.io, running(r.thread, cid, "in_progress"));
    {
        // The failed server is what arms the short silence limits. The braces release the mutex
        // before the loop runs again; the driver works on this same thread and could otherwise
        // block on it for good.
        std::lock_guard lock(r.turn->mutex);
        r.turn->state.failed_tools_server = "palvenor-session";
    }
    // 500 ms is more than three times the silence limit of 150 ms, so only the running tool can be
    // what holds the cancel back.
    EXPECT_FALSE(test::run_until(r.io, [&] { return r.agent->cancels > 0; }, 500ms));
    // The tool finished, but an approval waits for a person: still no cancel.
    r.add(Value{{"cid", "ask-1"}, {"kind", "approval"}, {"acp", true}});
    test::run_async(r.io, running(r.thread, cid, "completed"));
    EXPECT_FALSE(test::run_until(r.io, [&] { return r.agent->cancels > 0; }, 500ms));
    auto decide = [](ThreadHandle t) -> Task<bool> {
        auto locked = co_await lock_thread(t);
        // The approval was added after the run's message opened, so it is the last one here.
        locked->messages.back()["decided"] = "apply";
        co_return true;
    };
    test::run_async(r.io, decide(r.thread));
    ASSERT_TRUE(test::run_until(r.io, [&] { return done->has_value(); }, 10s));
    EXPECT_FALSE(**done);
    // One cancel goes out after the first 150 ms of silence. The agent ignores it, and after
    // another 150 ms the session is closed without a second request.
    EXPECT_EQ(r.agent->cancels, 1);
    EXPECT_EQ(r.agent->closed, std::vector<std::string>{"acp-1"});
    auto const messages = r.messages();
    // In order: the run's message, the approval, the notice. Unlike in the quiet test the message
    // had text, so it is kept and closed.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_FALSE(messages[0].contains("streaming"));
    EXPECT_EQ(messages[0]["content"], "working");
    EXPECT_EQ(messages[2], (Value{{"role", "notice"}, {"content", translate("en", "assistant.acp.tools_unreachable")}}));
    auto const logs = test::HostLogs::get().take();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "agent host: the turn stopped answering after palvenor-session failed to start; it was ended"),
              logs.end());
    r.agent->release->set();
    test::run_until(r.io, [] { return false; }, 50ms);
}

TEST(TurnDriver, ARoundTheWatchEndsTakesItsPromptWithIt) {
    enum class End { Quiet, Stopped, ToolsServer };
    for (auto const end : {End::Quiet, End::Stopped, End::ToolsServer}) {
        DriverLimits limits;
        // The quiet limit is put out of reach in the other two cases, so that each case ends by
        // the rule it is named after.
        limits.quiet = end == End::Quiet ? 100ms : 30min;
        limits.after_stop = 100ms;
        // These apply only once a tools server has failed, so they can be set for all three cases.
        limits.silence = {.silent = 100ms, .after_cancel = 100ms};
        TurnRun r(limits);
        r.agent->ignore_cancel = true;
        r.agent->steps = {Step{std::nullopt, "", true, end == End::Stopped}};
        auto done = test::start(r.io, run_turn(std::string("fix it"), r.turn, false));
        if (end == End::ToolsServer) {
            // The failure is reported only once the prompt is running, so that it meets a round
            // already waiting for its answer. The lock taken below ends with this block, before
            // the loop runs again.
            ASSERT_TRUE(test::run_until(r.io, [&] { return r.agent->running == 1; }, 10s));
            std::lock_guard lock(r.turn->mutex);
            r.turn->state.failed_tools_server = "palvenor-session";
        }
        ASSERT_TRUE(test::run_until(r.io, [&] { return done->has_value(); }, 20s)) << int(end);
        // The agent never answers, yet nothing of the round waits for it any longer.
        EXPECT_TRUE(test::run_until(r.io, [&] { return r.agent->running == 0; }, 20s)) << int(end);
    }
}

TEST(TurnDriver, WithoutAFailedToolsServerASilentAgentIsWaitedFor) {
    TurnRun r(DriverLimits{.silence = {.silent = 50ms, .after_cancel = 50ms}});
    r.agent->steps = {Step{std::nullopt, "", true}};
    auto done = test::start(r.io, run_turn(std::string("fix it"), r.turn, false));
    // Eight times the silence limit passes without a cancel, because `failed_tools_server` was
    // never set and the quiet limit is at its default.
    EXPECT_FALSE(test::run_until(r.io, [&] { return done->has_value(); }, 400ms));
    EXPECT_EQ(r.agent->cancels, 0);
    // The prompt now answers "cancelled" by itself. The turn ends on that answer and the session
    // stays open.
    r.agent->release->set();
    ASSERT_TRUE(test::run_until(r.io, [&] { return done->has_value(); }, 10s));
    EXPECT_TRUE(r.agent->closed.empty());
}

TEST(TurnDriver, ALostSessionIsReopenedAndTheTurnRunOnceMore) {
    struct Case {
        char const* name;
        std::deque<Step> steps;
        int opened;
        std::size_t prompts;
    };
    // This error text stands for an agent that went away during the prompt. The driver answers it
    // by opening a new session.
    Step const gone{std::nullopt, "agent exited before responding"};
    Case const cases[] = {
        {"the rerun answers", {gone, Step{answer("end_turn")}}, 1, 2},
        {"the rerun fails the same way", {gone, gone}, 1, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TurnRun r;
        session_offer_preamble(*r.session, "PRE");
        r.agent->steps = c.steps;
        // The result is left unchecked, as the two cases end differently.
        r.run();
        // One reopening in both cases: when the rerun fails with the same error the driver does
        // not open a third session.
        EXPECT_EQ(r.opener->opened, c.opened);
        ASSERT_EQ(r.agent->prompts.size(), c.prompts);
        EXPECT_EQ(r.agent->prompts[0], "<palvenor-context>\nPRE\n</palvenor-context>\n\nfix it");
        EXPECT_EQ(r.agent->prompts[1], "fix it");  // the context went with the failed run
        EXPECT_FALSE(session_snapshot(*r.session).busy);
    }
}

TEST(TurnDriver, ASignInErrorClosesTheSessionAndPostsTheNotice) {
    TurnRun r;
    r.agent->steps = {Step{std::nullopt, "agent error -32000: Authentication required"}};
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.agent->closed, std::vector<std::string>{"acp-1"});
    auto const messages = r.messages();
    // The turn's own message is gone and only the notice remains. It names the sign-in command of
    // the brand that TurnRun puts in the session.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["role"], "notice");
    EXPECT_NE(messages[0].value("content", "").find("claude auth login"), std::string::npos);
}

// The test plays the drain itself: it takes the marker from the event queue, reports steps through
// `progress`, and sets the marker late. No steps are scripted, so the prompt ends at once and the
// run goes straight on to the wait for the marker.
TEST(TurnDriver, WaitsForTheDrainMarkerWhileTheDrainWorks) {
    DriverLimits limits;
    limits.drain_marker = 150ms;
    struct Case {
        char const* name;
        bool drain_works;  // the drain keeps stepping for twice the marker limit, then reaches the marker
        bool waited;       // the run ended only after the marker was reached
    };
    Case const cases[] = {{"busy drain", true, true}, {"stuck drain", false, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TurnRun r(limits);
        // Holds the time of the drain's last step as clock ticks. The driver reads it to tell a
        // slow drain from a stuck one.
        auto progress = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
        auto [tx, rx] = AgentEvents::make();
        // Must be in place before the run starts, as the driver sends its Flush through it.
        set_turn_event_sender(*r.turn, tx);
        auto done = test::start(r.io, run_turn(std::string("fix it"), r.turn, false));
        std::shared_ptr<Latch> marker;
        ASSERT_TRUE(test::run_until(r.io, [&] {
            if (auto event = rx.try_receive())
                if (auto* flush = std::get_if<Flush>(&*event)) {
                    // The drain puts the marker on the chat's queue.
                    marker = flush->notifier;
                    // `drain_mutex` guards both the marker and the step pointer. The driver has
                    // already noted the marker by the time the event can be received.
                    std::lock_guard lock(r.turn->drain_mutex);
                    EXPECT_EQ(r.turn->drain_marker, marker);
                    r.turn->drain_step = progress;
                }
            return marker != nullptr;
        }));
        auto const until = Clock::now() + 300ms;
        bool reached = false;
        test::run_until(r.io, [&] {
            // A fresh time at each look keeps the driver waiting past 150 ms. In the stuck case
            // the value stays as it was at the start, and the driver gives up before the 300 ms
            // are over.
            if (c.drain_works) progress->store(Clock::now().time_since_epoch().count());
            // Checked before the marker is set, so `reached` stays false when the run ended
            // without waiting for it.
            if (done->has_value()) return true;
            if (Clock::now() >= until && !reached) {
                reached = true;
                marker->set();
            }
            return false;
        }, 5s);
        ASSERT_TRUE(done->has_value());
        EXPECT_EQ(reached, c.waited);
    }
}

TEST(TurnDriver, ACardTurnSendsItsStartAndFinalResults) {
    fakes::RecordsApi api;
    api.start();
    // Each post of the turn's usage gets a plain success, so all the results can be collected from
    // the log.
    api.script("POST", "/v1/agent-runs/card/card-1/usage", {.status = 200, .body = "{}"}, 10);
    TurnRun r;
    auto source = std::make_shared<test::TestSource>(api);
    auto client = test::run_async(r.io, pb_connect(api.base_url(), source, PbLimits{.connect = 2000ms, .exchange = 8000ms}))
                      .value();
    auto jobs = std::make_shared<test::PbTurnJobs>(client);
    r.turn->workspace = jobs;
    r.session->state.card_id = "card-1";
    r.session->state.kickoff_push = "kick-1";
    r.session->state.model = "opus";
    auto set_id = [](ThreadHandle t) -> Task<bool> {
        auto locked = co_await lock_thread(t);
        // The thread's id is the first half of the turn text, so it has to be set before the run.
        locked->session_id = "thr-1";
        co_return true;
    };
    test::run_async(r.io, set_id(r.thread));
    // The token counts travel in the prompt's answer, so the start result cannot have them yet and
    // only the later results do.
    Value usage{{"stopReason", "end_turn"}, {"usage", Value{{"inputTokens", 5}, {"outputTokens", 7}}}};
    r.agent->steps = {Step{usage}};
    EXPECT_FALSE(r.run());
    // The posts can still be under way when the run returns, so the test waits for the third
    // instead of counting at once.
    ASSERT_TRUE(test::run_until(r.io, [&] { return api.log_of("POST", "/v1/agent-runs/card/card-1/usage").size() >= 3; }));
    auto const sent = api.log_of("POST", "/v1/agent-runs/card/card-1/usage");
    std::int64_t since = 0;
    {
        // The start time is known only after the run has begun. A value of 42 would make the turn
        // text "thr-1:42".
        std::lock_guard lock(r.turn->mutex);
        since = r.turn->state.since;
    }
    auto const turn_text = "thr-1:" + std::to_string(since);
    // Compared as raw text, so key order and the empty "billing" are fixed as well. Doubled braces
    // are how fmt writes single ones.
    EXPECT_EQ(sent[0].body, fmt::format(R"({{"agent_id":"ag1","kickoff_id":"kick-1","turn":"{}","model":"opus",)"
                                        R"("billing":"","ended":false}})",
                                        turn_text));
    // The second and third results carry the same keys and tokens. Only "ended" differs, and just
    // the last one sets it.
    for (std::size_t i : {1u, 2u}) {
        auto const body = Value::parse(sent[i].body);
        std::vector<std::string> keys;
        for (auto const& [k, v] : body.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "kickoff_id", "turn", "model", "billing", "tokens",
                                                  "models", "subagents", "duration_ms", "ended"}));
        EXPECT_EQ(body["ended"], i == 2);
        EXPECT_EQ(body["tokens"]["input"], 5);
        EXPECT_EQ(body["turn"], turn_text);
    }
}

}  // namespace
}  // namespace palvenor::agent
