// ctest-label: chats agent
#include "helper/agent-host/src/chat/thread/sync.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/adopt.h"
#include "helper/agent-host/src/relay/new_chat.h"
#include "test_support/chat_wire.h"

using namespace palvenor;
using namespace palvenor::agent;
using namespace std::chrono_literals;
using fakes::LoggedRequest;
using fakes::ScriptedAnswer;
using json::Value;
using test::ChatWire;
using test::LogLines;

namespace PALVENOR_TEST_UNIT {

// These tests check how a chat thread's messages are brought into the workspace's records. Most
// call one sync pass directly through the fixture; the others start the background task and wake
// it through the thread's change signal. A test changes the thread's state under its lock, lets a
// pass run, and then compares the request log, the stored records and the thread's map of synced
// messages. The log is cleared between steps, so each check sees the requests of its own step.
Value parse(std::string const& text) { return Value::parse(text); }

Value user_message(std::string const& cid, std::string const& content) {
    return Value{{"cid", cid}, {"role", "user"}, {"content", content}};
}

// Each test gets a new thread of card c1 on board b1, with the device name "dev1". It starts
// neither ready nor tied to a session, so a test must set that state itself or call stored_session
// before a pass writes anything.
struct Syncing : ::testing::Test {
    ChatWire wire;
    // Fifteen creations are allowed within a window of 400 ms. The number equals the default,
    // while the window is short enough for a test to wait it out.
    std::shared_ptr<CreateBudget> budget = std::make_shared<CreateBudget>(400ms, 15);
    // The thread is built from the wire's records and the budget, and members are initialized in
    // the order of their declaration, so both have to stand above it.
    ThreadHandle thread = chat_thread_new(wire.records, "dev1", thread_ops_for(CardChat{"c1", "b1"}), budget);
    // The waits are shortened, but the number of tries and the two limits for full writes keep
    // their defaults. held_back_wait equals the budget's window, so the pass after held-back
    // creations finds room again. The 30 s and 15 s are not waited for: the test that needs them
    // moves the recorded instant back instead.
    SyncLimits limits{.settle = 20ms,
                      .held_back_wait = 400ms,
                      .busy_wait = 20ms,
                      .failure_delays = {20ms, 40ms, 80ms, 160ms, 320ms, 600ms},
                      .give_up_after = 13,
                      .full_write_every = 30s,
                      .flush_full_write_after = 15s};

    void edit(std::function<void(ThreadState&)> change, bool notify = false) {
        // The coroutine takes what it needs as parameters, which are copied into its frame;
        // captures would live in the lambda object and not in the frame.
        wire.run([](ThreadHandle t, std::function<void(ThreadState&)> f, bool n) -> Task<bool> {
            {
                auto locked = co_await lock_thread(t);
                f(*locked);
            }
            // Watchers are told after the block has given up the state lock, so a woken pass can
            // take it. Tests that call pass() themselves leave the notification out.
            if (n) notify_thread_watchers(t);
            co_return true;
        }(thread, std::move(change), notify));
    }
    // The state is copied under the lock, so a test may read the result freely, but it does not
    // follow later changes and has to be fetched again after each pass.
    ThreadState state() {
        return wire.run([](ThreadHandle t) -> Task<ThreadState> {
            auto locked = co_await lock_thread(t);
            co_return *locked;
        }(thread));
    }
    // A message record of the session stored in the workspace as another writer left it: its id.
    std::string put_message(std::string const& session, int seq, Value fields) {
        // The session and seq given as arguments replace those that fields may already hold.
        fields["session"] = session;
        fields["seq"] = seq;
        return std::string(wire.api.put("ai_chat_messages", std::move(fields))["id"]);
    }
    // A ready thread whose session record is stored, with nothing of its messages yet.
    std::string stored_session() {
        auto const record = wire.api.put("ai_chat_sessions", Value{{"user", "u1"}, {"title", "T"},
                                                                   {"backend", {{"kind", "acp"}, {"card", "c1"}}}});
        std::string const id = record["id"];
        // The thread is given the stored record's id and title. With an id no session has to be
        // created, and with a title already set no title has to be written, so the writes a test
        // counts are those of its messages.
        edit([&](ThreadState& s) {
            s.ready = true;
            s.user = "u1";
            s.session_id = id;
            s.title = "T";
        });
        return id;
    }
    // The result holds either an error or a bool. ASSERT_TRUE(pass()) asks just whether the pass
    // succeeded, even when the bool is false; ASSERT_EQ(pass(), false) checks the bool as well.
    RecordsResult<bool> pass() {
        return wire.run([](ThreadHandle t, SyncLimits l) -> Task<RecordsResult<bool>> {
            // The sync lock is held for the whole pass, as the guard lives until the coroutine
            // returns. The attempt's outcome is not checked, so pass() is meant for tests in which
            // no background task runs.
            auto guard = t->sync_lock.try_lock();
            co_return co_await sync_chat_session(t, l);
        }(thread, limits));
    }
    void start_task() {
        // The signal is handed over apart from the thread, so that it can still wake the task
        // after the thread is dropped; the task must not keep the thread alive while it waits.
        asio::co_spawn(wire.io, chat_sync_task(thread->changed, thread, limits), asio::detached);
    }
    // Reads are left out and the order of the log is kept, so an index in the result tells which
    // write came first.
    std::vector<LoggedRequest> writes() {
        std::vector<LoggedRequest> out;
        for (auto const& r : wire.api.log())
            if (r.method != "GET") out.push_back(r);
        return out;
    }
    std::vector<Value> stored_messages(std::string const& session) {
        std::vector<Value> out;
        for (auto const& r : wire.api.records("ai_chat_messages"))
            if (r["session"] == session) out.push_back(r);
        return out;
    }
};


// The fixture replaces most of these values with shorter ones, so a changed default would go
// unnoticed by the other tests. They are compared as durations, which makes the unit a case is
// written in irrelevant.
TEST(SyncDefaults, LimitsAndBudget) {
    SyncLimits const limits;
    struct Case {
        char const* name;
        Clock::duration value;
        Clock::duration want;
    } const cases[] = {
        {"settle after a notification", limits.settle, 500ms},
        {"wait after held-back creations", limits.held_back_wait, 5200ms},
        {"wait for a taken sync lock", limits.busy_wait, 500ms},
        {"first failure delay", limits.failure_delays[0], 1s},
        {"second failure delay", limits.failure_delays[1], 2s},
        {"third failure delay", limits.failure_delays[2], 4s},
        {"fourth failure delay", limits.failure_delays[3], 8s},
        {"fifth failure delay", limits.failure_delays[4], 16s},
        {"last failure delay", limits.failure_delays[5], 30s},
        {"full form of a streaming message", limits.full_write_every, 30s},
        {"full form when a flush is asked", limits.flush_full_write_after, 15s},
    };
    for (auto const& c : cases) EXPECT_EQ(c.value, c.want) << c.name;
    EXPECT_EQ(limits.give_up_after, 13u);
    // The host's budget of creations.
    CreateBudget budget;
    EXPECT_EQ(budget.creates_left(), 15u);
    budget.record_creates(15);
    // Recorded creations are taken off the allowance: 15 - 15 leaves none until the window has
    // passed.
    EXPECT_EQ(budget.creates_left(), 0u);
}

TEST_F(Syncing, NothingIsWrittenForAThreadNotReadyOrEmpty) {
    edit([](ThreadState& s) { s.messages = {user_message("a", "hi")}; });
    ASSERT_EQ(pass(), false);
    // The opposite case: the thread is ready but has no messages. A chat in which nothing was said
    // must not leave an empty session record behind.
    edit([](ThreadState& s) {
        s.ready = true;
        s.messages.clear();
    });
    ASSERT_EQ(pass(), false);
    // The log holds reads as well, so an empty one means the workspace was not contacted at all.
    EXPECT_TRUE(wire.api.log().empty());
}

TEST_F(Syncing, TheFirstPassCreatesTheSessionThenOneBatchThenTheTitle) {
    // No session id is set, so the pass has to create the session. Its messages cover the three
    // kinds of cid: a text, none, and the number 5.
    edit([](ThreadState& s) {
        s.ready = true;
        s.user = "u1";
        s.messages = {user_message("a", "Fix the bug"), Value{{"role", "assistant"}, {"content", "ok"}},
                      Value{{"cid", 5}, {"role", "assistant"}, {"content", "done"}}};
    });
    ASSERT_EQ(pass(), false);
    auto const w = writes();
    // The order is fixed by what each write needs: the messages carry the session's id, so the
    // session must exist first, and the title follows as a write of its own.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].method + " " + w[0].path, "POST /api/collections/ai_chat_sessions/records");
    auto const session = parse(w[0].body);
    EXPECT_EQ(session["backend"].dump(), R"({"kind":"acp","card":"c1"})");
    std::vector<std::string> keys;
    for (auto const& [k, v] : session.items()) keys.push_back(k);
    // The title is not among the fields of the creation, which is why the third write is needed.
    EXPECT_EQ(keys, (std::vector<std::string>{"backend", "user", "last_active"}));
    EXPECT_EQ(session["user"], "u1");
    EXPECT_TRUE(parse_timestamp_ms(session["last_active"].get<std::string>()));

    EXPECT_EQ(w[1].method + " " + w[1].path, "POST /api/batch");
    auto const batch = parse(w[1].body)["requests"];
    // All three creations travel in one batch instead of as three requests.
    ASSERT_EQ(batch.size(), 3u);
    auto const s = state();
    // Fields the message lacks are sent as an empty text or null, not left out, so the body names
    // each stored field. The session, the seq and the device are added after the message's own
    // fields.
    EXPECT_EQ(batch[0]["body"].dump(),
              R"({"role":"user","kind":"","content":"Fix the bug","tool_log":null,"actions":null,"extra":null,)"
              R"("session":")" + s.session_id + R"(","seq":1,"device":"dev1"})");
    char const* const contents[] = {"Fix the bug", "ok", "done"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batch[i]["method"], "POST");
        EXPECT_EQ(batch[i]["url"], "/api/collections/ai_chat_messages/records");
        auto const& body = batch[i]["body"];
        EXPECT_EQ(body["content"], contents[i]);
        EXPECT_EQ(body["session"], s.session_id);
        EXPECT_EQ(body["seq"], i + 1);
        EXPECT_EQ(body["device"], "dev1");
    }
    EXPECT_EQ(w[2].method + " " + w[2].path, "PATCH /api/collections/ai_chat_sessions/records/" + s.session_id);
    // The title comes from the text of the first message.
    EXPECT_EQ(w[2].body, R"({"title":"Fix the bug"})");
    EXPECT_EQ(s.title, "Fix the bug");
    // Messages without a text cid got local ids and keep them.
    EXPECT_TRUE(message_cid(s.messages[1]).starts_with("h"));
    EXPECT_TRUE(message_cid(s.messages[2]).starts_with("h"));
    EXPECT_EQ(s.synced.size(), 3u);
    // next_seq holds the last number given out, not the next free one: creations numbered 1, 2 and
    // 3 leave it at 3, and the next message gets 4.
    EXPECT_EQ(s.next_seq, 3u);

    // Nothing changed: the next pass sends nothing.
    wire.api.clear_log();
    ASSERT_EQ(pass(), false);
    EXPECT_TRUE(wire.api.log().empty());
}

TEST_F(Syncing, OneChangeIsOnePatchAndAMessageGoneIsDeletedFirst) {
    auto const sid = stored_session();
    edit([](ThreadState& s) { s.messages = {user_message("a", "one"), user_message("b", "two"), user_message("c", "three")}; });
    ASSERT_TRUE(pass());
    // The record ids are kept here, because the entries of removed messages are gone from the
    // state when the test needs them below.
    auto const stored = state().synced;

    wire.api.clear_log();
    edit([](ThreadState& s) { s.messages[1]["content"] = "two, edited"; });
    ASSERT_TRUE(pass());
    auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    // A single change goes out as a plain PATCH; a batch is used when there are several.
    EXPECT_EQ(w[0].method + " " + w[0].path, "PATCH /api/collections/ai_chat_messages/records/" + stored.at("b").record_id);
    // An update carries the same fields as a creation except session and seq: a message keeps its
    // session and its place when its text changes.
    EXPECT_EQ(parse(w[0].body).dump(),
              R"({"role":"user","kind":"","content":"two, edited","tool_log":null,"actions":null,"extra":null,)"
              R"("device":"dev1"})");

    // Two removed (one already gone in the workspace) and one changed: the deletes come first.
    ASSERT_TRUE(wire.run(wire.records->delete_record("ai_chat_messages", stored.at("c").record_id)));
    wire.api.clear_log();
    edit([](ThreadState& s) {
        // The later index is erased first; erasing index 0 before it would move "c" to index 1.
        // What remains is "b", now at index 0.
        s.messages.erase(s.messages.begin() + 2);
        s.messages.erase(s.messages.begin());
        s.messages[0]["content"] = "only";
    });
    ASSERT_TRUE(pass());
    w = writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].method + " " + w[0].path, "DELETE /api/collections/ai_chat_messages/records/" + stored.at("a").record_id);
    EXPECT_EQ(w[1].method + " " + w[1].path, "DELETE /api/collections/ai_chat_messages/records/" + stored.at("c").record_id);
    EXPECT_EQ(w[2].method, "PATCH");
    auto const s = state();
    // The entries of both removed messages are dropped, including the one whose record had already
    // gone. If one stayed, later passes would still find a record without a message to delete.
    EXPECT_EQ(s.synced.size(), 1u);
    EXPECT_TRUE(s.synced.contains("b"));
    EXPECT_EQ(stored_messages(sid).size(), 1u);
}

// The bodies of the updates of one pass, by record id (single PATCHes and those in a batch alike).
std::map<std::string, Value> update_bodies(std::vector<LoggedRequest> const& writes) {
    std::map<std::string, Value> out;
    std::string const prefix = "/api/collections/ai_chat_messages/records/";
    for (auto const& w : writes) {
        // Cutting off the prefix leaves the record id. Two updates of one record would leave the
        // later body in the map, so the size counts records and not requests.
        if (w.method == "PATCH" && w.path.starts_with(prefix)) out[w.path.substr(prefix.size())] = parse(w.body);
        if (w.method != "POST" || w.path != "/api/batch") continue;
        // The parsed body needs a name: a loop directly over a part of a temporary would read it
        // after it was destroyed.
        auto const batch = parse(w.body);
        for (auto const& r : batch["requests"])
            if (r["method"] == "PATCH" && r["url"].get<std::string>().starts_with(prefix))
                out[r["url"].get<std::string>().substr(prefix.size())] = r["body"];
    }
    return out;
}

// A person's message and another computer's reply, loaded from the workspace, are written with the
// relay's fields of `extra` alone, the rest of `extra` as the workspace holds it; this computer's own
// message is written whole. A change of theirs beyond those fields is not written at all.
TEST_F(Syncing, ARecordAnotherWriterMadeIsWrittenWithTheRelaysFieldsOfItsExtraAlone) {
    auto const sid = stored_session();
    auto put = [&](int seq, Value fields) { return put_message(sid, seq, std::move(fields)); };
    // This record names no device, the second names dev2 and the third dev1, the thread's own.
    // That field decides whether a message is this computer's to write in full.
    auto const person = put(1, Value{{"role", "user"}, {"content", "do it"},
                                     {"extra", {{"folders", {{{"path", "/w"}}}}, {"context_refs", {{{"kind", "file"}, {"file_path", "f"}}}},
                                                {"relay_claim", {{"device", "dev0"}, {"at", "2024-05-06T07:00:00.000Z"}}}}}});
    auto const theirs = put(2, Value{{"role", "assistant"}, {"device", "dev2"}, {"content", "theirs"}});
    auto const own = put(3, Value{{"role", "assistant"}, {"device", "dev1"}, {"content", "ours"}});
    // Adoption loads the three records into the thread, so the pass has stored versions to compare
    // the edits with.
    ASSERT_TRUE(wire.run(adopt_thread(thread, "u1")));
    // The records were stored without a cid, so adoption names each message after its record: "r_"
    // and the record's id.
    auto const cid_of = [&](std::string const& id) { return "r_" + id; };

    wire.api.clear_log();
    edit([&](ThreadState& s) {
        for (auto& m : s.messages) {
            auto const cid = message_cid(m);
            if (cid == cid_of(person)) {
                // In the thread the relay's fields stand at the top level of the message; they
                // move into `extra` when the record is written.
                m["relay_claim"] = Value{{"device", "dev1"}, {"at", "2024-05-06T07:08:00.000Z"}};
                m["queued"] = true;
                m["context_refs"][0]["staged_path"] = "f.txt";
                m["content"] = "changed here";  // not this computer's to write
                m["device"] = "dev1";
            } else if (cid == cid_of(theirs)) {
                m["content"] = "changed here";
            } else if (cid == cid_of(own)) {
                m["content"] = "ours, edited";
            }
        }
    });
    ASSERT_TRUE(pass());
    auto const bodies = update_bodies(writes());
    // Three messages were changed but two are written: the edit of the dev2 reply touches none of
    // the relay's fields, so nothing is sent for it.
    ASSERT_EQ(bodies.size(), 2u) << writes().size();
    // Written over the record as read just before: another computer's claim standing there is not
    // written over (only the claim itself replaces a claim).
    EXPECT_EQ(bodies.at(person).dump(),
              R"({"extra":{"folders":[{"path":"/w"}],"context_refs":[{"kind":"file","file_path":"f","staged_path":"f.txt"}],)"
              R"("relay_claim":{"device":"dev0","at":"2024-05-06T07:00:00.000Z"},"queued":true}})");
    EXPECT_EQ(bodies.at(own)["device"], "dev1");
    EXPECT_EQ(bodies.at(own)["content"], "ours, edited");
    for (auto const& r : wire.api.records("ai_chat_messages")) {
        if (r["id"] == person) {
            EXPECT_EQ(r["content"], "do it");
            // The device may be missing or an empty text; both mean that the record has not been
            // taken over.
            EXPECT_FALSE(r.contains("device") && !r["device"].get<std::string>().empty()) << r.dump();
        }
        if (r["id"] == theirs) EXPECT_EQ(r["content"], "theirs");
    }

    // The relay's fields taken out again are written as taken out; nothing else changed: no write.
    wire.api.clear_log();
    edit([&](ThreadState& s) {
        for (auto& m : s.messages)
            if (message_cid(m) == cid_of(person)) m.erase("queued");
    });
    ASSERT_TRUE(pass());
    // `extra` is replaced as one value, so a key left out of the new one is removed from the
    // record.
    EXPECT_EQ(update_bodies(writes()).at(person)["extra"].contains("queued"), false);
    wire.api.clear_log();
    ASSERT_TRUE(pass());
    // The thread's message was given a claim that the workspace did not take. That difference must
    // not count as a change, or each later pass would write the record again.
    EXPECT_TRUE(writes().empty());
}

// Another computer writes its claim into the person's message after this computer last read it; this
// computer then marks the message queued: the mark is written over the record as it is now, so the
// claim stays, and this computer's own claim goes only where none or its own stands.
TEST_F(Syncing, TheRelaysFieldsOfAnotherWritersRecordAreWrittenOverItAsItIsNowAndNeverOverAnotherComputersClaim) {
    auto const sid = stored_session();
    auto put = [&](int seq, Value fields) { return put_message(sid, seq, std::move(fields)); };
    auto const first = put(1, Value{{"role", "user"}, {"content", "one"}, {"extra", {{"kept", 1}}}});
    // Its `extra` is empty, so no claim stands in the way here and this computer's own may be
    // written.
    auto const second = put(2, Value{{"role", "user"}, {"content", "two"}, {"extra", Value::object()}});
    ASSERT_TRUE(wire.run(adopt_thread(thread, "u1")));
    Value const theirs{{"device", "dev2"}, {"at", "2024-05-06T07:09:00.000Z"}};
    // The claim is stored after the adoption, so the thread's copy of the message does not know
    // it. A body made from that copy alone would erase it.
    ASSERT_TRUE(wire.api.write("ai_chat_messages", first, Value{{"extra", {{"kept", 1}, {"relay_claim", theirs}}}}));
    wire.api.clear_log();
    edit([&](ThreadState& s) {
        for (auto& m : s.messages) {
            if (message_cid(m) == "r_" + first) m["queued"] = true;
            if (message_cid(m) == "r_" + second) m["relay_claim"] = Value{{"device", "dev1"}, {"at", "2024-05-06T07:10:00.000Z"}};
        }
    });
    ASSERT_TRUE(pass());
    for (auto const& r : wire.api.records("ai_chat_messages")) {
        // All three must come out together: the claim from the record as it is now, the queued
        // mark from the thread, and "kept", which neither side touched.
        if (r["id"] == first) {
            EXPECT_EQ(r["extra"]["relay_claim"], theirs) << r.dump();
            EXPECT_EQ(r["extra"]["queued"], true) << r.dump();
            EXPECT_EQ(r["extra"]["kept"], 1) << r.dump();
        }
        if (r["id"] == second) EXPECT_EQ(json::text_or_empty(r["extra"]["relay_claim"], "device"), "dev1") << r.dump();
    }
    // Each was read just before it was written.
    EXPECT_EQ(wire.api.log_of("GET", "/api/collections/ai_chat_messages/records/" + first).size(), 1u);
    EXPECT_EQ(wire.api.log_of("GET", "/api/collections/ai_chat_messages/records/" + second).size(), 1u);
}

// Twenty creations meet a budget of fifteen, so the pass sends fifteen and leaves five for a pass
// after the window.
TEST_F(Syncing, CreatesBeyondTheBudgetWaitForTheWindowAndTakeNewSeqs) {
    auto const sid = stored_session();
    edit([](ThreadState& s) {
        for (int i = 0; i < 20; ++i) s.messages.push_back(Value{{"cid", fmt::format("m{:02}", i)}, {"role", "assistant"}, {"content", "x"}});
    });
    start_task();
    notify_thread_watchers(thread);
    ASSERT_TRUE(wire.api.wait_until([&](auto const&) { return stored_messages(sid).size() == 20; }, 10s));
    auto const batches = wire.api.log_of("POST", "/api/batch");
    ASSERT_EQ(batches.size(), 2u);
    auto const first = parse(batches[0].body)["requests"];
    auto const second = parse(batches[1].body)["requests"];
    ASSERT_EQ(first.size(), 15u);
    ASSERT_EQ(second.size(), 5u);
    for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(first[i]["body"]["seq"], i + 1);
    // The first batch ends at 15, yet the second starts at 21: the first pass had numbered all
    // twenty messages, and the five held back are numbered anew from there. The gap does no harm,
    // since the order by seq stays the same.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(second[i]["body"]["seq"], 21 + i);
    // Both batches together exceed the budget, so the second may not start before the 400 ms
    // window of the first has passed.
    EXPECT_GE(batches[1].at - batches[0].at, 400ms);
}

TEST_F(Syncing, FailedPassesBackOffThenGiveUpAfterThirteen) {
    stored_session();
    edit([](ThreadState& s) { s.messages = {user_message("a", "hi")}; });
    // One hundred scripted failures are far more than the thirteen tries, so no try can succeed by
    // chance. A single new message is created by a plain POST, not a batch, hence this path.
    wire.api.script("POST", "/api/collections/ai_chat_messages/records",
                    ScriptedAnswer{.status = 500, .body = fakes::pb_error_body(500, "broken")}, 100);
    // The log lines are shared by the tests of this process, so the number before the start is
    // taken and the check looks for one more.
    auto const gave_up = LogLines::get().count_starting("chat sync: gave up storing the thread after 13 tries");
    start_task();
    notify_thread_watchers(thread);
    // The twelve delays add up to 4.82 s (20 + 40 + 80 + 160 + 320 ms and seven times 600 ms), so
    // 20 s leaves ample room.
    ASSERT_TRUE(wire.api.wait_until([&](auto const&) {
        return LogLines::get().count_starting("chat sync: gave up storing the thread after 13 tries") == gave_up + 1;
    }, 20s));
    auto const tries = wire.api.log_of("POST", "/api/collections/ai_chat_messages/records");
    ASSERT_EQ(tries.size(), 13u);
    // Thirteen tries have twelve gaps. The limits name six delays; from the sixth gap on the last
    // one, 600 ms, is used again each time.
    std::chrono::milliseconds const delays[] = {20ms, 40ms, 80ms, 160ms, 320ms, 600ms, 600ms, 600ms,
                                               600ms, 600ms, 600ms, 600ms};
    for (std::size_t i = 1; i < tries.size(); ++i) EXPECT_GE(tries[i].at - tries[i - 1].at, delays[i - 1]) << i;
    // This count has no starting value taken off, and the same line may stem from another test, so
    // it is a lower bound.
    EXPECT_GE(LogLines::get().count_starting("chat sync: history sync failed: broken (500)"), 13u);
    // Nothing more until the thread changes again; then the count starts over.
    std::this_thread::sleep_for(700ms);  // longer than any delay: no further try may come
    EXPECT_EQ(wire.api.log_of("POST", "/api/collections/ai_chat_messages/records").size(), 13u);
    wire.api.clear_log();
    // The message itself is unchanged, but it was never stored; the notification alone is enough
    // to have it tried again.
    notify_thread_watchers(thread);
    ASSERT_TRUE(wire.api.wait_until([&](auto const&) { return !wire.api.log_of("POST", "/api/collections/").empty(); }));
}

TEST_F(Syncing, AStreamingMessageIsWrittenInFullEvery30sOr15sWhenAFlushIsWanted) {
    stored_session();
    edit([](ThreadState& s) { s.messages = {Value{{"cid", "a"}, {"role", "assistant"}, {"content", "x"}, {"streaming", true}}}; });
    // A fresh thread: full form at once, the instant recorded.
    ASSERT_TRUE(pass());
    // The creation counts as a full write, which gives the ages below an instant to be measured
    // from.
    auto s = state();
    ASSERT_TRUE(s.last_full_write);
    struct Case {
        std::chrono::seconds age;
        bool flush;
        bool full;
    };
    // Without a flush the full form is due at 30 s, with one at 15 s. So 20 s is too early alone
    // but enough with a flush, 14 s is too early even then, and exactly 30 s is already enough.
    Case const cases[] = {{20s, false, false}, {20s, true, true}, {14s, true, false}, {30s, false, true}};
    for (auto const& c : cases) {
        // Moving the recorded instant into the past stands in for waiting that long.
        auto const before = Clock::now() - c.age;
        edit([&](ThreadState& st) {
            st.last_full_write = before;
            // The text grows by one letter in each case, so there is a change to write whether or
            // not the full form is due.
            st.messages[0]["content"] = st.messages[0]["content"].get<std::string>() + "x";
        });
        thread->flush_wanted.store(c.flush);
        ASSERT_TRUE(pass());
        s = state();
        EXPECT_EQ(*s.last_full_write != before, c.full) << c.age.count() << " " << c.flush;
        // A full write takes the wish for a flush down. At 14 s none happens, so the flag stays up
        // and a later pass can still fulfil it.
        EXPECT_EQ(thread->flush_wanted.load(), c.flush && !c.full) << c.age.count();
    }
    // One PATCH for each of the four cases: a streaming message is still updated when the full
    // form is not due.
    EXPECT_EQ(wire.api.log_of("PATCH", "/api/collections/ai_chat_messages/").size(), 4u);
}

TEST_F(Syncing, AConflictIsAdoptedAndWrittenAtOnce) {
    // The workspace holds the card's session, made elsewhere, with one message; the thread does not
    // know it and holds two of its own.
    wire.api.unique("ai_chat_sessions", "backend.card");
    auto const record = wire.api.put("ai_chat_sessions", Value{{"user", "u1"}, {"title", "T"},
                                                               {"backend", {{"kind", "acp"}, {"card", "c1"}}}});
    std::string const sid = record["id"];
    wire.api.put("ai_chat_messages", Value{{"session", sid}, {"seq", 1}, {"role", "user"}, {"content", "stored"}});
    edit([](ThreadState& s) {
        s.ready = true;
        s.user = "u1";
        s.messages = {user_message("l1", "mine"), Value{{"cid", "l2"}, {"role", "assistant"}, {"content", "reply"}}};
    });
    limits.failure_delays = {5s, 5s, 5s, 5s, 5s, 5s};  // a retry at a failure delay would miss the limit below
    auto const failed = LogLines::get().count_starting("chat sync: history sync failed: Failed to create record. (400)");
    start_task();
    notify_thread_watchers(thread);
    // The 3 s limit lies below the 5 s failure delay, so the test passes only if the adoption and
    // the next pass follow the conflict without that delay.
    ASSERT_TRUE(wire.api.wait_until([&](auto const&) { return stored_messages(sid).size() == 3; }, 3s));
    EXPECT_EQ(LogLines::get().count_starting("chat sync: history sync failed: Failed to create record. (400)"), failed + 1);
    auto const stored = stored_messages(sid);
    EXPECT_EQ(stored[1]["content"], "mine");
    // The stored message keeps seq 1, and the thread's two go on from there with 2 and 3; starting
    // again at 1 would give two messages the same place.
    EXPECT_EQ(stored[1]["seq"], 2);
    EXPECT_EQ(stored[2]["seq"], 3);
    EXPECT_EQ(wire.api.records("ai_chat_sessions").size(), 1u);
    auto const s = state();
    EXPECT_EQ(s.session_id, sid);
    // Adoption merges: the stored message joins the two the thread already had, and none of those
    // is lost.
    EXPECT_EQ(s.messages.size(), 3u);
}

TEST_F(Syncing, ConflictsAreReadOnlyFromAFieldsCode) {
    struct Case {
        char const* data;
        bool conflict;
    };
    // The code counts when it stands directly in the object of a field, whichever field that is.
    // One level deeper, in a list instead of an object of fields, or with another code, the
    // failure is an ordinary one; data of null must be accepted too.
    Case const cases[] = {
        {R"({"user":{"code":"validation_not_unique"}})", true},
        {R"({"a":1,"user":{"code":"validation_not_unique","message":"x"}})", true},
        {R"({"user":{"inner":{"code":"validation_not_unique"}}})", false},
        {R"([{"code":"validation_not_unique"}])", false},
        {R"({"user":{"code":"validation_required"}})", false},
        {"null", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_unique_conflict(PbError{"m", 400, parse(c.data)}), c.conflict) << c.data;
}

TEST_F(Syncing, CreatesAnsweredWithoutIdsAreFoundAndNotCreatedTwice) {
    auto const sid = stored_session();
    struct Case {
        int messages;
        bool object_answer;
    };
    // One message is created by a plain POST and three by a batch, both answered without ids. In
    // the last case the batch is answered with an object, so there is no list to take ids from.
    Case const cases[] = {{1, false}, {3, false}, {2, true}};
    // The thread keeps the messages of earlier rounds, so this is a running total: 1, then 4, then
    // 6. That also stays within the budget of fifteen, so no creation is held back.
    int made = 0;
    for (auto const& c : cases) {
        edit([&](ThreadState& s) {
            for (int i = 0; i < c.messages; ++i) s.messages.push_back(user_message(fmt::format("m{}", made++), "x"));
        });
        if (c.object_answer) wire.api.answer_batches_with_object(1);
        else wire.api.hide_created_ids(c.messages);
        ASSERT_TRUE(pass());
        ASSERT_TRUE(pass());  // the next pass finds nothing new
        auto const s = state();
        EXPECT_EQ(s.synced.size(), static_cast<std::size_t>(made));
        // Each entry needs a record id although the answer gave none; without it the next change
        // of that message would have no record to address.
        for (auto const& [cid, entry] : s.synced) EXPECT_FALSE(entry.record_id.empty()) << cid;
        // As many records as messages: a creation whose answer could not be read must not be
        // repeated, or the chat would show the message twice.
        EXPECT_EQ(stored_messages(sid).size(), static_cast<std::size_t>(made));
    }
    // No path was ever written without a record id.
    for (auto const& r : wire.api.log()) EXPECT_FALSE(r.path.ends_with("/records/")) << r.method << " " << r.path;
}

// A batch of two updates whose answer does not show one of them written (a workspace that applied
// only part of the batch, or answered it as no list): that one is written again in the next pass and
// the one the answer shows is not; after that nothing is left to write, and the workspace holds both.
TEST_F(Syncing, AnUpdateOfABatchItsAnswerDoesNotShowWrittenIsWrittenAgain) {
    stored_session();
    edit([](ThreadState& s) { s.messages = {user_message("a", "one"), user_message("b", "two")}; });
    ASSERT_TRUE(pass());
    auto const stored = state().synced;
    auto const a = stored.at("a").record_id, b = stored.at("b").record_id;
    // One item of a batch's answer that shows a record as written, by its status and the id in its
    // body.
    auto const written = [](std::string const& id) {
        return R"({"status":200,"body":{"id":")" + id + R"("}})";
    };
    struct Case {
        char const* name;
        std::string answer;                // none: the batch is applied and answered with an object
        std::vector<std::string> applied;  // with an answer: what the workspace wrote of the batch
        std::set<std::string> again;
    };
    // An update counts as written when the answer at its own place succeeded and names its record.
    // Swapped answers therefore confirm neither update, although both succeeded, and both are sent
    // again; a repeated update does no harm, as it writes the same content.
    Case const cases[] = {
        {"the second refused",
         "[" + written(a) + R"(,{"status":400,"body":)" +
             fakes::pb_error_body(400, "Failed to update record.") + "}]",
         {a},
         {b}},
        {"the second without an answer", "[" + written(a) + "]", {a}, {b}},
        {"the answers in the other order", "[" + written(b) + "," + written(a) + "]", {a, b}, {a, b}},
        {"an object in place of the list", "", {}, {a, b}},
    };
    int round = 0;
    // The round is captured by reference, so the same call gives a new text in each case and both
    // messages really change.
    auto content = [&](std::string const& id) {
        return fmt::format("{}, edit {}", id == a ? "one" : "two", round);
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        edit([&](ThreadState& s) {
            s.messages[0]["content"] = content(a);
            s.messages[1]["content"] = content(b);
        });
        if (c.answer.empty())
            wire.api.answer_batches_with_object(1);
        else
            wire.api.script("POST", "/api/batch", ScriptedAnswer{.body = c.answer});
        wire.api.clear_log();
        // The pass itself succeeds even though one update was refused; what is not confirmed is
        // left for the next pass.
        ASSERT_TRUE(pass());
        ASSERT_EQ(update_bodies(writes()).size(), 2u);
        // A scripted answer is returned without touching the stored records, so the test makes the
        // writes that the answer claims. An object answer is not scripted this way and needs none.
        for (auto const& id : c.applied)
            ASSERT_TRUE(wire.api.write("ai_chat_messages", id, Value{{"content", content(id)}}));
        wire.api.clear_log();
        ASSERT_TRUE(pass());
        std::set<std::string> again;
        // This looks at the second pass alone, in which the set of rewritten ids must equal the
        // one named by the case.
        for (auto const& [id, body] : update_bodies(writes())) {
            again.insert(id);
            EXPECT_EQ(body["content"], content(id));
        }
        EXPECT_EQ(again, c.again);
        wire.api.clear_log();
        ASSERT_TRUE(pass());
        // Once confirmed, the updates are not sent a third time; otherwise an unclear answer would
        // cause writes without end.
        EXPECT_TRUE(writes().empty());
        for (auto const& r : stored_messages(state().session_id))
            EXPECT_EQ(r["content"], content(r["id"])) << r.dump();
    }
}

TEST_F(Syncing, ChangesDuringAPassGiveExactlyOneMorePassAndADroppedThreadEndsTheTask) {
    auto const sid = stored_session();
    edit([](ThreadState& s) { s.messages = {user_message("a", "hi")}; });
    // The first create is slow; two changes come in while it runs.
    wire.api.script("POST", "/api/collections/ai_chat_messages/records",
                    ScriptedAnswer{.status = 400, .body = fakes::pb_error_body(400, "slow"), .delay = 300ms});
    limits.failure_delays = {20ms, 20ms, 20ms, 20ms, 20ms, 20ms};
    start_task();
    notify_thread_watchers(thread);
    // Once the request is in the log the pass is under way, so both edits below fall into it.
    ASSERT_TRUE(wire.api.wait_until([&](auto const&) { return !wire.api.log_of("POST", "/api/collections/").empty(); }));
    edit([](ThreadState& s) { s.messages[0]["content"] = "hi 2"; }, true);
    edit([](ThreadState& s) { s.messages[0]["content"] = "hi 3"; }, true);
    ASSERT_TRUE(wire.api.wait_until([&](auto const&) { return stored_messages(sid).size() == 1; }));
    // The failed pass was retried; then the kept signal gives one more pass, which finds nothing new.
    ASSERT_TRUE(wire.api.wait_until([&](auto const&) {
        // The sync lock is held during a pass, so being able to take it means that none is
        // running.
        return wire.run([](ThreadHandle t) -> Task<bool> { co_return t->sync_lock.try_lock().has_value(); }(thread));
    }));
    // The last of the two edits has to win; "hi 2" may be skipped, since a pass writes the state
    // it finds.
    ASSERT_TRUE(wire.api.wait_until([&](auto const&) { return stored_messages(sid)[0]["content"] == "hi 3"; }));
    auto const writes_now = writes().size();
    std::weak_ptr<ChatThread> weak = thread;
    // The signal is reached through the thread, so a handle of its own is needed to wake the task
    // once the thread is gone.
    auto changed = thread->changed;
    thread.reset();
    changed->notify();
    // The thread expires although the task was still waiting, so the task does not own it.
    ASSERT_TRUE(wire.api.wait_until([&](auto const&) { return weak.expired(); }));
    // 100 ms is longer than the settle time and the failure delays set above, so a task still at
    // work would have written by then.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(writes().size(), writes_now);
}

TEST_F(Syncing, AFailedAdoptionAfterAConflictIsRetriedAtTheFailureDelays) {
    // As in the conflict test, the card may have one session, so the thread's own creation is
    // refused and adoption follows.
    wire.api.unique("ai_chat_sessions", "backend.card");
    wire.api.put("ai_chat_sessions", Value{{"user", "u1"}, {"backend", {{"kind", "acp"}, {"card", "c1"}}}});
    edit([](ThreadState& s) {
        s.ready = true;
        s.user = "u1";
        s.messages = {user_message("l1", "mine")};
    });
    // The first adoption's listing fails; the next succeeds.
    wire.api.script("GET", "/api/collections/ai_chat_sessions/records",
                    ScriptedAnswer{.status = 503, .body = fakes::pb_error_body(503, "busy")});
    // All delays are equal, so the gap checked below does not depend on which failure is being
    // counted.
    limits.failure_delays = {300ms, 300ms, 300ms, 300ms, 300ms, 300ms};
    auto const failed = LogLines::get().count_starting("chat sync: adopting the thread failed: busy (503)");
    start_task();
    notify_thread_watchers(thread);
    ASSERT_TRUE(wire.api.wait_until([&](auto const&) { return wire.api.records("ai_chat_messages").size() == 1; }, 5s));
    EXPECT_EQ(LogLines::get().count_starting("chat sync: adopting the thread failed: busy (503)"), failed + 1);
    // One conflict; the failed adoption is tried again after the delay, and then the message written.
    EXPECT_EQ(wire.api.log_of("POST", "/api/collections/ai_chat_sessions/records").size(), 1u);
    auto const listings = wire.api.log_of("GET", "/api/collections/ai_chat_sessions/records");
    ASSERT_EQ(listings.size(), 2u);
    // The gap shows that the second listing waited for the failure delay instead of following at
    // once, as the first does after the conflict.
    EXPECT_GE(listings[1].at - listings[0].at, 300ms);
}
}  // namespace
