// ctest-label: relay agent
// Claiming a relayed chat's message against the fake workspace: the workspace's answer to the kickoff
// claim, else the stored message's own claim, decides whether this computer takes it; a failed read
// takes nothing and tries again later; the message's folder pick is used only inside this computer's
// roots; two computers of the person race for one kickoff and exactly one takes it; however long the
// claims take to write, every message is answered, and once when they land within the settle period;
// in drawn and named schedules of computers that go and come back, threads pinned or quiet since long
// before and clocks apart, each message is in exactly one answered prompt and no person's record is
// written beyond the relay's fields.
#include "helper/agent-host/src/relay/claim.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/adopt.h"
#include "helper/agent-host/src/host/host_task.h"
#include "helper/agent-host/src/host/lookups.h"
#include "helper/agent-host/src/host/messages.h"
#include "helper/agent-host/src/host/start.h"
#include "helper/agent-host/src/host/tasks/catch_up.h"
#include "helper/agent-host/src/host/tasks/heartbeat.h"
#include "helper/agent-host/src/relay/flow.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/threads.h"
#include "helper/agent-host/src/session/ops.h"
#include "test_support/relay_bench.h"
#include "test_support/two_hosts.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace test::relay_names;
using fakes::ScriptedAnswer;
using test::RelayHost;

Value kickoff_message() {
    return J(R"({"cid":"c1","role":"user","content":"build it","kickoff":true,"kickoff_push":"k1"})");
}
Value plain_message() { return J(R"({"cid":"c1","role":"user","content":"hello there"})"); }

// One fake workspace holding thread "t1", and this computer ("d1") holding its card chat; a claim
// written into a stored message settles for 300 ms.
struct Bench {
    fakes::RecordsApi api;
    int port = api.start();
    std::unique_ptr<RelayHost> host;

    explicit Bench(char const* backend = R"({"kind":"acp"})", ChatKey key = CardChat{"card1", "b1"},
                   RelayFlowLimits flow = {.claim_settle = 300ms}) {
        api.require_auth(false);
        Value record = J(R"({"id":"t1","user":"user-1"})");
        record["backend"] = J(backend);
        api.put("ai_chat_sessions", record);
        host = std::make_unique<RelayHost>(api, "d1", std::move(key), "t1", flow);
        test::LogCapture::get().clear();
    }
    // Puts the message into the thread (stored as "m1" when `stored`), lets it wait, and claims it.
    void claim(Value message, bool stored = true) {
        host->add_message(message, stored ? "m1" : "");
        {
            std::lock_guard lock(host->chat->state_mutex);
            host->chat->state.claims.offer(message_cid(message));
        }
        host->run(claim_relay(message, std::nullopt, host->chat));
    }
    std::size_t requests(std::string const& method, std::string const& path) const { return api.log_of(method, path).size(); }
    bool took_it() {
        return RelayHost::wait_until([&] { return host->agent_stub->prompt_count() == 1 && host->settled(); });
    }
    std::string local_claim(std::string const& cid = "c1") {
        return std::string(json::text_or_empty(json::member_or_null(host->message(cid), "relay_claim"), "device"));
    }
    // The message's stored form as the thread keeps it (its sync writes the message when it differs).
    std::string stored_form(std::string const& cid = "c1") { return host->run(stored_form_step(host->chat, cid)); }
    static Task<std::string> stored_form_step(HeldChatHandle chat, std::string cid) {
        auto locked = co_await lock_thread(chat->thread);
        auto const it = locked->synced.find(cid);
        co_return it == locked->synced.end() ? std::string() : it->second.text;
    }
    std::vector<std::string> log_lines(std::string const& prefix) {
        std::vector<std::string> out;
        for (auto const& l : test::LogCapture::get().lines())
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }
};

TEST(RelayClaim, TheKickoffClaimElseTheStoredClaimDecides) {
    struct Case {
        char const* name;
        char const* kickoff_answer;  // null: the fake's own answer {"claimed": true, ...}
        char const* stored_extra;    // the stored message's "extra"; null: no stored record (404)
        bool taken;
        char const* local_claim;    // the thread message's relay_claim device afterwards; "" none
        bool writes_claim = false;  // this device's claim goes into the stored message
    };
    Case const cases[] = {
        {"kickoff taken, whatever the stored claim", nullptr, R"({"relay_claim":{"device":"d2"}})", true, "d1"},
        {"kickoff held by another device", R"({"claimed":false,"device":"d2"})", R"({})", false, "d2"},
        {"kickoff not taken, nobody named", R"({"claimed":false})", R"({})", false, ""},
        {"kickoff not taken but naming this device", R"({"claimed":false,"device":"d1"})", R"({})", true, "d1"},
        {"no claimed flag, stored record free", R"({"ok":true})", R"({})", true, "d1", true},
        {"no claimed flag, stored claim of another device", R"({"ok":true})", R"({"relay_claim":{"device":"d2"}})", false,
         "d2"},
        {"no claimed flag, stored claim of this device", R"({"ok":true})", R"({"relay_claim":{"device":"d1"}})", true, "d1"},
        {"no claimed flag, withdrawn", R"({"ok":true})", R"({"relay_withdrawn":[]})", false, ""},
        {"no claimed flag, stored record gone", R"({"ok":true})", nullptr, false, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        if (c.kickoff_answer)
            b.api.script("POST", "/v1/agent-kickoffs/k1/claim", ScriptedAnswer{.status = 200, .body = c.kickoff_answer});
        if (c.stored_extra) {
            Value record = J(R"({"id":"m1","session":"t1"})");
            record["extra"] = J(c.stored_extra);
            b.api.put("ai_chat_messages", record);
        }
        b.claim(kickoff_message());
        EXPECT_EQ(b.requests("POST", "/v1/agent-kickoffs/k1/claim"), 1u);
        EXPECT_EQ(b.requests("PATCH", "/api/collections/ai_chat_messages/records/m1"), c.writes_claim ? 1u : 0u);
        if (c.taken) {
            ASSERT_TRUE(b.took_it());
            EXPECT_EQ(b.host->opener->opens(), 1u);
            EXPECT_TRUE(b.host->state().claims.taken("c1"));
        } else {
            EXPECT_TRUE(RelayHost::wait_until([&] { return b.host->settled(); }));
            EXPECT_EQ(b.host->opener->opens(), 0u);
            EXPECT_EQ(b.host->agent_stub->prompt_count(), 0u);
            EXPECT_FALSE(b.host->state().claims.taken("c1"));
            EXPECT_TRUE(b.api.log_of("PATCH", "/api/collections/").empty());
            EXPECT_TRUE(b.api.log_of("POST", "/v1/agent-kickoffs/k1/defer").empty());
            // Another device's claim shown here counts as stored: the thread's sync has nothing to write.
            if (*c.local_claim) EXPECT_EQ(b.stored_form(), history_json(b.host->message("c1")));
        }
        EXPECT_FALSE(b.host->state().claims.offered("c1"));
        EXPECT_EQ(b.local_claim(), c.local_claim);
    }
}

TEST(RelayClaim, AMessageWithoutAStoredRecordIsTakenWithoutAsking) {
    Bench b(R"({"kind":"acp"})", PlainChat{"t1"});
    b.claim(plain_message(), false);
    ASSERT_TRUE(b.took_it());
    EXPECT_TRUE(b.api.log_of("GET", "/api/collections/ai_chat_messages/").empty());
    EXPECT_EQ(b.local_claim(), "d1");
}

TEST(RelayClaim, AClaimWrittenIntoAFreeStoredMessageGoesOnOnlyWhenItStillStandsAfterTheSettlePeriod) {
    std::string const m1 = "/api/collections/ai_chat_messages/records/m1";
    auto answer = [](std::string body, int status = 200) { return ScriptedAnswer{.status = status, .body = std::move(body)}; };
    struct Case {
        char const* name;
        bool kickoff;  // a kickoff whose claim call names nobody: the stored message decides as well
        std::optional<ScriptedAnswer> read_back;  // none: the stored message as it is
        bool taken;
    };
    Case const cases[] = {
        {"its claim still stands", false, std::nullopt, true},
        {"another computer's claim landed later", false,
         answer(R"({"id":"m1","extra":{"note":"kept","relay_claim":{"device":"d2","at":"2026-01-01T00:00:00.000Z"}}})"),
         false},
        {"the message went meanwhile", false, answer(fakes::pb_error_body(404, "Not found."), 404), false},
        {"a kickoff, another computer's claim landed later", true,
         answer(R"({"id":"m1","extra":{"note":"kept","relay_claim":{"device":"d2","at":"2026-01-01T00:00:00.000Z"}}})"),
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(R"({"kind":"acp"})", c.kickoff ? ChatKey{CardChat{"card1", "b1"}} : ChatKey{PlainChat{"t1"}});
        if (c.kickoff)
            b.api.script("POST", "/v1/agent-kickoffs/k1/claim", ScriptedAnswer{.status = 200, .body = R"({"ok":true})"});
        b.api.put("ai_chat_messages", J(R"({"id":"m1","session":"t1","extra":{"note":"kept"}})"));
        // The claim is held on its way in; the read-back is scripted meanwhile, so it cannot be the
        // message's first read.
        b.api.gate("PATCH", m1);
        auto const message = c.kickoff ? kickoff_message() : plain_message();
        b.host->add_message(message, "m1");
        b.host->deliver(message);
        ASSERT_TRUE(RelayHost::wait_until([&] { return b.api.at_gate(); }));
        if (c.read_back) b.api.script("GET", m1, *c.read_back);
        b.api.open_gate();

        // The claim keeps the record's format: this device and when, beside what `extra` held; the
        // record's `device` (who wrote the message) is not written.
        auto const claims = b.api.log_of("PATCH", m1);
        ASSERT_EQ(claims.size(), 1u);
        auto const written = Value::parse(claims[0].body);
        EXPECT_FALSE(written.contains("device")) << claims[0].body;
        EXPECT_EQ(written["extra"]["note"], "kept");
        auto const& claim = written["extra"]["relay_claim"];
        EXPECT_EQ(claim["device"], "d1");
        EXPECT_TRUE(parse_timestamp_ms(json::text_or_empty(claim, "at"))) << claim.dump();

        if (c.taken) {
            ASSERT_TRUE(b.took_it());
            // The thread shows the claim the stored message holds.
            EXPECT_EQ(b.host->message("c1")["relay_claim"], claim);
            // Read back after the settle period, and once more once the session is open.
            auto const reads = b.api.log_of("GET", m1);
            ASSERT_EQ(reads.size(), 3u);
            EXPECT_GE(reads[1].at - claims[0].at, b.host->relay->options.flow.claim_settle);
            EXPECT_EQ(b.api.log_of("PATCH", m1).size(), 1u);
            continue;
        }
        // Let go without a word: no opening, no prompt, no notice, nothing written after the
        // read-back; the thread shows the claim that stands; the message no longer waits here.
        ASSERT_TRUE(RelayHost::wait_until([&] { return b.host->settled() && b.api.log_of("GET", m1).size() == 2; }));
        EXPECT_EQ(b.host->opener->opens(), 0u);
        EXPECT_EQ(b.host->agent_stub->prompt_count(), 0u);
        EXPECT_EQ(b.host->messages().size(), 1u);
        EXPECT_EQ(b.local_claim(), c.read_back->status == 200 ? "d2" : "");
        EXPECT_FALSE(b.host->state().claims.offered("c1"));
        EXPECT_FALSE(b.host->state().claims.taken("c1"));
        Strings sent;
        for (auto const& r : b.host->requests_sent(b.api)) sent.push_back(r.method + " " + r.path);
        Strings expected{"GET /api/collections/ai_chat_sessions/records/t1"};
        if (c.kickoff) expected.push_back("POST /v1/agent-kickoffs/k1/claim");
        for (auto const* step : {"GET ", "PATCH ", "GET "}) expected.push_back(step + m1);
        EXPECT_EQ(sent, expected);
    }
}

TEST(RelayClaim, AServerThreadIsDeclinedBeforeAnyKickoffCall) {
    Bench b(R"({"kind":"server"})");
    b.claim(kickoff_message());
    EXPECT_TRUE(RelayHost::wait_until([&] { return b.host->settled(); }));
    EXPECT_EQ(b.requests("GET", "/api/collections/ai_chat_sessions/records/t1"), 1u);
    EXPECT_EQ(b.requests("POST", "/v1/agent-kickoffs/"), 0u);
    EXPECT_EQ(b.host->opener->opens(), 0u);
    EXPECT_FALSE(b.host->state().claims.offered("c1"));
}

TEST(RelayClaim, AFailedReadTakesNothingAndTheMessageIsClaimedOnTheRetry) {
    RelayFlowLimits const limits{.retry_unit = 4ms, .claim_settle = 300ms};
    Bench b(R"({"kind":"acp"})", PlainChat{"t1"}, limits);
    b.api.put("ai_chat_messages", J(R"({"id":"m1","session":"t1","extra":{}})"));
    b.api.script("GET", "/api/collections/ai_chat_messages/records/m1",
                 ScriptedAnswer{.status = 503, .body = fakes::pb_error_body(503, "Service unavailable.")});
    b.claim(plain_message());
    // Nothing taken: the message still waits, unclaimed here.
    EXPECT_EQ(b.host->opener->opens(), 0u);
    EXPECT_TRUE(b.host->state().claims.offered("c1"));
    EXPECT_EQ(b.local_claim(), "");
    // The inbound handling runs again after the delay and the second read finds the message free; the
    // third reads back the claim written meanwhile, the fourth reads it once more before the work.
    ASSERT_TRUE(b.took_it());
    EXPECT_EQ(b.requests("GET", "/api/collections/ai_chat_messages/records/m1"), 4u);
    EXPECT_EQ(b.local_claim(), "d1");
    EXPECT_FALSE(b.host->state().claims.failures("c1") > 0);

    // A thread whose reads keep failing is given up after the tries, with one line.
    Bench failing(R"({"kind":"acp"})", PlainChat{"t1"}, limits);
    failing.api.script("GET", "/api/collections/ai_chat_sessions/records/t1",
                       ScriptedAnswer{.status = 503, .body = fakes::pb_error_body(503, "Service unavailable.")}, 100);
    failing.claim(plain_message());
    std::string const line = "agent host: could not settle the claim of message c1: Service unavailable. (503)";
    ASSERT_TRUE(RelayHost::wait_until([&] { return !failing.log_lines(line).empty() && failing.host->settled(); }));
    EXPECT_EQ(failing.requests("GET", "/api/collections/ai_chat_sessions/records/t1"), limits.claim_tries);
    EXPECT_EQ(failing.host->opener->opens(), 0u);
    EXPECT_FALSE(failing.host->state().claims.offered("c1"));
}

TEST(RelayClaim, AFolderPickInsideARootBecomesTheWorkingFolderAndOneOutsideIsRefused) {
    test::TempDir root;
    std::filesystem::create_directories(root.path() / "proj");
    test::TempDir elsewhere;
    auto const inside = (root.path() / "proj").string();

    Bench b(R"({"kind":"acp"})", PlainChat{"t1"});
    b.host->jobs->roots = {paths::RootEntry{"work", root.path().string()}};
    {
        std::lock_guard lock(b.host->chat->session->mutex);
        b.host->chat->session->state.session_id = "old";  // bound to an agent session already
    }
    Value message = plain_message();
    message["folders"] = Value::array({Value{{"path", elsewhere.path().string()}, {"computer", "desktop:d2"}},
                                       Value{{"path", inside}, {"computer", "desktop:d1"}}});
    b.claim(message, false);
    ASSERT_TRUE(b.took_it());
    EXPECT_EQ(b.host->agent_stub->closed, (std::vector<std::string>{"old"}));
    ASSERT_EQ(b.host->opener->asked.size(), 1u);
    EXPECT_EQ(std::filesystem::weakly_canonical(b.host->opener->asked[0].chosen_folder),
              std::filesystem::weakly_canonical(inside));
    EXPECT_EQ(b.log_lines("agent host: the session works in ").size(), 1u);

    // A pick outside every root is refused: the session keeps its folder.
    Bench outside(R"({"kind":"acp"})", PlainChat{"t1"});
    outside.host->jobs->roots = {paths::RootEntry{"work", root.path().string()}};
    Value far = plain_message();
    far["folders"] = Value::array({Value{{"path", elsewhere.path().string()}, {"computer", "desktop:d1"}}});
    outside.claim(far, false);
    ASSERT_TRUE(outside.took_it());
    EXPECT_EQ(outside.host->opener->asked.at(0).chosen_folder, "");
    EXPECT_EQ(outside.log_lines(fmt::format("agent host: the folder {} is outside this computer's storage roots",
                                            elsewhere.path().string()))
                  .size(),
              1u);
}

TEST(RelayClaim, OfTwoComputersExactlyOneTakesAKickoffAndTheOtherWritesNothing) {
    fakes::RecordsApi api;
    api.start();
    api.require_auth(false);
    api.claim_first_device_only(true);
    api.put("ai_chat_sessions", J(R"({"id":"t1","user":"user-1","backend":{"kind":"acp"}})"));
    test::TwoHosts hosts(api, CardChat{"card1", "b1"}, "t1", {.place_wait = 100ms});
    for (auto* h : {&hosts.first, &hosts.second}) h->add_message(kickoff_message());
    // Each computer's dispatcher hears of the message at the same time.
    hosts.second.deliver(kickoff_message());
    hosts.first.deliver(kickoff_message());
    ASSERT_TRUE(RelayHost::wait_until([&] {
        return hosts.first.agent_stub->prompt_count() + hosts.second.agent_stub->prompt_count() == 1 &&
               api.log_of("POST", "/v1/agent-kickoffs/k1/claim").size() == 2 && hosts.first.settled() &&
               hosts.second.settled();
    }));
    auto& taker = hosts.first.agent_stub->prompt_count() == 1 ? hosts.first : hosts.second;
    auto& other = &taker == &hosts.first ? hosts.second : hosts.first;
    EXPECT_EQ(other.opener->opens(), 0u);
    EXPECT_TRUE(taker.state().claims.taken("c1"));
    EXPECT_FALSE(other.state().claims.taken("c1"));
    EXPECT_EQ(std::string(json::text_or_empty(json::member_or_null(other.message("c1"), "relay_claim"), "device")),
              taker.device_id);
    // The declining computer wrote nothing: besides reads, only its kickoff claim went out.
    auto const sent = other.requests_sent(api);
    EXPECT_FALSE(sent.empty());
    for (auto const& r : sent)
        EXPECT_TRUE(r.method == "GET" || r.path == "/v1/agent-kickoffs/k1/claim") << r.method << " " << r.path;
}

// A stored message of thread "t1" waiting on every computer, and its cid.
struct Waiting {
    std::string cid, stored, text;
    Value message;
    std::int64_t seq = 0;  // the stored record's
};
// The order of the stored messages, across threads.
std::atomic<int> stored_seq{0};
Waiting waiting_message(fakes::RecordsApi& api, std::string const& cid, std::string const& thread = "t1") {
    Waiting w{cid, "m_" + thread + "_" + cid, "question " + thread + " " + cid + ".", Value(), ++stored_seq};
    api.put("ai_chat_messages", Value{{"id", w.stored}, {"session", thread}, {"role", "user"}, {"content", w.text},
                                      {"seq", w.seq}, {"extra", Value::object()}});
    w.message = Value{{"cid", cid}, {"role", "user"}, {"content", w.text}};
    return w;
}
std::string stored_claimer(fakes::RecordsApi const& api, std::string const& stored) {
    for (auto const& r : api.records("ai_chat_messages"))
        if (json::text_or_empty(r, "id") == stored)
            return std::string(json::text_or_empty(json::member_or_null(json::member_or_null(r, "extra"), "relay_claim"), "device"));
    return {};
}
std::size_t log_count(std::string const& prefix) {
    std::size_t n = 0;
    for (auto const& l : test::LogCapture::get().lines()) n += l.starts_with(prefix);
    return n;
}
// A write that takes `total`, half on its way to the workspace and half on its way back.
std::function<test::RelayHostJobs::Latency()> taking(std::chrono::milliseconds total) {
    return [total] { return test::RelayHostJobs::Latency{total / 2, total - total / 2}; };
}

TEST(RelayClaim, ALoneComputerAnswersEachMessageOnceHoweverLongItsClaimTakesToWrite) {
    constexpr auto kSettle = 100ms;  // nothing here depends on a write landing within it
    for (int const times : {1, 2, 5}) {
        SCOPED_TRACE(times);
        Bench b(R"({"kind":"acp"})", PlainChat{"t1"}, {.retry_unit = 4ms, .claim_settle = kSettle});
        b.host->jobs->write_latency = taking(kSettle * times);
        for (auto const* cid : {"c1", "c2", "c3"}) {
            SCOPED_TRACE(cid);
            auto const w = waiting_message(b.api, cid);
            b.host->add_message(w.message, w.stored);
            b.host->deliver(w.message);
            ASSERT_TRUE(RelayHost::wait_until([&] {
                return b.host->agent_stub->prompts_with(w.text) == 1 && b.host->settled() &&
                       b.host->state().claims.offered_cids().empty();
            }));
            EXPECT_EQ(stored_claimer(b.api, w.stored), "d1");
            EXPECT_EQ(b.local_claim(cid), "d1");
            // One write, the claim: nothing taken back.
            EXPECT_EQ(b.requests("PATCH", "/api/collections/ai_chat_messages/records/" + w.stored), 1u);
        }
        EXPECT_EQ(b.host->agent_stub->prompt_count(), 3u);
        EXPECT_EQ(log_count("agent host: could not"), 0u);
    }
}

TEST(RelayClaim, AClaimWhoseReadBackFailsIsAnsweredLaterOrTakenBackOnceTheTriesAreUsedUp) {
    RelayFlowLimits const limits{.retry_unit = 4ms, .claim_settle = 100ms};
    auto const unavailable = ScriptedAnswer{.status = 503, .body = fakes::pb_error_body(503, "Service unavailable.")};
    struct Case {
        char const* name;
        int failed_reads;  // after the claim was written
        bool answered;     // on that offer; else the claim is taken back and the next offer answers
    };
    Case const cases[] = {
        {"the read-back fails once", 1, true},
        {"every try's read fails", static_cast<int>(limits.claim_tries), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(R"({"kind":"acp"})", PlainChat{"t1"}, limits);
        auto const w = waiting_message(b.api, "c1");
        auto const path = "/api/collections/ai_chat_messages/records/" + w.stored;
        b.host->add_message(w.message, w.stored);
        b.api.gate("PATCH", path);
        b.host->deliver(w.message);
        ASSERT_TRUE(RelayHost::wait_until([&] { return b.api.at_gate(); }));
        b.api.script("GET", path, unavailable, c.failed_reads);
        b.api.open_gate();
        if (c.answered) {
            // The message waited here with its claim standing; the next try read that claim and took it.
            ASSERT_TRUE(b.took_it());
            EXPECT_EQ(b.requests("PATCH", path), 1u);
            EXPECT_EQ(stored_claimer(b.api, w.stored), "d1");
            EXPECT_EQ(b.local_claim(), "d1");
            continue;
        }
        // Given up: the claim is taken out of the record (the rest of `extra` stays) and out of the
        // thread's copy, which counts as stored, so the message is free for the next offer.
        ASSERT_TRUE(RelayHost::wait_until([&] { return b.requests("PATCH", path) == 2 && b.host->settled(); }));
        EXPECT_EQ(log_count("agent host: could not settle the claim of message c1"), 1u);
        auto const cleared = Value::parse(b.api.log_of("PATCH", path).at(1).body);
        EXPECT_EQ(cleared["extra"], Value::object());
        EXPECT_EQ(stored_claimer(b.api, w.stored), "");
        EXPECT_EQ(b.local_claim(), "");
        EXPECT_EQ(b.host->agent_stub->prompt_count(), 0u);
        EXPECT_FALSE(b.host->state().claims.offered("c1"));
        b.host->deliver(w.message);
        ASSERT_TRUE(b.took_it());
        EXPECT_EQ(stored_claimer(b.api, w.stored), "d1");
    }
}

// The host's stop begins while a claim whose write the workspace refused is to be tried again, or
// while that try waits for the workspace's answer: no claim is written after it, the try never comes
// back, and a message offered once the stop began starts nothing.
TEST(RelayClaim, OnceTheHostsStopBeganNoClaimIsWrittenOrTriedAgain) {
    RelayFlowLimits const limits{.retry_unit = 4ms, .claim_settle = 100ms};
    auto const unavailable = ScriptedAnswer{.status = 503, .body = fakes::pb_error_body(503, "Service unavailable.")};
    struct Case {
        char const* name;
        bool try_waits;  // the stop comes while the next try's read waits at the workspace; else before the try
    };
    Case const cases[] = {{"the try to come", false}, {"the try waiting for its read", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(R"({"kind":"acp"})", PlainChat{"t1"}, limits);
        // The thread is one the workspace stores, as the stop stores it once more (nothing of it is
        // written here: it is never ready).
        b.host = std::make_unique<RelayHost>(b.api, "d1", PlainChat{"t1"}, "t1", limits, nullptr, true);
        auto const w = waiting_message(b.api, "c1");
        auto const path = "/api/collections/ai_chat_messages/records/" + w.stored;
        b.host->add_message(w.message, w.stored);
        b.api.script("PATCH", path, unavailable);
        auto& relay = *b.host->relay;
        b.host->deliver(w.message);
        // The refused write leaves the message waiting here, its next try pending.
        ASSERT_TRUE(RelayHost::wait_until([&] {
            return b.requests("PATCH", path) == 1 && b.host->settled() && relay.tasks.running() == 1;
        }));
        if (c.try_waits) {
            // The try's read of the thread's messages.
            b.api.gate("GET", "/api/collections/ai_chat_messages/records");
            ASSERT_TRUE(RelayHost::wait_until([&] { return b.api.at_gate(); }));
        }
        auto host = host_new(b.host->relay, b.host->client, nullptr, nullptr, nullptr, std::make_shared<CreateBudget>(),
                             {}, b.host->io.get_executor());
        host->held.chats = {b.host->chat};
        b.host->run(finish_held_chats(host, 2000ms));
        if (c.try_waits) b.api.open_gate();
        ASSERT_TRUE(RelayHost::wait_until([&] { return relay.tasks.running() == 0; }));
        // Offered again after the stop: nothing starts.
        b.host->deliver(w.message);
        EXPECT_EQ(relay.tasks.running(), 0u);
        EXPECT_EQ(b.requests("PATCH", path), 1u);
        EXPECT_EQ(stored_claimer(b.api, w.stored), "");
        EXPECT_EQ(b.local_claim(), "");
        EXPECT_EQ(b.host->opener->opens(), 0u);
        EXPECT_EQ(b.host->agent_stub->prompt_count(), 0u);
    }
}

// Two computers, each first in its order (stale presence: each sees only itself), so both write their
// claims into the person's message at once.
struct Race {
    fakes::RecordsApi api;
    int port = api.start();
    std::unique_ptr<test::TwoHosts> hosts;
    explicit Race(std::chrono::milliseconds settle) {
        api.require_auth(false);
        api.put("ai_chat_sessions", J(R"({"id":"t1","user":"user-1","backend":{"kind":"acp"}})"));
        hosts = std::make_unique<test::TwoHosts>(api, PlainChat{"t1"}, "t1",
                                                 RelayFlowLimits{.place_wait = 0ms, .claim_settle = settle});
        hosts->first.jobs->desktops = {J(R"({"device":"d1"})")};
        hosts->second.jobs->desktops = {J(R"({"device":"d2"})")};
        test::LogCapture::get().clear();
    }
    std::size_t answers(Waiting const& w) {
        return hosts->first.agent_stub->prompts_with(w.text) + hosts->second.agent_stub->prompts_with(w.text);
    }
    bool settled() { return hosts->first.settled() && hosts->second.settled(); }
    void deliver(Waiting const& w) {
        for (auto* h : {&hosts->first, &hosts->second}) h->add_message(w.message, w.stored);
        hosts->second.deliver(w.message);
        hosts->first.deliver(w.message);
    }
};

TEST(RelayClaim, OfTwoSlowComputersTheOneWhoseClaimLandedLastAnswers) {
    // Both writes take longer than the settle period; the second lands within it of the first, so the
    // first reads the second's claim back. The margins are a second each, which a loaded machine keeps.
    constexpr auto kSettle = 2000ms;
    Race race(kSettle);
    race.hosts->first.jobs->write_latency = [] { return test::RelayHostJobs::Latency{4000ms, 0ms}; };
    race.hosts->second.jobs->write_latency = [] { return test::RelayHostJobs::Latency{5000ms, 0ms}; };
    auto const w = waiting_message(race.api, "c1");
    race.deliver(w);
    ASSERT_TRUE(RelayHost::wait_until([&] {
        return race.answers(w) == 1 && race.settled() && race.api.log_of("GET", "/api/collections/ai_chat_messages/").size() >= 5;
    }, 60'000ms));
    EXPECT_EQ(race.hosts->second.agent_stub->prompts_with(w.text), 1u);
    EXPECT_EQ(stored_claimer(race.api, w.stored), "d2");
    // The first let it go, showing the claim that stands.
    EXPECT_EQ(race.hosts->first.opener->opens(), 0u);
    EXPECT_EQ(std::string(json::text_or_empty(json::member_or_null(race.hosts->first.message("c1"), "relay_claim"), "device")), "d2");
}

TEST(RelayClaim, OfAQuickAndASlowComputerOneAnswersUnlessTheSlowClaimLandsAfterTheQuickOneStarted) {
    constexpr auto kSettle = 300ms;
    auto const m1 = [](Waiting const& w) { return "/api/collections/ai_chat_messages/records/" + w.stored; };
    {
        SCOPED_TRACE("the slow claim lands while the quick computer opens its session");
        Race race(kSettle);
        auto const w = waiting_message(race.api, "c1");
        auto* api = &race.api;
        auto const path = m1(w);
        // The quick computer writes its claim once the slow one has read the message free; the slow
        // claim reaches the workspace only once the quick computer opens its session, which waits for
        // it to land. Each step waits for the one before, so a loaded machine keeps the order.
        auto opening = std::make_shared<std::atomic<bool>>(false);
        race.hosts->first.jobs->write_latency = [api, path] {
            RelayHost::wait_until([&] { return api->log_of("GET", path).size() >= 2; }, 30'000ms);
            return test::RelayHostJobs::Latency{};
        };
        race.hosts->second.jobs->write_latency = [opening] {
            RelayHost::wait_until([&] { return opening->load(); }, 30'000ms);
            return test::RelayHostJobs::Latency{};
        };
        race.hosts->first.opener->on_open = [api, path, opening] {
            opening->store(true);
            RelayHost::wait_until([&] { return api->log_of("PATCH", path).size() == 2; }, 30'000ms);
        };
        race.deliver(w);
        ASSERT_TRUE(RelayHost::wait_until([&] { return race.answers(w) == 1 && race.settled(); }));
        EXPECT_EQ(race.hosts->second.agent_stub->prompts_with(w.text), 1u);
        EXPECT_EQ(stored_claimer(race.api, w.stored), "d2");
        // The quick one read the claim once more before its work and let the message go, showing that
        // claim; its own copy of the message was never written back.
        auto& quick = race.hosts->first;
        EXPECT_EQ(std::string(json::text_or_empty(json::member_or_null(quick.message("c1"), "relay_claim"), "device")), "d2");
        std::size_t writes = 0;
        for (auto const& r : quick.requests_sent(race.api)) writes += r.method == "PATCH" && r.path == m1(w);
        EXPECT_EQ(writes, 1u);
        EXPECT_EQ(log_count("agent host: another computer's claim of message c1 landed after this one's"), 1u);
    }
    {
        // The case the workspace's lack of a conditional write leaves: the slow claim lands after the
        // quick computer's last read, when its turn already ran. Both answer; neither leaves it unanswered.
        SCOPED_TRACE("the slow claim lands after the quick computer started its work");
        Race race(kSettle);
        auto const w = waiting_message(race.api, "c1");
        race.api.gate("PATCH", m1(w));
        race.deliver(w);
        ASSERT_TRUE(RelayHost::wait_until([&] { return race.api.at_gate() && race.answers(w) == 1; }));
        race.api.open_gate();
        ASSERT_TRUE(RelayHost::wait_until([&] { return race.answers(w) == 2 && race.settled(); }));
    }
}

// The soak: messages in several chats at once, each written to every computer, whose claim writes
// take a random time each. A computer's agent writes its reply into the workspace as the prompt
// reaches it; each computer runs the catch-up and sees the others on a presence board, where one that
// went (killed or stopped) is seen no more. One computer may fail between its claim write and its
// first reply; every message is answered, and the doubles are counted. A computer started again
// loads each chat's thread from the workspace: before its first catch-up pass, while it runs, or
// when the pass offers the chat a message, as the seed decides per chat. In some rows every thread is
// pinned to the first computer, whose heartbeat keeps the threads' liveness stamps moving while it
// runs (each computer runs its heartbeat, and its copy of a thread's record follows the workspace's,
// as the realtime feed keeps it); in some the first computer's clock is 2 minutes off the others'.
// The workspace never moves a thread's `last_active` for a person's message.
enum class Failure {
    None,
    Kill,          // killed at a random moment, nothing more done (with one computer: started again)
    Stop,          // stopped at a random moment: the stop takes back what it will not answer
    TakeBacksFail, // its reads and writes fail for a stretch right after its first claim lands
    LateWrites,    // some claim writes are answered as failed and land up to 3 settle periods later
    KillThenMore,  // killed as its first prompt comes (its claim stands); one or two more messages come
                   // into each thread while it is down; started again
    KillBefore,    // killed just before the first round's messages come
};

struct SoakFigures {
    std::size_t messages = 0, unanswered = 0, doubles = 0;
    std::size_t late_doubles = 0;  // of the doubles, those owed to a claim that landed late
};

// Every computer's presence as its publisher would keep it: seen now, or when it went, by its own clock.
struct PresenceBoard {
    std::mutex mutex;
    std::map<std::string, std::optional<std::int64_t>> went_at;
    std::map<std::string, std::int64_t> ahead_ms;
    Records live() {
        std::lock_guard lock(mutex);
        Records out;
        for (auto const& [device, went] : went_at)
            out.push_back(Value{{"device", device}, {"seen", iso_timestamp_ms((went ? *went : now_ms()) + ahead_ms[device])}});
        return out;
    }
    void mark(std::string const& device, bool gone, std::int64_t ahead = 0) {
        std::lock_guard lock(mutex);
        went_at[device] = gone ? std::optional<std::int64_t>(now_ms()) : std::nullopt;
        if (!gone) ahead_ms[device] = ahead;
    }
};

// One computer: its relay host holding a chat of every thread, the host's catch-up over those chats.
struct SoakComputer {
    std::unique_ptr<RelayHost> relay;
    std::vector<HeldChatHandle> chats;
    std::shared_ptr<Host> host;
    HostTask catch_up, heartbeat;
    std::atomic<bool> gone{false};
};

struct SoakRow {
    char const* name;
    Failure failure;
    int computers, chats, rounds;
    std::chrono::milliseconds settle, most_latency;
    bool once;  // no message is answered twice: every write lands within the settle period, with a
                // second to spare, or one computer serves the threads
    bool pinned = false;           // every thread pinned to the first computer
    std::int64_t first_ahead = 0;  // how far the first computer's clock is ahead of the others' (ms)
    std::chrono::milliseconds reply_after{0};  // how long after its prompt a turn's reply is stored
};

// The thread's stored messages that it does not hold yet, taken in as they are stored, in order: a
// chat's load from the workspace at a start.
Task<std::expected<void, PbError>> load_stored(fakes::RecordsApi const& api, ThreadHandle thread) {
    auto records = api.records("ai_chat_messages");
    std::ranges::stable_sort(records, {}, [](Value const& r) { return record_seq(r); });
    auto locked = co_await lock_thread(thread);
    for (auto const& record : records) {
        std::string const id(json::text_or_empty(record, "id"));
        if (json::text_or_empty(record, "session") != locked->session_id || !string_map_get(*locked, id).empty()) continue;
        auto message = message_from_record(record);
        message["cid"] = "r_" + id;
        // A record another writer made is theirs: the sync writes no more than the relay's fields of it.
        locked->synced["r_" + id] = SyncedMessage{id, history_json(message), record_seq(record),
                                                  json::text_or_empty(record, "device") != thread->device};
        if (record_seq(record) > locked->next_seq) locked->next_seq = record_seq(record);
        locked->messages.push_back(std::move(message));
    }
    co_return std::expected<void, PbError>{};
}

// The reply a turn stores for its prompt: the computer's, naming the stored person's messages it
// answers (those its prompt held).
Value stand_in_reply(std::string const& thread, std::string const& device, Strings const& answers) {
    Value named = Value::array();
    for (auto const& id : answers) named.push_back(id);
    return Value{{"session", thread},   {"role", "assistant"},
                 {"device", device},    {"content", "done"},
                 {"seq", ++stored_seq}, {"extra", {{"relay_reply_to", std::move(named)}}}};
}

// The person's message comes into the thread as the realtime feed's create puts it there, as the
// person's (the sync writes no more than the relay's fields of it): unless the thread holds its record
// already (a catch-up pass that read it first took it in), when that copy stands. The copy to hand on, none
// when it went meanwhile.
Task<Value> take_in_message(HeldChatHandle chat, Waiting w) {
    auto locked = co_await lock_thread(chat->thread);
    if (auto const cid = string_map_get(*locked, w.stored); !cid.empty()) {
        auto const* held = message_by_cid(locked->messages, cid);
        co_return held ? *held : Value();
    }
    locked->synced[w.cid] =
        SyncedMessage{w.stored, history_json(w.message), static_cast<std::uint64_t>(w.seq), true};
    // The thread's own records come after it, as they do after a record the feed brings.
    if (static_cast<std::uint64_t>(w.seq) > locked->next_seq)
        locked->next_seq = static_cast<std::uint64_t>(w.seq);
    locked->messages.push_back(w.message);
    co_return w.message;
}

// The workspace's record of the thread `id`; none when it has none.
Value stored_thread_record(fakes::RecordsApi const& api, std::string const& id) {
    for (auto const& r : api.records("ai_chat_sessions"))
        if (json::text_or_empty(r, "id") == id) return r;
    return Value();
}

// The chat's copy of its thread record becomes the workspace's, as the realtime feed delivers it.
Task<void> copy_thread_record(HeldChatHandle chat, Value record) {
    auto locked = co_await lock_thread(chat->thread);
    if (record.is_object()) locked->session_record = std::move(record);
}

// Whether a second answer of the stored message is owed to a claim that landed late: a claim of one
// of the two computers landed after the other had read its own claim back, or each read its own
// claim back (a claim that came to the workspace before the other's read may be stored after it). A
// loaded machine may delay one computer's claim past the other's read-back, however quick the writes.
bool claim_landed_late(fakes::RecordsApi const& api, RelayHost const& a, RelayHost const& b, std::string const& stored) {
    if (a.device_id == b.device_id) return false;
    auto const path = "/api/collections/ai_chat_messages/records/" + stored;
    auto claimer_of = [](std::string const& answer) {
        auto const record = Value::parse(answer, nullptr, false);
        return std::string(
            json::text_or_empty(json::member_or_null(json::member_or_null(record, "extra"), "relay_claim"), "device"));
    };
    // `c` read its own claim back, and no read of it before its claim showed the other's.
    auto raced = [&](RelayHost const& c, RelayHost const& other) {
        auto const sent = c.requests_sent(api);
        std::optional<std::chrono::steady_clock::time_point> claimed;
        for (auto const& r : sent)
            if (r.method == "PATCH" && r.path == path && claimer_of(r.body) == c.device_id) {
                claimed = r.at;
                break;
            }
        bool own = false;
        for (auto const& r : sent) {
            if (r.method != "GET" || r.path != path || r.answer.empty()) continue;
            auto const by = claimer_of(r.answer);
            if (by == other.device_id && (!claimed || r.at < *claimed)) return false;
            own = own || (claimed && r.at > *claimed && by == c.device_id);
        }
        return own;
    };
    if (raced(a, b) && raced(b, a)) return true;
    auto claims_of = [&](RelayHost const& c) {
        std::vector<std::chrono::steady_clock::time_point> out;
        for (auto const& r : c.requests_sent(api)) {
            if (r.method != "PATCH" || r.path != path) continue;
            auto const body = Value::parse(r.body);
            auto const& claim = json::member_or_null(json::member_or_null(body, "extra"), "relay_claim");
            if (json::text_or_empty(claim, "device") == c.device_id) out.push_back(r.at);
        }
        return out;
    };
    auto read_back_before = [&](RelayHost const& reader, std::chrono::steady_clock::time_point landed) {
        auto const own = claims_of(reader);
        if (own.empty()) return false;
        for (auto const& r : reader.requests_sent(api))
            if (r.method == "GET" && r.path == path && r.at > own.front() && r.at < landed) return true;
        return false;
    };
    for (auto const& [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}})
        for (auto const landed : claims_of(*y))
            if (read_back_before(*x, landed)) return true;
    return false;
}

class Soak {
public:
    Soak(SoakRow const& row, std::uint32_t seed) : m_row(row), m_rng(seed) {
        api.start(192);  // every computer's chats at once, each connection kept open a while
        api.require_auth(false);
        // Active a while ago: the periodic passes list no thread, the first pass after a start does.
        m_active = window_start_text(now_ms() - 25'000);
        for (int c = 0; c < row.chats; ++c) {
            threads.push_back("t" + std::to_string(c));
            Value record{{"id", threads.back()}, {"user", "user-1"}, {"last_active", m_active}, {"backend", {{"kind", "acp"}}}};
            if (row.pinned) {
                record["backend"]["device"] = "d1";
                record["relay_seen"] = iso_timestamp_ms(now_ms() + row.first_ahead);
            }
            api.put("ai_chat_sessions", record);
        }
        for (int k = 0; k < row.computers; ++k) add_computer("d" + std::to_string(k + 1), seed + static_cast<std::uint32_t>(k));
        if (row.pinned) m_feed = std::thread([this] { feed(); });
    }
    ~Soak() {
        m_feeding = false;
        if (m_feed.joinable()) m_feed.join();
        join_restarts();
        for (auto& c : computers) {
            c->catch_up.abort();
            c->heartbeat.abort();
        }
        computers.clear();  // their runtimes end before the presence board they read goes
    }

    // How many threads' `last_active` moved since the row began.
    std::size_t moved_threads() {
        return static_cast<std::size_t>(std::ranges::count_if(api.records("ai_chat_sessions"), [&](Value const& r) {
            return json::text_or_empty(r, "last_active") != m_active;
        }));
    }

    SoakFigures run() {
        SoakFigures figures;
        for (int r = 0; r < m_row.rounds; ++r) {
            std::vector<Waiting> round;
            std::size_t first = 0;  // the round's first message in m_round
            {
                std::lock_guard lock(m_mutex);
                m_round_number = r;
                first = m_round.size();
                for (auto const& t : threads) {
                    round.push_back(waiting_message(api, "c" + std::to_string(r), t));
                    m_thread_of[round.back().stored] = t;
                    m_round.push_back(round.back());
                }
            }
            // With the messages that came while a computer was down.
            auto all_of_round = [&] {
                std::lock_guard lock(m_mutex);
                return std::vector<Waiting>(m_round.begin() + static_cast<std::ptrdiff_t>(first), m_round.end());
            };
            if (r == 0) arm_failure();
            // The computers running as the round's messages come: a computer started again meanwhile
            // finds them in the workspace, as its start's catch-up does.
            auto const here = living();
            std::map<SoakComputer*, std::vector<Value>> held;
            for (auto* c : here)
                for (std::size_t t = 0; t < threads.size(); ++t)
                    held[c].push_back(run_while_there(*c, take_in_message(c->chats[t], round[t])).value_or(Value()));
            for (std::size_t t = 0; t < threads.size(); ++t)
                for (auto* c : here)
                    if (held[c][t].is_object()) deliver(*c, t, held[c][t]);
            // What keeps the round from its end: a chat that has not settled or still has a message
            // without a reply waiting for a claim (one another computer answered meanwhile may stay
            // marked, and is never taken), or a message without a reply; empty once the round is done.
            auto holding = [&]() -> std::string {
                for (auto& c : living())
                    for (auto const& chat : c->chats) {
                        if (!RelayHost::settled(*chat)) return fmt::format("{} has not settled a chat", c->relay->device_id);
                        std::set<std::string> pending;
                        {
                            std::lock_guard lock(chat->state_mutex);
                            pending = chat->state.claims.offered_cids();
                        }
                        for (auto const& cid : pending)
                            if (!answered_cid(cid)) return fmt::format("{} has {} waiting in a chat", c->relay->device_id, cid);
                    }
                for (auto const& w : all_of_round())
                    if (replies(w) == 0) return fmt::format("{} has no reply", w.stored);
                return {};
            };
            // A generous limit: a loaded machine may take minutes over a round of the larger rows.
            bool const done = RelayHost::wait_until([&] { return holding().empty(); }, 240'000ms);
            EXPECT_TRUE(done) << "round " << r << ": " << holding();
            for (auto const& w : all_of_round()) {
                ++figures.messages;
                auto const n = replies(w);
                figures.unanswered += n == 0;
                figures.doubles += n > 1;
                if (n < 2) continue;
                bool const late = landed_late(w.stored);
                figures.late_doubles += late;
                if (m_row.once)
                    std::cout << fmt::format("{} answered {} times{}:\n{}", w.stored, n,
                                             late ? ", a claim having landed after another computer read its own back"
                                                  : "",
                                             requests_on(w.stored));
            }
            if (!done) break;
        }
        return figures;
    }

    void note_prompt(std::string const& device, std::string const& prompt) {
        std::lock_guard lock(m_mutex);
        for (auto const& w : m_round)
            if (prompt.find(w.text) != std::string::npos) m_prompts_of[w.stored].emplace_back(std::chrono::steady_clock::now(), device);
    }
    // Every computer's requests about the stored message, in order, each with when it came, and the
    // prompts that held it.
    std::string requests_on(std::string const& stored) {
        std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;
        for (auto const* c : everyone())
            for (auto const& r : c->relay->requests_sent(api))
                if (r.path.ends_with("/" + stored))
                    lines.emplace_back(r.at, fmt::format("{} {} {} {}", c->relay->device_id, r.method, r.path, r.body));
        {
            std::lock_guard lock(m_mutex);
            for (auto const& [at, device] : m_prompts_of[stored]) lines.emplace_back(at, device + " prompted");
        }
        std::ranges::sort(lines);
        std::string out;
        for (auto const& [at, line] : lines)
            out += fmt::format("  {:.3f} s {}\n", std::chrono::duration<double>(at - m_started).count(), line);
        return out;
    }

    // The messages that came into the threads while a computer was down.
    std::size_t more_messages() {
        std::lock_guard lock(m_mutex);
        return m_more;
    }

    fakes::RecordsApi api;
    std::vector<std::string> threads;
    std::vector<std::unique_ptr<SoakComputer>> computers;

private:
    std::chrono::milliseconds settle() const { return m_row.settle; }
    // The computers as they stand now, those gone too; a restart adds one from a thread of its own.
    std::vector<SoakComputer*> everyone() {
        std::lock_guard lock(m_computers_mutex);
        std::vector<SoakComputer*> out;
        for (auto& c : computers) out.push_back(c.get());
        return out;
    }
    std::vector<SoakComputer*> living() {
        auto out = everyone();
        std::erase_if(out, [](SoakComputer const* c) { return c->gone.load(); });
        return out;
    }
    // The step's result on the computer's runtime; none once the computer went meanwhile (a kill
    // stops its runtime, and the step never ends).
    template <class T>
    std::optional<T> run_while_there(SoakComputer& c, Task<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto result = promise->get_future();
        asio::co_spawn(c.relay->io, std::move(task), [promise](std::exception_ptr e, T value) {
            if (e) promise->set_exception(e);
            else promise->set_value(std::move(value));
        });
        auto const ready = [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        if (!RelayHost::wait_until([&] { return c.gone.load() || ready(); }, 60'000ms))
            throw std::runtime_error(fmt::format("a step on {} did not finish within 60 s", c.relay->device_id));
        if (!ready()) return std::nullopt;
        return result.get();
    }
    void deliver(SoakComputer& c, std::size_t thread, Value const& message) {
        auto done = [](Task<void> step) -> Task<int> {
            co_await std::move(step);
            co_return 0;
        };
        if (!c.gone.load()) (void)run_while_there(c, done(RelayHost::delivering(c.chats[thread], message)));
    }
    std::size_t replies(Waiting const& w) {
        std::lock_guard lock(m_mutex);
        return m_replies[w.stored];
    }
    // Whether every answer of the stored message after the first is owed to a claim that landed late.
    bool landed_late(std::string const& stored) {
        std::vector<std::string> by;
        {
            std::lock_guard lock(m_mutex);
            by = m_repliers[stored];
        }
        auto relay_of = [&](std::string const& device) -> RelayHost const* {
            std::lock_guard lock(m_computers_mutex);
            for (auto const& c : computers)
                if (c->relay->device_id == device) return c->relay.get();
            return nullptr;
        };
        auto const* first = by.empty() ? nullptr : relay_of(by.front());
        for (std::size_t n = 1; n < by.size(); ++n) {
            auto const* other = relay_of(by[n]);
            if (!first || !other || !claim_landed_late(api, *first, *other, stored)) return false;
        }
        return first != nullptr;
    }
    // Whether the message of the chat's `cid` (as added, or as loaded from the workspace) has a reply.
    bool answered_cid(std::string const& cid) {
        std::lock_guard lock(m_mutex);
        for (auto const& w : m_round)
            if (w.cid == cid || "r_" + w.stored == cid) return m_replies[w.stored] > 0;
        return false;
    }
    // The agent's reply to the prompt, stored as the turn's reply is: one for the turn, naming the
    // person's messages its prompt held.
    void reply(std::string const& device, std::string const& prompt) {
        std::lock_guard lock(m_mutex);
        Strings held;
        for (auto const& w : m_round) {
            if (prompt.find(w.text) == std::string::npos) continue;
            ++m_replies[w.stored];
            m_repliers[w.stored].push_back(device);
            held.push_back(w.stored);
        }
        if (!held.empty())
            api.put("ai_chat_messages", stand_in_reply(m_thread_of[held.front()], device, held));
    }

    // `restarted`: a computer started again, whose chats load their threads from the workspace.
    SoakComputer& add_computer(std::string const& device, std::uint32_t seed, bool restarted = false) {
        auto c = std::make_unique<SoakComputer>();
        // A pin lapses in two seconds at the least, well past a loaded machine's pauses in a heartbeat.
        auto const lapse = m_row.pinned ? std::max<std::chrono::milliseconds>(6 * settle(), 2000ms) : 6 * settle();
        RelayFlowLimits const flow{.place_wait = 0ms, .retry_unit = 4ms, .claim_settle = settle(), .claim_lapse = lapse,
                                   .pin_lapse = lapse};
        auto const ahead = device == "d1" ? m_row.first_ahead : 0;
        auto clock = [ahead] { return now_ms() + ahead; };
        c->relay = std::make_unique<RelayHost>(api, device, PlainChat{threads[0]}, threads[0], flow, [&](RelayOptions& o) {
            o.wall_ms = clock;
            if (m_row.pinned) o.heartbeat = HeartbeatLimits{.period = lapse / 8, .quiet = lapse / 10};
        });
        auto& h = *c->relay;
        m_board.mark(device, false, ahead);
        h.jobs->live_now = [board = &m_board] { return board->live(); };
        h.jobs->write_latency = [rng = std::mt19937(seed), most = m_row.most_latency]() mutable {
            auto const total = std::uniform_int_distribution<std::int64_t>(0, most.count())(rng);
            auto const there = std::uniform_int_distribution<std::int64_t>(0, total)(rng);
            return test::RelayHostJobs::Latency{std::chrono::milliseconds(there), std::chrono::milliseconds(total - there)};
        };
        auto* self = c.get();
        h.agent_stub->on_prompt = [this, self, device](std::string const& prompt) {
            note_prompt(device, prompt);
            auto* expected = self;
            if (m_fail_at_prompt.compare_exchange_strong(expected, nullptr)) {
                fail(*self);  // before its reply
                return;
            }
            if (self->gone.load()) return;
            if (m_row.reply_after == 0ms) return reply(device, prompt);
            // A turn that takes a while: its reply is stored later, unless the computer went meanwhile.
            auto later = [](Soak* soak, SoakComputer* self, std::string device, std::string prompt,
                            std::chrono::milliseconds after) -> Task<void> {
                co_await sleep_for(after);
                if (!self->gone.load()) soak->reply(device, prompt);
            };
            asio::co_spawn(self->relay->io, later(this, self, device, prompt, m_row.reply_after), asio::detached);
        };
        c->chats.push_back(h.chat);
        for (std::size_t t = 1; t < threads.size(); ++t) c->chats.push_back(h.add_chat(PlainChat{threads[t]}, threads[t]));
        h.load = [api = &api](ThreadHandle thread) { return load_stored(*api, std::move(thread)); };
        if (!restarted) {
            // Held since before the soak: the test puts their messages in.
            for (auto const& chat : c->chats) chat->thread_loaded = true;
        } else {
            std::mt19937 rng(seed);
            for (auto const& chat : c->chats) {
                auto const when = std::uniform_int_distribution<int>(0, 2)(rng);
                if (when == 0) {
                    (void)h.run(open_relayed_thread(chat));  // before the first pass
                } else if (when == 1) {
                    auto const after = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng));
                    auto later = [](HeldChatHandle chat, std::chrono::milliseconds after) -> Task<void> {
                        co_await sleep_for(after);
                        (void)co_await open_relayed_thread(chat);  // about when the first pass runs
                    };
                    asio::co_spawn(h.io.get_executor(), later(chat, after), asio::detached);
                }  // else: loaded when a pass offers the chat a message
            }
        }
        c->host = host_new(h.relay, h.client, nullptr, nullptr, nullptr, std::make_shared<CreateBudget>(), {},
                           h.io.get_executor());
        c->host->held.chats = c->chats;
        c->host->task_parts.now_ms = clock;
        c->host->catch_up.host_started = clock();
        c->catch_up = HostTask::spawn(h.io.get_executor(), catch_up_task(c->host, CatchUpLimits{.period = 250ms}));
        if (m_row.pinned) {
            for (auto const& chat : c->chats) h.run(copy_thread_record(chat, stored_thread(thread_of(chat))));
            c->heartbeat = HostTask::spawn(h.io.get_executor(), relay_heartbeat_task(c->host));
        }
        computers.push_back(std::move(c));
        return *computers.back();
    }

    std::string thread_of(HeldChatHandle const& chat) { return std::get<PlainChat>(chat->key).session_record_id; }
    Value stored_thread(std::string const& id) { return stored_thread_record(api, id); }
    void feed() {
        while (m_feeding) {
            for (auto* c : living())
                for (auto const& chat : c->chats)
                    asio::co_spawn(c->relay->io, copy_thread_record(chat, stored_thread(thread_of(chat))), asio::detached);
            std::this_thread::sleep_for(50ms);
        }
    }

    // The row's failure, on the first computer, from its first claim write of the first round on.
    void arm_failure() {
        if (m_row.failure == Failure::None) return;
        auto& victim = *everyone().front();
        if (m_row.failure == Failure::KillBefore) {
            // Its heartbeat has stamped the threads once more (pinned rows), then it goes.
            auto const first = stored_thread(threads[0])["relay_seen"];
            RelayHost::wait_until([&] { return !m_row.pinned || stored_thread(threads[0])["relay_seen"] != first; });
            fail(victim);
            return;
        }
        auto& jobs = *victim.relay->jobs;
        auto const unit = settle().count();
        if (m_row.failure == Failure::KillThenMore) {
            m_fail_at_prompt = &victim;
            return;
        }
        if (m_row.failure == Failure::LateWrites) {
            for (auto* c : everyone())
                c->relay->jobs->late_write = [rng = std::mt19937(m_rng()), unit]() mutable -> std::optional<std::chrono::milliseconds> {
                    if (std::uniform_int_distribution<int>(0, 9)(rng) >= 3) return std::nullopt;
                    return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, 3 * unit)(rng));
                };
            return;
        }
        auto const latency = jobs.write_latency;
        if (m_row.failure == Failure::TakeBacksFail) {
            // From the end of its first claim write on, for 15 to 40 settle periods: its tries at the
            // claim run out within it, and those at taking the claim back end within it or after it.
            auto window = std::make_shared<std::pair<std::atomic<std::int64_t>, std::atomic<std::int64_t>>>(0, 0);
            auto const stretch = std::uniform_int_distribution<std::int64_t>(15 * unit, 40 * unit)(m_rng);
            jobs.write_latency = [latency, window, stretch]() mutable {
                auto const l = latency();
                if (window->first.load() == 0) {
                    auto const from = now_ms() + (l.there + l.back).count();
                    window->first.store(from);
                    window->second.store(from + stretch);
                }
                return l;
            };
            jobs.refuse = [window] {
                auto const now = now_ms();
                return window->first.load() != 0 && now >= window->first.load() && now < window->second.load();
            };
            return;
        }
        // Kill or stop: at a random moment after its first claim write begins, or as its first prompt
        // arrives, whichever comes first.
        auto const after = std::chrono::milliseconds(
            std::uniform_int_distribution<std::int64_t>(0, unit + m_row.most_latency.count())(m_rng));
        m_fail_at_prompt = &victim;
        auto armed = std::make_shared<std::atomic<bool>>(false);
        jobs.write_latency = [this, latency, armed, after, v = &victim]() mutable {
            if (!armed->exchange(true)) {
                auto ex = v->relay->io.get_executor();
                auto later = [](Soak* soak, SoakComputer* v, std::chrono::milliseconds after) -> Task<void> {
                    co_await sleep_for(after);
                    soak->fail(*v);
                };
                asio::co_spawn(ex, later(this, v, after), asio::detached);
            }
            return latency();
        };
    }

    // The failure itself, on the victim's runtime.
    void fail(SoakComputer& victim) {
        if (victim.gone.exchange(true)) return;
        m_fail_at_prompt = nullptr;
        auto const device = victim.relay->device_id;
        m_board.mark(device, true);
        if (m_row.failure == Failure::Stop) {
            auto stop = [](SoakComputer* v, Soak* soak) -> Task<void> {
                for (auto const& chat : v->chats) co_await take_back_unanswered_claims(chat);
                v->relay->io.stop();
                soak->after_failure(*v);
            };
            asio::co_spawn(victim.relay->io.get_executor(), stop(&victim, this), asio::detached);
            return;
        }
        victim.relay->io.stop();  // as a kill -9 leaves it: nothing more runs there
        after_failure(victim);
    }
    // A lone computer is started again, within the catch-up's window (once more messages came, for
    // that row).
    void after_failure(SoakComputer& victim) {
        if (m_row.computers != 1) return;
        std::lock_guard lock(m_restart_mutex);
        m_restarts.push_back(std::thread([this, device = victim.relay->device_id, seed = m_rng()] {
            if (m_row.failure == Failure::KillThenMore) add_messages_meanwhile(seed);
            std::lock_guard inner(m_computers_mutex);
            add_computer(device, seed, true);
        }));
    }
    // One or two more messages in each thread, as the seed decides per thread.
    void add_messages_meanwhile(std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::lock_guard lock(m_mutex);
        for (auto const& t : threads) {
            for (int k = std::uniform_int_distribution<int>(1, 2)(rng); k > 0; --k) {
                auto w = waiting_message(api, fmt::format("c{}-more{}", m_round_number, k), t);
                m_thread_of[w.stored] = t;
                m_round.push_back(std::move(w));
                ++m_more;
            }
        }
    }

public:
    void join_restarts() {
        std::vector<std::thread> threads_to_join;
        {
            std::lock_guard lock(m_restart_mutex);
            threads_to_join.swap(m_restarts);
        }
        for (auto& t : threads_to_join) t.join();
    }

private:
    SoakRow const m_row;
    std::chrono::steady_clock::time_point const m_started = std::chrono::steady_clock::now();
    std::mt19937 m_rng;
    PresenceBoard m_board;
    std::mutex m_mutex;  // the round's messages and their replies
    int m_round_number = 0;
    std::size_t m_more = 0;
    std::vector<Waiting> m_round;
    std::map<std::string, std::string> m_thread_of;
    std::map<std::string, std::size_t> m_replies;
    std::map<std::string, std::vector<std::string>> m_repliers;  // who answered each, in order
    std::map<std::string, std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>>> m_prompts_of;
    std::atomic<SoakComputer*> m_fail_at_prompt{nullptr};
    std::mutex m_computers_mutex;  // held while a computer is added after the start
    std::mutex m_restart_mutex;
    std::vector<std::thread> m_restarts;
    std::string m_active;  // every thread's `last_active`
    std::atomic<bool> m_feeding{true};
    std::thread m_feed;
};

// A soak setting from the environment; none when unset or empty.
std::optional<std::string> soak_setting(char const* name) {
    auto const* v = std::getenv(name);
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
}

// The soak's seed: PALVENOR_SOAK_SEED's number; one drawn for "random", or without it when there is no
// `fallback`. Anything else stops the test, named.
std::uint32_t soak_seed(std::optional<std::uint32_t> fallback) {
    auto const given = soak_setting("PALVENOR_SOAK_SEED");
    if (!given) return fallback ? *fallback : std::random_device{}();
    if (*given == "random") return std::random_device{}();
    std::uint32_t seed = 0;
    auto const [end, error] = std::from_chars(given->data(), given->data() + given->size(), seed);
    if (error != std::errc() || end != given->data() + given->size())
        throw std::invalid_argument(
            fmt::format("PALVENOR_SOAK_SEED is \"{}\": a number or \"random\"", *given));
    return seed;
}

// Runs the rows, each printed with its counts and the seed: every message is answered; writes within
// the settle period answer once, and so does a pinned thread's one computer and, once it went, the one
// other computer; the workspace moved no thread's `last_active`.
void soak_rows(std::span<SoakRow const> rows) {
    // PALVENOR_SOAK_SEED runs the soak again with the seed a run printed (without it, or with "random",
    // a seed is drawn); PALVENOR_SOAK_ROWS runs only the rows whose name holds it.
    auto const seed = soak_seed(std::nullopt);
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::cout << fmt::format("claim soak: seed {}\n", seed);
    auto const* const only = std::getenv("PALVENOR_SOAK_ROWS");
    for (auto const& row : rows) {
        if (only && std::string_view(row.name).find(only) == std::string_view::npos) continue;
        SCOPED_TRACE(fmt::format("{}, {} computers", row.name, row.computers));
        Soak soak(row, seed);
        auto const f = soak.run();
        std::cout << fmt::format("claim soak, {}: {} messages over {} computers, write latencies 0-{} ms, settle {} ms, "
                                 "seed {}: {} unanswered, {} answered twice or more ({} owed to a claim that landed "
                                 "late)\n",
                                 row.name, f.messages, row.computers, row.most_latency.count(), row.settle.count(), seed,
                                 f.unanswered, f.doubles, f.late_doubles);
        EXPECT_EQ(f.messages, static_cast<std::size_t>(row.chats * row.rounds) + soak.more_messages());
        EXPECT_EQ(f.unanswered, 0u);
        // A loaded machine may hold one computer's claim back past the other's read-back, however
        // quick the writes: a message answered twice for that is the race the claim leaves open.
        if (row.once || (row.pinned && row.computers == 2)) EXPECT_EQ(f.doubles - f.late_doubles, 0u);
        EXPECT_EQ(soak.moved_threads(), 0u);
    }
}

using enum Failure;
constexpr std::int64_t kAhead = 120'000, kBehind = -120'000;  // the first computer's clock, 2 minutes off

TEST(RelayClaimSoak, EveryMessageIsAnsweredWhateverFailsAndOnceWhenNothingFailsAndTheWritesLandWithinTheSettlePeriod) {
    // The first legs keep to the writes' latencies; the first does not depend on the settle period
    // being met, so it is short; the second does. The failure rows put one computer down between its
    // claim write and its first reply, or make its writes unsure.
    SoakRow const rows[] = {
        {"latencies from 0 to 3 settle periods", None, 2, 20, 10, 100ms, 300ms, false},
        {"latencies from 0 to 3 settle periods", None, 3, 20, 10, 100ms, 300ms, false},
        {"latencies within the settle period", None, 2, 15, 2, 2000ms, 1000ms, true},
        {"latencies within the settle period", None, 3, 15, 2, 2000ms, 1000ms, true},
        {"killed, started again", Kill, 1, 6, 2, 100ms, 300ms, false},
        {"killed", Kill, 2, 6, 2, 100ms, 300ms, false},
        {"killed", Kill, 3, 6, 2, 100ms, 300ms, false},
        {"stopped, started again", Stop, 1, 6, 2, 100ms, 300ms, false},
        {"stopped", Stop, 2, 6, 2, 100ms, 300ms, false},
        {"stopped", Stop, 3, 6, 2, 100ms, 300ms, false},
        {"take-backs failing for a stretch", TakeBacksFail, 1, 6, 2, 100ms, 300ms, false},
        {"take-backs failing for a stretch", TakeBacksFail, 2, 6, 2, 100ms, 300ms, false},
        {"take-backs failing for a stretch", TakeBacksFail, 3, 6, 2, 100ms, 300ms, false},
        {"writes answered as failed that land later", LateWrites, 2, 6, 2, 100ms, 300ms, false},
        {"writes answered as failed that land later", LateWrites, 3, 6, 2, 100ms, 300ms, false},
        {"killed after its claim, more messages meanwhile, started again", KillThenMore, 1, 6, 2, 100ms, 300ms, true},
    };
    soak_rows(rows);
}

TEST(RelayClaimSoak, AThreadPinnedToAComputerThatGoesIsAnsweredByAnotherAndOnlyByItWhileItRuns) {
    // Every thread pinned to the first computer, whose heartbeat stamps them while it runs.
    SoakRow const rows[] = {
        {"pinned, nothing fails", None, 2, 6, 2, 100ms, 300ms, false, true},
        {"pinned to the computer killed right after its claim", Kill, 2, 6, 2, 100ms, 300ms, false, true},
        {"pinned to the computer killed right after its claim", Kill, 3, 6, 2, 100ms, 300ms, false, true},
        {"pinned to a computer killed just before the messages come", KillBefore, 2, 6, 2, 100ms, 300ms, false, true},
        {"pinned to a computer killed just before the messages come", KillBefore, 3, 6, 2, 100ms, 300ms, false, true},
    };
    soak_rows(rows);
}

TEST(RelayClaimSoak, AClockTwoMinutesOffAnswersNoMessageTwiceMoreThanInStepAndLeavesNoneUnanswered) {
    // Each row in step and with the first computer's clock 2 minutes ahead of the others' and behind
    // them; the turns of the unpinned rows take half the lapse period to store their replies.
    SoakRow const rows[] = {
        {"turns of 6 s, latencies within the settle period", None, 2, 15, 2, 2000ms, 1000ms, true, false, 0, 6000ms},
        {"turns of 6 s, latencies within the settle period, a clock 2 minutes ahead", None, 2, 15, 2, 2000ms, 1000ms, true,
         false, kAhead, 6000ms},
        {"turns of 6 s, latencies within the settle period, a clock 2 minutes behind", None, 2, 15, 2, 2000ms, 1000ms, true,
         false, kBehind, 6000ms},
        {"pinned, nothing fails, its clock 2 minutes ahead", None, 2, 6, 2, 100ms, 300ms, false, true, kAhead},
        {"pinned, nothing fails, its clock 2 minutes behind", None, 2, 6, 2, 100ms, 300ms, false, true, kBehind},
        {"pinned to the computer killed right after its claim, its clock 2 minutes ahead", Kill, 2, 6, 2, 100ms, 300ms,
         false, true, kAhead},
        {"pinned to the computer killed right after its claim, its clock 2 minutes behind", Kill, 2, 6, 2, 100ms, 300ms,
         false, true, kBehind},
    };
    soak_rows(rows);
}

// The soak's schedules, drawn from a seed or named: a few computers whose clocks are up to 2 minutes
// apart, a few threads (some last active long before the catch-up's window, some pinned to one of
// the computers), the person's messages at set moments, and computers that go (killed, or stopped)
// at set moments, right after a claim lands or as a prompt comes, some started again. Its check
// reads the agents' prompts, not only the replies: each message is in exactly one prompt that was
// answered (a second only where a claim landed after another computer read its own back), no
// answered prompt leaves out an earlier message of its thread that no prompt before it answered, and
// no person's record is written beyond the relay's fields of its `extra`.
enum class Trigger {
    At,      // `at` after the schedule's start
    Claim,   // `after` past the first claim of `computer` (-1: any) landing from `at` on
    Prompt,  // as the first prompt of `computer` (-1: any) from `at` on comes, before its reply
    Gone,    // `after` past the first going of `computer` (-1: any) from `at` on
};
struct When {
    Trigger trigger = Trigger::At;
    int computer = -1;
    std::chrono::milliseconds at{0}, after{0};
};
struct PlannedThread {
    bool old = false;  // last active an hour before the schedule: no pass lists it by that
    int pinned = -1;   // the computer it is pinned to, from its start
};
struct PlannedMessage {
    int thread = 0;
    When when;
};
struct PlannedGoing {
    int computer = 0;   // the one that goes; a claim or a prompt of any computer names it then
    bool stop = false;  // else killed
    When when;
    std::optional<std::chrono::milliseconds> back_after;  // started again this long after it went
};
struct Schedule {
    std::string label;
    std::vector<std::int64_t> clocks;  // each computer's clock, ms off the true time
    std::vector<PlannedThread> threads;
    std::vector<PlannedMessage> messages;
    std::vector<PlannedGoing> goings;
    std::chrono::milliseconds most_latency{50};  // a claim write's, there and back
};

bool holds(std::vector<std::size_t> const& list, std::size_t item) {
    return std::ranges::find(list, item) != list.end();
}
std::string seconds_text(std::chrono::milliseconds ms) {
    return fmt::format("{:.2f} s", static_cast<double>(ms.count()) / 1000);
}
std::string computer_name(int k) {
    return k < 0 ? "any computer" : "d" + std::to_string(k + 1);
}
std::string when_text(When const& w) {
    auto const from = w.at > 0ms ? " from " + seconds_text(w.at) + " on" : std::string();
    switch (w.trigger) {
        case Trigger::At:
            return "at " + seconds_text(w.at);
        case Trigger::Claim:
            return fmt::format("{} after the first claim of {} lands{}", seconds_text(w.after),
                               computer_name(w.computer), from);
        case Trigger::Prompt:
            return fmt::format("as the first prompt of {} comes{}", computer_name(w.computer), from);
        case Trigger::Gone:
            return fmt::format("{} after {} went{}", seconds_text(w.after), computer_name(w.computer), from);
    }
    return {};
}
std::string schedule_text(Schedule const& s) {
    std::string out = fmt::format("{}: {} computer(s), clocks", s.label, s.clocks.size());
    for (auto const c : s.clocks) out += fmt::format(" {:+.0f} s", static_cast<double>(c) / 1000);
    out += fmt::format("; claim writes 0-{} ms; threads:", s.most_latency.count());
    for (std::size_t t = 0; t < s.threads.size(); ++t) {
        auto const& th = s.threads[t];
        out += fmt::format(" t{}{}{}", t, th.old ? " (last active an hour ago)" : "",
                           th.pinned >= 0 ? " pinned to " + computer_name(th.pinned) : std::string());
        out += t + 1 < s.threads.size() ? "," : ";";
    }
    out += " messages:";
    for (std::size_t i = 0; i < s.messages.size(); ++i)
        out += fmt::format(" {} t{} {}{}", i, s.messages[i].thread, when_text(s.messages[i].when),
                           i + 1 < s.messages.size() ? "," : "");
    for (auto const& g : s.goings) {
        out += fmt::format("; {} {} {}",
                           g.when.trigger == Trigger::At || g.when.trigger == Trigger::Gone
                               ? computer_name(g.computer)
                               : "the computer",
                           g.stop ? "stopped" : "killed", when_text(g.when));
        if (g.back_after) out += ", started again " + seconds_text(*g.back_after) + " later";
    }
    return out;
}

// A schedule drawn from the row's seed and its number.
Schedule draw_schedule(std::uint32_t seed, std::uint32_t number) {
    std::seed_seq seq{seed, number};
    std::mt19937 rng(seq);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto chance = [&](int percent) { return pick(0, 99) < percent; };
    auto ms = [](int n) { return std::chrono::milliseconds(n); };
    Schedule s;
    s.label = fmt::format("seed {} schedule {}", seed, number);
    int const computers = pick(1, 3);
    bool const in_step = chance(35);
    int const lowest = -pick(0, 120'000);
    for (int k = 0; k < computers; ++k) s.clocks.push_back(in_step ? 0 : lowest + pick(0, 120'000));
    s.most_latency = ms(chance(50) ? 50 : 300);
    int const threads = pick(1, 3);
    for (int t = 0; t < threads; ++t)
        s.threads.push_back({chance(40), chance(35) ? pick(0, computers - 1) : -1});
    for (int t = 0; t < threads; ++t)
        for (int n = pick(1, 3); n > 0; --n)
            s.messages.push_back({t, When{Trigger::At, -1, ms(pick(0, 3000))}});
    for (int k = 0; k < computers; ++k) {
        if (!chance(computers == 1 ? 70 : 45)) continue;
        PlannedGoing g{k, chance(30), {}, std::nullopt};
        switch (pick(0, 2)) {
            case 0:
                g.when = When{Trigger::At, k, ms(pick(0, 3000))};
                break;
            case 1:
                g.when = When{Trigger::Claim, k, ms(pick(0, 2500)),
                              ms(pick(0, 100 + static_cast<int>(s.most_latency.count())))};
                break;
            default:
                g.when = When{Trigger::Prompt, k, ms(pick(0, 2500))};
                break;
        }
        if (computers == 1 || chance(50)) g.back_after = ms(pick(200, 2000));
        s.goings.push_back(g);
        // Now and then a message while the computer is down, or while its claim would still bind.
        if (chance(50))
            s.messages.push_back({pick(0, threads - 1), When{Trigger::Gone, k, 0ms, ms(pick(50, 1500))}});
    }
    // One computer at least stays, or comes back.
    if (std::ranges::count_if(s.goings, [](auto const& g) { return !g.back_after; }) == computers)
        s.goings.back().back_after = ms(pick(200, 2000));
    return s;
}

struct ScheduleFigures {
    std::size_t messages = 0, prompts = 0, unanswered = 0, doubles = 0, traced_doubles = 0,
                skipping_prompts = 0, rewrites = 0, unfired = 0;
    std::vector<std::string> faults;  // what broke, each readable
};

class ScheduleRun {
public:
    explicit ScheduleRun(Schedule plan) : m_plan(std::move(plan)) {
        api.start(192);
        api.require_auth(false);
        m_start = std::chrono::steady_clock::now();
        bool pinned = false;
        for (std::size_t t = 0; t < m_plan.threads.size(); ++t) {
            auto const& th = m_plan.threads[t];
            m_threads.push_back("t" + std::to_string(t));
            Value record{{"id", m_threads.back()},
                         {"user", "user-1"},
                         {"last_active", window_start_text(now_ms() - (th.old ? 3'600'000 : 25'000))},
                         {"backend", {{"kind", "acp"}}}};
            if (th.pinned >= 0) {
                record["backend"]["device"] = computer_name(th.pinned);
                record["relay_seen"] =
                    iso_timestamp_ms(now_ms() + m_plan.clocks[static_cast<std::size_t>(th.pinned)]);
                pinned = true;
            }
            api.put("ai_chat_sessions", record);
        }
        m_pinned = pinned;
        m_slots.resize(m_plan.clocks.size());
        m_message_fired.assign(m_plan.messages.size(), false);
        m_going_fired.assign(m_plan.goings.size(), false);
        for (std::size_t k = 0; k < m_plan.clocks.size(); ++k) start_computer(static_cast<int>(k), false);
        if (m_pinned) m_feed = std::thread([this] { feed(); });
    }
    ~ScheduleRun() {
        m_feeding = false;
        if (m_feed.joinable()) m_feed.join();
        for (auto& c : m_all) {
            c->soak.catch_up.abort();
            c->soak.heartbeat.abort();
        }
        m_all.clear();  // their runtimes end before what they tell of goes
    }

    // Runs the schedule until every message it stored has an answered prompt, no chat holds one
    // waiting or a claim running, and that held for the quiet period (at most `limit`); then checks it.
    ScheduleFigures run(std::chrono::milliseconds limit) {
        auto const quiet_for = 2 * claim_lapse() + 500ms;
        auto const end = std::chrono::steady_clock::now() + limit;
        std::optional<std::chrono::steady_clock::time_point> quiet_since;
        std::string held;
        while (std::chrono::steady_clock::now() < end) {
            fire_due();
            held = holding();
            if (!held.empty()) {
                quiet_since.reset();
            } else if (!quiet_since) {
                quiet_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - *quiet_since >= quiet_for) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        auto figures = check();
        if (!held.empty())
            figures.faults.insert(figures.faults.begin(), "not done within the limit: " + held);
        return figures;
    }
    std::string happenings() {
        std::lock_guard lock(m_mutex);
        std::string out;
        for (auto const& line : m_happenings) out += "\n  " + line;
        return out;
    }
    // The workspace's messages of each thread in its order: who wrote each, its claim, and the
    // messages a reply names.
    std::string records_text() {
        auto records = api.records("ai_chat_messages");
        std::ranges::stable_sort(records, {}, [](Value const& r) { return record_seq(r); });
        std::string out;
        for (auto const& thread : m_threads) {
            out += fmt::format("\n  {}:", thread);
            for (auto const& r : records) {
                if (json::text_or_empty(r, "session") != thread) continue;
                auto const& extra = json::member_or_null(r, "extra");
                auto const claim = json::text_or_empty(json::member_or_null(extra, "relay_claim"), "device");
                auto const& named = json::member_or_null(extra, "relay_reply_to");
                out += fmt::format(" {}({} {}{}{})", json::text_or_empty(r, "id"),
                                   json::text_or_empty(r, "role"), json::text_or_empty(r, "device"),
                                   claim.empty() ? "" : ", claim " + std::string(claim),
                                   named.is_array() ? ", answers " + named.dump() : std::string());
            }
        }
        return out;
    }
    // Each running computer's chats as they stand: the claim, the cids waiting, running and claimed,
    // and the thread's messages with the claims their copies show.
    std::string chat_states() {
        std::string out;
        auto cids = [](std::set<std::string> const& set) {
            std::string text;
            for (auto const& cid : set) text += " " + cid;
            return text.empty() ? std::string(" none") : text;
        };
        for (auto* c : living())
            for (std::size_t t = 0; t < c->soak.chats.size(); ++t) {
                auto const& chat = c->soak.chats[t];
                HeldChatRelayState state;
                {
                    std::lock_guard lock(chat->state_mutex);
                    state = chat->state;
                }
                out += fmt::format("\n  {} t{}: {}{}; waiting{}; running{}; claimed{}; messages:", c->name, t,
                                   chat->claim_running.load() ? "a claim runs" : "no claim runs",
                                   session_snapshot(*chat->session).busy ? ", a turn runs" : "",
                                   cids(state.claims.offered_cids()), cids(state.claims.running_cids()),
                                   cids(state.claims.taken_cids()));
                for (auto const& m : c->soak.relay->run(messages_of(chat), 5000ms)) {
                    auto const by = json::text_or_empty(json::member_or_null(m, "relay_claim"), "device");
                    out += fmt::format(" {}({}{})", message_cid(m), json::text_or_empty(m, "role"),
                                       by.empty() ? std::string() : ", claim " + std::string(by));
                }
            }
        return out;
    }

    fakes::RecordsApi api;

private:
    // A pin lapses in three seconds; its computer's heartbeat stamps the thread every third of that, as
    // the agent host's does, which leaves two seconds for a loaded machine's pauses. With a pinned
    // thread a claim lapses in as long, as the two do in the agent host.
    static constexpr auto kSettle = 100ms, kPinLapse = 3000ms;
    std::chrono::milliseconds claim_lapse() const { return m_pinned ? kPinLapse : 600ms; }
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Incarnation {
        SoakComputer soak;
        int computer = 0;
        std::string device, name;  // "d2", and "d2" or "d2 (started again)"
    };
    struct Slot {
        Incarnation* current = nullptr;
        std::optional<TimePoint> back_at;
    };
    struct Stored {
        Waiting w;
        int thread = 0;
        std::size_t order = 0;  // in the schedule's storing order
        Value record;           // as stored
    };
    struct Prompt {
        std::size_t number = 0;
        TimePoint at;
        Incarnation* by = nullptr;
        std::vector<std::size_t> holds;  // the stored messages in it
        bool answered = false;
    };
    struct Landed {
        TimePoint at;
        Incarnation* by = nullptr;
    };

    std::chrono::milliseconds since_start(TimePoint t) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - m_start);
    }
    void happened(std::string line) {  // under m_mutex
        m_happenings.push_back(
            fmt::format("{} {}", seconds_text(since_start(std::chrono::steady_clock::now())), line));
    }

    std::vector<Incarnation*> living() {
        std::lock_guard lock(m_computers_mutex);
        std::vector<Incarnation*> out;
        for (auto& c : m_all)
            if (!c->soak.gone.load()) out.push_back(c.get());
        return out;
    }

    void start_computer(int k, bool restarted) {
        auto inc = std::make_unique<Incarnation>();
        inc->computer = k;
        inc->device = computer_name(k);
        inc->name = restarted ? inc->device + " (started again)" : inc->device;
        auto const ahead = m_plan.clocks[static_cast<std::size_t>(k)];
        auto clock = [ahead] { return now_ms() + ahead; };
        RelayFlowLimits const flow{.place_wait = 0ms,
                                   .retry_unit = 4ms,
                                   .claim_settle = kSettle,
                                   .claim_lapse = claim_lapse(),
                                   .pin_lapse = kPinLapse};
        auto& c = inc->soak;
        c.relay = std::make_unique<RelayHost>(
            api, inc->device, PlainChat{m_threads[0]}, m_threads[0], flow,
            [&](RelayOptions& o) {
                o.wall_ms = clock;
                if (m_pinned) o.heartbeat = HeartbeatLimits{.period = kPinLapse / 3, .quiet = kPinLapse / 4};
            },
            true);
        auto& h = *c.relay;
        m_board.mark(inc->device, false, ahead);
        h.jobs->live_now = [board = &m_board] { return board->live(); };
        h.jobs->write_latency = [rng = std::mt19937(static_cast<std::uint32_t>(m_all.size() * 7919 + 17)),
                                 most = m_plan.most_latency]() mutable {
            auto const total = std::uniform_int_distribution<std::int64_t>(0, most.count())(rng);
            auto const there = std::uniform_int_distribution<std::int64_t>(0, total)(rng);
            return test::RelayHostJobs::Latency{std::chrono::milliseconds(there),
                                                std::chrono::milliseconds(total - there)};
        };
        auto* self = inc.get();
        h.jobs->on_write = [this, self](std::string const& id, Value const& body) {
            auto const by = json::text_or_empty(
                json::member_or_null(json::member_or_null(body, "extra"), "relay_claim"), "device");
            std::lock_guard lock(m_mutex);
            if (by == self->device) {
                m_claims.push_back(Landed{std::chrono::steady_clock::now(), self});
                happened(fmt::format("{} claims {}", self->name, id));
            } else {
                happened(fmt::format("{} writes {} without its claim", self->name, id));
            }
        };
        h.agent_stub->on_prompt = [this, self](std::string const& prompt) { prompted(*self, prompt); };
        c.chats.push_back(h.chat);
        for (std::size_t t = 1; t < m_threads.size(); ++t)
            c.chats.push_back(h.add_chat(PlainChat{m_threads[t]}, m_threads[t]));
        h.load = [api = &api](ThreadHandle thread) { return load_stored(*api, std::move(thread)); };
        for (auto const& chat : c.chats) h.run(ready_to_store(chat));
        if (!restarted) {
            for (auto const& chat : c.chats) chat->thread_loaded = true;
        } else {
            // Each thread loaded before the first pass, about when it runs, or when a pass offers it a
            // message, as the schedule's draw of this start decides.
            std::mt19937 rng(static_cast<std::uint32_t>(m_all.size() * 104729 + 3));
            for (auto const& chat : c.chats) {
                auto const when = std::uniform_int_distribution<int>(0, 2)(rng);
                if (when == 0) {
                    (void)h.run(open_relayed_thread(chat));
                } else if (when == 1) {
                    auto const after =
                        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng));
                    auto later = [](HeldChatHandle chat, std::chrono::milliseconds after) -> Task<void> {
                        co_await sleep_for(after);
                        (void)co_await open_relayed_thread(chat);
                    };
                    asio::co_spawn(h.io.get_executor(), later(chat, after), asio::detached);
                }
            }
        }
        c.host = host_new(h.relay, h.client, nullptr, nullptr, nullptr, std::make_shared<CreateBudget>(), {},
                          h.io.get_executor());
        c.host->held.chats = c.chats;
        c.host->task_parts.now_ms = clock;
        c.host->catch_up.host_started = clock();
        c.catch_up =
            HostTask::spawn(h.io.get_executor(), catch_up_task(c.host, CatchUpLimits{.period = 250ms}));
        if (m_pinned) {
            for (std::size_t t = 0; t < c.chats.size(); ++t)
                h.run(copy_thread_record(c.chats[t], stored_thread(m_threads[t])));
            c.heartbeat = HostTask::spawn(h.io.get_executor(), relay_heartbeat_task(c.host));
        }
        {
            std::lock_guard lock(m_mutex);
            happened(restarted ? inc->name : inc->name + " starts");
        }
        std::lock_guard lock(m_computers_mutex);
        m_slots[static_cast<std::size_t>(k)].current = inc.get();
        m_all.push_back(std::move(inc));
    }

    Value stored_thread(std::string const& id) { return stored_thread_record(api, id); }
    static Task<std::vector<Value>> messages_of(HeldChatHandle chat) {
        auto locked = co_await lock_thread(chat->thread);
        co_return locked->messages;
    }
    // The thread's sync writes what changes in it from now on, as the person's thread it continues.
    static Task<void> ready_to_store(HeldChatHandle chat) {
        auto locked = co_await lock_thread(chat->thread);
        locked->user = "user-1";
        locked->ready = true;
    }
    // The chats' copies of their thread records follow the workspace's, as the realtime feed keeps them.
    void feed() {
        while (m_feeding) {
            for (auto* c : living())
                for (std::size_t t = 0; t < c->soak.chats.size(); ++t)
                    asio::co_spawn(c->soak.relay->io,
                                   copy_thread_record(c->soak.chats[t], stored_thread(m_threads[t])),
                                   asio::detached);
            std::this_thread::sleep_for(50ms);
        }
    }

    // When the trigger fired (none: not yet).
    std::optional<TimePoint> fired_at(When const& w) {  // under m_mutex
        auto const from = m_start + w.at;
        auto first = [&](auto const& list) -> std::optional<TimePoint> {
            for (auto const& e : list)
                if (e.at >= from && (w.computer < 0 || e.by->computer == w.computer)) return e.at + w.after;
            return std::nullopt;
        };
        switch (w.trigger) {
            case Trigger::At:
                return from;
            case Trigger::Claim:
                return first(m_claims);
            case Trigger::Prompt:
                return first(m_prompts);
            case Trigger::Gone:
                return first(m_goings);
        }
        return std::nullopt;
    }
    // Whose claim or prompt fired the trigger.
    Incarnation* fired_by(When const& w) {  // under m_mutex
        auto const from = m_start + w.at;
        auto const& list = w.trigger == Trigger::Claim ? m_claims : m_goings;
        for (auto const& e : list)
            if (e.at >= from && (w.computer < 0 || e.by->computer == w.computer)) return e.by;
        return nullptr;
    }

    void fire_due() {
        auto const now = std::chrono::steady_clock::now();
        std::vector<std::size_t> messages;
        std::vector<Incarnation*> victims;
        std::vector<int> back;
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < m_plan.messages.size(); ++i) {
                if (m_message_fired[i]) continue;
                auto const at = fired_at(m_plan.messages[i].when);
                if (!at || now < *at) continue;
                m_message_fired[i] = true;
                messages.push_back(i);
            }
            for (std::size_t i = 0; i < m_plan.goings.size(); ++i) {
                auto const& g = m_plan.goings[i];
                if (m_going_fired[i] || g.when.trigger == Trigger::Prompt) continue;
                auto const at = fired_at(g.when);
                if (!at || now < *at) continue;
                auto* victim = g.when.trigger == Trigger::Claim ? fired_by(g.when) : nullptr;
                if (!victim) {
                    std::lock_guard inner(m_computers_mutex);
                    victim = m_slots[static_cast<std::size_t>(g.computer)].current;
                }
                m_going_fired[i] = true;
                victims.push_back(victim);
                m_going_of[victim] = i;
            }
            std::lock_guard inner(m_computers_mutex);
            for (std::size_t k = 0; k < m_slots.size(); ++k)
                if (m_slots[k].back_at && now >= *m_slots[k].back_at) {
                    m_slots[k].back_at.reset();
                    back.push_back(static_cast<int>(k));
                }
        }
        for (auto const i : messages) store_and_deliver(m_plan.messages[i].thread);
        for (auto* v : victims) go(*v);
        for (auto const k : back) start_computer(k, true);
    }

    // The message in the thread, waiting, and its handling started: once the thread is loaded, as a
    // chat that the agent host opens for a message loads it first.
    static Task<void> take_in(HeldChatHandle chat, Waiting w) {
        (void)co_await open_relayed_thread(chat);
        auto message = co_await take_in_message(chat, std::move(w));
        if (!message.is_object()) co_return;
        {
            std::lock_guard lock(chat->state_mutex);
            chat->state.claims.offer(message_cid(message));
        }
        spawn_with_chat(*chat, std::move(message), std::nullopt);
    }
    // The person's message: stored, then in each running computer's thread as the realtime feed
    // brings it (unless its thread's load took it in already), and handled there.
    void store_and_deliver(int thread) {
        Stored s;
        {
            std::lock_guard lock(m_mutex);
            s.order = m_stored.size();
            s.thread = thread;
            s.w = waiting_message(api, "c" + std::to_string(s.order),
                                  m_threads[static_cast<std::size_t>(thread)]);
            for (auto const& r : api.records("ai_chat_messages"))
                if (json::text_or_empty(r, "id") == s.w.stored) s.record = r;
            happened(fmt::format("{} stored in t{}", s.w.stored, thread));
            m_stored.push_back(s);
        }
        // Each computer's runtime takes it in as its feed would, while the next is told.
        for (auto* c : living())
            asio::co_spawn(c->soak.relay->io, take_in(c->soak.chats[static_cast<std::size_t>(thread)], s.w),
                           asio::detached);
    }

    // A prompt comes to an incarnation's agent: a going waiting for it happens before the reply;
    // else the reply is stored at once, one for the turn, as the turn stores it.
    void prompted(Incarnation& by, std::string const& text) {
        std::optional<std::size_t> going;
        Prompt p;
        {
            std::lock_guard lock(m_mutex);
            p.number = m_prompts.size();
            p.at = std::chrono::steady_clock::now();
            p.by = &by;
            for (auto const& s : m_stored)
                if (text.find(s.w.text) != std::string::npos) p.holds.push_back(s.order);
            for (std::size_t i = 0; i < m_plan.goings.size(); ++i) {
                auto const& g = m_plan.goings[i];
                if (m_going_fired[i] || g.when.trigger != Trigger::Prompt || p.at < m_start + g.when.at)
                    continue;
                if (g.when.computer >= 0 && g.when.computer != by.computer) continue;
                m_going_fired[i] = true;
                m_going_of[&by] = i;
                going = i;
                break;
            }
            p.answered = !going && !by.soak.gone.load();
            std::string held;
            for (auto const o : p.holds) held += " " + m_stored[o].w.stored;
            happened(fmt::format("{} prompted with{}{}", by.name, held, p.answered ? "" : ", no reply"));
            if (p.answered && !p.holds.empty()) {
                Strings held;
                for (auto const o : p.holds) held.push_back(m_stored[o].w.stored);
                api.put("ai_chat_messages",
                        stand_in_reply(m_threads[static_cast<std::size_t>(m_stored[p.holds.front()].thread)],
                                       by.device, held));
            }
            m_prompts.push_back(p);
        }
        if (going) go(by);
    }

    // The incarnation goes as its going says: killed, nothing more runs there; or stopped as the agent
    // host stops. It is started again later when the going says so.
    void go(Incarnation& victim) {
        if (victim.soak.gone.exchange(true)) return;
        m_board.mark(victim.device, true);
        PlannedGoing g;
        {
            std::lock_guard lock(m_mutex);
            if (auto const it = m_going_of.find(&victim); it != m_going_of.end())
                g = m_plan.goings[it->second];
            m_goings.push_back(Landed{std::chrono::steady_clock::now(), &victim});
            happened(fmt::format("{} {}", victim.name, g.stop ? "stops" : "is killed"));
            if (g.back_after) {
                std::lock_guard inner(m_computers_mutex);
                m_slots[static_cast<std::size_t>(victim.computer)].back_at =
                    std::chrono::steady_clock::now() + *g.back_after;
            }
        }
        if (g.stop) {
            // As the agent host stops: its tasks end, what its chats' turns leave is finished, the
            // claims it will not answer are taken back and each thread is stored one last time; then
            // nothing more runs there.
            victim.soak.catch_up.abort();
            victim.soak.heartbeat.abort();
            auto stop = [](SoakComputer* v) -> Task<void> {
                co_await finish_held_chats(v->host, 2000ms);
                v->relay->io.stop();
            };
            asio::co_spawn(victim.soak.relay->io.get_executor(), stop(&victim.soak), asio::detached);
            return;
        }
        victim.soak.relay->io.stop();
    }

    std::size_t answers(std::size_t order) {  // under m_mutex
        std::size_t n = 0;
        for (auto const& p : m_prompts) n += p.answered && holds(p.holds, order);
        return n;
    }
    // What keeps the schedule from its end; empty once it is done.
    std::string holding() {
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < m_plan.messages.size(); ++i)
                if (!m_message_fired[i] && m_plan.messages[i].when.trigger == Trigger::At)
                    return fmt::format("message {} is still to come", i);
            for (std::size_t i = 0; i < m_plan.goings.size(); ++i)
                if (!m_going_fired[i] && m_plan.goings[i].when.trigger == Trigger::At)
                    return fmt::format("{} is still to go", computer_name(m_plan.goings[i].computer));
            std::lock_guard inner(m_computers_mutex);
            for (std::size_t k = 0; k < m_slots.size(); ++k)
                if (m_slots[k].back_at)
                    return fmt::format("{} is still to start again", computer_name(static_cast<int>(k)));
            for (auto const& s : m_stored)
                if (answers(s.order) == 0) return fmt::format("{} has no answered prompt", s.w.stored);
        }
        for (auto* c : living())
            for (auto const& chat : c->soak.chats) {
                if (!RelayHost::settled(*chat)) return fmt::format("{} has not settled a chat", c->name);
                std::set<std::string> pending;
                {
                    std::lock_guard lock(chat->state_mutex);
                    pending = chat->state.claims.offered_cids();
                }
                // One another computer answered meanwhile may stay marked, and is never taken.
                std::lock_guard lock(m_mutex);
                for (auto const& cid : pending)
                    for (auto const& s : m_stored)
                        if ((s.w.cid == cid || "r_" + s.w.stored == cid) && answers(s.order) == 0)
                            return fmt::format("{} has {} waiting in a chat", c->name, cid);
            }
        return {};
    }

    // Whether the second answer of a stored message is owed to a claim that landed late.
    bool landed_late(Incarnation const& a, Incarnation const& b, std::string const& stored) {
        return claim_landed_late(api, *a.soak.relay, *b.soak.relay, stored);
    }

    ScheduleFigures check() {
        ScheduleFigures f;
        std::lock_guard lock(m_mutex);
        f.messages = m_stored.size();
        f.prompts = m_prompts.size();
        for (std::size_t i = 0; i < m_plan.messages.size(); ++i) f.unfired += !m_message_fired[i];
        for (std::size_t i = 0; i < m_plan.goings.size(); ++i) f.unfired += !m_going_fired[i];
        auto claim_now = [&](std::string const& id) {
            for (auto const& r : api.records("ai_chat_messages"))
                if (json::text_or_empty(r, "id") == id)
                    return std::string(json::text_or_empty(
                        json::member_or_null(json::member_or_null(r, "extra"), "relay_claim"), "device"));
            return std::string();
        };
        // Each message in exactly one answered prompt.
        for (auto const& s : m_stored) {
            std::vector<Prompt const*> in;
            std::vector<Prompt const*> unanswered_in;
            for (auto const& p : m_prompts)
                if (holds(p.holds, s.order)) (p.answered ? in : unanswered_in).push_back(&p);
            if (in.empty()) {
                ++f.unanswered;
                std::string where;
                for (auto const* p : unanswered_in)
                    where += fmt::format(" {}'s prompt {} (no reply)", p->by->name, p->number);
                f.faults.push_back(
                    fmt::format("{} (t{}) is in no answered prompt{}; its claim names {}", s.w.stored,
                                s.thread, where.empty() ? "" : "; it was in" + where,
                                claim_now(s.w.stored).empty() ? "no one" : claim_now(s.w.stored)));
                continue;
            }
            if (in.size() == 1) continue;
            ++f.doubles;
            bool traced = true;
            for (std::size_t n = 1; n < in.size(); ++n)
                traced = traced && landed_late(*in[0]->by, *in[n]->by, s.w.stored);
            if (traced) {
                ++f.traced_doubles;
                continue;
            }
            std::string by;
            for (auto const* p : in) by += fmt::format(" {}'s prompt {},", p->by->name, p->number);
            by.pop_back();
            f.faults.push_back(fmt::format(
                "{} (t{}) is answered {} times:{}; no claim landed after another computer read its own back",
                s.w.stored, s.thread, in.size(), by));
        }
        // No answered prompt leaves out an earlier message of its thread that no prompt answered before.
        for (auto const& p : m_prompts) {
            if (!p.answered || p.holds.empty()) continue;
            auto const thread = m_stored[p.holds.front()].thread;
            auto const latest = std::ranges::max(p.holds);
            for (auto const& s : m_stored) {
                if (s.thread != thread || s.order >= latest || holds(p.holds, s.order)) continue;
                bool const before = std::ranges::any_of(m_prompts, [&](Prompt const& q) {
                    return q.answered && q.number < p.number && holds(q.holds, s.order);
                });
                if (before) continue;
                ++f.skipping_prompts;
                f.faults.push_back(fmt::format(
                    "{}'s prompt {} holds {} but not the earlier {}, which no prompt before it answered",
                    p.by->name, p.number, m_stored[latest].w.stored, s.w.stored));
                break;
            }
        }
        // No person's record written beyond the relay's fields of its `extra`.
        static std::set<std::string> const relay_fields{"relay_claim", "when_busy",     "queued",
                                                        "placement",   "relay_context", "staged_path"};
        auto beyond = [&](Value const& body) {
            if (!body.is_object()) return true;
            for (auto const& [key, value] : body.items()) {
                if (key != "extra" || !value.is_object()) return true;
                for (auto const& [field, v] : value.items()) {
                    (void)v;
                    if (!relay_fields.contains(field)) return true;
                }
            }
            return false;
        };
        std::map<std::string, std::string> person;  // record id: stored id as the message's name
        for (auto const& s : m_stored) person[s.w.stored] = s.w.stored;
        auto note_write = [&](std::string const& who, std::string const& id, Value const& body) {
            if (!person.contains(id) || !beyond(body)) return;
            ++f.rewrites;
            auto text = body.dump();
            if (text.size() > 240) text = text.substr(0, 240) + "…";
            f.faults.push_back(
                fmt::format("{} wrote the person's {} beyond the relay's fields: {}", who, id, text));
        };
        for (auto const& c : m_all)
            for (auto const& r : c->soak.relay->requests_sent(api)) {
                std::string const prefix = "/api/collections/ai_chat_messages/records/";
                if ((r.method == "PATCH" || r.method == "PUT") && r.path.starts_with(prefix))
                    note_write(c->name, r.path.substr(prefix.size()), Value::parse(r.body));
                if (r.method != "POST" || r.path != "/api/batch") continue;
                auto const batch = Value::parse(r.body);
                for (auto const& op : json::member_or_null(batch, "requests")) {
                    auto const url = std::string(json::text_or_empty(op, "url"));
                    auto const at = url.rfind('/');
                    if (at != std::string::npos)
                        note_write(c->name, url.substr(at + 1), json::member_or_null(op, "body"));
                }
            }
        for (auto const& s : m_stored)
            for (auto const& r : api.records("ai_chat_messages")) {
                if (json::text_or_empty(r, "id") != s.w.stored) continue;
                for (auto const* key : {"session", "role", "content", "seq", "device"})
                    if (json::member_or_null(r, key) != json::member_or_null(s.record, key))
                        f.faults.push_back(fmt::format("the person's {} now holds {} {}", s.w.stored, key,
                                                       json::member_or_null(r, key).dump()));
            }
        return f;
    }

    Schedule const m_plan;
    TimePoint m_start;
    bool m_pinned = false;
    std::vector<std::string> m_threads;
    PresenceBoard m_board;
    std::mutex m_computers_mutex;  // m_all and m_slots
    std::vector<std::unique_ptr<Incarnation>> m_all;
    std::vector<Slot> m_slots;
    std::mutex m_mutex;  // what happened, below
    std::vector<bool> m_message_fired, m_going_fired;
    std::map<Incarnation const*, std::size_t> m_going_of;
    std::vector<Stored> m_stored;
    std::vector<Prompt> m_prompts;
    std::vector<Landed> m_claims, m_goings;
    std::vector<std::string> m_happenings;
    std::atomic<bool> m_feeding{true};
    std::thread m_feed;
};

// Runs the schedule and says what broke in it, naming it so that it can be run alone. Its limit is
// PALVENOR_SOAK_LIMIT_S seconds, 30 by default: a loaded machine's schedule ends within a few.
ScheduleFigures run_schedule(Schedule const& plan) {
    test::LogCapture::get().clear();
    ScheduleRun run(plan);
    auto f = run.run(
        std::chrono::milliseconds(1000 * std::stol(soak_setting("PALVENOR_SOAK_LIMIT_S").value_or("30"))));
    std::cout << fmt::format(
        "claim soak, {}: {} messages, {} prompts: {} unanswered, {} answered twice ({} owed to a late "
        "claim), "
        "{} prompts leaving out an earlier message, {} writes beyond the relay's fields{}\n",
        plan.label, f.messages, f.prompts, f.unanswered, f.doubles, f.traced_doubles, f.skipping_prompts,
        f.rewrites, f.unfired ? fmt::format(" ({} planned events never came)", f.unfired) : std::string());
    if (!f.faults.empty()) {
        std::string text;
        for (auto const& fault : f.faults) text += "\n- " + fault;
        std::string lines;
        for (auto const& line : test::LogCapture::get().lines()) lines += "\n  " + line;
        ADD_FAILURE() << schedule_text(plan) << text << "\nWhat happened:" << run.happenings()
                      << "\nThe chats at the end:" << run.chat_states()
                      << "\nThe workspace's messages:" << run.records_text() << "\nThe hosts' log:" << lines;
    }
    return f;
}

TEST(RelayClaimSoak, DrawnSchedulesPutEachMessageInOneAnsweredPromptAndRewriteNoPersonsRecord) {
    // PALVENOR_SOAK_SEED gives the seed (12345 by default, so that the suite's schedules are the
    // same each run; "random" draws one, which the run prints); PALVENOR_SOAK_SCHEDULE runs one of its
    // schedules alone. A run draws schedules for PALVENOR_SOAK_BUDGET_S seconds (75 by default) or,
    // given PALVENOR_SOAK_SCHEDULES, that many; PALVENOR_SOAK_KEEP_GOING runs on past a failing one.
    auto const seed = soak_seed(12345);
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::cout << fmt::format("claim soak, drawn schedules: seed {}\n", seed);
    if (auto const one = soak_setting("PALVENOR_SOAK_SCHEDULE")) {
        run_schedule(draw_schedule(seed, static_cast<std::uint32_t>(std::stoul(*one))));
        return;
    }
    auto const count = soak_setting("PALVENOR_SOAK_SCHEDULES");
    auto const budget = std::chrono::seconds(
        std::stol(soak_setting("PALVENOR_SOAK_BUDGET_S").value_or(count ? "1000000" : "75")));
    bool const keep_going = soak_setting("PALVENOR_SOAK_KEEP_GOING").has_value();
    auto const began = std::chrono::steady_clock::now();
    ScheduleFigures total;
    std::vector<std::uint32_t> failing;
    std::uint32_t n = 0;
    for (; (!count || n < std::stoul(*count)) && std::chrono::steady_clock::now() - began < budget; ++n) {
        SCOPED_TRACE(fmt::format("PALVENOR_SOAK_SEED={} PALVENOR_SOAK_SCHEDULE={} runs it alone", seed, n));
        auto const f = run_schedule(draw_schedule(seed, n));
        total.messages += f.messages;
        total.prompts += f.prompts;
        total.unanswered += f.unanswered;
        total.doubles += f.doubles;
        total.traced_doubles += f.traced_doubles;
        total.skipping_prompts += f.skipping_prompts;
        total.rewrites += f.rewrites;
        if (f.faults.empty()) continue;
        failing.push_back(n);
        if (!keep_going) {
            ++n;
            break;
        }
    }
    std::string failed;
    for (auto const f : failing) failed += " " + std::to_string(f);
    std::cout << fmt::format(
        "claim soak, drawn schedules, seed {}: {} schedules in {:.0f} s, {} messages, {} prompts: {} "
        "unanswered, "
        "{} answered twice ({} owed to a late claim), {} prompts leaving out an earlier message, {} writes "
        "beyond the relay's fields; failing schedules:{}\n",
        seed, n, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
        total.messages, total.prompts, total.unanswered, total.doubles, total.traced_doubles,
        total.skipping_prompts, total.rewrites, failed.empty() ? " none" : failed);
    EXPECT_GE(n, 1u);
}

// The thread's first message is claimed by a computer that goes as its prompt comes; a later one
// comes while its claim still binds, before the claimer died (while its claim was being written) or
// after.
Schedule dead_claimer(int computers, bool pinned, bool later_after) {
    Schedule s;
    s.label =
        fmt::format("{} computers, the thread pinned {}, the later message {} the claimer died", computers,
                    pinned ? "to the claimer" : "to no one", later_after ? "after" : "before");
    s.clocks.assign(static_cast<std::size_t>(computers), 0);
    s.threads = {PlannedThread{false, pinned ? 0 : -1}};
    s.messages = {PlannedMessage{0, When{Trigger::At, -1, 0ms}},
                  PlannedMessage{0, later_after ? When{Trigger::Gone, -1, 0ms, 100ms}
                                                : When{Trigger::Claim, -1, 0ms, 20ms}}};
    s.goings = {PlannedGoing{0, false, When{Trigger::Prompt, -1, 0ms}, std::nullopt}};
    return s;
}

TEST(RelayClaimSoak, AMessageAfterOneWhoseClaimerDiedIsAnsweredWithItInOnePrompt) {
    for (int const computers : {2, 3})
        for (bool const pinned : {false, true})
            for (bool const later_after : {false, true}) {
                auto const plan = dead_claimer(computers, pinned, later_after);
                SCOPED_TRACE(plan.label);
                run_schedule(plan);
            }
}

TEST(RelayClaimSoak, AComputerStartedAgainFindsTheWaitingMessagesOfAThreadLastActiveLongBefore) {
    // One computer, one thread last active an hour ago; its message claimed, the computer killed as
    // the prompt comes or as the claim lands, started again half a second later; a second message
    // while it is down, or none.
    struct Case {
        char const* name;
        Trigger kill;
        bool more_while_down;
    };
    Case const cases[] = {
        {"killed as its prompt comes", Trigger::Prompt, false},
        {"killed as its prompt comes, a second message while it is down", Trigger::Prompt, true},
        {"killed as its claim lands, a second message while it is down", Trigger::Claim, true},
    };
    for (auto const& c : cases) {
        Schedule s;
        s.label = fmt::format("a thread last active an hour ago, {}", c.name);
        s.clocks = {0};
        s.threads = {PlannedThread{true, -1}};
        s.messages = {PlannedMessage{0, When{Trigger::At, -1, 0ms}}};
        if (c.more_while_down) s.messages.push_back(PlannedMessage{0, When{Trigger::Gone, -1, 0ms, 100ms}});
        s.goings = {PlannedGoing{0, false, When{c.kill, -1, 0ms}, 500ms}};
        SCOPED_TRACE(s.label);
        run_schedule(s);
    }
}

// A second message comes while the first one's claim settles, so that it waits for the next prompt
// and the first one's reply is stored after it; the computer is killed once it claimed the second,
// and started again. The reply to the first message does not answer the second: the next run answers
// it.
TEST(RelayClaimSoak, AMessageClaimedWhileTheTurnBeforeItRanIsAnsweredByTheNextRun) {
    for (bool const old : {false, true}) {
        Schedule s;
        s.label = fmt::format("one computer, {}, killed once it claimed the second message",
                              old ? "a thread last active an hour ago" : "a thread active lately");
        s.clocks = {0};
        s.threads = {PlannedThread{old, -1}};
        s.messages = {PlannedMessage{0, When{Trigger::At, -1, 0ms}}, PlannedMessage{0, When{Trigger::At, -1, 30ms}}};
        s.goings = {PlannedGoing{0, false, When{Trigger::Claim, -1, 90ms, 10ms}, 500ms}};
        SCOPED_TRACE(s.label);
        run_schedule(s);
    }
}

// A computer stopped while its claim of the thread's message settles: the stop begins before the
// claim's read-back, which then finds the claim standing. No turn starts after the stop began, so no
// reply of it names the message, and the message is answered once: by the computer started again,
// or by another once the claim lapsed.
TEST(RelayClaimSoak, AComputerStoppedWhileItsClaimSettlesLeavesTheMessageToTheNextRunOrAnother) {
    // The stop comes during the claim's settle period, at its read-back, or as the turn would start.
    for (auto const after : {60ms, 110ms, 130ms, 160ms})
        for (int const computers : {1, 2}) {
            Schedule s;
            s.label = fmt::format("{} computer(s), the claimer stopped {} ms after its claim landed{}", computers,
                                  after.count(), computers == 1 ? ", started again" : "");
            s.clocks.assign(static_cast<std::size_t>(computers), 0);
            s.threads = {PlannedThread{false, -1}};
            s.messages = {PlannedMessage{0, When{Trigger::At, -1, 0ms}},
                          PlannedMessage{0, When{Trigger::Gone, -1, 0ms, 100ms}}};
            s.goings = {PlannedGoing{0, true, When{Trigger::Claim, -1, 0ms, after},
                                     computers == 1 ? std::optional(500ms) : std::nullopt}};
            SCOPED_TRACE(s.label);
            run_schedule(s);
        }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
