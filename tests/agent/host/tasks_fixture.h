#pragma once
// A host for the safety-net tasks: the real host jobs over the fake records API (jobs_fixture.h), a
// relay whose thread loads are counted, a `Host` on the bench's io_context with clocks the test
// moves, and recording stand-ins for the catch-up's offer and the relay's catch-up, expiry and claim
// (and for the claims the relay queue starts).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "helper/agent-host/src/chat/thread/adopt.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/host/start.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/setup/state.h"
#include "test_support/wire.h"
#include "tests/agent/host/jobs_fixture.h"

namespace palvenor::test {

// A JSON value from its text.
inline json::Value J(char const* text) { return json::Value::parse(text); }

// "%41" -> "A", "+" -> " ": a query string as the fake logged it, decoded.
inline std::string decode_query(std::string const& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(raw[i] == '+' ? ' ' : raw[i]);
        }
    }
    return out;
}

// Drops the host-log lines logged before the bench, so that it reads only its own.
struct HostLogsFirst {
    HostLogsFirst() { HostLogs::get().take(); }
};

struct TasksBench : HostLogsFirst, JobsBench {
    // What the relay's stand-ins saw, in order.
    struct Call {
        std::string what;  // "offer" ("offer taken back" for one taken back), "catch_up", "expire" or "claim"
        std::string chat;  // the chat's card id or session record id; for an offer the thread's
        std::string arg;   // the message or kickoff id; for an offer the record's id
        bool operator==(Call const&) const = default;
    };

    TasksBench() {
        services->settings.linked.claude = true;  // agents of the default brand run here
        RelayOptions options;
        options.load_pause = std::chrono::milliseconds(0);
        options.load_thread = [this](ThreadHandle thread, std::string user) -> Task<std::expected<void, agent::PbError>> {
            ++loads;
            co_await agent::pass_through_executor();
            if (real_loads) co_return co_await agent::adopt_thread(std::move(thread), std::move(user));
            if (thread_messages) {
                auto locked = co_await agent::lock_thread(thread);
                locked->messages = thread_messages(loads);
            }
            co_return std::expected<void, agent::PbError>{};
        };
        options.claim_relay = [this](agent::HeldChatHandle, agent::ChatMessage message,
                                     std::optional<std::vector<agent::ChatMessage>> batch) -> Task<void> {
            co_await agent::pass_through_executor();
            std::vector<std::string> cids;
            for (auto const& m : batch ? *batch : std::vector<agent::ChatMessage>{message}) cids.push_back(agent::message_cid(m));
            claimed.push_back(std::move(cids));
        };
        relay = agent::relay_new("device-1", "machine", "user-1", "en", jobs, agent::status_hub_new(nullptr), options);
        state = agent::host_state_new(agents, client, services);
        host = agent::host_new(relay, client, closer, state, jobs, std::make_shared<agent::CreateBudget>(), {},
                               io.get_executor());
        auto& parts = host->task_parts;
        parts.now_ms = [this] { return now; };
        parts.monotonic = [this] { return mono; };
        parts.poll_wait = std::chrono::milliseconds(5);
        parts.offer_waiting = [this](agent::HostHandlePtr, std::string thread,
                                     std::vector<agent::WaitingMessage> messages) -> Task<void> {
            co_await agent::pass_through_executor();
            for (auto const& m : messages)
                calls.push_back({m.taken_back ? "offer taken back" : "offer", thread,
                                 std::string(json::text_or_empty(m.record, "id"))});
        };
        parts.relay_catch_up = [this](agent::HeldChatHandle chat, std::string id) -> Task<void> {
            co_await agent::pass_through_executor();
            calls.push_back({"catch_up", chat_name(*chat), id});
        };
        parts.expire_relayed_asks = [this](agent::HeldChatHandle chat) -> Task<void> {
            co_await agent::pass_through_executor();
            calls.push_back({"expire", chat_name(*chat), ""});
        };
        parts.claim_relay_message = [this](agent::HeldChatHandle chat, std::string id) -> Task<bool> {
            co_await agent::pass_through_executor();
            calls.push_back({"claim", chat_name(*chat), id});
            co_return claims ? claims(id) : false;
        };
    }

    using RelayOptions = agent::RelayOptions;
    using ThreadHandle = agent::ThreadHandle;
    template <class T>
    using Task = agent::Task<T>;

    static std::string chat_name(agent::HeldChat const& chat) {
        if (auto const card = chat.card_binding()) return card->card_id;
        return std::get<agent::PlainChat>(chat.key).session_record_id;
    }

    // Runs the task body to its end.
    void finish(Task<void> body, std::chrono::milliseconds limit = 30'000ms) {
        run([](Task<void> b) -> Task<int> {
            co_await std::move(b);
            co_return 0;
        }(std::move(body)), limit);
    }
    // Starts the task body; the flag turns true when it has ended.
    std::shared_ptr<bool> begin(Task<void> body) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io, std::move(body), [done](std::exception_ptr) { *done = true; });
        return done;
    }
    bool opening_empty() {
        std::lock_guard lock(host->opening_mutex);
        return host->opening.empty();
    }
    std::vector<agent::HeldChatHandle> held() {
        auto guard = host->held.lock.try_lock();
        return host->held.chats;
    }
    // The decoded queries of the GET requests on a collection's records.
    std::vector<std::string> list_queries(std::string const& collection) {
        std::vector<std::string> out;
        for (auto const& r : api.log_of("GET", "/api/collections/" + collection + "/records"))
            out.push_back(decode_query(r.query));
        return out;
    }
    // The agent-host log lines since the bench was made or the logs were cleared.
    std::vector<std::string> log_lines() {
        auto taken = HostLogs::get().take();
        m_logged.insert(m_logged.end(), taken.begin(), taken.end());
        return m_logged;
    }
    void clear_logs() {
        HostLogs::get().take();
        m_logged.clear();
    }
    std::vector<Call> calls_of(std::string const& what) const {
        std::vector<Call> out;
        for (auto const& c : calls)
            if (c.what == what) out.push_back(c);
        return out;
    }

    std::int64_t now = 1'714'979'289'123;  // 2024-05-06 07:08:09.123 UTC
    agent::Clock::time_point mono = agent::Clock::now();
    int loads = 0;
    // The messages a thread holds after the given load (counted over all threads); none: untouched.
    std::function<std::vector<json::Value>(int load)> thread_messages;
    bool real_loads = false;  // a load reads the thread from the workspace, as the host's do
    // The cids of every claim the relay queue started (a batch's, oldest first), in order.
    std::vector<std::vector<std::string>> claimed;
    std::function<bool(std::string const&)> claims;  // what the claim answers; none: false
    std::vector<Call> calls;
    // The catch-up's own offer and the relay's own catch-up, expiry and claim in place of the recording ones.
    void use_real_relay() {
        agent::HostTaskParts defaults;
        host->task_parts.offer_waiting = defaults.offer_waiting;
        host->task_parts.relay_catch_up = defaults.relay_catch_up;
        host->task_parts.expire_relayed_asks = defaults.expire_relayed_asks;
        host->task_parts.claim_relay_message = defaults.claim_relay_message;
    }
    static std::set<std::string> pending(agent::HeldChat const& chat) {
        std::lock_guard lock(chat.state_mutex);
        return chat.state.claims.offered_cids();
    }

    agent::RelayHandle relay;
    agent::HostStateHandle state;
    agent::HostHandlePtr host;
    std::vector<std::string> m_logged;
};

}  // namespace palvenor::test
