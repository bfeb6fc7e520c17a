#pragma once
// The person's computers against one fake workspace: each relay host has its own runtime (an
// io_context on a thread of its own), agent-host home, device id, records client, host jobs and
// relay, and holds the chat of one thread. Tests drive a host as the dispatcher would (run a step on
// its runtime, deliver a message) and wait for what they expect with generous limits.
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "fakes/records.h"
#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/adopt.h"
#include "helper/agent-host/src/chat/thread/sync.h"
#include "helper/agent-host/src/relay/chat.h"
#include "helper/agent-host/src/relay/claim.h"
#include "helper/agent-host/src/relay/new_chat.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/session/reopen.h"
#include "helper/agent-host/src/setup/task/folder.h"
#include "helper/agent-host/src/setup/task/run.h"
#include "helper/agent-host/src/turn/state.h"
#include "test_support/host_jobs.h"
#include "test_support/run_async.h"
#include "test_support/session_agent_stub.h"
#include "test_support/session_source.h"
#include "test_support/sim_world.h"
#include "test_support/temp_dir.h"
#include "test_support/turn_jobs.h"

namespace palvenor::test {

// The thread's stored messages that it does not hold yet, taken in as they are stored, in order: a
// chat's load from the workspace at a start.
inline agent::Task<std::expected<void, agent::PbError>> load_stored(fakes::RecordsApi const& api, agent::ThreadHandle thread) {
    auto records = api.records("ai_chat_messages");
    std::ranges::stable_sort(records, {}, [](json::Value const& r) { return agent::record_seq(r); });
    auto locked = co_await agent::lock_thread(thread);
    for (auto const& record : records) {
        std::string const id(json::text_or_empty(record, "id"));
        if (json::text_or_empty(record, "session") != locked->session_id || !agent::string_map_get(*locked, id).empty()) continue;
        auto message = agent::message_from_record(record);
        message["cid"] = "r_" + id;
        // A record another writer made is theirs: the sync writes no more than the relay's fields of it.
        locked->synced["r_" + id] = agent::SyncedMessage{id, agent::history_json(message), agent::record_seq(record),
                                                  json::text_or_empty(record, "device") != thread->device};
        if (agent::record_seq(record) > locked->next_seq) locked->next_seq = agent::record_seq(record);
        locked->messages.push_back(std::move(message));
    }
    co_return std::expected<void, agent::PbError>{};
}

using namespace std::chrono_literals;

// The relay's record jobs over a real records client, with the live desktops, the helper id and the
// storage roots set by the test.
class RelayHostJobs : public PbHostJobs {
public:
    explicit RelayHostJobs(std::shared_ptr<agent::PbClient> client) : PbHostJobs(client), m_client(std::move(client)) {}

    std::vector<json::Value> desktops;
    std::string helper_id;
    std::vector<paths::RootEntry> roots;
    std::vector<std::filesystem::path> clone_roots;

    // While it answers true, this computer's message reads and writes fail as an unavailable
    // workspace fails them (none: never).
    std::function<bool()> refuse;
    static agent::PbError unavailable() { return agent::PbError{"Service unavailable.", 503, {}}; }
    agent::Task<agent::PbResult> message_record(std::string id) override {
        if (refuse && refuse()) co_return std::unexpected(unavailable());
        co_return co_await agent::pb_get(*m_client, "ai_chat_messages", std::move(id), "id,extra");
    }
    agent::Task<agent::PbResult> claim_kickoff(std::string kickoff, std::string device) override {
        json::Value body = json::Value::object();
        body["device"] = std::move(device);
        co_return co_await agent::pb_request(*m_client, agent::Method::Post,
                                             "/v1/agent-kickoffs/" + agent::pb_encode(kickoff) + "/claim", std::move(body));
    }
    agent::Task<std::expected<void, agent::PbError>> defer_kickoff(std::string kickoff, std::string reason) override {
        json::Value body = json::Value::object();
        body["reason"] = std::move(reason);
        auto answer = co_await agent::pb_request(*m_client, agent::Method::Post,
                                                 "/v1/agent-kickoffs/" + agent::pb_encode(kickoff) + "/defer",
                                                 std::move(body));
        if (!answer) co_return std::unexpected(answer.error());
        co_return std::expected<void, agent::PbError>{};
    }
    // How long each of this computer's message writes takes on its way to the workspace and back
    // (none: at once); called on the host's runtime.
    struct Latency {
        std::chrono::milliseconds there{0}, back{0};
    };
    std::function<Latency()> write_latency;
    // A write answered as failed at once that lands this much later all the same (none: answered as
    // it lands); called on the host's runtime.
    std::function<std::optional<std::chrono::milliseconds>()> late_write;
    // Told of each of this computer's message writes as it reaches the workspace (none: nobody);
    // called on the host's runtime.
    std::function<void(std::string const& id, json::Value const& body)> on_write;
    agent::Task<std::expected<void, agent::PbError>> patch_message(std::string id, json::Value body) override {
        if (refuse && refuse()) co_return std::unexpected(unavailable());
        if (auto const late = late_write ? late_write() : std::nullopt) {
            auto land = [](RelayHostJobs* jobs, std::chrono::milliseconds after, std::string id,
                           json::Value body) -> agent::Task<void> {
                co_await agent::sleep_for(after);
                if (jobs->on_write) jobs->on_write(id, body);
                (void)co_await jobs->PbHostJobs::patch_message(std::move(id), std::move(body));
            };
            asio::co_spawn(co_await asio::this_coro::executor, land(this, *late, std::move(id), std::move(body)),
                           asio::detached);
            co_return std::unexpected(agent::PbError{"timed out", 0, {}});
        }
        auto const latency = write_latency ? write_latency() : Latency{};
        co_await agent::sleep_for(latency.there);
        if (on_write) on_write(id, body);
        auto done = co_await PbHostJobs::patch_message(std::move(id), std::move(body));
        co_await agent::sleep_for(latency.back);
        co_return done;
    }
    agent::Task<std::expected<void, agent::PbError>> patch_messages(
        std::vector<std::pair<std::string, json::Value>> updates) override {
        if (refuse && refuse()) co_return std::unexpected(unavailable());
        co_return co_await PbHostJobs::patch_messages(std::move(updates));
    }
    // The catch-up's reads as the host's jobs make them, for the session's user ("user-1").
    agent::Task<std::expected<agent::ThreadList, agent::PbError>> recent_threads(std::string since) override {
        co_return co_await agent::read_recent_threads(*m_client, std::move(since));
    }
    agent::Task<std::expected<agent::Records, agent::PbError>> recent_messages(std::string thread, std::string since) override {
        co_return co_await agent::read_recent_messages(*m_client, std::move(thread), std::move(since));
    }
    // The live desktops as the presence lists them now (none: `desktops`); every desktop it lists is
    // one of those, each with the "seen" it last wrote.
    std::function<agent::Records()> live_now;
    agent::Task<agent::Records> live_desktops() override { co_return live_now ? live_now() : desktops; }
    agent::Task<agent::Records> listed_desktops() override { co_return co_await live_desktops(); }
    std::string own_helper_id() override { return helper_id; }
    agent::Task<std::optional<std::filesystem::path>> task_folder(std::string, std::string text) override {
        agent::HostSettings settings;
        settings.clone_roots = clone_roots;
        co_return agent::resolve_task_folder(settings, roots, "", text).folder;
    }

private:
    std::shared_ptr<agent::PbClient> m_client;
};

// Opens agent sessions as task setup would, or fails with the next scripted failure as task setup's
// opener passes it on.
struct ScriptedOpener final : agent::SessionOpener {
    std::mutex mutex;
    std::deque<agent::SetupFailure> failures;
    std::vector<agent::SessionSnapshot> asked;
    std::vector<json::Value> modes;  // what the opened sessions offer
    std::string current_mode;

    std::function<void()> on_open;  // runs on the host's runtime as a session opens (it may wait)
    agent::Task<std::expected<agent::OpenedSession, Error>> open_session(agent::SessionSnapshot snapshot,
                                                                              agent::Replay) override {
        co_await asio::post(asio::use_awaitable);
        if (on_open) on_open();
        std::lock_guard lock(mutex);
        asked.push_back(snapshot);
        if (!failures.empty()) {
            auto failure = failures.front();
            failures.pop_front();
            co_return std::unexpected(agent::setup_failure_error(failure));
        }
        agent::OpenedSession opened;
        opened.session_id = "s-" + std::to_string(asked.size());
        opened.brand = snapshot.brand.empty() ? std::string("claude") : snapshot.brand;
        opened.model = snapshot.model;
        opened.effort = snapshot.effort;
        opened.cwd = snapshot.chosen_folder;
        opened.cwd_kind = snapshot.chosen_folder.empty() ? "scratch" : "folder";
        opened.modes = modes;
        opened.current_mode = current_mode;
        co_return opened;
    }
    std::size_t opens() {
        std::lock_guard lock(mutex);
        return asked.size();
    }
};

// A session agent that answers every prompt with "end_turn" and keeps what it was asked.
struct CountingAgent final : StubSessionAgent {
    std::mutex mutex;
    std::vector<std::string> prompts;
    std::vector<std::string> closed;
    std::vector<std::string> modes_set;
    std::function<void(std::string const&)> on_prompt;  // runs as a prompt arrives, before it is answered
    // The agent's work on a prompt (session id, text) before it answers (none: it answers at once).
    std::function<agent::Task<void>(std::string, std::string)> working;
    agent::Task<std::expected<json::Value, Error>> prompt(std::string session, std::string text, agent::AgentSpec) override {
        co_await asio::post(asio::use_awaitable);
        if (on_prompt) on_prompt(text);
        {
            std::lock_guard lock(mutex);
            prompts.push_back(text);
        }
        if (working) co_await working(std::move(session), std::move(text));
        co_return json::Value{{"stopReason", "end_turn"}};
    }
    std::string steer_outcome = "injected";  // what a steering is answered with
    std::function<void()> on_steer;          // runs as a steering arrives
    std::vector<std::string> steered;
    std::function<void(std::string const& session, std::string const& text)> on_steered;  // runs as a steering arrives
    agent::Task<std::expected<json::Value, Error>> steer(std::string session, std::string text) override {
        co_await asio::post(asio::use_awaitable);
        std::lock_guard lock(mutex);
        if (on_steered) on_steered(session, text);
        steered.push_back(std::move(text));
        if (on_steer) on_steer();
        co_return json::Value{{"outcome", steer_outcome}};
    }
    // Runs as an agent request is answered (session, request id, the option picked; none: cancelled).
    std::function<void(std::string const&, std::string const&, std::optional<std::string> const&)> on_permission_answer;
    agent::Task<std::expected<void, Error>> answer_permission(std::string session, std::string request,
                                                              std::optional<std::string> option) override {
        co_await asio::post(asio::use_awaitable);
        if (on_permission_answer) on_permission_answer(session, request, option);
        co_return std::expected<void, Error>{};
    }
    agent::Task<std::expected<json::Value, Error>> set_mode(std::string, std::string mode) override {
        co_await asio::post(asio::use_awaitable);
        std::lock_guard lock(mutex);
        modes_set.push_back(std::move(mode));
        co_return json::Value::object();
    }
    agent::Task<void> close_session(std::string id) override {
        co_await asio::post(asio::use_awaitable);
        std::lock_guard lock(mutex);
        closed.push_back(std::move(id));
    }
    agent::Task<bool> holds_session(std::string) override {
        co_await asio::post(asio::use_awaitable);
        co_return true;
    }
    std::size_t prompt_count() {
        std::lock_guard lock(mutex);
        return prompts.size();
    }
    // How many prompts held `text`.
    std::size_t prompts_with(std::string const& text) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::ranges::count_if(prompts, [&](std::string const& p) { return p.find(text) != std::string::npos; }));
    }
};

// One of the person's computers.
class RelayHost {
public:
    // `adjust` changes the relay's options before the relay is made. With `stores_threads` each chat's
    // thread is stored as the agent host stores it, by a chat sync of its own over this computer's
    // records client (ready once the test says so); else no workspace stores it. In a simulated world
    // (`sim`) the host runs there, with no thread of its own, and its records client reaches the
    // workspace through `transport`.
    RelayHost(fakes::RecordsApi& api, std::string device, agent::ChatKey key, std::string thread_id,
              agent::RelayFlowLimits flow = {}, std::function<void(agent::RelayOptions&)> const& adjust = {},
              bool stores_threads = false, SimWorld* sim = nullptr, agent::PbTransport transport = {})
        : device_id(std::move(device)),
          m_stores_threads(stores_threads),
          m_sim(sim),
          m_source(std::make_shared<TestSource>(api)) {
        if (m_sim) m_sim->attach(io);
        else m_runner = std::thread([this] { io.run(); });
        agent::PbLimits const limits{.connect = 5000ms, .exchange = 20000ms};
        auto made = m_sim ? run(agent::pb_connect_via("http://workspace.test", std::move(transport), m_source, limits))
                          : run(agent::pb_connect(api.base_url(), m_source, limits));
        if (!made) throw std::runtime_error(made.error().text);
        client = *made;
        jobs = std::make_shared<RelayHostJobs>(client);
        jobs->models["claude"] = {"sonnet", "opus"};
        jobs->models["codex"] = {"gpt-5", "o3"};
        agent::RelayOptions options;
        options.flow = flow;
        options.claim_relay = agent::claim_relay_task;
        options.load_thread = [this](agent::ThreadHandle thread, std::string) -> agent::Task<std::expected<void, agent::PbError>> {
            if (!load) co_return std::unexpected(agent::PbError{"no load for this computer's threads", 0, {}});
            co_return co_await load(std::move(thread));
        };
        options.release_chat = [](agent::HeldChatHandle const&) {};
        options.permission_ceiling = [this] {
            std::lock_guard lock(m_mutex);
            return ceiling;
        };
        if (adjust) adjust(options);
        hub = agent::status_hub_new([this]() -> agent::Task<agent::CapacityReport> {
            co_await asio::post(asio::use_awaitable);
            std::lock_guard lock(m_mutex);
            co_return capacity;
        });
        relay = agent::relay_new(device_id, "box-" + device_id, "user-1", "en", jobs, hub, std::move(options));
        turn_jobs = std::make_shared<PbTurnJobs>(client);
        chat = add_chat(std::move(key), std::move(thread_id));
    }
    // Another chat of the relay, of thread `thread_id`, with a session of its own on the same agent.
    agent::HeldChatHandle add_chat(agent::ChatKey key, std::string thread_id) {
        auto session = std::make_shared<agent::AgentSession>();
        session->agent = agent_stub;
        session->opener = opener;
        session->state.permission_level = "ask";
        if (auto const* card = std::get_if<agent::CardChat>(&key)) {
            session->state.card_id = card->card_id;
            session->state.board_id = card->board_id;
        }
        auto thread = m_stores_threads ? agent::chat_thread_new(agent::chat_records(client), device_id,
                                                                agent::thread_ops_for(key),
                                                                std::make_shared<agent::CreateBudget>())
                                       : std::make_shared<agent::ChatThread>();
        if (m_stores_threads)
            asio::co_spawn(io,
                           agent::chat_sync_task(thread->changed, thread, agent::SyncLimits{.settle = 20ms}),
                           asio::detached);
        agent::session_set_chat_handle(*session, thread);
        auto turn = agent::new_turn(agent::NewTurn{.chat = thread, .session = session, .workspace = turn_jobs,
                                                   .executor = io.get_executor(), .machine = "box-" + device_id});
        auto made = agent::held_chat_new(agent::HeldChatParts{std::move(key), relay, thread, session, turn});
        run(set_thread(made, std::move(thread_id)));
        return made;
    }
    ~RelayHost() {
        m_guard.reset();
        io.stop();
        if (m_runner.joinable()) m_runner.join();
        if (m_sim) m_sim->detach(io);
    }

    // Runs `task` on the host's runtime and waits for its result (in a simulated world: runs the world
    // until it ends, the limit counted in its time).
    template <class T>
    T run(agent::Task<T> task, std::chrono::milliseconds limit = 60'000ms) {
        if (m_sim) return m_sim->run(io, std::move(task), limit);
        return run_on_runtime(io, std::move(task), limit);
    }
    void run(agent::Task<void> task, std::chrono::milliseconds limit = 60'000ms) {
        run(finished(std::move(task)), limit);
    }

    // What the dispatcher does for a user message: the cid waits, and its handling starts.
    void deliver(agent::ChatMessage message) { deliver(chat, std::move(message)); }
    void deliver(agent::HeldChatHandle const& to, agent::ChatMessage message) {
        run(delivering(to, std::move(message)));
    }
    // What `deliver` runs on the host's runtime, for a caller that waits for it in its own way.
    static agent::Task<void> delivering(agent::HeldChatHandle to, agent::ChatMessage message) {
        {
            std::lock_guard lock(to->state_mutex);
            to->state.claims.offer(agent::message_cid(message));
        }
        co_await deliver_step(std::move(to), std::move(message));
    }
    // Appends the message to the thread (stored as record `record_id` when not empty).
    void add_message(agent::ChatMessage message, std::string record_id = {}) {
        add_message(chat, std::move(message), std::move(record_id));
    }
    void add_message(agent::HeldChatHandle const& to, agent::ChatMessage message, std::string record_id = {}) {
        run(add_step(to, std::move(message), std::move(record_id)));
    }
    agent::ChatMessage message(std::string const& cid) { return message(chat, cid); }
    agent::ChatMessage message(agent::HeldChatHandle const& of, std::string const& cid) { return run(message_step(of, cid)); }
    std::vector<agent::ChatMessage> messages() { return run(messages_step(chat)); }
    agent::HeldChatRelayState state() {
        std::lock_guard lock(chat->state_mutex);
        return chat->state;
    }
    void set_capacity(agent::CapacityReport report) {
        std::lock_guard lock(m_mutex);
        capacity = report;
    }
    // Waits until `ready` holds (checked on the test's thread), at most `limit`.
    static bool wait_until(std::function<bool()> const& ready, std::chrono::milliseconds limit = 30'000ms) {
        auto const end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (ready()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return ready();
    }
    // Whether the chat is idle again: no claim runs and no claim task holds a cid.
    bool settled() { return settled(*chat); }
    static bool settled(agent::HeldChat const& of) {
        std::lock_guard lock(of.state_mutex);
        return !of.claim_running.load() && of.state.claims.running_cids().empty() &&
               !agent::session_snapshot(*of.session).busy;
    }

    std::string const device_id;
    // How a chat's thread is loaded from the workspace (none: a load fails); set before the host runs.
    std::function<agent::Task<std::expected<void, agent::PbError>>(agent::ThreadHandle)> load;
    asio::io_context io;
    TempDir home;
    std::shared_ptr<agent::PbClient> client;
    std::shared_ptr<RelayHostJobs> jobs;
    std::shared_ptr<PbTurnJobs> turn_jobs;
    agent::StatusHubHandle hub;
    agent::RelayHandle relay;
    std::shared_ptr<CountingAgent> agent_stub = std::make_shared<CountingAgent>();
    std::shared_ptr<ScriptedOpener> opener = std::make_shared<ScriptedOpener>();
    agent::HeldChatHandle chat;
    agent::CapacityReport capacity;  // under m_mutex
    std::string ceiling = "accept_edits";  // the owner's permission ceiling; under m_mutex
    void set_ceiling(std::string level) {
        std::lock_guard lock(m_mutex);
        ceiling = std::move(level);
    }

    // The requests this host sent (told apart by its records token).
    std::vector<fakes::LoggedRequest> requests_sent(fakes::RecordsApi const& api) const {
        std::vector<fakes::LoggedRequest> out;
        auto const token = m_source->kept ? m_source->kept->token : std::string();
        for (auto const& r : api.log()) {
            auto const auth = r.header("Authorization");
            if (!token.empty() && auth.find(token) != std::string::npos) out.push_back(r);
        }
        return out;
    }

private:
    static agent::Task<int> finished(agent::Task<void> task) {
        co_await std::move(task);
        co_return 0;
    }
    static agent::Task<void> set_thread(agent::HeldChatHandle chat, std::string id) {
        auto locked = co_await agent::lock_thread(chat->thread);
        locked->session_id = id;
        json::Value record = json::Value::object();
        record["id"] = id;
        record["backend"] = json::Value{{"kind", "acp"}};
        locked->session_record = std::move(record);
    }
    static agent::Task<void> deliver_step(agent::HeldChatHandle chat, agent::ChatMessage message) {
        co_await asio::post(asio::use_awaitable);
        agent::spawn_with_chat(*chat, std::move(message), std::nullopt);
    }
    static agent::Task<void> add_step(agent::HeldChatHandle chat, agent::ChatMessage message, std::string record_id) {
        auto locked = co_await agent::lock_thread(chat->thread);
        auto const cid = agent::message_cid(message);
        locked->messages.push_back(std::move(message));
        if (!record_id.empty()) locked->synced[cid] = agent::SyncedMessage{record_id, "", 0};
    }
    static agent::Task<agent::ChatMessage> message_step(agent::HeldChatHandle chat, std::string cid) {
        auto locked = co_await agent::lock_thread(chat->thread);
        auto const* m = agent::message_by_cid(locked->messages, cid);
        co_return m ? *m : json::Value();
    }
    static agent::Task<std::vector<agent::ChatMessage>> messages_step(agent::HeldChatHandle chat) {
        auto locked = co_await agent::lock_thread(chat->thread);
        co_return locked->messages;
    }

    bool const m_stores_threads;
    SimWorld* const m_sim;
    std::shared_ptr<TestSource> m_source;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard = asio::make_work_guard(io);
    std::thread m_runner;
    std::mutex m_mutex;
};

// Two computers of one person holding the same chat, each seeing both as live desktops ("d1" first).
struct TwoHosts {
    TwoHosts(fakes::RecordsApi& api, agent::ChatKey const& key, std::string const& thread_id,
             agent::RelayFlowLimits flow = {})
        : first(api, "d1", key, thread_id, flow), second(api, "d2", key, thread_id, flow) {
        std::vector<json::Value> desktops{json::Value{{"device", "d1"}}, json::Value{{"device", "d2"}}};
        first.jobs->desktops = desktops;
        second.jobs->desktops = desktops;
    }
    RelayHost first;
    RelayHost second;
};

}  // namespace palvenor::test
