// ctest-label: tray
// The agent sessions list over hosts on runtimes of their own, each with real held chats: no host, two
// hosts in address order, a locked agent state, a chat lock held while the page keeps asking, and a
// whole agent host whose Codex chat is in the middle of a turn on the SDK test agent.
#include "tray/commands/sessions.h"

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "helper/agent-host/src/agent/adapters/state.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/host/live_sessions.h"
#include "helper/agent-host/src/host/lookups.h"
#include "helper/src/home/registries.h"
#include "test_support/run_async.h"
#include "test_support/tray_commands.h"
#include "tests/agent/host/computer.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;
using json::Value;

// The host's live view, counting the snapshots that began.
struct CountingLive final : agent::LiveSessionHost {
    explicit CountingLive(std::shared_ptr<agent::LiveSessionHost> real) : real(std::move(real)) {}
    agent::Task<std::vector<agent::HeldChatHandle>> held_chats() override {
        // Counted before the first wait, so a snapshot that is stuck on a lock counts as well.
        ++snapshots;
        co_return co_await real->held_chats();
    }
    // This and the other calls pass straight through, so the rows are those of the real view.
    bool agent_is_busy(agent::HeldChat const& chat) override { return real->agent_is_busy(chat); }
    std::string agent_display_name(std::string const& id) override { return real->agent_display_name(id); }
    agent::Task<Value> running_turn_status(agent::HeldChat const& chat) override {
        co_return co_await real->running_turn_status(chat);
    }
    std::shared_ptr<agent::LiveSessionHost> real;
    // Raised on the host's thread and read on the test's.
    std::atomic<int> snapshots = 0;
};

// One agent host's parts on a runtime of its own, registered for the workspace while it lives.
struct TestHost {
    // The members are built in the order they are declared, so `chats` and `io` exist before the
    // body uses them. The parameter `workspace` has been moved from by then, which is why the body
    // says `this->workspace`. The thread starts last, when the host is registered and complete.
    TestHost(std::string workspace, std::string key, std::filesystem::path const& home)
        : workspace(std::move(workspace)), agents([&] {
              // `rx` ends with this lambda, so nobody reads the events these agents send.
              auto [tx, rx] = agent::AgentEvents::make();
              return agent::new_agent_state(home, std::move(tx));
          }()) {
        live = std::make_shared<CountingLive>(agent::live_session_host(chats, nullptr));
        helper::register_agents_handle(this->workspace, key, nullptr, agents, live, io.get_executor());
        runner = std::thread([this] { io.run(); });
    }
    // The order matters. The host is taken off the list first, so that new calls no longer find
    // it; then the guard goes, which lets `run()` return once the work under way is done; then the
    // thread is joined, before the members it uses are destroyed. A coroutine still waiting on
    // this runtime holds up the join.
    ~TestHost() {
        helper::remove_agents_handle(workspace);
        work.reset();
        runner.join();
    }
    // A chat whose agent is busy, titled `title`.
    agent::HeldChatHandle busy_chat(std::string const& session_id, std::string const& title) {
        auto chat = std::make_shared<agent::HeldChat>();
        chat->key = agent::PlainChat{"thread-" + session_id};
        chat->thread = std::make_shared<agent::ChatThread>();
        chat->session = std::make_shared<agent::AgentSession>();
        {
            // The session state has a plain mutex, while the title below sits behind the thread's
            // asynchronous lock, which only a coroutine can take. That is why the title is set
            // through `run_async`, which finishes before the chat is listed.
            std::lock_guard lock(chat->session->mutex);
            chat->session->state.session_id = session_id;
            chat->session->state.brand = "codex";
            chat->session->state.busy = true;
        }
        test::run_async([](agent::ThreadHandle t, std::string title) -> agent::Task<bool> {
            auto locked = co_await agent::lock_thread(t);
            locked->title = std::move(title);
            co_return true;
        }(chat->thread, title));
        // The list is filled from the test's thread without a lock, so chats are added before the
        // first call that reaches this host.
        chats->chats.push_back(chat);
        return chat;
    }

    std::string workspace;
    asio::io_context io;
    // Keeps `run()` from returning while the host has nothing to do. It is made from `io`, so it
    // has to be declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::shared_ptr<agent::HeldChatList> chats = std::make_shared<agent::HeldChatList>();
    agent::AgentStateHandle agents;
    std::shared_ptr<CountingLive> live;
    std::thread runner;
};

// Turns each row into "workspace id/session id", such as "a.example/s-1", so that one comparison
// covers which rows came and in what order. Both fields must be there as strings.
std::vector<std::string> ids(Value const& rows) {
    std::vector<std::string> out;
    for (auto const& row : rows) out.push_back(row["workspace_id"].get<std::string>() + "/" + row["id"].get<std::string>());
    return out;
}

TEST(AgentSessions, HostsComeInAddressOrder) {
    test::CommandApp app;
    // With no host registered the answer is an empty list, not a failure.
    EXPECT_EQ(app.call("agent_sessions"), Value::array());
    // Registered in the reverse of the expected order, as are the two chats of `a`, so neither the
    // order of registration nor that of adding can produce the result. Within `a`, the order by id
    // and the order by title agree.
    TestHost b("https://b.example", "b.example", app.tmp.path() / "b");
    TestHost a("https://a.example", "a.example", app.tmp.path() / "a");
    b.busy_chat("s-b", "Busy on b");
    a.busy_chat("s-a2", "Second");
    a.busy_chat("s-a1", "First");
    auto const rows = app.call("agent_sessions");
    ASSERT_TRUE(rows) << test::failure_text(rows);
    EXPECT_EQ(ids(*rows), (std::vector<std::string>{"a.example/s-a1", "a.example/s-a2", "b.example/s-b"}));
    auto const& first = (*rows)[0];
    // The rows keep their keys as they were put in: sorted by name, "busy" would come before
    // "workspace".
    EXPECT_EQ(first.begin().key(), "workspace");
    EXPECT_EQ(first["workspace"], "https://a.example");
    EXPECT_EQ(first["tool"], "Codex");
    EXPECT_EQ(first["busy"], true);
}

TEST(AgentSessions, ALockedAgentStateGivesItsKeptStatus) {
    test::CommandApp app;
    TestHost host("https://a.example", "a.example", app.tmp.path() / "a");
    {
        // The kept status is put in by hand, under the mutex that guards it, with a session that
        // no adapter has. If its row turns up, it can only have come from here.
        std::lock_guard lock(host.agents->status_mutex);
        host.agents->last_status["sessions"] = Value::array({{{"id", "kept-1"}, {"brand", "grok"}, {"lane", true}}});
    }
    {
        // Holding the adapters' lock keeps the command from asking them. The lock goes at the end
        // of this scope, and the call after it no longer shows the kept row. Without the check
        // that the lock was really taken, a fresh answer could be mistaken for a fault in the
        // fallback.
        auto held = host.agents->adapter_lock.try_lock();
        ASSERT_TRUE(held);
        auto const rows = app.call("agent_sessions");
        ASSERT_TRUE(rows);
        EXPECT_EQ(ids(*rows), (std::vector<std::string>{"a.example/kept-1"}));
        EXPECT_EQ((*rows)[0]["tool"], "Grok Build");
        // A field of the kept session that passes through unchanged, while `tool` is derived from
        // the brand.
        EXPECT_EQ((*rows)[0]["lane"], true);
    }
    EXPECT_EQ(app.call("agent_sessions"), Value::array());   // the status asked afresh: no sessions
}

TEST(AgentSessions, AHeldChatLockHoldsUpOneSnapshotOnly) {
    test::CommandApp app;
    TestHost host("https://a.example", "a.example", app.tmp.path() / "a");
    auto const chat = host.busy_chat("s-1", "Held");
    // Shared ownership, because the coroutine uses both latches on the host's thread and may still
    // be running when the test's own variables go, for example after a failed assertion.
    auto const release = std::make_shared<agent::Latch>();
    auto const holding = std::make_shared<agent::Latch>();
    // What the coroutine needs comes in as parameters, which are copied into its frame. Captures
    // would be lost, since the lambda object dies at the end of this statement while the coroutine
    // runs on. The 60 s limit bounds how long a test that ends early waits in the host's
    // destructor.
    asio::co_spawn(host.io, [](agent::ThreadHandle t, std::shared_ptr<agent::Latch> holding,
                               std::shared_ptr<agent::Latch> release) -> agent::Task<void> {
        auto locked = co_await agent::lock_thread(t);
        holding->set();
        (void)co_await release->wait_until(agent::Clock::now() + 60s);
    }(chat->thread, holding, release), asio::detached);
    // Without this wait the first snapshot might take the chat's lock before the coroutine does,
    // and finish.
    ASSERT_TRUE(test::eventually([&] { return holding->is_set(); }));

    // Ten calls while the lock stays held: each is answered (the first after the 2 s wait, the others
    // at once, finding the snapshot running) with the last finished rows, and no snapshot piles up.
    std::vector<std::future<tray::PageAnswer>> calls;
    for (int i = 0; i < 10; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return app.call("agent_sessions"); }));
    for (auto& call : calls) EXPECT_EQ(call.get(), Value::array());   // no snapshot finished yet
    // Still unset, so all ten answers came while the lock was held and none of them waited for its
    // release.
    EXPECT_FALSE(release->is_set());
    // The one snapshot that began is the one still waiting for the chat.
    EXPECT_EQ(host.live->snapshots, 1);

    release->set();
    // The freed snapshot finishes on the host's thread at a time of its own, so the page's
    // question is repeated until its row shows.
    ASSERT_TRUE(test::eventually([&] {
        auto const rows = app.call("agent_sessions");
        return rows && ids(*rows) == std::vector<std::string>{"a.example/s-1"};
    }));
}

// The rows of a whole agent host, registered as the supervisor registers it, while a chat's turn runs
// on Codex's adapter (the SDK test agent, held after its usage report) and once it has ended.
TEST(AgentSessions, AHostMidTurnShowsItsBusyRowUntilTheTurnEnds) {
    test::CommandApp app;
    fakes::RecordsApi api;
    api.start();
    api.set_user_agents("user-1", Value::parse(R"([{"id":"agent-1","name":"Builder","agent_local_access":true,"agent_acp_brand":"codex"}])"));
    api.put("preferences", Value::parse(R"({"id":"prefs1","user":"user-1","desktop_presence":{}})"));
    api.put("ai_chat_sessions", Value::parse(R"({"id":"chat1","user":"user-1","title":"Fix the build","backend":{"kind":"acp","agent":"agent-1"}})"));
    // The test agent's turn stays open until this file exists, which lets the test decide when the
    // turn ends.
    auto const gate = app.tmp.path() / "turn-gate";
    test::Computer computer(api, "d1", {.brand = "codex", .cues = {{"ACP_TEST_PROMPT_GATE", gate.string()}}});
    computer.limits.flow.claim_settle = 300ms;
    computer.start();
    ASSERT_TRUE(computer.handle);
    auto const& host = *computer.handle;
    helper::register_agents_handle(api.base_url(), "ws-1", host.host->host_state, host.agent, host.live,
                                   computer.io.get_executor());
    // A failed assertion returns from the test at once, so the host is unregistered by a
    // destructor. Declared after `computer`, it runs first, and the list never names a host whose
    // runtime is gone.
    struct Unregister {
        std::string workspace;
        ~Unregister() { helper::remove_agents_handle(workspace); }
    } unregister{api.base_url()};
    // The message may only be written once the host listens, or the test would depend on the host
    // finding a message that came before its subscription.
    ASSERT_TRUE(test::eventually([&] {
        auto const ids = api.client_ids();
        return ids.size() == 1 && !api.subscriptions(ids[0]).empty();
    }));

    Value message{{"session", "chat1"}, {"role", "user"}, {"content", "turn-demo"}, {"seq", 1}, {"extra", Value::object()}};
    ASSERT_TRUE(api.write("ai_chat_messages", std::nullopt, message));
    // Gives a copy, which stays good when `rows` is replaced by the next answer, or null when the
    // chat has no row. Callers check `is_object()` before they look at a field.
    auto chat_row = [&](Value const& rows) -> Value {
        for (auto const& row : rows)
            if (row["thread_id"] == "chat1") return row;
        return Value();
    };
    // Kept outside the lambda, so that a failure can print the last rows seen.
    Value rows;
    auto const mid_turn = test::eventually([&] {
        auto answer = app.call("agent_sessions");
        if (!answer) return false;
        rows = *answer;
        auto const row = chat_row(rows);
        // Being busy is not enough: the turn can be running before its usage report is in, so the
        // test waits for the 1200 tokens too.
        return row.is_object() && row["busy"] == true && row["tokens"] == 1200;
    });
    ASSERT_TRUE(mid_turn) << rows.dump() << "\n" << computer.threads_now();
    auto const row = chat_row(rows);
    EXPECT_EQ(rows[0], row) << "busy rows come first";
    EXPECT_EQ(row["workspace"], api.base_url());
    EXPECT_EQ(row["workspace_id"], "ws-1");
    EXPECT_EQ(row["kind"], "workspace");
    EXPECT_EQ(row["title"], "Fix the build");
    EXPECT_EQ(row["agent_id"], "agent-1");
    EXPECT_EQ(row["agent_name"], "Builder");
    EXPECT_EQ(row["brand"], "codex");
    EXPECT_EQ(row["tool"], "Codex");
    EXPECT_NE(row["since"], "");
    auto const prompts = computer.agent_requests("session/prompt");
    ASSERT_EQ(prompts.size(), 1u);
    // The row's id is the session the agent was prompted in, while `thread_id` carries the
    // workspace's own chat id.
    EXPECT_EQ(row["id"], prompts[0]["params"]["sessionId"]);

    // Ended, the chat's session stays open in the adapter: its row is there, no longer busy.
    test::write_file(gate, "");
    // The host has to settle as well as the row turn idle, so that the checks below do not meet a
    // turn that is still being wound up.
    auto const ended = test::eventually([&] {
        auto answer = app.call("agent_sessions");
        if (!answer) return false;
        rows = *answer;
        auto const row = chat_row(rows);
        return computer.settled() && row.is_object() && row["busy"] == false;
    });
    ASSERT_TRUE(ended) << rows.dump();
    // The count belongs to the running turn: 1200 in the middle of it, 0 afterwards, and the start
    // time is emptied with it.
    EXPECT_EQ(chat_row(rows)["tokens"], 0);
    EXPECT_EQ(chat_row(rows)["since"], "");
    EXPECT_EQ(chat_row(rows)["tool"], "Codex");
    for (auto const& r : rows) EXPECT_EQ(r["busy"], false) << r.dump();
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
