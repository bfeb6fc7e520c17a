#pragma once
// The host's dispatch of the workspace's record changes. The realtime drain takes the feed's items in
// arrival order: a (re)connection starts the reconnect catch-up; every record event goes to the queue
// of the chat it concerns (the session record id for chat messages and sessions, the card for runs
// and card questions), where the events of one chat are handled one after the other while other
// chats' queues go on, so a chat that waits (for its thread's lock, for the agent) holds no other.
// What a change means is decided by collection and action: a held chat's message records are merged
// into its thread and people's answers and messages go on to the agent and the relay; a changed
// session record is stored and its relay settings applied, a deleted one ends the held chat; an
// answered card question answers the agent's permission request; a cancelled run stops its turn; a
// person's message in a chat not held here, a session record relayed here and a change request for
// this computer start their own tasks.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/host/messages.h"
#include "helper/agent-host/src/host/start.h"
#include "helper/agent-host/src/pb/realtime.h"
#include "platform/json.h"

namespace palvenor::agent {

using RealtimeReceiver = Channel<RealtimeEvent>::Receiver;

// What the dispatcher starts or calls in the host's other parts. The tasks are started by the hook
// itself, each on a task of its own that nobody waits for; a hook that is not set does nothing.
struct DispatchHooks {
    // A person's message in a chat that no held chat holds (a copy of the record): the kickoff push.
    std::function<void(HostHandlePtr, json::Value)> kickoff_push;
    // A change request for this computer and user (a copy of the record): the task-changes report.
    std::function<void(HostHandlePtr, json::Value)> task_changes;
    // After every (re)connection of the feed: the kickoff poll at once, then the missed-message catch-up.
    std::function<void(HostHandlePtr)> reconnect_catch_up;
    // A session record relayed to this computer lately and not held yet: the chat is opened.
    std::function<void(HostHandlePtr, json::Value)> open_relayed;
    // Awaited: applies a held chat's session record (its relay configuration and control) to its session.
    std::function<Task<void>(HeldChatHandle, json::Value)> relay_settings;
    // A person's new message in a held chat goes to the relay.
    InboundHandover hand_over;
    // Unix milliseconds, for the age of a session record's relay control.
    std::function<std::int64_t()> now_ms;
};

// The hooks wired to the host's parts: the kickoff push, the task-changes report, the reconnect
// catch-up and the opening of a relayed chat, each on a task of its own; the relay's settings and its
// inbound handling; the wall clock.
DispatchHooks default_dispatch_hooks();

// Handles one record event to its end (the table above); nothing is logged and nothing fails.
Task<void> handle_record_event(HostHandlePtr host, DispatchHooks hooks, std::string collection, std::string action,
                               json::Value record);
Task<void> handle_record_event(HostHandlePtr host, std::string collection, std::string action, json::Value record);

// The queue of a record event: the chat it concerns, by collection ("" for events that concern none).
std::string dispatch_queue_key(std::string_view collection, json::Value const& record);

// The dispatcher's queues, one per chat. Each queue runs its events one after the other on a task of
// its own, started when the queue gets an event and ended when it is empty.
class RecordDispatch : public std::enable_shared_from_this<RecordDispatch> {
public:
    RecordDispatch(HostHandlePtr host, DispatchHooks hooks, std::optional<RealtimeEventFilter> filter,
                   asio::any_io_executor executor);
    RecordDispatch(RecordDispatch const&) = delete;
    RecordDispatch& operator=(RecordDispatch const&) = delete;

    // Takes one item of the feed: a connection starts the reconnect catch-up; a record event the filter
    // lets through goes on its chat's queue.
    void dispatch(RealtimeEvent event);
    // A latch set once every event queued before it, on every queue, is handled.
    std::shared_ptr<Latch> flush();
    // Stops the queues: a running event stops at its next wait, queued events are dropped.
    void abort();
    // Waits until every queue is empty and its task ended.
    Task<void> idle();
    // The queues that hold or run events now.
    std::size_t queues() const;

private:
    struct Lane;
    using Item = std::variant<RecordChange, std::shared_ptr<Latch>>;
    static Task<void> run_lane(std::shared_ptr<RecordDispatch> self, std::string key, std::shared_ptr<Lane> lane);
    void enqueue(std::string const& key, Item item);

    HostHandlePtr m_host;
    DispatchHooks m_hooks;
    std::optional<RealtimeEventFilter> m_filter;
    asio::any_io_executor m_executor;
    mutable std::mutex m_mutex;  // the lanes and their items
    std::map<std::string, std::shared_ptr<Lane>> m_lanes;
    std::shared_ptr<Latch> m_idle;  // set when the last lane ended; replaced when one starts
    bool m_aborted = false;
};

std::shared_ptr<RecordDispatch> record_dispatch_new(HostHandlePtr host, DispatchHooks hooks,
                                                    std::optional<RealtimeEventFilter> filter,
                                                    asio::any_io_executor executor);

// The realtime drain, the host's second task: hands every item of the feed's queue to the dispatcher
// until the queue is closed, then lets the queued events finish. Aborted, it stops the queues too.
Task<void> drain_record_events(RealtimeReceiver events, std::shared_ptr<RecordDispatch> dispatch);
// The same over a dispatcher with the host's own hooks (the host's `rounds.realtime_drain`).
Task<void> drain_record_events(HostHandlePtr host, RealtimeReceiver events, std::optional<RealtimeEventFilter> filter);

}  // namespace palvenor::agent
