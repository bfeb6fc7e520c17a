#include "helper/agent-host/src/relay/threads.h"

#include <asio/post.hpp>

namespace palvenor::agent {

Task<bool> open_relayed_thread(HeldChatHandle chat) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return chat != nullptr;
}

Task<void> refresh_relayed_thread(HeldChatHandle) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Task<bool> relay_thread_if_ours(Relay&, json::Value backend) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!backend.is_object()) co_return true;
    auto const kind = json::text_or_empty(backend, "kind");
    if (kind == "server") co_return false;
    if (kind == "model" && json::is_set(json::member_or_null(backend, "parked"))) co_return false;
    co_return true;
}

}  // namespace palvenor::agent
