// ctest-label: wire
#include "helper/agent-host/src/pb/realtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "fakes/records.h"
#include "test_support/host_log_tap.h"
#include "test_support/run_async.h"
#include "test_support/session_source.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using fakes::RecordsApi;
using json::Value;

TEST(SseParser, CutsEventsOutOfPieces) {
    struct Case {
        char const* name;
        std::vector<std::string> pieces;
        std::vector<SseEvent> want;
    };
    Case const cases[] = {
        {"split in a line and in a character",
         {"event: ai_chat_messages/*\nda", "ta: h\xC3", "\xA9llo\n", "\n"},
         {{"ai_chat_messages/*", "h\xC3\xA9llo"}}},
        {"crlf endings, a lone cr stays", {"event: e\r\ndata: a\rb\r\n\r\n"}, {{"e", "a\rb"}}},
        {"one space is dropped, only one", {"data:  two\ndata:x\n\n"}, {{"", " two\nx"}}},
        {"a bare field name adds an empty line", {"data\ndata\n\n"}, {{"", "\n"}}},
        {"blank lines alone emit nothing", {"\n\n\r\n"}, {}},
        {"a name without data", {"event: x\n\n"}, {{"x", ""}}},
        {"comments, id and retry are ignored", {": keep-alive\nid: 7\nretry: 10\nevent: a\ndata: 1\n\n"}, {{"a", "1"}}},
        {"a later event line replaces the name", {"event: a\nevent: b\ndata: 1\n\n"}, {{"b", "1"}}},
        {"invalid bytes become U+FFFD", {"data: \xFF\n\n"}, {{"", "\xEF\xBF\xBD"}}},
        {"a truncated character before a line end", {"data: \xC3", "\n\n"}, {{"", "\xEF\xBF\xBD"}}},
        {"two events in one piece, the rest waits", {"data: 1\n\ndata: 2\n\ndata: 3"}, {{"", "1"}, {"", "2"}}},
        {"field names compare exactly", {"Data: 1\nEVENT: x\n\n"}, {}},
    };
    for (auto const& c : cases) {
        SseParser p;
        std::vector<SseEvent> got;
        for (auto const& piece : c.pieces)
            for (auto& e : parse_sse(p, piece)) got.push_back(std::move(e));
        EXPECT_EQ(got, c.want) << c.name;
    }

    SseParser p;
    EXPECT_TRUE(parse_sse(p, "data: " + std::string(100, 'x'), 64).empty());
    EXPECT_TRUE(p.overflow) << "an unfinished line past the cap";
    SseParser q;
    for (int i = 0; i < 10; ++i) parse_sse(q, "data: " + std::string(10, 'x') + "\n", 64);
    EXPECT_TRUE(q.overflow) << "data lines past the cap without an end of event";
}

TEST(SseParser, ALongLineInSmallPiecesCostsItsLengthOnce) {
    // 16 MiB in 64-byte pieces: searching the held line from its start each time would read some
    // two million million bytes (minutes); reading each byte once takes seconds even on a loaded machine.
    constexpr std::size_t kLine = std::size_t{16} << 20;
    SseParser p;
    std::string const piece(64, 'x');
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(parse_sse(p, "data: ", kLine * 2).empty());
    for (std::size_t sent = 0; sent < kLine; sent += piece.size()) parse_sse(p, piece, kLine * 2);
    auto const events = parse_sse(p, "\n\n", kLine * 2);
    auto const took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.size(), kLine);
    EXPECT_LT(took, 120s);
}

namespace PALVENOR_TEST_UNIT {

RealtimeTimings const kFast{.connect = 2000ms,
                            .tick = 40ms,
                            .silence = 60s,  // the silence test shortens it
                            .wall_jump = 200ms,
                            .first_delay = 10ms,
                            .max_delay = 300ms};

std::vector<std::string> const kTopics{"ai_chat_messages/*", "ai_chat_sessions/*", "card_questions/*", "agent_runs/*",
                                       "agent_change_requests/*"};

// Frozen clocks move only when the test moves them, so the limits can be met exactly.
enum class Clocks { Real, Frozen };

struct Feed {
    RecordsApi api;
    int port = api.start();
    std::shared_ptr<test::TestSource> source = std::make_shared<test::TestSource>(api);
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::shared_ptr<PbClient> client;
    std::atomic<std::int64_t> wall_offset_ms{0};
    std::atomic<std::int64_t> mono_offset_ms{0};
    // Calls of the clocks: the feed reads the wall clock once a tick (and once a connection), the
    // monotonic one then too and at every piece of the stream.
    int wall_calls = 0;
    int mono_calls = 0;
    int throw_at_wall_call = -1;  // that call of the wall clock throws
    // How long the feed takes over each piece of the stream (its monotonic clock is read for each):
    // a feed busier than the workspace is fast.
    std::atomic<std::int64_t> piece_cost_us{0};
    std::vector<std::chrono::milliseconds> waits;
    RealtimeHandle handle;
    std::optional<Channel<RealtimeEvent>::Receiver> rx;
    std::vector<RealtimeEvent> got;

    explicit Feed(RealtimeTimings timings = kFast, Clocks kind = Clocks::Real) {
        client = test::run_async(io, pb_connect(api.base_url(), source, PbLimits{.connect = 2000ms, .exchange = 2000ms})).value();
        RealtimeClocks clocks;
        auto const wall_base = std::chrono::system_clock::now();
        auto const mono_base = std::chrono::steady_clock::now();
        bool const frozen = kind == Clocks::Frozen;
        clocks.wall = [this, wall_base, frozen] {
            if (++wall_calls == throw_at_wall_call) throw std::runtime_error("the clock broke");
            return (frozen ? wall_base : std::chrono::system_clock::now()) + std::chrono::milliseconds(wall_offset_ms.load());
        };
        clocks.mono = [this, mono_base, frozen] {
            ++mono_calls;
            if (auto const cost = piece_cost_us.load()) {
                auto const until = std::chrono::steady_clock::now() + std::chrono::microseconds(cost);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            return (frozen ? mono_base : std::chrono::steady_clock::now()) + std::chrono::milliseconds(mono_offset_ms.load());
        };
        clocks.wait = [this](std::chrono::milliseconds d) {
            waits.push_back(d);
            return sleep_for(1ms);
        };
        auto [h, r] = spawn_realtime(io.get_executor(), client, kTopics, timings, std::move(clocks));
        handle = std::move(h);
        rx.emplace(std::move(r));
    }
    ~Feed() {
        handle.abort();
        pump_until([&] { return handle.finished(); }, 2000ms);
    }

    // Runs the runtime until `done` holds, collecting the feed's items; false after `limit`.
    bool pump_until(std::function<bool()> const& done, std::chrono::milliseconds limit = 5000ms) {
        auto const end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            io.run_one_for(5ms);
            while (rx) {
                auto item = rx->try_receive();
                if (!item) break;
                got.push_back(std::move(*item));
            }
        }
        return true;
    }
    std::size_t markers() const {
        return static_cast<std::size_t>(
            std::ranges::count_if(got, [](auto const& e) { return std::holds_alternative<Connected>(e); }));
    }
    std::vector<RecordChange> changes() const {
        std::vector<RecordChange> out;
        for (auto const& e : got)
            if (auto const* c = std::get_if<RecordChange>(&e)) out.push_back(*c);
        return out;
    }
    std::size_t stream_requests() const { return api.log_of("GET", "/api/realtime").size(); }
    int pieces() const { return mono_calls - wall_calls; }
    // Runs until `n` more ticks have read the clocks.
    bool ticks(int n) {
        int const from = wall_calls;
        return pump_until([&] { return wall_calls >= from + n; });
    }
};

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::vector<std::string> g_lines;
std::mutex g_lines_mutex;

// The agent host's log lines from now on.
void record_log_lines() {
    static std::once_flag once;
    std::call_once(once, [] {
        test::HostLogTap::add([](std::string_view line) {
            std::lock_guard lock(g_lines_mutex);
            g_lines.emplace_back(line);
        });
    });
    std::lock_guard lock(g_lines_mutex);
    g_lines.clear();
}

std::vector<std::string> log_lines() {
    std::lock_guard lock(g_lines_mutex);
    return g_lines;
}


TEST(RealtimeFeed, DeliversChangesAndAMarkerAfterEachFreshSubscription) {
    Feed f;
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 1; }));
    auto stream = f.api.log_of("GET", "/api/realtime");
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_EQ(stream[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(stream[0].header("User-Agent"), "PalvenorAgentHost/0.1.0");
    EXPECT_FALSE(stream[0].headers.contains("Authorization"));
    auto ids = f.api.client_ids();
    ASSERT_EQ(ids.size(), 1u);
    auto subscribe = f.api.log_of("POST", "/api/realtime");
    ASSERT_EQ(subscribe.size(), 1u);
    EXPECT_EQ(subscribe[0].body, R"({"clientId":")" + ids[0] +
                                     R"(","subscriptions":["ai_chat_messages/*","ai_chat_sessions/*","card_questions/*",)"
                                     R"("agent_runs/*","agent_change_requests/*"]})");
    EXPECT_EQ(subscribe[0].header("Authorization"), f.client->copy_session().token);
    EXPECT_EQ(f.api.subscriptions(ids[0]), kTopics);

    f.api.emit("ai_chat_messages", "create", Value{{"id", "m1"}, {"content", "hi"}});
    f.api.emit("cards", "update", Value{{"id", "c1"}});  // not subscribed
    f.api.push_raw("event: \ndata: {}\n\n");            // no name: dropped
    f.api.push_raw("event: agent_runs\ndata: not json\n\n");
    f.api.push_raw("event: agent_runs\ndata: \xEF\xBB\xBF{\"action\":\"bom\"}\n\n");
    f.api.push_raw("event: agent_runs\ndata: {\"action\":5}\n\n");
    f.api.push_raw("event: agent_runs\ndata: {\"action\":\"deep\",\"record\":" + nested(100'000) + "}\n\n");  // not JSON
    f.api.emit("agent_runs", "delete", Value{{"id", "r1"}});
    ASSERT_TRUE(f.pump_until([&] { return f.changes().size() == 3; }));
    auto changes = f.changes();
    EXPECT_EQ(changes[0].collection, "ai_chat_messages");
    EXPECT_EQ(changes[0].action, "create");
    EXPECT_EQ(changes[0].record, (Value{{"id", "m1"}, {"content", "hi"}}));
    EXPECT_EQ(changes[1].collection, "agent_runs");
    EXPECT_EQ(changes[1].action, "");
    EXPECT_TRUE(changes[1].record.is_null());
    EXPECT_EQ(changes[2].action, "delete");

    // The fake cuts the stream: a short wait, a new stream, a new client id, a new marker.
    f.api.drop_realtime();
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 2; }));
    EXPECT_EQ(f.stream_requests(), 2u);
    EXPECT_EQ(f.waits, std::vector<std::chrono::milliseconds>{10ms});
    auto second = f.api.log_of("POST", "/api/realtime").back();
    ASSERT_EQ(f.api.client_ids().size(), 1u);
    EXPECT_NE(f.api.client_ids()[0], ids[0]);
    EXPECT_NE(second.body.find(f.api.client_ids()[0]), std::string::npos);
    f.api.emit("card_questions", "create", Value{{"id", "q1"}});
    ASSERT_TRUE(f.pump_until([&] { return f.changes().size() == 4; }));
    EXPECT_EQ(f.changes()[3].collection, "card_questions");

    // A second PB_CONNECT on the same stream subscribes again and marks again.
    std::string const current = f.api.client_ids()[0];
    f.api.push_raw("id:x\nevent:PB_CONNECT\ndata:{\"clientId\":\"" + current + "\"}\n\n");
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 3; }));
    EXPECT_EQ(f.api.log_of("POST", "/api/realtime").size(), 3u);
    EXPECT_EQ(f.stream_requests(), 2u);
    // One whose data is not JSON subscribes with an empty client id, which the workspace refuses: the
    // feed backs off and connects anew.
    f.waits.clear();
    f.api.push_raw("event:PB_CONNECT\ndata:nonsense\n\n");
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 4; }));
    EXPECT_NE(f.api.log_of("POST", "/api/realtime")[3].body.find(R"({"clientId":"",)"), std::string::npos);
    EXPECT_EQ(f.waits, std::vector<std::chrono::milliseconds>{20ms});
    EXPECT_EQ(f.stream_requests(), 3u);
}

TEST(RealtimeFeed, TokenChangeResubscribesWithoutAMarker) {
    RealtimeTimings t = kFast;
    t.silence = 60s;  // the stream stays quiet here
    Feed f(t);
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 1; }));
    std::string const id = f.api.client_ids().at(0);
    PbSession fresh{f.api.mint_token("user-1", 3600s), "user-1"};
    f.client->store_session(fresh);
    ASSERT_TRUE(f.pump_until([&] { return f.api.log_of("POST", "/api/realtime").size() == 2; }));
    auto again = f.api.log_of("POST", "/api/realtime").back();
    EXPECT_EQ(again.header("Authorization"), fresh.token);
    EXPECT_NE(again.body.find(id), std::string::npos) << "the same client id";
    // A few more ticks: nothing more is sent, and no marker came.
    f.pump_until([] { return false; }, 200ms);
    EXPECT_EQ(f.api.log_of("POST", "/api/realtime").size(), 2u);
    EXPECT_EQ(f.markers(), 1u);
    EXPECT_EQ(f.stream_requests(), 1u);
}

TEST(RealtimeFeed, ASteadyStreamHoldsNoTickBack) {
    RealtimeTimings t = kFast;
    t.event_cap = 4096;  // little may wait for the feed: 72 KiB
    Feed f(t);
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 1; }));
    // The workspace keeps more on its way than the feed gets through, and the feed is slow over each
    // piece: there is always more waiting when it asks for the next one.
    f.piece_cost_us = 1000;
    std::string batch;
    for (int i = 0; i < 4096; ++i) batch += ": busy\n\n";
    std::atomic<bool> stop{false};
    std::atomic<bool> ran_out{false};
    // At most this long: a feed that keeps the event loop to itself gets it back once the stream ends.
    auto const until = std::chrono::steady_clock::now() + 10s;
    std::thread workspace([&] {
        while (!stop) {
            if (std::chrono::steady_clock::now() > until) {
                ran_out = true;
                return;
            }
            if (f.api.unsent_bytes() < batch.size()) f.api.push_raw(batch);
            else std::this_thread::sleep_for(100us);
        }
    });
    int const before = f.pieces();
    bool const flowing = f.pump_until([&] { return f.pieces() >= before + 5; });
    // The ticks come all the same, and with them the subscription after a token change.
    bool const ticked = f.ticks(5);
    f.client->store_session(PbSession{f.api.mint_token("user-1", 3600s), "user-1"});
    bool const resubscribed = f.pump_until([&] { return f.api.log_of("POST", "/api/realtime").size() == 2; });
    // And the stream still flows after them: the ticks came while it was steady, not once it stalled.
    int const after_ticks = f.pieces();
    bool const still_flowing = f.pump_until([&] { return f.pieces() > after_ticks; });
    stop = true;
    workspace.join();
    f.piece_cost_us = 0;
    EXPECT_FALSE(ran_out) << "the feed went on only after the stream had stopped";
    EXPECT_TRUE(flowing);
    EXPECT_TRUE(ticked);
    EXPECT_TRUE(resubscribed);
    EXPECT_TRUE(still_flowing);
    EXPECT_EQ(f.stream_requests(), 1u);
    EXPECT_EQ(f.markers(), 1u);
}

TEST(RealtimeFeed, TokenChangeWithoutAClientIdDoesNothing) {
    Feed f;
    f.api.send_connect(false);
    ASSERT_TRUE(f.pump_until([&] { return f.api.open_streams() == 1; }));
    ASSERT_TRUE(f.ticks(2));
    f.client->store_session(PbSession{f.api.mint_token("user-1", 3600s), "user-1"});
    ASSERT_TRUE(f.ticks(3));
    EXPECT_TRUE(f.api.log_of("POST", "/api/realtime").empty());
    EXPECT_EQ(f.markers(), 0u);
    EXPECT_EQ(f.stream_requests(), 1u);
}

TEST(RealtimeFeed, BacksOffAfterFailuresAndResetsAfterASubscribedStream) {
    Feed f;
    f.api.refuse_realtime(100);
    // The first attempt (already on its way) may or may not be refused; wait for the refusals.
    ASSERT_TRUE(f.pump_until([&] { return f.waits.size() >= 7; }));
    f.api.refuse_realtime(0);
    ASSERT_TRUE(f.pump_until([&] { return f.markers() >= 1; }));
    std::vector<std::chrono::milliseconds> const want{20ms, 40ms, 80ms, 160ms, 300ms, 300ms, 300ms};
    ASSERT_GE(f.waits.size(), want.size());
    EXPECT_EQ(std::vector(f.waits.begin(), f.waits.begin() + 7), want);

    // A subscribed stream that ends waits the first delay; a failure right after waits twice that.
    f.waits.clear();
    f.api.refuse_realtime(1);
    f.api.drop_realtime();
    auto const before = f.markers();
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == before + 1; }));
    EXPECT_EQ(f.waits, (std::vector<std::chrono::milliseconds>{10ms, 20ms}));

    // A refused subscription backs off too.
    f.waits.clear();
    f.api.script("POST", "/api/realtime", {.status = 500, .body = "{}"});
    f.api.drop_realtime();
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == before + 2; }));
    EXPECT_EQ(f.waits, (std::vector<std::chrono::milliseconds>{10ms, 20ms}));
}

TEST(RealtimeFeed, SilenceAndWallClockJumpsReconnect) {
    {
        RealtimeTimings t = kFast;
        t.silence = 400ms;
        Feed f(t, Clocks::Frozen);
        ASSERT_TRUE(f.pump_until([&] { return f.markers() == 1; }));
        // Keep-alive comments count as life: 700 ms in all, a comment every 100 ms.
        for (int i = 0; i < 7; ++i) {
            int const pieces = f.pieces();
            f.api.push_raw(": ping\n\n");
            ASSERT_TRUE(f.pump_until([&] { return f.pieces() > pieces; }));
            f.mono_offset_ms += 100;
            ASSERT_TRUE(f.ticks(1));
        }
        EXPECT_EQ(f.stream_requests(), 1u);
        // Silence past the limit resets.
        f.mono_offset_ms += 400;
        ASSERT_TRUE(f.pump_until([&] { return f.markers() == 2; }));
        EXPECT_EQ(f.waits.front(), 10ms);
    }
    {
        Feed f;
        ASSERT_TRUE(f.pump_until([&] { return f.markers() == 1; }));
        f.wall_offset_ms -= 3'600'000;  // set backwards: never a reconnect
        f.pump_until([] { return false; }, 300ms);
        EXPECT_EQ(f.stream_requests(), 1u);
        f.wall_offset_ms += 3'600'000 + 5'000;  // ahead of the monotonic clock by far more than the limit
        ASSERT_TRUE(f.pump_until([&] { return f.markers() == 2; }));
        EXPECT_EQ(f.waits, std::vector<std::chrono::milliseconds>{10ms});
    }
}

TEST(RealtimeFeed, ExactlyTheLimitsDoNotReconnectAnythingMoreDoes) {
    RealtimeTimings t = kFast;
    t.silence = 330s;
    t.wall_jump = 30s;
    Feed f(t, Clocks::Frozen);
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 1; }));
    f.wall_offset_ms += 30'000;  // exactly 30 s ahead of the monotonic clock between two ticks
    ASSERT_TRUE(f.ticks(2));
    f.mono_offset_ms += 330'000;  // exactly 330 s without a piece
    ASSERT_TRUE(f.ticks(2));
    EXPECT_EQ(f.stream_requests(), 1u);

    // A keep-alive comment counts as life: 330 s after it is still within the limit.
    int const pieces = f.pieces();
    f.api.push_raw(": ping\n\n");
    ASSERT_TRUE(f.pump_until([&] { return f.pieces() > pieces; }));
    f.mono_offset_ms += 330'000;
    ASSERT_TRUE(f.ticks(2));
    EXPECT_EQ(f.stream_requests(), 1u);
    EXPECT_EQ(f.markers(), 1u);

    f.mono_offset_ms += 1;  // one millisecond more of silence
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 2; }));
    EXPECT_EQ(f.waits, std::vector<std::chrono::milliseconds>{10ms});
    f.wall_offset_ms += 30'001;  // a millisecond more than the wall-clock limit
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 3; }));
    EXPECT_EQ(f.waits, (std::vector<std::chrono::milliseconds>{10ms, 10ms}));
    EXPECT_EQ(f.stream_requests(), 3u);
}

TEST(RealtimeFeed, AFailureInsideTheFeedReconnectsWithOneLine) {
    record_log_lines();
    Feed f;
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 1; }));
    f.throw_at_wall_call = f.wall_calls + 1;  // the next tick fails
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 2; }));
    EXPECT_EQ(f.waits, std::vector<std::chrono::milliseconds>{20ms});
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"[palvenor agent] realtime: the feed failed (the clock broke); reconnecting"});
    f.api.emit("agent_runs", "create", Value{{"id", "r1"}});
    ASSERT_TRUE(f.pump_until([&] { return f.changes().size() == 1; }));
}

TEST(RealtimeFeed, ABusyFeedPausesTheStreamAndLosesNothing) {
    record_log_lines();
    RealtimeTimings t = kFast;
    t.event_cap = 4096;  // little may wait for the feed: 72 KiB
    Feed f(t);
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 1; }));
    // The feed does not run while the workspace sends four times what may wait for it.
    constexpr int kEvents = 300;
    for (int i = 0; i < kEvents; ++i) f.api.emit("agent_runs", "update", Value{{"id", std::to_string(i)}, {"pad", std::string(1000, 'p')}});
    // Until everything left the workspace, or the buffers between are full (then this limit passes).
    f.api.wait_until([](RecordsApi const& api) { return api.unsent_bytes() == 0; }, 3000ms);
    ASSERT_TRUE(f.pump_until([&] { return f.changes().size() == kEvents; }, 20s)) << f.changes().size();
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(f.changes()[static_cast<std::size_t>(i)].record["id"], std::to_string(i));
    EXPECT_EQ(f.stream_requests(), 1u);
    EXPECT_TRUE(log_lines().empty());
}

TEST(RealtimeFeed, EndsWhenTheReceiverIsGoneOrOnAbort) {
    {
        Feed f;
        ASSERT_TRUE(f.pump_until([&] { return f.markers() == 1; }));
        f.rx.reset();
        ASSERT_TRUE(f.pump_until([&] { return f.handle.finished(); }, 2000ms));
    }
    {
        Feed f;
        f.api.refuse_realtime(1000);
        ASSERT_TRUE(f.pump_until([&] { return f.waits.size() >= 2; }));
        f.handle.abort();
        ASSERT_TRUE(f.pump_until([&] { return f.handle.finished(); }, 2000ms));
    }
    {
        // Stopped while it reads an open stream: an end, not a failure.
        record_log_lines();
        Feed f;
        ASSERT_TRUE(f.pump_until([&] { return f.markers() == 1; }));
        f.handle.abort();
        ASSERT_TRUE(f.pump_until([&] { return f.handle.finished(); }, 2000ms));
        EXPECT_EQ(log_lines(), std::vector<std::string>{});
        EXPECT_EQ(f.stream_requests(), 1u);
    }
}

TEST(RealtimeFeed, AnOversizedEventClosesTheConnectionWithAClearLine) {
    record_log_lines();
    RealtimeTimings t = kFast;
    t.event_cap = 4096;
    Feed f(t);
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 1; }));
    f.api.push_raw("event: agent_runs\ndata: " + std::string(5000, 'x'));
    ASSERT_TRUE(f.pump_until([&] { return f.markers() == 2; }));
    EXPECT_EQ(f.stream_requests(), 2u);
    EXPECT_EQ(f.waits, std::vector<std::chrono::milliseconds>{10ms}) << "a subscribed stream: reset";
    EXPECT_TRUE(f.changes().empty());
    auto const lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[palvenor agent] realtime: the workspace sent an event of more than 4096 bytes; reconnecting");
    EXPECT_EQ(lines[0].find(f.client->copy_session().token), std::string::npos);
}
}  // namespace
