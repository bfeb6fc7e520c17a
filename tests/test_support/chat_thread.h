#pragma once
// A chat thread in tests on a test's io_context: its messages read under its lock, its lock held
// until the test lets go, and the thread left as a turn's start leaves it (one streamed message, the
// turn's current).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/turn/state.h"
#include "helper/agent-host/src/turn/updates.h"
#include "test_support/run_async.h"
#include "test_support/wire.h"

namespace palvenor::test {

// A copy of the thread's messages, taken under its lock.
inline std::vector<agent::ChatMessage> thread_messages(asio::io_context& io,
                                                       agent::ThreadHandle const& thread) {
    return run_async(io, [](agent::ThreadHandle t) -> agent::Task<std::vector<agent::ChatMessage>> {
        auto locked = co_await agent::lock_thread(t);
        co_return locked->messages;
    }(thread));
}

// Takes the thread's lock and holds it until the returned latch is set.
inline std::shared_ptr<agent::Latch> stall_thread(asio::io_context& io, agent::ThreadHandle const& thread) {
    auto release = std::make_shared<agent::Latch>();
    auto held = std::make_shared<bool>(false);
    asio::co_spawn(
        io,
        [](agent::ThreadHandle t, std::shared_ptr<agent::Latch> r,
           std::shared_ptr<bool> h) -> agent::Task<void> {
            auto locked = co_await agent::lock_thread(t);
            *h = true;
            co_await r->wait_until();
        }(thread, release, held),
        asio::detached);
    EXPECT_TRUE(run_until(io, [&] { return *held; })) << "the thread's lock was not taken";
    return release;
}

// Empties the thread but for one new streamed message of the agent, which becomes the turn's current
// and only message; the turn is not asked to stop. `session_id`, when given, becomes the thread's.
inline void restart_turn_stream(asio::io_context& io, agent::ThreadHandle const& thread, agent::Turn& turn,
                                std::optional<std::string> session_id = std::nullopt) {
    auto m = agent::new_turn_message(json::Value{{"kind", "acp"}});
    auto const cid = agent::message_cid(m);
    bool const set_id = session_id.has_value();
    std::string id = session_id.value_or("");
    run_async(
        io,
        [](agent::ThreadHandle t, agent::ChatMessage item, bool set, std::string id) -> agent::Task<bool> {
            auto locked = co_await agent::lock_thread(t);
            if (set) locked->session_id = id;
            locked->messages.clear();
            locked->messages.push_back(std::move(item));
            co_return true;
        }(thread, std::move(m), set_id, std::move(id)));
    std::lock_guard lock(turn.mutex);
    turn.state.current_cid = cid;
    turn.state.message_cids = {cid};
    turn.state.new_message = false;
    turn.state.stop_requested = false;
}

}  // namespace palvenor::test
