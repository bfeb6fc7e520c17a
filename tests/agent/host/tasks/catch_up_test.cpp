// ctest-label: host agent
#include "helper/agent-host/src/host/tasks/catch_up.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/chat/thread/sync.h"
#include "helper/agent-host/src/host/open.h"
#include "helper/agent-host/src/relay/queue.h"
#include "tests/agent/host/tasks_fixture.h"

namespace PALVENOR_TEST_UNIT {

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using json::Value;
using test::J, test::TasksBench;

// A thread of the user, active at the bench's clock, with the given backend.
void put_thread(TasksBench& b, std::string const& id, json::Value backend, std::int64_t active_before = 0) {
    json::Value record = json::Value::object();
    record["id"] = id;
    record["user"] = "user-1";
    record["backend"] = std::move(backend);
    record["last_active"] = window_start_text(b.now - active_before);
    b.api.put("ai_chat_sessions", std::move(record));
}

void put_message(TasksBench& b, std::string const& thread, int seq, json::Value fields, std::int64_t made_before = 1000) {
    fields["id"] = "m" + std::to_string(seq);
    fields["session"] = thread;
    fields["seq"] = seq;
    fields["created"] = window_start_text(b.now - made_before);
    if (!fields.contains("content")) fields["content"] = "hello";
    b.api.put("ai_chat_messages", std::move(fields));
}

void pass(TasksBench& b, bool reconnected) { b.finish(catch_up_missed_messages(b.host, reconnected)); }

// The window start the last sessions read asked for.
std::string last_since(TasksBench& b) {
    auto const queries = b.list_queries("ai_chat_sessions");
    if (queries.empty()) return "(none)";
    auto const& q = queries.back();
    auto const at = q.find("last_active >= '");
    if (at == std::string::npos) return q;
    auto const start = at + std::string("last_active >= '").size();
    return q.substr(start, q.find('\'', start) - start);
}

bool busy(TasksBench& b) {
    std::lock_guard lock(b.host->catch_up_mutex);
    return b.host->catch_up.busy;
}

TEST(CatchUp, WritesTheWindowStartAsTheWorkspaceStoresDates) {
    EXPECT_EQ(window_start_text(1'714'979'289'123), "2024-05-06 07:08:09.123Z");
    EXPECT_EQ(window_start_text(1'714'979'289'000 - 300'000), "2024-05-06 07:03:09.000Z");
}

TEST(CatchUp, LooksBackTheWholeWindowFirstThenOverlapsThePreviousPass) {
    TasksBench b;
    auto const start = b.now;
    pass(b, false);
    EXPECT_EQ(last_since(b), window_start_text(start - 300'000));
    b.now += 8'000;
    pass(b, false);
    EXPECT_EQ(last_since(b), window_start_text(start - 20'000));
    // A reconnection pass looks back the whole window whatever the last pass was.
    b.now += 8'000;
    pass(b, true);
    EXPECT_EQ(last_since(b), window_start_text(b.now - 300'000));
    auto const queries = b.list_queries("ai_chat_sessions");
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_NE(queries[0].find("filter=user = 'user-1' && last_active >= '"), std::string::npos) << queries[0];
    EXPECT_NE(queries[0].find("sort=-last_active"), std::string::npos) << queries[0];
    EXPECT_NE(queries[0].find("fields=id,backend"), std::string::npos) << queries[0];
    EXPECT_NE(queries[0].find("perPage=50"), std::string::npos) << queries[0];
}

// After a restart, a thread whose `last_active` is older than the window is found by its person's
// message made within it; the reads of one pass, idle and with three such threads.
TEST(CatchUp, AThreadIsFoundByItsPersonsMessagesWhateverItsLastActiveAndAPassReadsSoMuch) {
    TasksBench b;
    auto reads = [&] { return b.api.log_of("GET", "/api/collections/").size(); };
    pass(b, true);
    EXPECT_EQ(reads(), 2u) << "idle: the threads lately active and the person's messages made since";
    for (int t = 1; t <= 3; ++t) {
        auto const id = "t" + std::to_string(t);
        put_thread(b, id, J(R"({"kind":"acp"})"), 3'600'000);
        put_message(b, id, t, J(R"({"role":"user"})"));
    }
    b.api.clear_log();
    b.now += 8'000;
    pass(b, true);
    EXPECT_EQ(b.calls, (std::vector<TasksBench::Call>{{"offer", "t1", "m1"}, {"offer", "t2", "m2"}, {"offer", "t3", "m3"}}));
    EXPECT_EQ(reads(), 6u) << "with three: their records at once, then each thread's messages";
}

// A thread with more records in the window than one page holds: its newest message, waiting after
// 300 answered ones, is read on the second page and taken.
TEST(CatchUp, AThreadsNewestWaitingMessageIsTakenHoweverManyRecordsComeBeforeItInTheWindow) {
    TasksBench b;
    b.use_real_relay();
    b.real_loads = true;
    put_thread(b, "t1", J(R"({"kind":"acp"})"));
    int seq = 0;
    while (seq < 300) {
        put_message(b, "t1", ++seq, J(R"({"role":"user"})"));
        put_message(b, "t1", ++seq, J(R"({"role":"assistant","device":"device-2"})"));
    }
    put_message(b, "t1", ++seq, J(R"({"role":"user","content":"the newest"})"));
    pass(b, false);
    ASSERT_TRUE(test::run_until(
        b.io, [&] { return !b.claimed.empty(); }, 20s));
    EXPECT_EQ(b.claimed, (std::vector<std::vector<std::string>>{{"r_m301"}}));
    auto reads = b.list_queries("ai_chat_messages");
    std::erase_if(reads, [](std::string const& q) {
        return q.find("filter=session = 't1' && (created >= ") == std::string::npos;
    });
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_TRUE(reads[0].starts_with("page=1&perPage=200&")) << reads[0];
    EXPECT_TRUE(reads[1].starts_with("page=2&perPage=200&")) << reads[1];
}

// One of the thread list's reads after the first fails: the pass still reads the threads the first
// read listed, and the next pass finds the thread only the failed read would have named.
TEST(CatchUp, AFailedLaterReadOfTheThreadListLeavesTheFirstReadsThreadsToThePass) {
    struct Case {
        char const* name;
        char const* collection;  // where the failing read goes
        int before;              // reads of that collection answered first (the first read's own)
    };
    Case const cases[] = {{"the person's messages", "ai_chat_messages", 0},
                          {"the threads of those messages", "ai_chat_sessions", 1}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TasksBench b;
        put_thread(b, "t1", J(R"({"kind":"acp"})"));
        put_thread(b, "t2", J(R"({"kind":"acp"})"), 3'600'000);  // found by its person's message only
        put_message(b, "t1", 1, J(R"({"role":"user"})"));
        put_message(b, "t2", 2, J(R"({"role":"user"})"));
        auto const path = std::string("/api/collections/") + c.collection + "/records";
        if (c.before > 0)  // the first read's answer as the workspace gives it
            b.api.script("GET", path, {.body = R"({"items":[{"id":"t1","backend":{"kind":"acp"}}]})"});
        b.api.script("GET", path, {.status = 503, .body = R"({"message":"busy"})"});
        pass(b, true);
        EXPECT_EQ(b.calls, (std::vector<TasksBench::Call>{{"offer", "t1", "m1"}}));
        auto const lines = b.log_lines();
        EXPECT_EQ(std::ranges::count_if(
                      lines, [](std::string const& l) { return l.starts_with("agent host: could not"); }),
                  1)
            << testing::PrintToString(lines);
        b.calls.clear();
        b.now += 8'000;
        pass(b, true);
        EXPECT_EQ(b.calls, (std::vector<TasksBench::Call>{{"offer", "t2", "m2"}}));
    }
}

TEST(CatchUp, HandsOnOnlyThePersonsMessagesThatStillWait) {
    TasksBench b;
    b.relay->store_agents(Clock::now(), {J(R"({"id":"a1","agent_local_access":true})")});
    put_thread(b, "t1", J(R"({"kind":"acp","agent":"a1"})"));
    put_thread(b, "t2", J(R"({"kind":"acp","agent":"someone-elses"})"));
    struct Row { char const* fields; bool handed; };
    Row const rows[] = {
        {R"({"role":"user"})", false},  // an assistant of another computer answers it below
        {R"({"role":"assistant","device":"device-2"})", false},
        {R"({"role":"user","device":"device-1"})", false},  // written here
        {R"({"role":"user","content":" \n\t "})", false},
        {R"({"role":"user","extra":{"relay_claim":"device-2"}})", false},
        {R"({"role":"user","extra":{"relay_withdrawn":true}})", false},
        {R"({"role":"user","extra":{"relay_claim":false}})", true},
        {R"({"role":"user","extra":{"relay_claim":0}})", true},
        {R"({"role":"user","extra":{"relay_claim":""}})", true},
        {R"({"role":"user","extra":{"relay_claim":null}})", true},
        {R"({"role":"user","extra":{"relay_claim":[]}})", false},
        {R"({"role":"user","extra":{"relay_claim":{}}})", false},
        {R"({"role":"user"})", true},  // only this computer's assistant follows
        {R"({"role":"assistant","device":"device-1"})", false},
    };
    std::vector<TasksBench::Call> expected;
    int seq = 0;
    for (auto const& row : rows) {
        put_message(b, "t1", ++seq, J(row.fields));
        if (row.handed) expected.push_back({"offer", "t1", "m" + std::to_string(seq)});
    }
    pass(b, false);
    EXPECT_EQ(b.calls, expected);
    // Another computer's thread is not read at all (the other read looks for the person's messages).
    auto reads = b.list_queries("ai_chat_messages");
    std::erase_if(reads, [](std::string const& q) { return q.find("filter=session = ") == std::string::npos; });
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(reads[0].find("filter=session = 't1' && (created >= '"), std::string::npos) << reads[0];
    EXPECT_NE(reads[0].find("sort=seq,created"), std::string::npos) << reads[0];
    EXPECT_NE(reads[0].find("perPage=200"), std::string::npos) << reads[0];

    // The next pass finds them again (the windows overlap) and hands none of them on twice.
    b.calls.clear();
    b.now += 8'000;
    pass(b, false);
    EXPECT_TRUE(b.calls.empty());
    EXPECT_FALSE(busy(b));
}

TEST(CatchUp, TheFirstPassTakesAgainWhatThisComputerTookBeforeTheStartAndLeftWithoutAReply) {
    TasksBench b;
    b.host->catch_up.host_started = b.now;
    auto const before = iso_timestamp_ms(b.now - 60'000);
    auto const since = iso_timestamp_ms(b.now + 1);
    b.relay->store_agents(Clock::now(), {J(R"({"id":"a1","agent_local_access":true})")});
    put_thread(b, "t1", J(R"({"kind":"acp","agent":"a1"})"));
    put_thread(b, "t2", J(R"({"kind":"acp","agent":"a1"})"));
    struct Row { char const* fields; bool taken_again; char const* thread = "t1"; };
    Row const rows[] = {
        {R"({"role":"user","device":"device-1","extra":{"relay_claim":{"device":"device-1"}}})", false},  // answered below
        {R"({"role":"assistant","device":"device-1","extra":{"stopped":true}})", false},
        // Another computer's, in a thread of its own (where it binds, it keeps the whole thread).
        {R"({"role":"user","extra":{"relay_claim":{"device":"device-2"}}})", false, "t2"},
        {R"({"role":"user","extra":{"relay_claim":{"device":"device-1"},"relay_withdrawn":true}})", false},
        {R"({"role":"user","content":" ","extra":{"relay_claim":{"device":"device-1"}}})", false},
        {R"({"role":"user","extra":{"relay_claim":{"device":"device-1","at":"SINCE"}}})", false},  // this start's own
        {R"({"role":"user","device":"device-1","extra":{"relay_claim":{"device":"device-1","at":"BEFORE"},"kept":1}})", true},
    };
    std::vector<TasksBench::Call> expected;
    int seq = 0;
    for (auto const& row : rows) {
        auto fields = J(row.fields);
        if (auto* claim = fields["extra"].is_object() ? &fields["extra"]["relay_claim"] : nullptr; claim && claim->contains("at"))
            (*claim)["at"] = (*claim)["at"] == "SINCE" ? since : before;
        put_message(b, row.thread, ++seq, std::move(fields));
        if (row.taken_again) expected.push_back({"offer taken back", row.thread, "m" + std::to_string(seq)});
    }
    pass(b, true);
    EXPECT_EQ(b.calls, expected);
    // The pass writes nothing: the old claim stays in the record until the claim that takes the
    // message replaces it, so that at no moment does the message look answered by nobody.
    EXPECT_TRUE(b.api.log_of("PATCH", "/api/collections/ai_chat_messages/records/").empty());

    // A later pass takes a claim of this start's again only once it is older than the lapse period.
    b.calls.clear();
    auto fresh = J(R"({"role":"user","extra":{"relay_claim":{"device":"device-1"}}})");
    fresh["extra"]["relay_claim"]["at"] = iso_timestamp_ms(b.now);
    put_message(b, "t1", ++seq, std::move(fresh));
    b.now += 8'000;
    pass(b, true);
    EXPECT_TRUE(b.calls.empty());
}

// Where another computer's claim that binds keeps the thread, a claim this computer made before its
// start is taken back out of its record: left there, it would keep the thread from that computer as
// that computer's claim keeps it from this one.
TEST(CatchUp, AClaimThisComputerMadeBeforeItsStartIsTakenBackWhereAnotherComputersClaimKeepsTheThread) {
    TasksBench b;
    b.host->catch_up.host_started = b.now;
    b.relay->store_agents(Clock::now(), {J(R"({"id":"a1","agent_local_access":true})")});
    put_thread(b, "t1", J(R"({"kind":"acp","agent":"a1"})"));
    auto theirs = J(R"({"role":"user","extra":{"relay_claim":{"device":"device-2"}}})");
    theirs["extra"]["relay_claim"]["at"] = iso_timestamp_ms(b.now);
    put_message(b, "t1", 1, std::move(theirs));
    auto own = J(R"({"role":"user","extra":{"relay_claim":{"device":"device-1"},"kept":1}})");
    own["extra"]["relay_claim"]["at"] = iso_timestamp_ms(b.now - 60'000);
    put_message(b, "t1", 2, std::move(own));
    pass(b, true);
    for (auto const& r : b.api.records("ai_chat_messages")) {
        if (r["id"] == "m1") EXPECT_EQ(json::text_or_empty(r["extra"]["relay_claim"], "device"), "device-2") << r.dump();
        if (r["id"] == "m2") {
            EXPECT_FALSE(r["extra"].contains("relay_claim")) << r.dump();
            EXPECT_EQ(r["extra"]["kept"], 1) << r.dump();
        }
    }
    EXPECT_EQ(b.api.log_of("PATCH", "/api/collections/ai_chat_messages/records/m1").size(), 0u);
}

// A run starts with a message whose claim it made before the start left in the record, without a
// reply, and a person's message that came into the thread meanwhile: the first pass offers both to the
// thread's chat, which claims them together, the first one freed of its claim, however the chat had
// its thread when the pass came (a held chat ignores the creation of a record it holds).
TEST(CatchUp, TheMessagesWaitingAtTheStartAreClaimedTogetherHoweverTheChatHoldsTheThread) {
    enum class Held { Not, LoadedWithBoth, LoadedBeforeTheSecondCame };
    struct Case {
        char const* name;
        Held held;
    };
    Case const cases[] = {{"no chat holds the thread", Held::Not},
                          {"a chat holds it, loaded with both", Held::LoadedWithBoth},
                          {"a chat holds it, loaded before the second came", Held::LoadedBeforeTheSecondCame}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TasksBench b;
        b.use_real_relay();
        b.real_loads = true;
        b.host->catch_up.host_started = b.now;
        put_thread(b, "t1", J(R"({"kind":"acp"})"));
        auto first = J(R"({"role":"user","content":"first","extra":{"relay_claim":{"device":"device-1"}}})");
        first["extra"]["relay_claim"]["at"] = iso_timestamp_ms(b.now - 60'000);
        put_message(b, "t1", 1, std::move(first));
        auto open = [&] { ASSERT_TRUE(b.run(open_session_chat(*b.host, "t1"))); };
        if (c.held == Held::LoadedBeforeTheSecondCame) open();
        put_message(b, "t1", 2, J(R"({"role":"user","content":"second"})"));
        if (c.held == Held::LoadedWithBoth) open();

        pass(b, false);
        ASSERT_TRUE(test::run_until(b.io, [&] { return !b.claimed.empty(); }, 20s));
        EXPECT_EQ(b.claimed, (std::vector<std::vector<std::string>>{{"r_m1", "r_m2"}}));
        ASSERT_EQ(b.held().size(), 1u);
        EXPECT_EQ(TasksBench::pending(*b.held()[0]), (std::set<std::string>{"r_m1", "r_m2"}));
        auto const copy = b.run([](HeldChatHandle chat) -> Task<json::Value> {
            auto locked = co_await lock_thread(chat->thread);
            auto const* m = message_by_cid(locked->messages, "r_m1");
            co_return m ? *m : json::Value();
        }(b.held()[0]));
        EXPECT_EQ(copy.value("content", ""), "first");
        EXPECT_FALSE(copy.contains("relay_claim"));
        // The stored claim stays until the claim that takes the message replaces it.
        for (auto const& record : b.api.records("ai_chat_messages"))
            if (json::text_or_empty(record, "id") == "m1")
                EXPECT_EQ(json::text_or_empty(record["extra"]["relay_claim"], "device"), "device-1") << record.dump();
    }
}

// The same restart, with the messages' claim stamped as the claim stamps them and the thread's sync
// run: each person's message is written with `extra` alone, the relay's fields in it changed and the
// rest as the workspace holds it; no `device`, no content.
TEST(CatchUp, AfterARestartThePersonsMessagesAreWrittenWithTheRelaysFieldsOfTheirExtraAlone) {
    TasksBench b;
    b.use_real_relay();
    b.real_loads = true;
    b.host->catch_up.host_started = b.now;
    put_thread(b, "t1", J(R"({"kind":"acp"})"));
    auto first = J(R"({"role":"user","content":"first","extra":{"relay_claim":{"device":"device-1"},"folders":[{"path":"/w"}]}})");
    first["extra"]["relay_claim"]["at"] = iso_timestamp_ms(b.now - 60'000);
    put_message(b, "t1", 1, std::move(first));
    ASSERT_TRUE(b.run(open_session_chat(*b.host, "t1")));
    put_message(b, "t1", 2, J(R"({"role":"user","content":"second","extra":{"kept":2}})"));

    pass(b, false);
    ASSERT_TRUE(test::run_until(b.io, [&] { return !b.claimed.empty(); }, 20s));
    ASSERT_EQ(b.claimed, (std::vector<std::vector<std::string>>{{"r_m1", "r_m2"}}));
    auto const chat = b.held().at(0);
    b.api.clear_log();
    ASSERT_TRUE(b.run([](HeldChatHandle chat) -> Task<bool> {
        std::vector<ChatMessage> batch;
        {
            auto locked = co_await lock_thread(chat->thread);
            for (auto const& m : locked->messages)
                if (json::text_or_empty(m, "role") == "user") batch.push_back(m);
        }
        co_await claim_queued_messages(std::move(batch), chat, Placement::No,
                                       Value{{"device", "device-1"}, {"at", "2024-05-06T07:08:09.123Z"}});
        auto guard = co_await chat->thread->sync_lock.lock();
        co_return (co_await sync_chat_session(chat->thread)).has_value();
    }(chat)));
    std::map<std::string, Value> bodies;
    for (auto const& w : b.api.log()) {
        if (w.method == "PATCH" && w.path.find("/ai_chat_messages/") != std::string::npos)
            bodies[w.path.substr(w.path.rfind('/') + 1)] = Value::parse(w.body);
        if (w.method != "POST" || w.path != "/api/batch") continue;
        auto const sent = Value::parse(w.body);
        for (auto const& r : sent["requests"]) {
            auto const url = r["url"].get<std::string>();
            if (url.find("/ai_chat_messages/") == std::string::npos) continue;
            bodies[url.substr(url.rfind('/') + 1)] = r["body"];
        }
    }
    auto const claim = R"("relay_claim":{"device":"device-1","at":"2024-05-06T07:08:09.123Z"})";
    ASSERT_EQ(bodies.size(), 2u);
    // (The members in any order: the record's own, as read just before the write.)
    auto const same = [](Value const& body, std::string const& want) {
        return nlohmann::json::parse(body.dump()) == nlohmann::json::parse(want);
    };
    EXPECT_TRUE(same(bodies.at("m1"), std::string(R"({"extra":{"folders":[{"path":"/w"}],)") + claim + "}}"))
        << bodies.at("m1").dump();
    EXPECT_TRUE(same(bodies.at("m2"), std::string(R"({"extra":{"kept":2,)") + claim + "}}")) << bodies.at("m2").dump();
    for (auto const& record : b.api.records("ai_chat_messages")) {
        EXPECT_FALSE(record.contains("device")) << record.dump();
        EXPECT_NE(record.value("content", ""), "") << record.dump();
    }
}

// The person's computers as the presence lists them: device id -> "seen".
void present(TasksBench& b, std::map<std::string, std::string> const& seen) {
    Value presence = Value::object();
    for (auto const& [device, at] : seen) presence[device] = Value{{"seen", at}};
    if (b.api.records("preferences").empty()) b.api.put("preferences", Value{{"id", "prefs1"}, {"user", "user-1"}});
    ASSERT_TRUE(b.api.write("preferences", "prefs1", Value{{"desktop_presence", presence}}));
}

std::set<std::string> watched_ids(TasksBench& b) {
    std::set<std::string> ids;
    for (auto const& [id, thread] : b.relay->watched_messages()) ids.insert(id);
    return ids;
}

TEST(CatchUp, ALaterPassTakesAgainAClaimOnceItAndItsComputersPresenceStoodStillForTheLapsePeriodWhateverTheClocks) {
    TasksBench b;
    b.now = now_ms();
    auto const first = b.now;
    auto const at = [&](std::int64_t ms) { return iso_timestamp_ms(first + ms); };
    // "device-6" runs 2 minutes behind and "device-7" 2 minutes ahead; "device-3" is not listed.
    auto const seen_first = std::map<std::string, std::string>{{"device-1", at(-1'000)}, {"device-2", at(-1'000)},
                                                               {"device-4", at(-80'000)}, {"device-5", at(-200'000)},
                                                               {"device-6", at(-121'000)}, {"device-7", at(119'000)}};
    present(b, seen_first);
    struct Row {
        char const* claimer;
        std::int64_t claimed_at;  // by the claimer's clock, from the first pass's time
        bool replied;
        bool first_taken, later_taken;  // taken by the first pass, by the pass 75 s later
    };
    Row const rows[] = {
        {"device-1", -80'000, false, true, false},   // this computer's own, nothing for it runs here
        {"device-1", -10'000, false, false, true},   // its own, made lately: taken once old
        {"device-2", -80'000, false, false, false},  // its computer's presence moves
        {"device-3", -80'000, false, false, true},   // its computer is not listed
        {"device-4", -80'000, false, false, true},   // its computer's presence stands still
        {"device-3", -10'000, false, false, false},  // made again meanwhile (below)
        {"device-3", -80'000, true, false, false},   // answered
        {"device-5", -200'000, false, true, false},  // claim and presence long older than the clocks' spread
        {"device-6", -130'000, false, false, false}, // 2 minutes behind, its presence moving
        {"device-7", 110'000, false, false, true},   // 2 minutes ahead, gone: its stamps stand still
    };
    std::vector<TasksBench::Call> expected;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto const thread = "t" + std::to_string(i + 1);
        put_thread(b, thread, J(R"({"kind":"acp"})"), 60'000);
        Value claim{{"device", rows[i].claimer}, {"at", at(rows[i].claimed_at)}};
        // Made before the later passes' windows: those read a thread only while it is watched.
        put_message(b, thread, static_cast<int>(2 * i + 1),
                    Value{{"role", "user"}, {"extra", {{"relay_claim", claim}, {"kept", 1}}}}, 30'000);
        if (rows[i].replied) put_message(b, thread, static_cast<int>(2 * i + 2), J(R"({"role":"assistant","device":"device-3"})"));
        if (rows[i].first_taken) expected.push_back({"offer taken back", thread, "m" + std::to_string(2 * i + 1)});
    }
    auto claim_kept = [&](std::string const& id) {
        for (auto const& record : b.api.records("ai_chat_messages"))
            if (json::text_or_empty(record, "id") == id) return record["extra"].contains("relay_claim");
        return false;
    };
    pass(b, false);
    EXPECT_EQ(b.calls, expected);
    // Each one taken keeps its claim in the record until the claim that takes it replaces it.
    for (auto const& call : expected) EXPECT_TRUE(claim_kept(call.arg)) << call.arg;
    EXPECT_TRUE(b.api.log_of("PATCH", "/api/collections/ai_chat_messages/records/").empty());
    EXPECT_EQ(watched_ids(b), (std::set<std::string>{"m3", "m5", "m7", "m9", "m11", "m17", "m19"}));
    b.calls.clear();
    b.now += 1'000;
    b.mono += 1s;
    pass(b, false);  // notes when the watched threads were last read
    EXPECT_TRUE(b.calls.empty());

    // 75 s later by this computer's clock: the live computers' presence moved, the claim of "m11" was
    // made again; the watched threads are read back the whole window, though no longer lately active.
    auto seen_later = seen_first;
    for (char const* live : {"device-1", "device-2", "device-6"})
        seen_later[live] = iso_timestamp_ms(*parse_timestamp_ms(seen_first.at(live)) + 75'000);
    present(b, seen_later);
    ASSERT_TRUE(b.api.write("ai_chat_messages", "m11",
                            Value{{"extra", {{"relay_claim", {{"device", "device-3"}, {"at", at(70'000)}}}, {"kept", 1}}}}));
    b.calls.clear();
    b.now += 74'000;
    b.mono += 74s;
    pass(b, false);
    expected.clear();
    for (std::size_t i = 0; i < std::size(rows); ++i)
        if (rows[i].later_taken) expected.push_back({"offer taken back", "t" + std::to_string(i + 1), "m" + std::to_string(2 * i + 1)});
    std::ranges::sort(b.calls, {}, [](auto const& c) { return std::stoi(c.arg.substr(1)); });
    EXPECT_EQ(b.calls, expected);
    for (char const* bound : {"m5", "m11", "m17"}) {
        EXPECT_TRUE(claim_kept(bound)) << bound;
        EXPECT_TRUE(watched_ids(b).contains(bound)) << bound;
    }

    // One made free meanwhile (taken back by its computer's stop) is taken; one answered meanwhile is
    // let be.
    b.calls.clear();
    ASSERT_TRUE(b.api.write("ai_chat_messages", "m11", Value{{"extra", Value{{"kept", 1}}}}));
    put_message(b, "t3", 40, J(R"({"role":"assistant","device":"device-2"})"));
    b.now += 30'000;
    b.mono += 30s;
    pass(b, false);
    EXPECT_EQ(b.calls, (std::vector<TasksBench::Call>{{"offer taken back", "t6", "m11"}}));
    EXPECT_FALSE(watched_ids(b).contains("m5"));
}

TEST(CatchUp, AWatchedMessageOfAThreadPinnedToAnotherComputerIsTakenOnlyOnceThePinAndItsClaimLapsed) {
    TasksBench b;
    b.now = now_ms();
    auto const first = b.now;
    auto const first_mono = b.mono;
    auto const at = [&](std::int64_t ms) { return iso_timestamp_ms(first + ms); };
    // The thread is pinned to "device-2", whose clock runs 2 minutes ahead: its stamps read as in the
    // future here. One message waits unclaimed, let be for the pin; one carries its claim.
    constexpr std::int64_t kAhead = 120'000;
    auto pinned = [&](std::int64_t seen) {
        return Value{{"backend", {{"kind", "acp"}, {"device", "device-2"}}}, {"relay_seen", at(seen)}};
    };
    for (char const* thread : {"t1", "t2"}) {
        put_thread(b, thread, J(R"({"kind":"acp","device":"device-2"})"), 60'000);
        ASSERT_TRUE(b.api.write("ai_chat_sessions", thread, pinned(kAhead)));
    }
    put_message(b, "t1", 1, J(R"({"role":"user"})"));
    put_message(b, "t2", 2, Value{{"role", "user"}, {"extra", {{"relay_claim", {{"device", "device-2"}, {"at", at(kAhead - 1'000)}}}}}});
    present(b, {{"device-1", at(-1'000)}, {"device-2", at(kAhead - 1'000)}});
    b.relay->watch_message("m1", "t1");
    b.relay->watch_message("m2", "t2");
    pass(b, false);
    EXPECT_TRUE(b.calls.empty());

    struct Step {
        char const* name;
        std::int64_t elapsed_ms;  // since the first pass, by this computer's clocks
        bool pin_moves, claimer_moves;
        std::vector<std::string> taken;
    };
    Step const steps[] = {
        {"the pin and the claimer's presence move", 75'000, true, true, {}},
        // Its presence no longer moves, so its claim no longer binds; the pin still holds the thread.
        {"only the pin moves", 150'000, true, false, {}},
        {"the pin stood still for 74.999 s", 224'999, false, false, {}},
        {"the pin stood still for longer", 250'000, false, false, {"m1", "m2"}},
    };
    std::int64_t pin_seen = kAhead, claimer_seen = kAhead - 1'000;
    for (auto const& step : steps) {
        if (step.pin_moves) pin_seen = kAhead + step.elapsed_ms;
        if (step.claimer_moves) claimer_seen = kAhead + step.elapsed_ms - 1'000;
        for (char const* thread : {"t1", "t2"}) ASSERT_TRUE(b.api.write("ai_chat_sessions", thread, pinned(pin_seen)));
        present(b, {{"device-1", at(step.elapsed_ms - 1'000)}, {"device-2", at(claimer_seen)}});
        b.calls.clear();
        b.now = first + step.elapsed_ms;
        b.mono = first_mono + std::chrono::milliseconds(step.elapsed_ms);
        pass(b, false);
        std::vector<std::string> taken;
        for (auto const& call : b.calls) taken.push_back(call.arg);
        std::ranges::sort(taken);
        EXPECT_EQ(taken, step.taken) << step.name;
        if (step.taken.empty()) EXPECT_EQ(watched_ids(b), (std::set<std::string>{"m1", "m2"})) << step.name;
    }
}

TEST(CatchUp, AReconnectionWhileAPassRunsEndsAtOnceAndWidensTheNextPass) {
    TasksBench b;
    auto const first = b.now;
    pass(b, false);  // last_run is set
    b.now += 8'000;
    b.api.gate("GET", "/api/collections/ai_chat_sessions/records");
    auto running = b.begin(catch_up_missed_messages(b.host, false));
    ASSERT_TRUE(test::run_until(b.io, [&] { return b.api.at_gate(); }, 20s));
    auto reconnected = b.begin(catch_up_missed_messages(b.host, true));
    ASSERT_TRUE(test::run_until(b.io, [&] { return *reconnected; }, 20s));
    EXPECT_EQ(b.list_queries("ai_chat_sessions").size(), 2u);  // the reconnection pass read nothing
    b.api.open_gate();
    ASSERT_TRUE(test::run_until(b.io, [&] { return *running; }, 20s));
    EXPECT_EQ(last_since(b), window_start_text(first - 20'000));
    b.now += 8'000;
    pass(b, false);
    EXPECT_EQ(last_since(b), window_start_text(b.now - 300'000));
    EXPECT_FALSE(busy(b));
}

TEST(CatchUp, FailedReadsAreLoggedAndSeenMessagesAreForgottenAfter320Seconds) {
    TasksBench b;
    put_thread(b, "t1", J(R"({"kind":"acp"})"));
    put_thread(b, "t2", J(R"({"kind":"acp"})"), 1000);  // read second
    put_message(b, "t2", 1, J(R"({"role":"user"})"));
    // The look for the person's messages made lately finds none; then the first thread's read fails.
    b.api.script("GET", "/api/collections/ai_chat_messages/records", {.status = 200, .body = R"({"items":[]})"});
    b.api.script("GET", "/api/collections/ai_chat_messages/records",
                 {.status = 500, .body = fakes::pb_error_body(500, "messages are down")});
    auto const first = b.now;
    pass(b, false);
    // One thread's read failed; the pass went on with the other.
    EXPECT_EQ(b.calls, (std::vector<TasksBench::Call>{{"offer", "t2", "m1"}}));
    EXPECT_EQ(b.log_lines(),
              std::vector<std::string>{"agent host: could not read a thread for messages it missed: messages are down (500)"});

    struct Step { std::int64_t at; bool remembered; };
    Step const steps[] = {{319'999, true}, {320'000, false}};
    for (auto const& step : steps) {
        b.clear_logs();
        b.now = first + step.at;
        b.api.script("GET", "/api/collections/ai_chat_sessions/records",
                     {.status = 503, .body = fakes::pb_error_body(503, "the workspace rests")});
        pass(b, false);
        EXPECT_EQ(b.log_lines(),
                  std::vector<std::string>{"agent host: could not look for messages it missed: the workspace rests (503)"});
        std::lock_guard lock(b.host->catch_up_mutex);
        EXPECT_EQ(b.host->catch_up.seen.count("m1"), step.remembered ? 1u : 0u) << step.at;
        // Nothing was read: the window's start stays where the last pass that listed the threads put it.
        EXPECT_EQ(b.host->catch_up.last_run, first);
        EXPECT_FALSE(b.host->catch_up.busy);
    }
    // The pass after the failed ones starts its window 20 s before the last one that listed the threads
    // began, and reads the thread whose read failed back its whole window.
    b.now += 8'000;
    pass(b, false);
    EXPECT_EQ(last_since(b), window_start_text(first - 20'000));
}

TEST(CatchUp, TheReconnectionTaskPollsKickoffsFirstThenPasses) {
    TasksBench b;
    b.finish(reconnect_catch_up(b.host));
    auto const log = b.api.log();
    std::vector<std::string> paths;
    for (auto const& r : log)
        if (r.path == "/v1/agent-kickoffs/mine" || r.path == "/api/collections/ai_chat_sessions/records")
            paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/agent-kickoffs/mine", "/api/collections/ai_chat_sessions/records"}));
    EXPECT_EQ(last_since(b), window_start_text(b.now - 300'000));
}

TEST(CatchUp, ThePeriodicTaskFirstPassesOnePeriodAfterItsStartAndAnAbortLeavesNoBusyMark) {
    TasksBench b;
    auto const started = std::chrono::steady_clock::now();
    auto const period = 200ms;
    auto task = HostTask::spawn(b.io.get_executor(), catch_up_task(b.host, CatchUpLimits{.period = period}));
    ASSERT_TRUE(test::run_until(b.io, [&] { return b.list_queries("ai_chat_sessions").size() >= 2; }, 20s));
    auto const reads = b.api.log_of("GET", "/api/collections/ai_chat_sessions/records");
    EXPECT_GE(reads[0].at - started, period);
    EXPECT_GE(reads[1].at - started, 2 * period);

    // A pass aborted while it waits for the workspace clears its busy mark.
    b.api.gate("GET", "/api/collections/ai_chat_sessions/records");
    ASSERT_TRUE(test::run_until(b.io, [&] { return b.api.at_gate(); }, 20s));
    EXPECT_TRUE(busy(b));
    task.abort();
    ASSERT_TRUE(test::run_until(b.io, [&] { return task.finished(); }, 20s));
    EXPECT_FALSE(busy(b));
    b.api.open_gate();
}

}  // namespace PALVENOR_TEST_UNIT
