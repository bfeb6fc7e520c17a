// ctest-label: relay agent
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/relay/heartbeat.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "fakes/records.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/relay/threads.h"
#include "test_support/relay_bench.h"
#include "test_support/session_agent_stub.h"
#include "test_support/session_source.h"
#include "test_support/turn_jobs.h"

using namespace palvenor::test::relay_names;
using fakes::RecordsApi;
using fakes::ScriptedAnswer;

namespace PALVENOR_TEST_UNIT {

// Keeps the ids of the sessions it was asked to close.
struct ClosingAgent : test::StubSessionAgent {
    // The ids are kept in the order in which the closes finished.
    Strings closed;
    Task<void> close_session(std::string id) override {
        // The pause makes the coroutine suspend before it records anything, so an id shows up only
        // when the close was run through to its end, not merely started.
        co_await sleep_for(1ms);
        closed.push_back(std::move(id));
    }
};

// Answers the keys in iteration order, so a comparison with its result checks the order in which a
// body was written as well as which keys it holds.
Strings keys_of(Value const& object) {
    Strings keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// A relay over the fake records API with one held chat whose thread is "t1".
struct Wired {
    // The fake API comes first because the members below use it: the port starts it and the source
    // is built on it. Members are destroyed in reverse, so the chats, the relay and the jobs drop
    // their handles before the io context and the API go.
    RecordsApi api;
    int port = api.start();
    std::shared_ptr<test::TestSource> source = std::make_shared<test::TestSource>(api);
    asio::io_context io;
    std::shared_ptr<test::PbHostJobs> jobs;
    RelayHandle relay;
    std::vector<HeldChatHandle> released;
    HeldChatHandle chat;

    // Builds in order of need: the connection, the jobs on top of it, the relay over the jobs, and
    // last the chat, which takes the relay's handle.
    Wired() {
        // The exchange limit must stay above the longest scripted answer of these tests, which is
        // held back for 400 ms.
        auto made = test::run_async(io, pb_connect(api.base_url(), source, PbLimits{.connect = 2000ms, .exchange = 8000ms}));
        // Throws because a gtest ASSERT returns from its function and cannot be used in a
        // constructor; the exception fails the test instead of leaving a half-built bench.
        if (!made) throw std::runtime_error(made.error().text);
        jobs = std::make_shared<test::PbHostJobs>(*made);
        // The key matches the brand that make_chat binds, which is how these two names come to
        // stand as "models" in the published relay state.
        jobs->models["codex"] = {"gpt-5", "o3"};
        RelayOptions options;
        // Only notes the chat, so a test can tell whether the relay let go of it. The callback
        // holds this object's address, so a Wired must stay where it was built.
        options.release_chat = [this](HeldChatHandle const& c) { released.push_back(c); };
        relay = relay_new("dev1", "box", "u1", "en", jobs, status_hub_new(nullptr), std::move(options));
        // The stored record is what lets a PATCH for "t1" succeed. A chat made under an id that
        // was never put here gets a 404 from the fake.
        api.put("ai_chat_sessions", J(R"({"id":"t1","user":"u1","backend":{"kind":"acp"}})"));
        chat = make_chat("t1", J(R"({"id":"t1","backend":{"kind":"acp"}})"));
        test::LogCapture::get().clear();
    }
    // Makes a held chat with its own session, thread and turn. The record goes into the thread's
    // memory only, not into the fake API, so a test can set up a thread that the workspace does
    // not have.
    HeldChatHandle make_chat(std::string id, std::optional<Value> record) {
        auto session = std::make_shared<AgentSession>();
        session->state.agent_id = "a1";
        session->state.bound_brand = "codex";
        session->state.model = "gpt-5";
        session->state.modes = {J(R"({"id":"read-only"})"), J(R"({"id":"auto"})")};
        session->state.current_mode = "auto";
        auto thread = std::make_shared<ChatThread>();
        auto turn = new_turn(NewTurn{.chat = thread, .session = session, .workspace = nullptr, .executor = io.get_executor()});
        // PlainChat takes a copy of the id here, because the next line moves the original away.
        auto held = held_chat_new(HeldChatParts{PlainChat{id}, relay, thread, session, turn});
        run(set_record(held, std::move(id), std::move(record)));
        return held;
    }
    // Sets the id and the record under the thread's lock, as one change. The arguments are taken
    // by value so that they live in the coroutine's own frame across the wait for the lock.
    static Task<void> set_record(HeldChatHandle chat, std::string id, std::optional<Value> record) {
        auto locked = co_await lock_thread(chat->thread);
        locked->session_id = std::move(id);
        locked->session_record = std::move(record);
    }
    void run(Task<void> task) { test::run_async(io, finished(std::move(task))); }
    void publish(HeldChatHandle const& c) { run(publish_relay_state(c)); }
    void publish() { publish(chat); }
    // The bodies of the heartbeat writes sent for one thread, oldest first. Writes the API refused
    // count too, so the size is the number of attempts, not of successes.
    std::vector<Value> patches(std::string const& id = "t1") const {
        std::vector<Value> out;
        for (auto const& r : api.log_of("PATCH", "/api/collections/ai_chat_sessions/records/" + id))
            out.push_back(Value::parse(r.body));
        return out;
    }
    // Lets the next heartbeat through a back-off; answers the delay that was set, measured from `before`.
    std::chrono::milliseconds take_back_off(HeldChatHandle const& c, Clock::time_point before) {
        std::lock_guard lock(c->state_mutex);
        // With no back-off set, the fallback makes the answer zero.
        auto const at = c->state.next_try_at.value_or(before);
        // Only the time is moved, to just before now; the failure count stays, so the next failure
        // still gets the next longer delay.
        c->state.next_try_at = Clock::now() - 1ms;
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - before);
    }
    Strings log_lines_with(std::string const& prefix) const {
        Strings out;
        for (auto const& l : test::LogCapture::get().lines())
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }
};


TEST(RelayHeartbeat, DefaultLimits) {
    using namespace std::chrono_literals;
    // The quiet time has to be shorter than the period: a heartbeat coming 25 s after a write is
    // then past the 20 s and sends its stamp, where a longer quiet time would skip it.
    HeartbeatLimits const limits;
    struct Case {
        char const* name;
        std::chrono::milliseconds value;
        std::chrono::milliseconds want;
    } const cases[] = {
        {"the host's heartbeat task", limits.period, 25s},
        {"no stamp-only write after a write", limits.quiet, 20s},
        {"one second of the retry delays", limits.retry_unit, 1s},
    };
    for (auto const& c : cases) EXPECT_EQ(c.value, c.want) << c.name;
}

// Follows one chat through three writes: the full first one, a stamp alone, and a changed state,
// with a pass in between that must write nothing.
TEST(RelayHeartbeat, WritesItsKeysInOrderThenStaysQuietUntilTheNextStamp) {
    Wired w;
    {
        // The two flags ask for relay_config and relay_control to be emptied. They go out as null
        // in the first write and are absent from the later ones, so each request is served once.
        std::lock_guard lock(w.chat->state_mutex);
        w.chat->state.clear_relay_config = true;
        w.chat->state.clear_relay_control = true;
    }
    w.publish();
    auto first = w.patches();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(keys_of(first[0]), (Strings{"relay_seen", "backend", "origin_machine", "relay_config", "relay_control", "relay_state"}));
    auto const seen = parse_timestamp_ms(first[0]["relay_seen"].get<std::string>());
    ASSERT_TRUE(seen);
    // Allows a minute between the stamp and the clock read here, so a slow machine does not fail
    // the test.
    EXPECT_LT(std::llabs(*seen - now_ms()), 60'000);
    // The record held only the kind; the rest comes from the session and the relay. The agent name
    // and the effort are empty because make_chat sets neither. Comparing text also fixes the key
    // order.
    EXPECT_EQ(json::write_compact(first[0]["backend"]),
              R"({"kind":"acp","brand":"codex","agent":"a1","agent_name":"","device":"dev1","model":"gpt-5","effort":"","level":"ask"})");
    EXPECT_EQ(first[0]["origin_machine"], "box");
    EXPECT_TRUE(first[0]["relay_config"].is_null());
    EXPECT_EQ(json::write_compact(first[0]["relay_state"]),
              R"({"modes":[{"id":"read-only"},{"id":"auto"}],"mode_current":"auto","brand":"codex","models":["gpt-5","o3"],"turn":null})");

    // The thread takes the written record (as its sync would); a publication right after the write,
    // with nothing changed, writes nothing.
    w.run(Wired::set_record(w.chat, "t1", w.api.records("ai_chat_sessions").at(0)));
    w.publish();
    EXPECT_EQ(w.patches().size(), 1u);

    // Once the quiet period after the write has passed, the stamp goes alone.
    {
        // Moves the last write back by the whole quiet period instead of sleeping for 20 s. The
        // dereference needs a write to have succeeded before, which the first publication saw to.
        std::lock_guard lock(w.chat->state_mutex);
        *w.chat->state.last_write_at -= w.relay->options.heartbeat.quiet;
    }
    w.publish();
    auto const all = w.patches();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(keys_of(all[1]), (Strings{"relay_seen"}));

    // A changed mode list is sent again, in full.
    w.chat->session->state.current_mode = "read-only";
    w.publish();
    ASSERT_EQ(w.patches().size(), 3u);
    // The stamp-only write came just before this, so a change is sent at once and does not wait
    // for the quiet period to end.
    EXPECT_EQ(keys_of(w.patches()[2]), (Strings{"relay_seen", "relay_state"}));
    EXPECT_TRUE(w.log_lines_with("agent host:").empty());
}

// Three requests arrive while a pass is waiting for its answer. They must fold into a single
// further pass: two writes in total, not four and not one.
TEST(RelayHeartbeat, RequestsDuringAPassGiveExactlyOneMore) {
    Wired w;
    // The slow answer keeps the first pass open long enough for the other requests to fall inside
    // it.
    w.api.script("PATCH", "/api/collections/ai_chat_sessions/records/t1", ScriptedAnswer{.status = 200, .body = "{}", .delay = 400ms});
    auto scenario = [](Wired* w) -> Task<void> {
        // Shared with the detached coroutine, so the latch lives until both sides are done with
        // it.
        auto done = std::make_shared<Latch>();
        auto first = [](HeldChatHandle chat, std::shared_ptr<Latch> done) -> Task<void> {
            co_await publish_relay_state(std::move(chat));
            done->set();
        };
        asio::co_spawn(w->io, first(w->chat, done), asio::detached);
        // Waits until the write has reached the API, at most 1000 times 5 ms, or about 5 s.
        // Without it the three requests could come before the first pass had started writing.
        for (int i = 0; i < 1000 && w->api.log_of("PATCH", "/api/collections/ai_chat_sessions/records/t1").empty(); ++i)
            co_await sleep_for(5ms);
        for (int i = 0; i < 3; ++i) co_await publish_relay_state(w->chat);  // each returns at once
        // Still one write and the latch not set: the three calls came back while the first pass
        // was under way, neither writing themselves nor waiting for it.
        EXPECT_EQ(w->patches().size(), 1u);
        EXPECT_FALSE(done->is_set());
        co_await done->wait_until(Clock::now() + 20s);
    };
    w.run(scenario(&w));
    EXPECT_EQ(w.patches().size(), 2u);
    // A flag left standing would mean that a request was still owed a pass.
    EXPECT_FALSE(w.chat->publish_pending.load());
}

TEST(RelayHeartbeat, BacksOffFromTwentyFiveToThreeHundredSecondsAndSuccessResets) {
    Wired w;
    std::string const path = "/api/collections/ai_chat_sessions/records/t1";
    // The script covers five writes; the sixth meets the fake's normal behaviour and succeeds.
    w.api.script("PATCH", path, ScriptedAnswer{.status = 500, .body = fakes::pb_error_body(500, "Something went wrong.")}, 5);
    std::vector<std::int64_t> delays;
    for (int i = 0; i < 5; ++i) {
        // Taken before the write, so the measured delay also holds the time of the exchange. The
        // cast cuts it to whole seconds: 25.1 s counts as 25.
        auto const before = Clock::now();
        w.publish();
        delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(w.take_back_off(w.chat, before)).count());
    }
    // Each failure doubles the delay: 25, 50, 100, 200. The next would be 400 and is held at 300.
    EXPECT_EQ(delays, (std::vector<std::int64_t>{25, 50, 100, 200, 300}));
    auto const lines = w.log_lines_with("agent host: relay heartbeat failed for thread t1, next try in ");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "agent host: relay heartbeat failed for thread t1, next try in 25s: Something went wrong. (500)");
    EXPECT_TRUE(lines[4].starts_with("agent host: relay heartbeat failed for thread t1, next try in 300s: "));

    // Every failed write carried the same relay state: it is sent again until one write succeeds.
    auto const sent = w.patches();
    ASSERT_EQ(sent.size(), 5u);
    // A state counts as sent only when its write succeeded; otherwise a failed heartbeat would
    // lose the change for good.
    for (auto const& p : sent) EXPECT_EQ(p["relay_state"], sent[0]["relay_state"]);

    // While the back-off runs nothing is written.
    {
        std::lock_guard lock(w.chat->state_mutex);
        w.chat->state.next_try_at = Clock::now() + 1h;
    }
    w.publish();
    EXPECT_EQ(w.patches().size(), 5u);
    // The answer is not needed here; the call only ends the hour's wait set above.
    w.take_back_off(w.chat, Clock::now());

    w.publish();  // succeeds
    ASSERT_EQ(w.patches().size(), 6u);
    EXPECT_TRUE(w.patches()[5].contains("relay_state"));
    {
        std::lock_guard lock(w.chat->state_mutex);
        EXPECT_EQ(w.chat->state.failures, 0u);
        EXPECT_FALSE(w.chat->state.next_try_at);
    }
    w.api.script("PATCH", path, ScriptedAnswer{.status = 500, .body = fakes::pb_error_body(500, "Again.")});
    auto const before = Clock::now();
    w.publish();
    // Back at 25 rather than 300, which shows that the success reset the count and not just the
    // waiting time.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(w.take_back_off(w.chat, before)).count(), 25);
    EXPECT_FALSE(w.patches()[6].contains("relay_state"));  // written once already
}

// The fake has no record "gone", so the PATCH meets a 404 and a GET follows to tell a missing
// thread from a refused write. Only a confirmed loss brings the long delay, the release and the
// closing of the session.
TEST(RelayHeartbeat, AThreadTheWorkspaceNoLongerHasIsReportedOnceAndLeavesTheHeldList) {
    Wired w;
    auto gone = w.make_chat("gone", J(R"({"id":"gone","backend":{"kind":"acp"}})"));
    auto agent = std::make_shared<ClosingAgent>();
    // The session needs both an agent and a session id here, so that there is something to close
    // and the id can be recognised.
    gone->session->agent = agent;
    gone->session->state.session_id = "sess-9";
    auto const before = Clock::now();
    w.publish(gone);
    EXPECT_EQ(w.patches("gone").size(), 1u);
    EXPECT_EQ(w.api.log_of("GET", "/api/collections/ai_chat_sessions/records/gone").size(), 1u);
    // A lost thread goes straight to 300 s on its first failure, without the steps from 25
    // upwards.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(w.take_back_off(gone, before)).count(), 300);
    Strings const lost{
        "agent host: the workspace no longer has thread gone, its heartbeat slows to one every 300s "
        "(The requested resource wasn't found. (404))"};
    EXPECT_EQ(w.log_lines_with("agent host:"), lost);
    ASSERT_EQ(w.released.size(), 1u);
    EXPECT_EQ(w.released[0], gone);
    EXPECT_EQ(agent->closed, (Strings{"sess-9"}));  // its session closes

    // Visited again: the same loss is not reported twice.
    w.publish(gone);
    EXPECT_EQ(w.patches("gone").size(), 2u);
    EXPECT_EQ(w.log_lines_with("agent host:"), lost);

    // A lost thread whose chat still runs a claim stays held.
    w.released.clear();
    auto busy = w.make_chat("gone2", J(R"({"id":"gone2","backend":{"kind":"acp"}})"));
    // The loss is still logged for this chat, but a running claim keeps it from being released.
    busy->claim_running = true;
    w.publish(busy);
    EXPECT_EQ(w.log_lines_with("agent host: the workspace no longer has thread gone2,").size(), 1u);
    EXPECT_TRUE(w.released.empty());

    // A write refused with 404 while the record is still there is an ordinary failure.
    w.api.script("PATCH", "/api/collections/ai_chat_sessions/records/t1",
                 ScriptedAnswer{.status = 404, .body = fakes::pb_error_body(404, "Missing.")});
    // "t1" is in the fake, so the check after the 404 finds the record. The delay is then the
    // first ordinary step of 25 s and the chat stays held.
    w.publish();
    EXPECT_EQ(w.log_lines_with("agent host: relay heartbeat failed for thread t1"),
              (Strings{"agent host: relay heartbeat failed for thread t1, next try in 25s: Missing. (404)"}));
    EXPECT_TRUE(w.released.empty());
}

// The record and its id decide here. An unserved thread is no failure either, so nothing may be
// logged.
TEST(RelayHeartbeat, WritesNothingForAThreadItDoesNotServe) {
    Wired w;
    struct Case { char const* name; std::string id; Value record; };
    Case const cases[] = {
        {"no record id yet", "", J(R"({"backend":{"kind":"acp"}})")},
        {"a server thread", "t1", J(R"({"backend":{"kind":"server"}})")},
        {"owned by another computer", "t1", J(R"({"backend":{"kind":"acp","computer":"dev2"}})")},
        {"pinned to a live computer that claimed last", "t1",
         Value{{"backend", {{"kind", "acp"}, {"device", "dev2"}}}, {"relay_seen", now_iso()}}},
    };
    for (auto const& c : cases) {
        // Two rows reuse the id "t1", which the fake does have, so a write made by mistake would
        // not be stopped by a missing record.
        auto chat = w.make_chat(c.id, c.record);
        // This row also needs a message claimed by dev2: the record gives the device and a fresh
        // stamp, while the last claim is read from the thread's messages.
        if (std::string(c.name).starts_with("pinned")) {
            w.run([](HeldChatHandle chat) -> Task<void> {
                auto locked = co_await lock_thread(chat->thread);
                locked->messages.push_back(J(R"({"role":"user","relay_claim":{"device":"dev2"}})"));
            }(chat));
        }
        w.publish(chat);
        EXPECT_TRUE(w.api.log_of("PATCH", "/api/collections/ai_chat_sessions/").empty()) << c.name;
    }
    EXPECT_TRUE(w.log_lines_with("agent host:").empty());
}

TEST(RelayHeartbeat, CarriedStateGoesOnceWithoutAComparison) {
    Wired w;
    // Without modes the session has no mode list of its own to show, so what is sent can only come
    // from the carried state.
    w.chat->session->state.modes.clear();
    {
        std::lock_guard lock(w.chat->state_mutex);
        w.chat->state.carried_state = J(R"({"modes":[],"turn":{"status":"running"},"brand":"codex"})");
        // Set to exactly the text that will be sent, turn emptied. A comparison with the last text
        // would find no difference and hold the state back.
        w.chat->state.last_state_text = R"({"modes":[],"turn":null,"brand":"codex"})";
    }
    w.publish();
    ASSERT_EQ(w.patches().size(), 1u);
    // The carried turn said "running" but goes out as null; the other keys pass unchanged.
    EXPECT_EQ(json::write_compact(w.patches()[0]["relay_state"]), R"({"modes":[],"turn":null,"brand":"codex"})");
    {
        std::lock_guard lock(w.chat->state_mutex);
        EXPECT_FALSE(w.chat->state.carried_state);
        *w.chat->state.last_write_at -= w.relay->options.heartbeat.quiet;
    }
    w.publish();
    ASSERT_EQ(w.patches().size(), 2u);
    // The second write is due because the quiet period was moved past, and it shows that the
    // carried state is not repeated.
    EXPECT_FALSE(w.patches()[1].contains("relay_state"));
}

TEST(RelayedThreads, ReadServeOpenRefreshAndNotices) {
    Wired w;
    auto blank = w.make_chat("", std::nullopt);
    auto pair = test::run_async(w.io, thread_backend_and_seen(blank));
    EXPECT_TRUE(pair.first.is_null());
    EXPECT_TRUE(pair.second.is_null());
    // A chat with neither id nor record counts as served, although the heartbeat has nowhere to
    // write for it yet.
    EXPECT_TRUE(test::run_async(w.io, relay_serves_thread(blank)));

    auto pair2 = test::run_async(w.io, thread_backend_and_seen(w.chat));
    EXPECT_EQ(pair2.first, J(R"({"kind":"acp"})"));
    EXPECT_TRUE(pair2.second.is_null());
    auto server = w.make_chat("s", J(R"({"backend":{"kind":"server"},"relay_seen":"2020-01-01T00:00:00Z"})"));
    EXPECT_FALSE(test::run_async(w.io, relay_serves_thread(server)));

    // Opening and refreshing go through the host's thread loader.
    int calls = 0;
    // The number of loads still to fail. Each load takes one off: with 2 the first two fail and
    // the third succeeds, leaving -1, so later loads succeed until a test sets it again.
    int fail_first = 2;
    RelayOptions options;
    // Keeps the wait between load attempts short for the test.
    options.load_pause = 10ms;
    // A successful load leaves the thread's record in memory, as adopting does.
    options.load_thread = [&](ThreadHandle thread, std::string user) -> Task<std::expected<void, PbError>> {
        ++calls;
        EXPECT_EQ(user, "u1");
        co_await sleep_for(1ms);
        if (fail_first-- > 0) co_return std::unexpected(PbError{"down", 0, {}});
        auto locked = co_await lock_thread(thread);
        locked->session_record = J(R"({"id":"t1","backend":{"kind":"acp"}})");
        co_return std::expected<void, PbError>{};
    };
    // A second relay, because the loader is handed over in the options at construction. The loader
    // refers to the two counters above, so they must outlive its last call.
    auto relay = relay_new("dev1", "box", "u1", "en", w.jobs, status_hub_new(nullptr), std::move(options));
    auto chat = held_chat_new(HeldChatParts{PlainChat{"t1"}, relay, std::make_shared<ChatThread>(), w.chat->session, w.chat->turn});
    {
        // Puts the chat in the state of a lost thread deep in its back-off; a successful open has
        // to clear all three fields, or the heartbeat would stay silent for an hour.
        std::lock_guard lock(chat->state_mutex);
        chat->state.failures = 3;
        chat->state.lost_thread_id = "t1";
        chat->state.next_try_at = Clock::now() + 1h;
    }
    EXPECT_TRUE(test::run_async(w.io, open_relayed_thread(chat)));  // loads at the third attempt
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(chat->thread_loaded);
    {
        std::lock_guard lock(chat->state_mutex);
        EXPECT_EQ(chat->state.failures, 0u);
        EXPECT_FALSE(chat->state.next_try_at);
        EXPECT_EQ(chat->state.lost_thread_id, "");
    }
    EXPECT_TRUE(test::run_async(w.io, open_relayed_thread(chat)));  // already open: no load
    EXPECT_EQ(calls, 3);

    // A failed reload changes nothing.
    auto other = held_chat_new(HeldChatParts{PlainChat{"t2"}, relay, std::make_shared<ChatThread>(), w.chat->session, w.chat->turn});
    // Written without the lock because no other task works on this new chat yet.
    other->state.failures = 2;
    fail_first = 1;
    // A refresh loads once: a second attempt within this call would have succeeded, as only one
    // failure is set.
    w.run(refresh_relayed_thread(other));
    EXPECT_FALSE(other->thread_loaded);
    EXPECT_EQ(other->state.failures, 2u);
    w.run(refresh_relayed_thread(other));
    EXPECT_TRUE(other->thread_loaded);
    EXPECT_EQ(other->state.failures, 0u);

    fail_first = 3;
    auto never = held_chat_new(HeldChatParts{PlainChat{"t3"}, relay, std::make_shared<ChatThread>(), w.chat->session, w.chat->turn});
    // Opening gives up after three failed loads; a fourth attempt would have succeeded and
    // answered true.
    EXPECT_FALSE(test::run_async(w.io, open_relayed_thread(never)));

    // The same text is added twice on purpose: notices are appended as they come, with no check
    // for a repeat.
    w.run(append_thread_notice("Heads up", w.chat));
    w.run(append_thread_notice("Heads up", w.chat));
    auto texts = test::run_async(w.io, [](HeldChatHandle chat) -> Task<Strings> {
        auto locked = co_await lock_thread(chat->thread);
        Strings out;
        for (auto const& m : locked->messages) out.push_back(json::write_compact(m));
        co_return out;
    }(w.chat));
    EXPECT_EQ(texts, (Strings{R"({"role":"notice","content":"Heads up"})", R"({"role":"notice","content":"Heads up"})"}));
}
}  // namespace
