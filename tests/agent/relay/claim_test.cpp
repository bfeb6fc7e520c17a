// ctest-label: relay agent
// Claiming a relayed chat's message against the fake workspace: the workspace's answer to the kickoff
// claim, else the stored message's own claim, decides whether this computer takes it; a failed read
// takes nothing and tries again later; the message's folder pick is used only inside this computer's
// roots; two computers of the person race for one kickoff and exactly one takes it; however long the
// claims take to write, every message is answered, and once when they land within the settle period.
#include "helper/agent-host/src/relay/claim.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/relay/flow.h"
#include "helper/agent-host/src/relay/rules.h"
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
            host->chat->state.pending_cids.insert(message_cid(message));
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
            EXPECT_TRUE(b.host->state().claimed_cids.contains("c1"));
        } else {
            EXPECT_TRUE(RelayHost::wait_until([&] { return b.host->settled(); }));
            EXPECT_EQ(b.host->opener->opens(), 0u);
            EXPECT_EQ(b.host->agent_stub->prompt_count(), 0u);
            EXPECT_FALSE(b.host->state().claimed_cids.contains("c1"));
            EXPECT_TRUE(b.api.log_of("PATCH", "/api/collections/").empty());
            EXPECT_TRUE(b.api.log_of("POST", "/v1/agent-kickoffs/k1/defer").empty());
            // Another device's claim shown here counts as stored: the thread's sync has nothing to write.
            if (*c.local_claim) EXPECT_EQ(b.stored_form(), history_json(b.host->message("c1")));
        }
        EXPECT_FALSE(b.host->state().pending_cids.contains("c1"));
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

        // The claim keeps the record's format: this device and when, beside what `extra` held.
        auto const claims = b.api.log_of("PATCH", m1);
        ASSERT_EQ(claims.size(), 1u);
        auto const written = Value::parse(claims[0].body);
        EXPECT_EQ(written["device"], "d1");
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
        EXPECT_FALSE(b.host->state().pending_cids.contains("c1"));
        EXPECT_FALSE(b.host->state().claimed_cids.contains("c1"));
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
    EXPECT_FALSE(b.host->state().pending_cids.contains("c1"));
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
    EXPECT_TRUE(b.host->state().pending_cids.contains("c1"));
    EXPECT_EQ(b.local_claim(), "");
    // The inbound handling runs again after the delay and the second read finds the message free; the
    // third reads back the claim written meanwhile, the fourth reads it once more before the work.
    ASSERT_TRUE(b.took_it());
    EXPECT_EQ(b.requests("GET", "/api/collections/ai_chat_messages/records/m1"), 4u);
    EXPECT_EQ(b.local_claim(), "d1");
    EXPECT_FALSE(b.host->state().claim_read_failures.contains("c1"));

    // A thread whose reads keep failing is given up after the tries, with one line.
    Bench failing(R"({"kind":"acp"})", PlainChat{"t1"}, limits);
    failing.api.script("GET", "/api/collections/ai_chat_sessions/records/t1",
                       ScriptedAnswer{.status = 503, .body = fakes::pb_error_body(503, "Service unavailable.")}, 100);
    failing.claim(plain_message());
    std::string const line = "agent host: could not settle the claim of message c1: Service unavailable. (503)";
    ASSERT_TRUE(RelayHost::wait_until([&] { return !failing.log_lines(line).empty() && failing.host->settled(); }));
    EXPECT_EQ(failing.requests("GET", "/api/collections/ai_chat_sessions/records/t1"), limits.claim_tries);
    EXPECT_EQ(failing.host->opener->opens(), 0u);
    EXPECT_FALSE(failing.host->state().pending_cids.contains("c1"));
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
    EXPECT_TRUE(taker.state().claimed_cids.contains("c1"));
    EXPECT_FALSE(other.state().claimed_cids.contains("c1"));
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
};
Waiting waiting_message(fakes::RecordsApi& api, std::string const& cid, std::string const& thread = "t1") {
    Waiting w{cid, "m_" + thread + "_" + cid, "question " + thread + " " + cid + ".", Value()};
    api.put("ai_chat_messages", Value{{"id", w.stored}, {"session", thread}, {"extra", Value::object()}});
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
                       b.host->state().pending_cids.empty();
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
        EXPECT_FALSE(b.host->state().pending_cids.contains("c1"));
        b.host->deliver(w.message);
        ASSERT_TRUE(b.took_it());
        EXPECT_EQ(stored_claimer(b.api, w.stored), "d1");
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
// take a random time each; every message is answered, and the doubles are counted.
struct SoakFigures {
    std::size_t messages = 0, unanswered = 0, doubles = 0;
};
SoakFigures soak(int computers, int chats, int rounds, std::chrono::milliseconds settle,
                 std::chrono::milliseconds most_latency, std::uint32_t seed) {
    fakes::RecordsApi api;
    api.start(192);  // every computer's chats at once, each connection kept open a while
    api.require_auth(false);
    std::vector<std::string> threads;
    for (int c = 0; c < chats; ++c) {
        threads.push_back("t" + std::to_string(c));
        api.put("ai_chat_sessions", Value{{"id", threads.back()}, {"user", "user-1"}, {"backend", {{"kind", "acp"}}}});
    }
    std::vector<std::unique_ptr<RelayHost>> hosts;
    std::vector<std::vector<HeldChatHandle>> chats_of;
    for (int k = 0; k < computers; ++k) {
        auto const device = "d" + std::to_string(k + 1);
        hosts.push_back(std::make_unique<RelayHost>(api, device, PlainChat{threads[0]}, threads[0],
                                                    RelayFlowLimits{.place_wait = 0ms, .claim_settle = settle}));
        auto& h = *hosts.back();
        h.jobs->desktops = {Value{{"device", device}}};
        h.jobs->write_latency = [rng = std::mt19937(seed + static_cast<std::uint32_t>(k)), most_latency]() mutable {
            auto const total = std::uniform_int_distribution<std::int64_t>(0, most_latency.count())(rng);
            auto const there = std::uniform_int_distribution<std::int64_t>(0, total)(rng);
            return test::RelayHostJobs::Latency{std::chrono::milliseconds(there), std::chrono::milliseconds(total - there)};
        };
        std::vector<HeldChatHandle> mine{h.chat};
        for (int c = 1; c < chats; ++c) mine.push_back(h.add_chat(PlainChat{threads[c]}, threads[c]));
        chats_of.push_back(std::move(mine));
    }
    SoakFigures figures;
    for (int r = 0; r < rounds; ++r) {
        std::vector<Waiting> round;
        for (int c = 0; c < chats; ++c) round.push_back(waiting_message(api, "c" + std::to_string(r), threads[c]));
        for (int k = 0; k < computers; ++k)
            for (int c = 0; c < chats; ++c) hosts[k]->add_message(chats_of[k][c], round[c].message, round[c].stored);
        for (int c = 0; c < chats; ++c)
            for (int k = 0; k < computers; ++k) hosts[k]->deliver(chats_of[k][c], round[c].message);
        auto answers = [&](Waiting const& w) {
            std::size_t n = 0;
            for (auto& h : hosts) n += h->agent_stub->prompts_with(w.text);
            return n;
        };
        bool const done = RelayHost::wait_until([&] {
            for (int k = 0; k < computers; ++k)
                for (auto const& chat : chats_of[k]) {
                    if (!RelayHost::settled(*chat)) return false;
                    std::lock_guard lock(chat->state_mutex);
                    if (!chat->state.pending_cids.empty()) return false;
                }
            return std::ranges::all_of(round, [&](Waiting const& w) { return answers(w) > 0; });
        }, 60'000ms);
        EXPECT_TRUE(done) << "round " << r;
        for (auto const& w : round) {
            ++figures.messages;
            auto const n = answers(w);
            figures.unanswered += n == 0;
            figures.doubles += n > 1;
        }
        if (!done) break;
    }
    return figures;
}

TEST(RelayClaimSoak, EveryMessageIsAnsweredWhateverTheWriteLatenciesAndOnceWhenTheyLandWithinTheSettlePeriod) {
    auto const seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    struct Leg {
        char const* name;
        int chats, rounds;
        std::chrono::milliseconds settle, most_latency;
        bool once;  // every write lands within the settle period, with a second to spare
    };
    // The first leg does not depend on the settle period being met, so it is short; the second does.
    Leg const legs[] = {
        {"latencies from 0 to 3 settle periods", 20, 10, 100ms, 300ms, false},
        {"latencies within the settle period", 15, 2, 2000ms, 1000ms, true},
    };
    for (auto const& leg : legs) {
        for (int const computers : {2, 3}) {
            SCOPED_TRACE(fmt::format("{}, {} computers", leg.name, computers));
            auto const f = soak(computers, leg.chats, leg.rounds, leg.settle, leg.most_latency, seed);
            std::cout << fmt::format("claim soak: {} messages over {} computers, write latencies 0-{} ms, settle {} ms, "
                                     "seed {}: {} unanswered, {} answered twice or more\n",
                                     f.messages, computers, leg.most_latency.count(), leg.settle.count(), seed,
                                     f.unanswered, f.doubles);
            EXPECT_EQ(f.messages, static_cast<std::size_t>(leg.chats * leg.rounds));
            EXPECT_EQ(f.unanswered, 0u);
            if (leg.once) EXPECT_EQ(f.doubles, 0u);
        }
    }
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
