// palvenor-bench-drain: the host's agent-notification drain under one long answer. Twenty chats are
// held; one of them streams. It sends 100,000 agent_message_chunk updates of 50 bytes each for that
// chat's session through the host's event queue, into the drain (routing, the per-session queue, the
// handler's lookup among the held chats, the turn's update into the chat thread's message), and prints
// on one line: the updates applied, the seconds they took, the rate in updates per second, and the
// round trip in milliseconds of a drain marker sent after the first 10,000 (once they were applied).
// Used by bench/drain; a measurement, not a test.
#include <chrono>
#include <cstdio>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "helper/agent-host/src/host/notifications.h"
#include "helper/agent-host/src/turn/updates.h"

using namespace palvenor;
using namespace palvenor::agent;

namespace {

constexpr std::size_t kUpdates = 100'000;
constexpr std::size_t kMarkerAfter = 10'000;
constexpr std::size_t kChats = 20;
constexpr std::size_t kChunkBytes = 50;

struct NoAgent final : SessionAgent {
    using Done = std::expected<void, Error>;
    Task<std::expected<json::Value, Error>> prompt(std::string, std::string, AgentSpec) override {
        co_return json::Value::object();
    }
    Task<std::expected<json::Value, Error>> steer(std::string, std::string) override {
        co_return json::Value::object();
    }
    Task<Done> cancel(std::string) override { co_return Done{}; }
    Task<Done> answer_permission(std::string, std::string, std::optional<std::string>) override { co_return Done{}; }
    Task<Done> answer_question(std::string, std::string, json::Value) override { co_return Done{}; }
    Task<std::expected<json::Value, Error>> set_mode(std::string, std::string) override {
        co_return json::Value::object();
    }
    Task<void> close_session(std::string) override { co_return; }
    Task<bool> holds_session(std::string) override { co_return true; }
};

HeldChatHandle held_chat(asio::io_context& io, std::string const& session_id) {
    auto chat = std::make_shared<HeldChat>();
    chat->key = PlainChat{"record-" + session_id};
    chat->thread = std::make_shared<ChatThread>();
    chat->session = std::make_shared<AgentSession>();
    chat->session->state.session_id = session_id;
    chat->session->state.agent_id = "agent";
    chat->turn = new_turn({.chat = chat->thread, .session = chat->session, .executor = io.get_executor()});
    return chat;
}

json::Value chunk(std::string const& session_id, std::string const& text) {
    json::Value content = json::Value::object();
    content["type"] = "text";
    content["text"] = text;
    json::Value update = json::Value::object();
    update["sessionUpdate"] = "agent_message_chunk";
    update["content"] = std::move(content);
    json::Value params = json::Value::object();
    params["sessionId"] = session_id;
    params["update"] = std::move(update);
    return params;
}

// Sends `count` chunks, then a marker of the streaming chat's turn, and runs until the marker is set.
double stream(asio::io_context& io, AgentEventSender const& tx, Turn& turn, std::string const& session_id,
              std::size_t count) {
    std::string const text(kChunkBytes, 'x');
    auto const start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) tx.send(SessionUpdate{chunk(session_id, text)});
    auto marker = new_drain_marker(turn);
    tx.send(Flush{marker});
    while (!marker->is_set()) io.run_one();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    HeldChatList chats;
    for (std::size_t i = 0; i < kChats; ++i) chats.chats.push_back(held_chat(io, "session-" + std::to_string(i)));
    auto const& streaming = chats.chats.back();  // the last in the list: every lookup walks all twenty
    auto const session_id = session_snapshot(*streaming->session).session_id;
    {
        auto first = new_turn_message(json::Value::object());
        std::lock_guard lock(streaming->turn->mutex);
        streaming->turn->state.current_cid = message_cid(first);
        streaming->turn->state.message_cids = {message_cid(first)};
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io, [](ThreadHandle t, json::Value m, std::shared_ptr<bool> d) -> Task<void> {
            auto locked = co_await lock_thread(t);
            locked->messages.push_back(std::move(m));
            *d = true;
        }(streaming->thread, std::move(first), done), asio::detached);
        while (!*done) io.run_one();
    }

    auto [tx, rx] = AgentEvents::make();
    auto stats = std::make_shared<DrainStats>();
    DrainParts parts{.events = std::move(rx), .chats = &chats, .agent = std::make_shared<NoAgent>()};
    asio::co_spawn(io, forward_session_updates(std::move(parts), stats), asio::detached);

    auto& turn = *streaming->turn;
    double seconds = stream(io, tx, turn, session_id, kMarkerAfter);
    double const round_trip = stream(io, tx, turn, session_id, 0);
    seconds += stream(io, tx, turn, session_id, kUpdates - kMarkerAfter);

    std::size_t content_bytes = 0;
    {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io, [](ThreadHandle t, std::size_t* bytes, std::shared_ptr<bool> d) -> Task<void> {
            auto locked = co_await lock_thread(t);
            *bytes = locked->messages.back().value("content", "").size();
            *d = true;
        }(streaming->thread, &content_bytes, done), asio::detached);
        while (!*done) io.run_one();
    }
    auto const applied = content_bytes / kChunkBytes;
    std::printf("%zu %.6f %.0f %.3f\n", applied, seconds, static_cast<double>(applied) / seconds, round_trip * 1000.0);
    return applied == kUpdates ? 0 : 1;
}
