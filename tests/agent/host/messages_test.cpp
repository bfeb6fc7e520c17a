// ctest-label: host agent
// Message records of a held chat: how a record is merged into the thread in memory, and, over a real
// connection to the SDK test agent (tests/fakes/acp_agent.mjs under node), how a person's answers given
// in the workspace reach the agent's open approvals and questions, once, and only from this computer's
// records or a person's own.
#include "helper/agent-host/src/host/messages.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/executor_work_guard.hpp>

#include "fakes/records.h"
#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/host/dispatch.h"
#include "helper/agent-host/src/host/notifications.h"
#include "helper/agent-host/src/pb/realtime.h"
#include "helper/agent-host/src/turn/records.h"
#include "helper/agent-host/src/turn/updates.h"
#include "test_support/chat_thread.h"
#include "test_support/run_async.h"
#include "test_support/sdk_agent.h"
#include "test_support/session_source.h"
#include "test_support/temp_dir.h"
#include "test_support/wire.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using json::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = MessageChange::Kind;

// A thread of session "s-1" holding stored messages of seq 1, 2 and 5.
ThreadState stored_thread() {
    // `messages` and `synced` describe the same three records: the list holds what the chat shows,
    // and the map holds, by cid, the record id, the serialized text and the seq. The merge reads
    // both, so a test that builds a thread has to fill both.
    ThreadState state;
    state.session_id = "s-1";
    for (int seq : {1, 2, 5}) {
        auto const id = std::to_string(seq);
        Value m{{"role", "user"}, {"content", "was " + id}, {"cid", "r_" + id}};
        // The text is taken before the message is moved into the list on the next line.
        state.synced["r_" + id] = SyncedMessage{id, history_json(m), static_cast<std::uint64_t>(seq)};
        state.messages.push_back(std::move(m));
    }
    // The highest seq in the thread. Merging a record of seq 7 raises it to 7, and one of seq 3
    // leaves it at 5.
    state.next_seq = 5;
    return state;
}

Value record(char const* id, Value seq, char const* device = "browser") {
    // The default device differs from the "device-1" the tests pass as this computer's, so such a
    // record counts as written elsewhere.
    Value r{{"id", id}, {"session", "s-1"}, {"device", device}, {"role", "user"}, {"content", std::string("new ") + id}};
    // A null seq leaves the key out of the record altogether, which is the "no seq" case.
    if (!seq.is_null()) r["seq"] = std::move(seq);
    return r;
}

std::vector<std::string> cids(ThreadState const& state) {
    std::vector<std::string> out;
    for (auto const& m : state.messages) out.push_back(message_cid(m));
    return out;
}

TEST(MessageRecords, AreMergedByPlaceAndRecordId) {
    // Takes the record by value and returns the changed copy, so a case can differ from the usual
    // record in one field.
    auto with = [](Value r, char const* key, Value v) {
        r[key] = std::move(v);
        return r;
    };
    // One record applied to a fresh thread. `order` lists the cids afterwards, and an empty
    // `change` expects that nothing happened.
    struct Case {
        char const* name;
        bool unstored_tail;  // a message not stored yet ends the thread
        char const* action;
        Value record;
        MessageChange change;
        std::vector<std::string> order;
        std::uint64_t next_seq;
    };
    std::vector<std::string> const same{"r_1", "r_2", "r_5"};
    // A created record goes before the first message with a higher seq: 3 lands between 2 and 5,
    // and a second 2 goes after the first. A seq that is missing, negative or fractional sorts to
    // the front. With the unstored "h1" at the end, seq 3 goes behind it and not between 2 and 5.
    // Creates and updates from this computer are ignored as echoes, but its deletes are applied. A
    // create with a known id is ignored even if its seq differs.
    Case const cases[] = {
        {"between 2 and 5", false, "create", record("3", 3), {Kind::Created, "r_3"}, {"r_1", "r_2", "r_3", "r_5"}, 5},
        {"after the last", false, "create", record("7", 7), {Kind::Created, "r_7"}, {"r_1", "r_2", "r_5", "r_7"}, 7},
        {"behind an unstored message", true, "create", record("3", 3), {Kind::Created, "r_3"},
         {"r_1", "r_2", "r_5", "h1", "r_3"}, 5},
        {"equal seq goes after", false, "create", record("2b", 2), {Kind::Created, "r_2b"}, {"r_1", "r_2", "r_2b", "r_5"}, 5},
        {"no seq", false, "create", record("0", nullptr), {Kind::Created, "r_0"}, {"r_0", "r_1", "r_2", "r_5"}, 5},
        {"negative seq", false, "create", record("0", -4), {Kind::Created, "r_0"}, {"r_0", "r_1", "r_2", "r_5"}, 5},
        {"fractional seq", false, "create", record("0", 6.5), {Kind::Created, "r_0"}, {"r_0", "r_1", "r_2", "r_5"}, 5},
        {"own create", false, "create", record("3", 3, "device-1"), {}, same, 5},
        {"known record", false, "create", record("2", 9), {}, same, 5},
        {"other session", false, "create", with(record("3", 3), "session", "s-2"), {}, same, 5},
        {"no session", false, "create", with(record("3", 3), "session", nullptr), {}, same, 5},
        {"action case", false, "Create", record("3", 3), {}, same, 5},
        {"unknown update", false, "update", record("9", 9), {}, same, 5},
        {"update", false, "update", record("2", 2), {Kind::Updated, "r_2"}, same, 5},
        {"own update", false, "update", record("2", 2, "device-1"), {}, same, 5},
        {"own delete", false, "delete", record("2", 2, "device-1"), {Kind::Deleted, "r_2"}, {"r_1", "r_5"}, 5},
        {"unknown delete", false, "delete", record("9", 9), {}, same, 5},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = stored_thread();
        if (c.unstored_tail) state.messages.push_back(Value{{"role", "assistant"}, {"cid", "h1"}});
        // The null last argument means that no check protects local messages. The next test passes
        // one.
        auto const change = apply_message_record(state, "device-1", c.action, c.record, nullptr);
        EXPECT_EQ(change, c.change);
        EXPECT_EQ(cids(state), c.order);
        EXPECT_EQ(state.next_seq, c.next_seq);
        // The kept text must equal the serialization of the message as it now stands in the
        // thread, not of the raw record.
        if (c.change.kind == Kind::Created) {
            auto const& entry = state.synced.at(c.change.cid);
            EXPECT_EQ(entry.record_id, json::text_or_empty(c.record, "id"));
            EXPECT_EQ(entry.text, history_json(*message_by_cid(state, c.change.cid)));
        }
        if (c.change.kind == Kind::Updated) {
            EXPECT_EQ((*message_by_cid(state, "r_2"))["content"], "new 2");
            EXPECT_EQ(state.synced.at("r_2").seq, 2u);
        }
        if (c.change.kind == Kind::Deleted) {
            EXPECT_FALSE(state.synced.contains("r_2"));
        }
        // For ignored records with the id of a stored message, the order alone would not show an
        // overwrite, so the old content is checked too.
        if (c.change.kind == Kind::Unchanged && c.record.value("id", "") == "2") {
            EXPECT_EQ((*message_by_cid(state, "r_2"))["content"], "was 2");
        }
    }
    // An update of a stored record whose message is gone refreshes only what is kept of the record.
    auto state = stored_thread();
    // Removes the message but leaves its entry in `synced`, so the record is still known by id.
    std::erase_if(state.messages, [](Value const& m) { return message_cid(m) == "r_2"; });
    // The result is `Updated` although no message was there to change. The entry's text is rebuilt
    // from the record, and the message is not put back into the thread.
    EXPECT_EQ(apply_message_record(state, "device-1", "update", record("2", 2), nullptr), (MessageChange{Kind::Updated, "r_2"}));
    EXPECT_EQ(state.synced.at("r_2").text, history_json(Value{{"role", "user"}, {"content", "new 2"}, {"cid", "r_2"}}));
    EXPECT_EQ(cids(state), (std::vector<std::string>{"r_1", "r_5"}));
}

TEST(MessageRecords, TheAgentsOpenAsksStayAndAnswersCountFromPeopleAndThisComputer) {
    // Open means a request id in `state` and no decision. The `decided` copy below keeps the same
    // state, so the decision alone is what closes it.
    Value const open{{"kind", "approval"}, {"acp", true}, {"state", Value{{"request_id", "req-1"}}}, {"cid", "r_2"}};
    auto decided = open;
    decided["decided"] = "apply";
    Value const plain{{"role", "assistant"}, {"content", "text"}, {"cid", "r_2"}};
    // Builds an update of record "2" that carries an answer in `extra`. An empty device marks a
    // record a person wrote.
    auto answering = [](char const* device) {
        Value r{{"id", "2"}, {"session", "s-1"}, {"device", device}, {"kind", "approval"},
                {"extra", Value{{"acp", true}, {"remote_choice", "allow_once"}}}};
        return r;
    };
    struct Case {
        char const* name;
        Value local;
        Value record;
        Kind kind;
        std::size_t answers;
    };
    // Whether the local message is kept and whether the answer counts are separate questions. An
    // approval stays as it is under all four updates, but only an undecided one takes an answer,
    // and not from another computer's record. A plain message falls back to the usual rules: an
    // own update is ignored, a person's is applied.
    Case const cases[] = {
        {"a person's answer", open, answering(""), Kind::Kept, 1},
        {"on a record this computer stored", open, answering("device-1"), Kind::Kept, 1},
        {"another computer's record", open, answering("device-2"), Kind::Kept, 0},
        {"decided already", decided, answering(""), Kind::Kept, 0},
        {"own record, nothing open", plain, answering("device-1"), Kind::Unchanged, 0},
        {"a person's edit of a plain message", plain, answering(""), Kind::Updated, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = stored_thread();
        *message_by_cid(state, "r_2") = c.local;
        std::vector<RemoteAnswer> answers;
        // The check is made before the merge but can judge only when `apply_message_record` shows
        // it the local message, so `answers` must outlive `keep` and is read after the merge.
        auto const keep = keep_local_check(c.record, "device-1", answers);
        auto const change = apply_message_record(state, "device-1", "update", c.record, keep);
        EXPECT_EQ(change.kind, c.kind);
        // A fatal check, because the first answer is read right after it.
        ASSERT_EQ(answers.size(), c.answers);
        if (c.answers == 1) {
            EXPECT_EQ(answers[0], RemoteAnswer(ApprovalAnswer{"r_2", "allow_once"}));
        }
        // The whole message is compared, so a kept approval may not take over even the
        // `remote_choice` from the record.
        if (c.kind != Kind::Updated) {
            EXPECT_EQ(*message_by_cid(state, "r_2"), c.local);
        }
    }
}

// Joins a real agent process, one held chat and a fake workspace. A prompt makes the agent ask,
// and its request travels through `adapter->events` and `forward_session_updates` into the thread.
// `store_open_ask` writes it to the workspace, `person_writes` adds the answer there, and `handle`
// merges the changed record and sends the answer back over the connection. `agent->answers` lists
// what was sent, while `report` gives what the agent says it received.
struct SdkAnswers : ::testing::Test {
    asio::io_context io;
    // Keeps the io context from running out of work while the only thing awaited is the agent
    // process.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::optional<test::AdapterProcess> adapter;
    std::shared_ptr<test::ConnectionAgent> agent;
    test::TempDir dir;
    HeldChatList chats;
    HeldChatHandle chat;
    std::string sid;
    fakes::RecordsApi api;
    std::vector<std::string> handed;
    int port = 0;

    void SetUp() override {
        auto started = test::start_sdk_agent(io);
        ASSERT_TRUE(started.has_value()) << started.error().text;
        adapter = std::move(*started);
        // The same resolved path goes to the agent and into the session's state below.
        auto const cwd = fs::weakly_canonical(dir.path()).string();
        auto opened = test::open_sdk_session(io, *adapter, cwd);
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        sid = *opened;
        agent = std::make_shared<test::ConnectionAgent>(adapter->conn);

        auto thread = chat_thread_new(nullptr, "device-1", {}, nullptr);
        auto session = std::make_shared<AgentSession>();
        session->agent = agent;
        session->state.session_id = sid;
        session->state.cwd = cwd;
        session->state.brand = "claude";
        session->state.busy = true;
        auto turn = new_turn({.chat = thread, .session = session, .executor = io.get_executor()});
        // The key, the thread's record and the `session` field of the records in these tests all
        // use "s-1". A record of another session would be ignored.
        chat = held_chat_new({PlainChat{"s-1"}, nullptr, thread, session, turn});
        chats.chats.push_back(chat);
        // Needs `chat`, and comes before the events are forwarded so that they find a thread with
        // a streamed message to write to.
        restart_stream();
        // The events are moved out of the adapter, which from here on serves for its connection
        // and its child process.
        DrainParts parts{.events = std::move(adapter->events), .chats = &chats, .agent = agent};
        asio::co_spawn(io, forward_session_updates(std::move(parts)), asio::detached);
        port = api.start();
    }
    // An empty thread of record "s-1" with one streamed message, as a turn's start leaves it.
    void restart_stream() { test::restart_turn_stream(io, chat->thread, *chat->turn, "s-1"); }
    void TearDown() override {
        // GoogleTest calls this even after a fatal failure in `SetUp`, when there may be no
        // adapter.
        if (adapter) adapter->child.kill_and_reap();
    }
    std::vector<Value> messages() { return test::thread_messages(io, chat->thread); }
    using Prompt = test::PromptAnswer;
    Prompt prompt(std::string text) {
        // Starts the request and returns without waiting. The prompt ends only after the agent's
        // ask is answered, so waiting here would block the test that is to answer it.
        return test::start(io, rpc_request(adapter->conn, "session/prompt", test::prompt_params(sid, text), std::nullopt));
    }
    // The open ask the agent's request put into the thread, stored by this computer as record `id`
    // (what the chat sync does); the record as the workspace holds it then.
    // With `named` false, the record is stored but this computer has not yet learned its id: the
    // create's answer is still on its way.
    std::optional<Value> store_open_ask(std::string const& id, bool named = true) {
        std::optional<Value> found;
        // The ask arrives over the agent's connection, so the io context is run until it shows up
        // in the thread. After 20 seconds without one the result is empty.
        test::run_until(io, [&] {
            for (auto const& m : messages())
                if (is_pending_approval(m)) found = m;
            return found.has_value();
        }, 20s);
        if (!found) return std::nullopt;
        // Without the name, an update of this record would count as one of an unknown record and
        // be ignored.
        if (named) name_record(*found, id);
        // The kind becomes a field of the record and the content is not stored. All the rest,
        // including the cid and the state, goes into `extra`, from which the cid is read again
        // later.
        Value extra = *found;
        extra.erase("kind");
        extra.erase("content");
        return api.put("ai_chat_messages", Value{{"id", id}, {"session", "s-1"}, {"device", "device-1"},
                                                 {"role", "assistant"}, {"kind", found->value("kind", "")},
                                                 {"seq", 4}, {"extra", std::move(extra)}});
    }
    // What the sync does once the create of `message` came back as record `id`.
    void name_record(Value const& message, std::string const& id) {
        test::run_async(io, [](ThreadHandle t, std::string c, std::string i, Value m) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            // The entry links the message's cid to the record id. The seq 4 is the one
            // `store_open_ask` gives the record.
            locked->synced[c] = SyncedMessage{i, history_json(m), 4};
            co_return true;
        }(chat->thread, message_cid(message), id, message));
    }
    // A person's answer as the workspace's page writes it: a PATCH of the record's `extra` alone.
    Value person_writes(Value const& stored, char const* key, Value answer) {
        httplib::Client client("127.0.0.1", port);
        // The patch replaces `extra` as a whole, so the stored value is copied and one key added.
        // Sending only the answer would lose the cid and the state.
        auto extra = stored["extra"];
        extra[key] = std::move(answer);
        auto const token = api.mint_token("user-1", 3600s);
        auto const res = client.Patch("/api/collections/ai_chat_messages/records/" + stored["id"].get<std::string>(),
                                      httplib::Headers{{"Authorization", token}},
                                      json::write_compact(Value{{"extra", extra}}), "application/json");
        EXPECT_TRUE(res && res->status == 200);
        // Returns the record as the workspace holds it after the patch, including the fields the
        // patch did not send, or null if the id is not found.
        for (auto const& r : api.records("ai_chat_messages"))
            if (r["id"] == stored["id"]) return r;
        return Value();
    }
    MessageChange handle(std::string action, Value record) {
        // Stands in for the relay and notes only the cid of each message handed over.
        InboundHandover hand_over = [this](HeldChat const&, ChatMessage m) { handed.push_back(m.value("cid", "")); };
        return test::run_async(io, handle_message_record(chat, std::move(action), std::move(record), hand_over), 20s);
    }
    // The agent's report of its answer, streamed into the thread once the prompt ended.
    std::string report(Prompt const& done) { return test::agent_answer_report(io, chat->thread, done, 20s); }
};

TEST_F(SdkAnswers, APermissionIsAnsweredOnceWithTheOptionTheAgentOffered) {
    // The option ids differ from their kinds on purpose. The person's record says "allow_once",
    // which is a kind, and the answer sent must carry the agent's own id for it, "agent-once".
    Value const given{{"toolCall", Value{{"toolCallId", "call-1"}, {"title", "Write a file"}, {"kind", "edit"}}},
                      {"options", Value::array({Value{{"optionId", "agent-once"}, {"name", "Once"}, {"kind", "allow_once"}},
                                                Value{{"optionId", "agent-no"}, {"name", "No"}, {"kind", "reject_once"}}})}};
    auto done = prompt("ask-permission " + json::write_compact(given));
    auto const stored = store_open_ask("rec-ap");
    ASSERT_TRUE(stored.has_value());
    // Another computer's copy of the record with an answer in it answers nothing.
    auto foreign = *stored;
    // Changes a copy, so the record in the workspace still has no answer in it.
    foreign["device"] = "device-2";
    foreign["extra"]["remote_choice"] = "reject";
    EXPECT_EQ(handle("update", foreign).kind, Kind::Kept);
    // This computer's echo of its own write changes nothing.
    EXPECT_EQ(handle("update", *stored).kind, Kind::Unchanged);
    EXPECT_TRUE(agent->answers.empty());
    // A person answers on the record this computer stored: it keeps this computer's device.
    auto const answered = person_writes(*stored, "remote_choice", "allow_once");
    // The patch sent `extra` alone, so the device is still this computer's. The device cannot tell
    // this answer from an echo; what tells is that the approval is still open and the record has a
    // choice.
    EXPECT_EQ(answered["device"], "device-1");
    EXPECT_EQ(handle("update", answered).kind, Kind::Kept);
    // Waits for the prompt to end, so this checks what the agent received and not only what was
    // sent.
    EXPECT_EQ(report(done), R"(permission {"outcome":"selected","optionId":"agent-once"})");
    // Decided now, the approval is no longer open: the echo changes nothing and nothing more is sent.
    EXPECT_EQ(handle("update", answered).kind, Kind::Unchanged);
    // One answer after four handled updates: the foreign copy, the echo and the repeat added none.
    EXPECT_EQ(agent->answers, std::vector<std::string>{"permission agent-once"});
    for (auto const& m : messages())
        if (m.value("kind", "") == "approval") {
            EXPECT_EQ(m["decided"], "apply");
            // The state held the request id, so once it is null there is no request left to
            // answer.
            EXPECT_TRUE(m["state"].is_null());
        }
    EXPECT_TRUE(handed.empty());
}

TEST_F(SdkAnswers, AnAnswerThatComesBeforeTheCreateOfItsRecordCameBackIsTakenOnceTheRecordIsNamed) {
    Value const given{{"toolCall", Value{{"toolCallId", "call-1"}, {"title", "Write a file"}, {"kind", "edit"}}},
                      {"options", Value::array({Value{{"optionId", "agent-once"}, {"name", "Once"}, {"kind", "allow_once"}},
                                                Value{{"optionId", "agent-no"}, {"name", "No"}, {"kind", "reject_once"}}})}};
    auto done = prompt("ask-permission " + json::write_compact(given));
    // The sync's pass is creating the record: it holds the sync lock until it has named it.
    auto pass = test::run_async(io, chat->thread->sync_lock.lock(), 20s);
    auto const stored = store_open_ask("rec-early", false);
    ASSERT_TRUE(stored.has_value());
    auto const answered = person_writes(*stored, "remote_choice", "allow_once");
    // Only started, not awaited: the handler has to wait for the lock this test holds, so waiting
    // for it here would never end.
    auto const handled = test::start(io, handle_message_record(chat, "update", answered, nullptr));
    // `poll` returns at once on a stopped context, so it is restarted first. The poll then runs
    // whatever is ready without blocking, which takes the handler as far as it can get.
    io.restart();
    io.poll();
    EXPECT_FALSE(handled->has_value()) << "the answer was read before the record had its id";
    Value approval;
    for (auto const& m : messages())
        if (is_pending_approval(m)) approval = m;
    ASSERT_FALSE(approval.is_null());
    // This takes the thread's lock and not the sync lock, so it works while the pass is still
    // held.
    name_record(approval, "rec-early");
    // The order matters: the handler goes on once the lock is free and must then find the record
    // id in `synced`. Released before the naming, it could see an update of an unknown record and
    // drop the answer.
    pass.release();
    EXPECT_EQ(report(done), R"(permission {"outcome":"selected","optionId":"agent-once"})");
    ASSERT_TRUE(test::run_until(io, [&] { return handled->has_value(); }, 20s));
    EXPECT_EQ((*handled)->kind, Kind::Kept);
    EXPECT_EQ(agent->answers, std::vector<std::string>{"permission agent-once"});
}

TEST_F(SdkAnswers, AQuestionIsAnsweredOrDeclined) {
    // `answer` is what the person writes, `report` what the agent says it got, and `decided` the
    // mark left on the question. An object under "answers" accepts the form with that content, and
    // a null declines it.
    struct Case {
        Value answer;
        char const* report;
        char const* decided;
    };
    Case const cases[] = {
        {Value{{"answers", Value{{"branch", "main"}}}}, R"(form {"action":"accept","content":{"branch":"main"}})", "answered"},
        {Value{{"answers", nullptr}}, R"(form {"action":"decline"})", "declined"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(json::write_compact(c.answer));
        // The cases share one agent, so its list is emptied for the count of one below. The fresh
        // thread keeps the question of the case before out of the search for the open one.
        agent->answers.clear();
        restart_stream();
        auto done = prompt(R"(ask-form {"type":"object","properties":{"branch":{"type":"string"}}})");
        // Each case needs its own record id, because the workspace still holds the record of the
        // case before.
        auto const stored = store_open_ask("rec-q" + std::to_string(++n));
        ASSERT_TRUE(stored.has_value());
        auto const answered = person_writes(*stored, "remote_answer", c.answer);
        EXPECT_EQ(handle("update", answered).kind, Kind::Kept);
        EXPECT_EQ(report(done), c.report);
        EXPECT_EQ(agent->answers.size(), 1u);
        auto const list = messages();
        // A message in the thread does not carry its record id, so the question is found by the
        // cid that was stored in `extra`.
        auto const it = std::find_if(list.begin(), list.end(), [&](Value const& m) {
            return m.value("cid", "") == message_cid(stored->at("extra"));
        });
        ASSERT_NE(it, list.end());
        EXPECT_EQ((*it)["decided"], c.decided);
        // The thread keeps the person's answers as given, which for a declined question is null.
        EXPECT_EQ((*it)["answers"], c.answer["answers"]);
        // No `sending` mark may stay on the question once the answer has gone out.
        EXPECT_FALSE(it->contains("sending"));
        EXPECT_TRUE((*it)["state"].is_null());
    }
}

TEST_F(SdkAnswers, APersonsNewMessageGoesToTheRelayOnce) {
    Value const message{{"id", "m-9"}, {"session", "s-1"}, {"device", ""}, {"role", "user"}, {"content", "go on"}, {"seq", 9}};
    EXPECT_EQ(handle("create", message), (MessageChange{Kind::Created, "r_m-9"}));
    // The record is known after the first create, so the repeat neither adds a message nor hands
    // one over.
    EXPECT_EQ(handle("create", message).kind, Kind::Unchanged);
    auto assistant = message;
    assistant["id"] = "m-10";
    assistant.erase("role");  // no role: the assistant's
    // The message is added to the thread like the other one, but only a user's message goes to the
    // relay, as the list below shows.
    EXPECT_EQ(handle("create", assistant).kind, Kind::Created);
    EXPECT_EQ(handed, std::vector<std::string>{"r_m-9"});
    // The chat's state is guarded by this mutex, which is held to the end of the test while the
    // claims are read.
    std::lock_guard lock(chat->state_mutex);
    EXPECT_EQ(chat->state.claims.offered_cids(), std::set<std::string>{"r_m-9"});
}

TEST_F(SdkAnswers, APersonsAnswerComesThroughTheRealtimeFeed) {
    // The host's side of the feed: the records client on the fake workspace, the feed, the dispatcher.
    auto source = std::make_shared<test::TestSource>(api);
    auto client = test::run_async(io, pb_connect(api.base_url(), source, PbLimits{.connect = 3000ms, .exchange = 10000ms}));
    ASSERT_TRUE(client.has_value());
    auto host = host_new(nullptr, *client, agent, nullptr, nullptr, nullptr, {}, io.get_executor());
    // The dispatcher looks for chats in the host's list, while the event forwarding uses the
    // fixture's own `chats`. Both hold the same chat.
    host->held.chats.push_back(chat);
    int connections = 0;
    DispatchHooks hooks;
    // The hook also runs for the first connection, so its count tells the test when the feed is
    // up.
    hooks.reconnect_catch_up = [&](HostHandlePtr) { ++connections; };
    hooks.hand_over = [this](HeldChat const&, ChatMessage m) { handed.push_back(m.value("cid", "")); };
    auto dispatch = record_dispatch_new(host, hooks, std::nullopt, io.get_executor());
    auto [feed, events] = spawn_realtime(io.get_executor(), *client, {"ai_chat_messages"});
    // Runs beside the test until the feed ends, and then sets `drained`. The receiver and the
    // dispatcher are passed as parameters, so the coroutine's frame owns them.
    auto drained = test::start(io, [](RealtimeReceiver rx, std::shared_ptr<RecordDispatch> d) -> Task<bool> {
        co_await drain_record_events(std::move(rx), std::move(d));
        co_return true;
    }(std::move(events), dispatch));
    // Nothing may be written before this point, since a change made before the feed is connected
    // could be missed.
    ASSERT_TRUE(test::run_until(io, [&] { return connections == 1; }, 20s));

    // Two of the options allow the call. The choice "allow_always" must pick "run-always" and not
    // simply the first option that allows.
    Value const given{{"toolCall", Value{{"toolCallId", "call-1"}, {"title", "Run tests"}, {"kind", "execute"}}},
                      {"options", Value::array({Value{{"optionId", "run-once"}, {"name", "Once"}, {"kind", "allow_once"}},
                                                Value{{"optionId", "run-always"}, {"name", "Always"}, {"kind", "allow_always"}},
                                                Value{{"optionId", "run-no"}, {"name", "No"}, {"kind", "reject_once"}}})}};
    auto done = prompt("ask-permission " + json::write_compact(given));
    auto const stored = store_open_ask("rec-rt");
    ASSERT_TRUE(stored.has_value());
    (void)person_writes(*stored, "remote_choice", "allow_always");
    // Here the test does not call `handle`: the person's patch has to come back through the feed
    // and the dispatcher for the agent to get this answer.
    EXPECT_EQ(report(done), R"(permission {"outcome":"selected","optionId":"run-always"})");
    EXPECT_EQ(agent->answers, std::vector<std::string>{"permission run-always"});
    // A person's new message comes the same way and goes to the relay.
    api.emit("ai_chat_messages", "create",
             api.put("ai_chat_messages", Value{{"id", "m-rt"}, {"session", "s-1"}, {"role", "user"}, {"content", "next"}, {"seq", 5}}));
    // The record has no device field at all and still counts as a person's message.
    ASSERT_TRUE(test::run_until(io, [&] { return !handed.empty(); }, 20s));
    EXPECT_EQ(handed, std::vector<std::string>{"r_m-rt"});
    feed.abort();
    // The hooks hold a reference to the local `connections`, so the draining must have ended
    // before the test returns.
    ASSERT_TRUE(test::run_until(io, [&] { return drained->has_value(); }, 20s));
    // Drops the host's handle on the chat, which the fixture still holds.
    host->held.chats.clear();
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::agent
