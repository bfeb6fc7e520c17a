// ctest-label: sessions agent
// The session record's accessors: each rule of what it stores, clears and gives back.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "helper/agent-host/src/session/record.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;

// Models and relay context start as JSON null rather than as empty containers, so "never set"
// stays distinct from "set but empty". The brand accessor answers "claude" although no brand is
// stored, and the effective level falls back to the permission level.
TEST(SessionRecord, ANewSessionIsUnboundWithItsDefaults) {
    AgentSession session;
    auto const s = session_snapshot(session);
    EXPECT_EQ(s.permission_level, "ask");
    EXPECT_TRUE(s.session_id.empty());
    EXPECT_TRUE(s.models.is_null());
    EXPECT_TRUE(s.relay_context.is_null());
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(session_brand(session), "claude");
    EXPECT_EQ(session_effective_level(session), "ask");
    EXPECT_EQ(session_acp_id(session), "");
    EXPECT_EQ(session_turn_counter(session), 0u);
    EXPECT_EQ(session_chat_handle(session), nullptr);
}

TEST(SessionRecord, BrandAndSpecReadTheStoredValues) {
    struct Case { char const* bound; char const* brand; char const* expected; };
    // The bound brand wins, then the chosen one, then "claude". With "codex" bound and "claude"
    // chosen the answer is "codex"; with both empty it is the default.
    Case const cases[] = {
        {"codex", "claude", "codex"}, {"", "cursor", "cursor"}, {"", "", "claude"}, {"grok", "", "grok"},
    };
    for (auto const& c : cases) {
        AgentSession session;
        session.state.bound_brand = c.bound;
        session.state.brand = c.brand;
        EXPECT_EQ(session_brand(session), c.expected) << c.bound << "/" << c.brand;
        // The spec reads only the chosen brand. In the last row the session's brand is "grok"
        // while the spec's brand stays empty, so the two must not be swapped for one another.
        EXPECT_EQ(session_agent_spec(session).brand, c.brand);  // raw, no default
    }
    AgentSession session;
    session.state.model = "m";
    session.state.effort = "high";
    EXPECT_EQ(session_agent_spec(session), (AgentSpec{"", "m", "high"}));
}

TEST(SessionRecord, AKickoffLevelHoldsUntilTheWorkspaceSetsALevelOrMode) {
    AgentSession session;
    session.state.session_id = "acp-1";
    session.state.current_mode = "default";
    // While a kickoff level is set it hides the permission level, which itself stays "ask"
    // underneath.
    session_set_kickoff_level(session, "autonomous");
    EXPECT_EQ(session_effective_level(session), "autonomous");
    // The call stores the wanted mode, drops the kickoff level and returns the binding state with
    // the current mode, so a caller can decide on a switch without reading the record a second
    // time.
    EXPECT_EQ(session_set_desired_mode(session, "plan"), (BoundMode{true, "default"}));
    EXPECT_EQ(session_effective_level(session), "ask");
    EXPECT_EQ(session_snapshot(session).desired_mode, "plan");

    // Set again because storing the desired mode has just cleared it; otherwise the next step
    // could not show that storing a level clears it too.
    session_set_kickoff_level(session, "autonomous");
    session.state.modes = {Value{{"id", "default"}}, Value{{"id", "acceptEdits"}}};
    session.state.brand = "claude";
    // The result carries what choosing a mode needs: brand, offered modes, binding and current
    // mode. The stored list of modes comes back as one JSON array.
    auto const stored = session_store_level(session, "accept_edits");
    EXPECT_EQ(stored.brand, "claude");
    EXPECT_EQ(stored.modes, Value::parse(R"([{"id":"default"},{"id":"acceptEdits"}])"));
    EXPECT_TRUE(stored.bound);
    EXPECT_EQ(stored.current_mode, "default");
    auto const s = session_snapshot(session);
    EXPECT_EQ(s.permission_level, "accept_edits");
    // "plan" was wanted a moment ago. A level and a desired mode replace each other, so storing
    // the level empties the mode.
    EXPECT_EQ(s.desired_mode, "");
    EXPECT_EQ(session_effective_level(session), "accept_edits");

    AgentSession unbound;
    EXPECT_FALSE(session_set_desired_mode(unbound, "x").bound);
    // With no modes the result is an empty array and not null, so it can be walked without a null
    // check.
    EXPECT_TRUE(session_store_level(unbound, "ask").modes.is_array());
}

TEST(SessionRecord, KickoffPolicyRoundsTowardZeroAndSaturates) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case { std::optional<double> rounds; std::optional<std::int64_t> stored; };
    // Rounding goes toward zero, so -2.7 gives -2 where a floor would give -3. The literal
    // 9223372036854775807.0 is not representable as a double and becomes 2^63, one above the
    // largest int64; a plain cast of it would be undefined behaviour, so the limit must be tested
    // before converting. NaN gives 0, and an absent value leaves the stored 7.
    Case const cases[] = {
        {3.9, 3}, {-2.7, -2}, {1e30, kMax}, {9223372036854775807.0, kMax}, {-1e30, kMin},
        {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), kMax}, {std::nullopt, 7},
    };
    for (auto const& c : cases) {
        AgentSession session;
        session.state.max_rounds = 7;
        session.state.timeout_min = 2.5;
        session.state.kickoff_push = "old";
        // An absent timeout keeps 2.5, just as absent rounds keep their number, but the push text
        // is replaced on each call.
        session_set_kickoff_policy(session, c.rounds, std::nullopt, "push-1");
        auto const s = session_snapshot(session);
        // The -1 only labels the row without a value in a failure message.
        EXPECT_EQ(s.max_rounds, c.stored) << (c.rounds ? *c.rounds : -1);
        EXPECT_EQ(s.kickoff_push, "push-1");
        EXPECT_EQ(s.timeout_min, 2.5);
    }
    AgentSession session;
    session_set_kickoff_policy(session, 4.0, 30.0, "p");
    session_set_kickoff_level(session, "autonomous");
    EXPECT_EQ(session_snapshot(session).timeout_min, 30.0);
    // Clearing resets the whole kickoff group together. The rounds become absent rather than zero,
    // while the timeout goes to 0.0 and both texts go empty.
    session_clear_kickoff(session);
    auto const s = session_snapshot(session);
    EXPECT_FALSE(s.max_rounds.has_value());
    EXPECT_EQ(s.timeout_min, 0.0);
    EXPECT_EQ(s.kickoff_push, "");
    EXPECT_EQ(s.kickoff_level, "");
}

TEST(SessionRecord, AgentIdentityAndChoice) {
    struct Case {
        char const* name;
        char const* id;
        char const* agent_name;
        std::optional<std::string> brand;
        bool changed;
        char const* out_name;
        char const* out_brand;
        char const* out_model;
        char const* out_desired;
    };
    // before: agent "a1" named "Ada", brand "claude", model "m", effort "e", desired mode "plan"
    Case const cases[] = {
        {"same id, new name", "a1", "Bea", "codex", false, "Bea", "claude", "m", "plan"},
        {"same id, empty name", "a1", "", std::nullopt, false, "Ada", "claude", "m", "plan"},
        {"new id, no brand", "a2", "", std::nullopt, true, "Ada", "claude", "", "plan"},
        {"new id, empty brand", "a2", "Cy", "", true, "Cy", "claude", "", "plan"},
        {"new id, same brand", "a2", "", "claude", true, "Ada", "claude", "", "plan"},
        {"new id, new brand", "a2", "", "codex", true, "Ada", "codex", "", ""},
    };
    for (auto const& c : cases) {
        AgentSession session;
        session.state.agent_id = "a1";
        session.state.agent_name = "Ada";
        session.state.brand = "claude";
        session.state.model = "m";
        session.state.effort = "e";
        session.state.desired_mode = "plan";
        // The return value tells whether the id changed, not whether anything was written: the
        // first row renames the agent and still gives false.
        EXPECT_EQ(session_set_agent_identity(session, c.id, c.agent_name, c.brand), c.changed) << c.name;
        auto const s = session_snapshot(session);
        EXPECT_EQ(s.agent_id, c.id) << c.name;
        EXPECT_EQ(s.agent_name, c.out_name) << c.name;
        EXPECT_EQ(s.brand, c.out_brand) << c.name;
        EXPECT_EQ(s.model, c.out_model) << c.name;
        EXPECT_EQ(s.effort, c.changed ? "" : "e") << c.name;
        EXPECT_EQ(s.desired_mode, c.out_desired) << c.name;
    }

    AgentSession session;
    session.state.brand = "claude";
    session.state.model = "m";
    session.state.effort = "e";
    session.state.desired_mode = "plan";
    // "codex" is passed but marked as not given, so it has no effect. Without a brand, an absent
    // model means "leave it", and "m" survives.
    session_set_agent_choice(session, std::nullopt, "low", BrandGiven::No, "codex");
    auto s = session_snapshot(session);
    EXPECT_EQ(s.brand, "claude");
    EXPECT_EQ(s.model, "m");
    EXPECT_EQ(s.effort, "low");
    EXPECT_EQ(s.desired_mode, "plan");
    // Here the brand is marked as given but has no value, which clears it. The move away from
    // "claude" also drops the desired mode, and the absent effort becomes empty instead of keeping
    // "low".
    session_set_agent_choice(session, "gpt", std::nullopt, BrandGiven::Yes, std::nullopt);
    s = session_snapshot(session);
    EXPECT_EQ(s.brand, "");
    EXPECT_EQ(s.model, "gpt");
    EXPECT_EQ(s.effort, "");
    EXPECT_EQ(s.desired_mode, "");
    session_set_agent_choice(session, std::nullopt, std::nullopt, BrandGiven::Yes, "codex");
    EXPECT_EQ(session_agent_spec(session), (AgentSpec{"codex", "", ""}));
    session_set_model_effort(session, "o3", std::nullopt);
    // Each absent argument leaves its field alone, so the "o3" from the call before is still
    // there.
    session_set_model_effort(session, std::nullopt, "high");
    EXPECT_EQ(session_agent_spec(session), (AgentSpec{"codex", "o3", "high"}));
}

TEST(SessionRecord, WaitingTextsAreOfferedOnceAndTakenEmpty) {
    AgentSession session;
    session_note_screen(session, "  board A \n");
    // The text is trimmed before it is compared, so surrounding blanks alone never count as a new
    // screen.
    session_note_screen(session, "board A");  // unchanged once trimmed
    EXPECT_EQ(session_take_screen(session), "board A");
    EXPECT_EQ(session_take_screen(session), "");
    // Taking empties the waiting text but not the memory of the last screen seen, so the same
    // board is not queued a second time.
    session_note_screen(session, "board A");
    EXPECT_EQ(session_take_screen(session), "");
    session_note_screen(session, " \t ");  // blank: nothing
    // A blank note must not overwrite the remembered screen, or the next "board A" would look new.
    EXPECT_EQ(session_snapshot(session).screen_seen, "board A");
    session_note_screen(session, "board B");
    EXPECT_EQ(session_snapshot(session).pending_screen, "board B");

    session_offer_preamble(session, "y");
    // Offering fills the slot only when it is empty, so the first text wins until it is taken.
    session_offer_preamble(session, "x");  // y waits: x is dropped
    EXPECT_EQ(session_take_preamble(session), "y");
    session_offer_preamble(session, "");
    EXPECT_EQ(session_take_preamble(session), "");
    session_offer_screen(session, "z");  // "board B" waits
    EXPECT_EQ(session_take_screen(session), "board B");
    // The slot is free now that "board B" was taken, so the same offer that was dropped above is
    // accepted.
    session_offer_screen(session, "z");
    EXPECT_EQ(session_take_screen(session), "z");
}

TEST(SessionRecord, RelayContextPlaceAndBoard) {
    AgentSession session;
    session_set_relay_context(session, Value{{"a", 1}, {"screen", "s"}, {"b", 2}});
    // The "screen" key is left out of the stored context and the others keep their order.
    EXPECT_EQ(json::write_compact(session_snapshot(session).relay_context), R"({"a":1,"b":2})");
    session_set_relay_context(session, Value::array({1}));
    session_set_relay_context(session, "text");
    // An array and a string are ignored rather than stored, so the last good object remains.
    EXPECT_EQ(json::write_compact(session_snapshot(session).relay_context), R"({"a":1,"b":2})");

    struct Case { IsTask task; char const* record; char const* kind; bool no_worktree; };
    // The flag needs both a task and a worktree that is the JSON boolean false. The string
    // "false", the number 0, a missing key and a null record all leave it off, as does a chat with
    // a real false.
    Case const cases[] = {
        {IsTask::No, R"({"worktree":false})", "chat", false},
        {IsTask::Yes, R"({"worktree":false})", "task", true},
        {IsTask::Yes, R"({"worktree":"false"})", "task", false},
        {IsTask::Yes, R"({"worktree":0})", "task", false},
        {IsTask::Yes, R"({})", "task", false},
        {IsTask::Yes, R"(null)", "task", false},
    };
    for (auto const& c : cases) {
        // Starting from the opposite of the expected value proves that each call writes the flag,
        // including back to false.
        session.state.no_worktree = !c.no_worktree;
        session_set_place(session, "lane|m|e", c.task, Value::parse(c.record));
        auto const s = session_snapshot(session);
        EXPECT_EQ(s.place_kind, c.kind) << c.record;
        EXPECT_EQ(s.no_worktree, c.no_worktree) << c.record;
        EXPECT_EQ(s.lane_key, "lane|m|e");
    }
    session_clear_lane_key(session);
    EXPECT_EQ(session_snapshot(session).lane_key, "");
    session_set_board_repo(session, "b1", "git@x:y.git");
    session_set_repo_remote(session, "https://x/y.git");
    EXPECT_EQ(session_snapshot(session).board_id, "b1");
    // Setting the remote alone replaces the address given with the board and leaves the board id
    // as it was.
    EXPECT_EQ(session_snapshot(session).repo_remote, "https://x/y.git");
    session_set_current_mode(session, "plan");
    // An empty mode is ignored, so this call cannot erase a known current mode.
    session_set_current_mode(session, "");
    EXPECT_EQ(session_snapshot(session).current_mode, "plan");
    session_mark_busy(session);
    EXPECT_TRUE(session_snapshot(session).busy);
    session_clear_busy(session);
    EXPECT_FALSE(session_snapshot(session).busy);
}

TEST(SessionRecord, ForgettingTheBindingKeepsWhatTheWorkspaceWants) {
    AgentSession session;
    // This reference writes straight into the live record. The checks further down use a snapshot
    // taken after the call.
    auto& s = session.state;
    s.session_id = "acp-1";
    s.cwd = "/w";
    s.cwd_kind = "task";
    s.models = Value::array({"m"});
    s.modes = {Value{{"id", "default"}}};
    s.busy = true;
    s.last_cost = 0.5;
    s.pending_preamble = "p";
    s.pending_screen = "s";
    s.screen_seen = "s";
    s.current_mode = "default";
    s.desired_mode = "plan";
    s.brand = "codex";
    s.bound_brand = "codex";
    s.model = "o3";
    s.permission_level = "autonomous";
    s.kickoff_level = "ask";
    s.replay_mark = "t1";
    s.lane_key = "l";
    s.relay_context = Value{{"a", 1}};
    // The old id is returned because the record no longer holds it afterwards, and a caller needs
    // it to close the session at the agent.
    EXPECT_EQ(session_forget_binding(session), "acp-1");
    auto const after = session_snapshot(session);
    EXPECT_EQ(after.session_id, "");
    EXPECT_EQ(after.cwd, "");
    EXPECT_EQ(after.cwd_kind, "");
    EXPECT_TRUE(after.models.is_null());
    EXPECT_TRUE(after.modes.empty());
    EXPECT_FALSE(after.busy);
    EXPECT_FALSE(after.last_cost.has_value());
    EXPECT_EQ(after.pending_preamble, "");
    EXPECT_EQ(after.pending_screen, "");
    // The remembered screen goes with the binding. If it stayed, noting the same board in a later
    // session would be taken as unchanged and not queued.
    EXPECT_EQ(after.screen_seen, "");
    // kept
    EXPECT_EQ(after.current_mode, "default");
    // What was chosen for the conversation outlives the agent session, so a new binding can start
    // from the same brand, model, level and mode.
    EXPECT_EQ(after.desired_mode, "plan");
    EXPECT_EQ(after.brand, "codex");
    EXPECT_EQ(after.bound_brand, "codex");
    EXPECT_EQ(after.model, "o3");
    EXPECT_EQ(after.permission_level, "autonomous");
    EXPECT_EQ(after.kickoff_level, "ask");
    EXPECT_EQ(after.replay_mark, "t1");
    EXPECT_EQ(after.lane_key, "l");
    EXPECT_EQ(after.relay_context, (Value{{"a", 1}}));

    // Two fields are filled again while the id is already empty, to show that clearing does not
    // depend on there being a binding.
    session.state.busy = true;
    session.state.pending_preamble = "q";
    EXPECT_EQ(session_forget_binding(session), "");  // unbound: still clears
    EXPECT_FALSE(session_snapshot(session).busy);
    EXPECT_EQ(session_snapshot(session).pending_preamble, "");
}

TEST(SessionRecord, ChatHandleAndHistoryCountHaveTheirOwnLocks) {
    AgentSession session;
    auto first = std::make_shared<ChatThread>();
    std::weak_ptr<ChatThread> watch = first;
    session_set_chat_handle(session, first);
    EXPECT_EQ(session_chat_handle(session), first);
    // Drops the test's own share, so the session holds the last one and the weak pointer can show
    // when it is released.
    first.reset();
    session_set_chat_handle(session, std::make_shared<ChatThread>());
    EXPECT_TRUE(watch.expired());  // the old handle was let go
    {
        // The calls below run on the thread that already holds this lock. If one of them tried to
        // take it as well, an ordinary non-recursive mutex would not let it through, so these
        // accessors must keep to locks of their own.
        std::lock_guard held(session.mutex);  // the session lock does not stand in their way
        EXPECT_NE(session_chat_handle(session), nullptr);
        session_set_turn_counter(session, 5);
        EXPECT_EQ(session_turn_counter(session), 5u);
    }
}

}  // namespace
}  // namespace palvenor::agent
