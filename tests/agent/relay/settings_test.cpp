// ctest-label: relay agent
// A relayed chat's thread record carried over to its session: the backend's agent, level, brand,
// model and effort once per record, the one-shot "stop"/"fresh" commands and the session choices
// within their time windows, the owner's permission ceiling, and the tasks that apply them.
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/relay/settings.h"

#include <gtest/gtest.h>

#include "helper/agent-host/src/relay/records.h"
#include "test_support/relay_bench.h"
#include "test_support/session_agent_stub.h"
#include "test_support/turn_jobs.h"
#include "test_support/wire.h"

using namespace palvenor::test::relay_names;

namespace PALVENOR_TEST_UNIT {

// Keeps the modes it was asked for and the sessions it closed; a mode of `refused` fails.
struct ModeAgent : test::StubSessionAgent {
    Strings modes;
    Strings closed;
    int cancels = 0;
    std::string refused;
    Task<std::expected<void, Error>> cancel(std::string) override {
        ++cancels;
        co_return std::expected<void, Error>{};
    }
    Task<std::expected<Value, Error>> set_mode(std::string, std::string mode) override {
        // Recorded before the check, so a refused mode also shows up in `modes`: the list tells
        // what was asked for, not what took effect.
        modes.push_back(mode);
        if (mode == refused) co_return fail("mode refused");
        co_return Value::object();
    }
    Task<void> close_session(std::string id) override {
        closed.push_back(std::move(id));
        co_return;
    }
};

// One held chat "t1" pinned to this device ("dev1"), its session bound to "s1" on Claude Code at
// level "ask" in mode "default".
struct Held : test::RelayBench {
    std::shared_ptr<test::KeptPatchJobs> jobs = std::make_shared<test::KeptPatchJobs>();  // the heartbeat's writes
    std::shared_ptr<ModeAgent> agent = std::make_shared<ModeAgent>();
    // Tests set this after the chat is built, and the option below reads it at each call.
    std::string ceiling;  // what the owner's settings say; empty: nothing
    std::vector<std::pair<Value, std::vector<Value>>> claims;  // each claim started: message, batch

    Held() {
        // The order counts: "gpt-5" comes first and is therefore the model a backend gets when it
        // asks for the brand alone.
        jobs->models["codex"] = {"gpt-5", "o3"};
        RelayOptions options;
        // The lambda holds `this`, so it sees later changes to `ceiling`, and the Held object must
        // stay where it is for as long as the relay may call it.
        options.permission_ceiling = [this] { return ceiling; };
        // Records the claim in place of running it, so a test can see which message and batch a
        // claim was started with. A claim without a batch is kept as one with an empty batch.
        options.claim_relay = [this](HeldChatHandle, ChatMessage message,
                                     std::optional<std::vector<ChatMessage>> batch) -> Task<void> {
            claims.emplace_back(std::move(message), batch.value_or(std::vector<ChatMessage>{}));
            co_return;
        };
        auto session = std::make_shared<AgentSession>();
        session->agent = agent;
        auto& s = session->state;
        s.session_id = "s1";
        s.agent_id = "a1";
        s.brand = "claude";
        // The session is bound to the brand it is set to, so a later change of brand is a real
        // switch that has to close "s1".
        s.bound_brand = "claude";
        s.model = "sonnet";
        // The modes the session offers. The cases below rely on "acceptEdits" standing for the
        // level accept_edits, "bypassPermissions" for autonomous and "default" for ask, while
        // "plan" stands for no level.
        s.modes = {J(R"({"id":"default"})"), J(R"({"id":"acceptEdits"})"), J(R"({"id":"bypassPermissions"})"),
                   J(R"({"id":"plan"})")};
        s.current_mode = "default";
        hold(jobs, std::move(options), std::move(session), PlainChat{"t1"});
        set_record(J(R"({"id":"t1","backend":{"kind":"acp","device":"dev1"}})"));
        // The capture is shared by the whole process, so lines logged by earlier tests or by this
        // setup would otherwise be counted by host_lines.
        test::LogCapture::get().clear();
    }
    // The time is passed in, so a stamp written as so many milliseconds before `now` has exactly
    // that age when it is judged, however slowly the test runs.
    void apply(Value record, std::int64_t now) { run(apply_relay_settings(chat, std::move(record), now)); }
    // A record of thread "t1" pinned here, with `extra` members.
    static Value pinned(Value extra) {
        Value record = J(R"({"id":"t1","backend":{"kind":"acp","device":"dev1","model":"sonnet"}})");
        // Members are replaced whole and not merged: an `extra` with a backend drops the default
        // device and model, which is why such cases spell out the kind and device again.
        for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
        return record;
    }
    SessionSnapshot session() const { return session_snapshot(*chat->session); }
    std::size_t fresh_notices() {
        std::size_t n = 0;
        // The lambda captures nothing and takes the chat and counter as parameters, because a
        // coroutine copies its parameters into its frame while captures live in the lambda object.
        // The counter is a pointer to a local, which works since run finishes before `n` is
        // returned.
        auto count = [](HeldChatHandle c, std::size_t* n) -> Task<void> {
            auto locked = co_await lock_thread(c->thread);
            for (auto const& m : locked->messages)
                if (m == fresh_context_notice()) ++*n;
        };
        run(count(chat, &n));
        return n;
    }
    // A null value in a patch is how a member of the record is cleared. The patches pile up over
    // the life of the Held, so this tells that a clear happened at some time, not in which call.
    bool wrote(char const* key) const {
        for (auto const& p : jobs->patches)
            if (p.contains(key) && p[key].is_null()) return true;
        return false;
    }
};

std::string iso_ago(std::int64_t now, std::int64_t ms) { return iso_timestamp_ms(now - ms); }

// Keeps the host's own lines, so messages logged by other parts do not upset the exact comparisons
// below.
Strings host_lines() {
    Strings out;
    for (auto const& l : test::LogCapture::get().lines())
        if (l.starts_with("agent host:")) out.push_back(l);
    return out;
}

// The backend is applied once per record and remembered by the record's id. Without that, the same
// record arriving again would undo what was changed on this computer in the meantime.
TEST(RelaySettings, OneRecordAppliedTwiceAppliesItsBackendOnce) {
    Held h;
    auto const record = Held::pinned(J(
        R"({"backend":{"kind":"acp","device":"dev1","agent":"a1","level":"accept_edits","brand":"claude","model":"opus","effort":"high"}})"));
    h.apply(record, now_ms());
    auto s = h.session();
    EXPECT_EQ(s.permission_level, "accept_edits");
    EXPECT_EQ(s.model, "opus");
    EXPECT_EQ(s.effort, "high");
    // The level is passed on to the agent under its brand's own mode name, here "acceptEdits".
    EXPECT_EQ(h.agent->modes, (Strings{"acceptEdits"}));
    EXPECT_EQ(h.state().applied_record_id, "t1");

    // Changed here meanwhile; the same record again leaves it so.
    session_set_model_effort(*h.chat->session, std::string("sonnet"), std::string("low"));
    h.apply(record, now_ms());
    s = h.session();
    EXPECT_EQ(s.model, "sonnet");
    EXPECT_EQ(s.effort, "low");
    EXPECT_EQ(h.agent->modes, (Strings{"acceptEdits"}));
    // The agent id and brand stayed the same throughout, and a new level, model or effort within a
    // brand does not need a new agent session.
    EXPECT_TRUE(h.agent->closed.empty());
}

TEST(RelaySettings, ABackendBrandOrModelOfAnotherBrandSwitchesAndClosesTheAgentSession) {
    struct Case {
        char const* backend;
        char const* brand;
        char const* model;
    };
    Case const cases[] = {
        // A model of another brand takes its brand; the brand's first model when none is asked.
        {R"({"kind":"acp","device":"dev1","brand":"codex","model":"o3"})", "codex", "o3"},
        {R"({"kind":"acp","device":"dev1","brand":"codex"})", "codex", "gpt-5"},
    };
    for (auto const& c : cases) {
        Held h;
        // Starts from the default record and then swaps the entire backend, so in the second case
        // no model is left over from the default.
        Value record = Held::pinned(Value::object());
        record["backend"] = J(c.backend);
        h.apply(record, now_ms());
        auto const s = h.session();
        EXPECT_EQ(s.brand, c.brand) << c.backend;
        EXPECT_EQ(s.model, c.model) << c.backend;
        // One entry, so the old session was closed exactly once, although brand and model both
        // changed.
        EXPECT_EQ(h.agent->closed, (Strings{"s1"})) << c.backend;
    }
}

// With no list ever loaded, the asked agent id is taken on trust, but its name stays blank and the
// brand unchanged because nothing is known about it. A known agent brings its name and brand. Once
// a list is loaded, an id missing from it is ignored and the session stays open.
TEST(RelaySettings, TheBackendsAgentIsTakenWhenItIsKnownOrNoAgentsWereEverLoaded) {
    struct Case {
        char const* name;
        std::optional<std::vector<Value>> agents;  // none: never loaded
        char const* agent_id;
        char const* agent_name;
        char const* brand;
        bool closed;
    };
    auto const codex_agent = J(R"({"id":"a2","name":"Builder","agent_acp_brand":"codex"})");
    Case const cases[] = {
        {"never loaded", std::nullopt, "a2", "", "claude", true},
        {"known", std::vector<Value>{codex_agent}, "a2", "Builder", "codex", true},
        {"not among the loaded", std::vector<Value>{J(R"({"id":"a9"})")}, "a1", "", "claude", false},
    };
    for (auto const& c : cases) {
        Held h;
        // Skipped for nullopt, so the relay stays in the state of never having loaded agents,
        // which is different from having stored a list.
        if (c.agents) h.relay->store_agents(Clock::now(), *c.agents);
        h.apply(Held::pinned(J(R"({"backend":{"kind":"acp","device":"dev1","agent":"a2","model":"sonnet"}})")), now_ms());
        auto const s = h.session();
        EXPECT_EQ(s.agent_id, c.agent_id) << c.name;
        EXPECT_EQ(s.agent_name, c.agent_name) << c.name;
        EXPECT_EQ(s.brand, c.brand) << c.name;
        EXPECT_EQ(!h.agent->closed.empty(), c.closed) << c.name;
    }
}

TEST(RelaySettings, AStampOlderThanTheHeartbeatAsksForAPublicationEvenWithoutABackend) {
    struct Case {
        std::int64_t age;
        bool published;
    };
    // Exactly 25'000 ms is still in time; one millisecond more asks for a new stamp.
    Case const cases[] = {{25'000, false}, {25'001, true}};
    for (auto const& c : cases) {
        Held h;
        auto const now = now_ms();
        // The doubled braces are fmt's escape for literal ones. The record has no backend at all,
        // so whatever gets written comes from the age of relay_seen.
        h.apply(J(fmt::format(R"({{"id":"t1","relay_seen":"{}"}})", iso_ago(now, c.age)).c_str()), now);
        EXPECT_EQ(!h.jobs->patches.empty(), c.published) << c.age;
        // A missing backend must not be read as a request to drop the agent.
        EXPECT_EQ(h.session().agent_id, "a1") << c.age;
    }
}

// The brand is worked out first: an explicit known one, else the one the model belongs to, else
// the current one. An unknown brand is dropped but the model beside it still applies, as "bogus"
// with "opus" shows. The agent session closes only in the cases where the brand changes.
TEST(RelaySettings, AnAgentChoiceSwitchesTheBrandOnlyToAnotherKnownBrand) {
    struct Case {
        std::optional<std::string> brand;
        std::optional<std::string> model;
        char const* brand_after;
        char const* model_after;
        bool closed;
    };
    // In the last case the model ends up blank, unlike a backend that asks for a brand alone and
    // gets that brand's first model.
    Case const cases[] = {
        {std::nullopt, "gpt-5", "codex", "gpt-5", true},    // a model alone takes its brand
        {std::nullopt, "opus", "claude", "opus", false},    // of the current brand
        {"bogus", "opus", "claude", "opus", false},         // no such brand
        {"codex", std::nullopt, "codex", "", true},         // a new brand starts from its defaults
    };
    for (auto const& c : cases) {
        Held h;
        std::optional<std::string> const effort;
        h.run(apply_agent_choice(h.chat, c.brand, c.model, effort));
        auto const s = h.session();
        EXPECT_EQ(s.brand, c.brand_after) << c.model.value_or("-");
        EXPECT_EQ(s.model, c.model_after) << c.model.value_or("-");
        EXPECT_EQ(!h.agent->closed.empty(), c.closed) << c.model.value_or("-");
    }
}

// A control has two guards: an age limit, which is exclusive at 30 seconds, and the memory of the
// last time handled. Controls that are too old pass through the same bookkeeping without being
// acted on.
TEST(RelaySettings, AControlIsActedOnOnlyWithinThirtySecondsAndOnceForItsTime) {
    struct Case {
        std::int64_t age;
        std::size_t notices;
    };
    Case const cases[] = {{0, 1}, {29'999, 1}, {30'000, 0}, {90'000, 0}};
    for (auto const& c : cases) {
        Held h;
        auto const now = now_ms();
        Value control{{"at", iso_ago(now, c.age)}, {"action", "fresh"}};
        auto const record = Held::pinned(Value{{"relay_control", control}});
        h.apply(record, now);
        EXPECT_EQ(h.fresh_notices(), c.notices) << c.age;
        EXPECT_EQ(h.agent->closed.size(), c.notices) << c.age;
        // The time is remembered for expired controls too, so they are settled and not looked at
        // again.
        EXPECT_EQ(h.state().last_control_at, control["at"].get<std::string>()) << c.age;
        EXPECT_TRUE(h.wrote("relay_control")) << c.age;  // cleared by the next heartbeat in every case
        // The same time again is not acted on again.
        h.apply(record, now + 1);
        EXPECT_EQ(h.fresh_notices(), c.notices) << c.age;
    }
}

TEST(RelaySettings, AStopControlStopsTheRunningTurn) {
    Held h;
    // Stopping needs a turn in progress, so the session is marked busy before the record arrives.
    session_mark_busy(*h.chat->session);
    auto const now = now_ms();
    h.apply(Held::pinned(Value{{"relay_control", Value{{"at", iso_ago(now, 100)}, {"action", "stop"}}}}), now);
    EXPECT_EQ(h.agent->cancels, 1);
    // The turn's state is guarded by its own mutex, so it is read under the lock.
    std::lock_guard lock(h.chat->turn->mutex);
    // The request is noted on the turn as well as sent to the agent, so both sides of the stop are
    // checked.
    EXPECT_TRUE(h.chat->turn->state.stop_requested);
}

// The limit is inclusive here, 120'000 ms is still taken, unlike that of a control, where exactly
// 30 seconds is too late. An expired configuration is cleared from the record without touching the
// session.
TEST(RelaySettings, AConfigIsTakenUpToTwoMinutesOldAndOnlyClearedAfter) {
    struct Case {
        std::int64_t age;
        bool taken;
    };
    Case const cases[] = {{0, true}, {120'000, true}, {120'001, false}};
    for (auto const& c : cases) {
        Held h;
        auto const now = now_ms();
        Value config{{"at", iso_ago(now, c.age)}, {"level", "accept_edits"}};
        h.apply(Held::pinned(Value{{"relay_config", config}}), now);
        auto const s = h.session();
        EXPECT_EQ(s.permission_level, c.taken ? "accept_edits" : "ask") << c.age;
        // Unlike last_control_at, this is set only for a configuration that was taken.
        EXPECT_EQ(h.state().last_config_at.has_value(), c.taken) << c.age;
        // The session is idle, so nothing has a reason to wait for the end of a turn.
        EXPECT_FALSE(h.state().deferred_settings.has_value()) << c.age;
        EXPECT_TRUE(h.wrote("relay_config")) << c.age;
    }
}

// A mode that stands for a level is stored as that level and desired_mode stays blank. "plan"
// stands for none, so it is kept in desired_mode and the level remains "ask". "default" stands for
// "ask", which is in force already, so the agent is not asked for anything.
TEST(RelaySettings, ALevelWinsOverAModeAndAModeCountsByItsLevel) {
    struct Case {
        char const* config;
        char const* level;
        char const* desired;
        Strings modes;
    };
    Case const cases[] = {
        {R"({"level":"accept_edits","mode":"plan"})", "accept_edits", "", {"acceptEdits"}},
        {R"({"mode":"acceptEdits"})", "accept_edits", "", {"acceptEdits"}},
        {R"({"mode":"plan"})", "ask", "plan", {"plan"}},
        {R"({"mode":"default"})", "ask", "", {}},  // the level it stands for is in force already
    };
    for (auto const& c : cases) {
        Held h;
        auto const now = now_ms();
        Value config = J(c.config);
        // The time is added here because the window is measured from it; one second of age lies
        // well inside the two minutes.
        config["at"] = iso_ago(now, 1000);
        h.apply(Held::pinned(Value{{"relay_config", config}}), now);
        auto const s = h.session();
        EXPECT_EQ(s.permission_level, c.level) << c.config;
        EXPECT_EQ(s.desired_mode, c.desired) << c.config;
        EXPECT_EQ(h.agent->modes, c.modes) << c.config;
        // The same configuration again applies neither again.
        h.apply(Held::pinned(Value{{"relay_config", config}}), now + 1);
        EXPECT_EQ(h.agent->modes, c.modes) << c.config;
    }
}

TEST(RelaySettings, AModelChangeDuringATurnWaitsForItsEnd) {
    Held h;
    auto const now = now_ms();
    // A busy session must keep the model it started the turn with, so the change is put aside in
    // deferred_settings.
    session_mark_busy(*h.chat->session);
    h.apply(Held::pinned(Value{{"relay_config", Value{{"at", iso_ago(now, 10)}, {"model", "opus"}}}}), now);
    EXPECT_EQ(h.session().model, "sonnet");
    auto const waiting = h.state().deferred_settings;
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->model, std::optional<std::string>("opus"));
    // The request stays in the thread's record while it waits, and is cleared once it has been
    // applied.
    EXPECT_FALSE(h.wrote("relay_config"));

    // The turn ends; the config task runs again (as the claim does after its turn) and applies it.
    session_clear_busy(*h.chat->session);
    // No record is passed this time: the task works from the settings the chat kept, so the change
    // does not depend on another record arriving.
    h.run(remote_config_task(h.chat));
    EXPECT_EQ(h.session().model, "opus");
    EXPECT_FALSE(h.state().deferred_settings.has_value());
    EXPECT_TRUE(h.wrote("relay_config"));

    // During a turn, a model equal to the current one clears the config at once.
    Held same;
    session_mark_busy(*same.chat->session);
    // Asking for the model already in use leaves nothing to wait for, so even a busy session
    // settles it at once.
    same.apply(Held::pinned(Value{{"relay_config", Value{{"at", iso_ago(now, 10)}, {"model", "sonnet"}}}}), now);
    EXPECT_FALSE(same.state().deferred_settings.has_value());
    EXPECT_TRUE(same.wrote("relay_config"));
}

// What is asked may be a level or a brand's own mode name, and it is compared by the level it
// stands for. If it fits, it comes back as it was written ("acceptEdits" stays so); if not, it is
// replaced by the ceiling's level. A ceiling that is blank or unknown counts as accept_edits, and
// a mode that stands for no level passes under any ceiling tested.
TEST(RelaySettings, TheCeilingHoldsWhatTheWorkspaceGrants) {
    struct Case {
        char const* asked;
        char const* brand;
        char const* ceiling;
        WithinCeiling out;
    };
    Case const cases[] = {
        {"autonomous", "claude", "", {"accept_edits", true}},  // no ceiling set: "accept_edits"
        {"autonomous", "claude", "bogus", {"accept_edits", true}},
        {"bypassPermissions", "claude", "accept_edits", {"accept_edits", true}},
        {"agent-full-access", "codex", "ask", {"ask", true}},
        {"accept_edits", "claude", "ask", {"ask", true}},
        {"autonomous", "claude", "autonomous", {"autonomous", false}},
        {"acceptEdits", "claude", "accept_edits", {"acceptEdits", false}},
        {"plan", "claude", "ask", {"plan", false}},  // stands for no level
    };
    for (auto const& c : cases) {
        // Cleared for each case, since the count below expects the line of this case alone.
        test::LogCapture::get().clear();
        EXPECT_EQ(within_permission_ceiling(c.asked, c.brand, c.ceiling), c.out) << c.asked << " " << c.ceiling;
        auto const lines = host_lines();
        // Lowering a request logs one line that names what was asked for and what was allowed; a
        // request that fits logs nothing.
        if (c.out.lowered) {
            ASSERT_EQ(lines.size(), 1u) << c.asked;
            EXPECT_EQ(lines[0], fmt::format("agent host: the workspace asked for {} and this computer allows at most {}",
                                            c.asked, c.out.text));
        } else {
            EXPECT_TRUE(lines.empty()) << c.asked;
        }
    }

    // Through the backend's level and through a configured mode.
    for (std::string ceiling : {"", "autonomous"}) {
        Held h;
        // Set before apply, because the ceiling is read while the record is being applied.
        h.ceiling = ceiling;
        auto const now = now_ms();
        h.apply(Held::pinned(J(R"({"backend":{"kind":"acp","device":"dev1","level":"autonomous"}})")), now);
        // Both ways ask for autonomous, one by level and one by "bypassPermissions", so they must
        // end at the same level: accept_edits without a ceiling, autonomous with it.
        auto const want = ceiling.empty() ? "accept_edits" : "autonomous";
        EXPECT_EQ(h.session().permission_level, want) << ceiling;
        Held m;
        m.ceiling = ceiling;
        m.apply(Held::pinned(Value{{"relay_config", Value{{"at", iso_ago(now, 5)}, {"mode", "bypassPermissions"}}}}), now);
        EXPECT_EQ(m.session().permission_level, want) << ceiling;
        // The agent gets the mode of the lowered level and not the mode that was asked for, so the
        // ceiling holds at the agent as well as in the session's own state.
        EXPECT_EQ(m.agent->modes, (Strings{ceiling.empty() ? "acceptEdits" : "bypassPermissions"})) << ceiling;
    }
}

// The level and the model are applied one after the other, and a failure of the first must not
// cost the second.
TEST(RelaySettings, AFailedLevelIsLoggedAndTheRestGoesOn) {
    Held h;
    h.agent->refused = "acceptEdits";
    auto const now = now_ms();
    h.apply(Held::pinned(Value{{"relay_config", Value{{"at", iso_ago(now, 5)}, {"level", "accept_edits"}, {"model", "opus"}}}}),
            now);
    EXPECT_EQ(host_lines(), (Strings{"agent host: a remote permission level failed: mode refused"}));
    EXPECT_EQ(h.session().model, "opus");
    // The configuration is cleared despite the failed level, so it does not stay pending in the
    // record.
    EXPECT_TRUE(h.wrote("relay_config"));
}

// Order matters: the agent session closes, the notice goes to the end of the thread, and then the
// messages still waiting start a new claim, which thus begins without the old context.
TEST(RelaySettings, AFreshStartClosesTheSessionSaysSoThenTheWaitingMessagesGoToANewClaim) {
    Held h;
    h.put({J(R"({"cid":"u1","role":"user","content":"one"})"), J(R"({"cid":"u2","role":"user","content":"two"})")},
          Held::pinned(Value::object()));
    {
        // The claims are shared chat state and are changed under the mutex. The block ends before
        // the task runs, so the lock is not held while the task works on the same chat.
        std::lock_guard lock(h.chat->state_mutex);
        for (auto const* c : {"u1", "u2"}) h.chat->state.claims.offer(c);
    }
    h.run(relay_fresh_task(h.chat));
    EXPECT_EQ(h.agent->closed, (Strings{"s1"}));
    auto const after = h.messages();
    // Both messages are kept and the notice is added after them.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after.back(), fresh_context_notice());
    // The claim may start after the task itself has finished, so the loop is run until the claim
    // appears or 30 seconds pass.
    ASSERT_TRUE(test::run_until(h.io, [&] { return !h.claims.empty(); }, 30s));
    ASSERT_EQ(h.claims.size(), 1u);
    // The claim is started for the newest waiting message, and its batch lists both in thread
    // order.
    EXPECT_EQ(message_cid(h.claims[0].first), "u2");
    Strings batch;
    for (auto const& m : h.claims[0].second) batch.push_back(message_cid(m));
    EXPECT_EQ(batch, (Strings{"u1", "u2"}));
}

// A fresh start gives way to a claim in progress: it neither closes the session that claim is
// using nor adds a notice.
TEST(RelaySettings, AFreshRequestDuringAClaimChangesNothing) {
    Held h;
    h.chat->claim_running.store(true);
    h.run(relay_fresh_task(h.chat));
    EXPECT_TRUE(h.agent->closed.empty());
    EXPECT_EQ(h.fresh_notices(), 0u);
    // The flag belongs to the running claim. A task that backs off must leave it set, or another
    // claim could start beside the first.
    EXPECT_TRUE(h.chat->claim_running.load());
    EXPECT_EQ(h.session().session_id, "s1");
}

}  // namespace PALVENOR_TEST_UNIT
