// ctest-label: relay agent
// Claiming a relayed chat's message against the fake workspace: the workspace's answer to the kickoff
// claim, else the stored message's own claim, decides whether this computer takes it; a failed read
// takes nothing and tries again later; the message's folder pick is used only inside this computer's
// roots; two computers of the person race for one kickoff and exactly one takes it; however long the
// claims take to write, every message is answered, and once when they land within the settle period.
// The soak runs the computers on real threads; schedules whose outcome depends on their timing are the
// simulated relay's (sim_test.cpp), on one executor under a simulated clock.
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
    // The reads of the thread's page of messages.
    std::vector<fakes::LoggedRequest> pages() const {
        std::string const list = "/api/collections/ai_chat_messages/records";
        auto reads = api.log_of("GET", list);
        std::erase_if(reads, [&](fakes::LoggedRequest const& r) { return r.path != list; });
        return reads;
    }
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
            Value record = J(R"({"id":"m1","session":"t1","role":"user","content":"the person's message"})");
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
        b.api.put("ai_chat_messages", J(R"({"id":"m1","session":"t1","role":"user","content":"the person's message","extra":{"note":"kept"}})"));
        // The claim is held on its way in; the read-back is scripted meanwhile, so that the thread's
        // page read before it finds the message as it is.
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
            // Read back after the settle period; the thread's page is read before the claim and once
            // more once the session is open, before the prompt.
            auto const reads = b.api.log_of("GET", m1);
            ASSERT_EQ(reads.size(), 1u);
            EXPECT_GE(reads[0].at - claims[0].at, b.host->relay->options.flow.claim_settle);
            auto const pages = b.pages();
            ASSERT_EQ(pages.size(), 2u);
            EXPECT_GE(pages[1].at, reads[0].at);
            EXPECT_EQ(b.api.log_of("PATCH", m1).size(), 1u);
            continue;
        }
        // Let go without a word: no opening, no prompt, no notice, nothing written after the
        // read-back; the thread shows the claim that stands; the message no longer waits here.
        ASSERT_TRUE(RelayHost::wait_until([&] { return b.host->settled() && b.api.log_of("GET", m1).size() == 1; }));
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
        expected.push_back("GET /api/collections/ai_chat_messages/records");
        for (auto const* step : {"PATCH ", "GET "}) expected.push_back(step + m1);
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
    b.api.put("ai_chat_messages", J(R"({"id":"m1","session":"t1","role":"user","content":"the person's message","extra":{}})"));
    b.api.script("GET", "/api/collections/ai_chat_messages/records",
                 ScriptedAnswer{.status = 503, .body = fakes::pb_error_body(503, "Service unavailable.")});
    b.claim(plain_message());
    // Nothing taken: the message still waits, unclaimed here.
    EXPECT_EQ(b.host->opener->opens(), 0u);
    EXPECT_TRUE(b.host->state().claims.offered("c1"));
    EXPECT_EQ(b.local_claim(), "");
    EXPECT_TRUE(b.api.log_of("PATCH", "/api/collections/ai_chat_messages/").empty());
    // The inbound handling runs again after the delay and the second read of the thread finds the
    // message free; its claim written meanwhile is read back, and the thread read once more before the
    // work.
    ASSERT_TRUE(b.took_it());
    EXPECT_EQ(b.requests("GET", "/api/collections/ai_chat_messages/records/m1"), 1u);
    EXPECT_EQ(b.pages().size(), 3u);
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
        race.hosts->first.jobs->write_latency = [api] {
            // Both computers read the thread's page (the slow one finding the message free).
            std::string const list = "/api/collections/ai_chat_messages/records";
            RelayHost::wait_until([&] {
                return std::ranges::count_if(api->log_of("GET", list), [&](auto const& r) { return r.path == list; }) >= 2;
            }, 30'000ms);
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
    return api.record("ai_chat_sessions", id).value_or(Value());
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
        h.load = [api = &api](ThreadHandle thread) { return test::load_stored(*api, std::move(thread)); };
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

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
