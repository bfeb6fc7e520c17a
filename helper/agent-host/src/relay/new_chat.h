#pragma once
// A new chat as the host holds it: its thread (with the thread's sync task started), its agent
// session and its turn, tied together in one held chat.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "helper/agent-host/src/chat/thread/records.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/chat/thread/sync.h"
#include "helper/agent-host/src/relay/chat.h"
#include "helper/agent-host/src/relay/relay.h"
#include "helper/agent-host/src/turn/card_calls.h"

namespace palvenor::agent {

// What the host builds every new chat from.
struct ChatParts {
    ChatRecordsHandle records;
    std::shared_ptr<SessionAgent> session_agent;
    std::shared_ptr<SessionOpener> session_opener;  // may be empty
    TurnJobsHandle host_jobs;
    std::shared_ptr<CreateBudget> create_budget;
    asio::any_io_executor executor;  // where the thread's sync task and the turn's tasks run
    SyncLimits sync_limits{};
    // The host's agent-notification queue, on which the turn marks the end of its updates.
    std::optional<AgentEventSender> events;
};

// Builds the chat for `key` with the relay's device id, machine name and language: a fresh thread (not
// ready, no user, no session record), its sync task (detached; it ends once the thread is gone), the
// session (the card's ids for a task card's chat, level "ask") and the turn, whose changes start the
// chat's relay-state publication (the relay's publication hook).
HeldChatHandle start_thread(std::shared_ptr<Relay> relay, ChatKey const& key, ChatParts const& parts);

// The thread operations of a chat: its record's locator (by session id or by card), and any stored
// session accepted.
ThreadOps thread_ops_for(ChatKey const& key);

}  // namespace palvenor::agent
