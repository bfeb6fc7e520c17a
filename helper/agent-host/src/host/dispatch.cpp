/*
 * Sorts the feed's record changes into queues by key and handles each queue's events one at a time
 * on its own coroutine. An item goes from drain_record_events through dispatch and enqueue into a
 * lane, and run_lane passes it to handle_record_event, which picks the handler by collection. One
 * mutex guards the lanes, their items, the idle latch and the abort flag, and it is not held while
 * an event is handled. A lane removes itself under that mutex once it finds no items, so an event
 * arriving later starts a new lane. Work that need not keep order goes to hooks that start it
 * elsewhere.
 */
#include "helper/agent-host/src/host/dispatch.h"

#include <deque>
#include <system_error>

#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>

#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/host/lookups.h"
#include "helper/agent-host/src/host/open.h"
#include "helper/agent-host/src/host/task_changes.h"
#include "helper/agent-host/src/host/tasks/catch_up.h"
#include "helper/agent-host/src/host/tasks/kickoff_push.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/relay/settings.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/turn/asks.h"

namespace palvenor::agent {
namespace {

// Runs `work` on a task of its own on the host's runtime, nobody waiting for it.
Task<void> own_task(Task<void> work) {
    co_await pass_through_executor();
    co_await std::move(work);
}
// The task is moved into the frame of own_task, so it lives as long as the detached work and the
// caller may return at once.
void start_on(HostHandlePtr const& host, Task<void> work) {
    start_detached(host->executor, "dispatched work", own_task(std::move(work)));
}

// Stops the chat's turn only when both the card and the agent of the run are those of its session;
// a cancelled run of another agent on the same card leaves the turn alone.
Task<void> cancel_card_run(HeldChatHandle chat, std::string action, json::Value record) {
    co_await pass_through_executor();  // a void task never ends before it suspends
    if (!chat->session || !chat->turn) co_return;
    auto const snapshot = session_snapshot(*chat->session);
    if (action != "update" || json::string_or_empty(record, "status") != "cancelled") co_return;
    // Missing fields read as empty strings, so without this test a record with no card and no
    // agent would match a session that has neither.
    if (snapshot.card_id.empty() || snapshot.agent_id.empty()) co_return;
    if (json::string_or_empty(record, "card") != snapshot.card_id ||
        json::string_or_empty(record, "agent") != snapshot.agent_id)
        co_return;
    (void)co_await stop_turn(chat->turn);
}

// Passes the answer on to each timed approval that carries the question's id, one after the other.
Task<void> answer_card_question(HeldChatHandle chat, json::Value record) {
    co_await pass_through_executor();  // a void task never ends before it suspends
    if (!chat->turn || json::string_or_empty(record, "status") != "answered") co_return;
    auto const question_id = json::string_or_empty(record, "id");
    // A question that was never posted has no id yet: an empty one answers nothing.
    if (question_id.empty()) co_return;
    struct Pending {
        std::string cid;
        std::vector<std::string> labels;
    };
    std::vector<Pending> pending;
    {
        // The approvals are copied out under the lock and answered after it is released, because a
        // std::mutex must not stay held across a co_await: the coroutine may resume on another
        // thread, and others would block meanwhile.
        std::lock_guard lock(chat->turn->mutex);
        for (auto const& approval : chat->turn->state.timed_approvals)
            if (approval.question_id == question_id)
                pending.push_back({approval.cid, {approval.choices.begin(), approval.choices.end()}});
    }
    auto const& options = json::member_or_null(record, "options");
    auto const picked = json::string_or_empty(record, "answer_choice");
    for (auto& question : pending) {
        auto labels = std::move(question.labels);
        // The options in the record take precedence over the labels kept with the approval; a
        // missing or empty list leaves those in use. An entry that is not a string becomes an
        // empty label, so the ones after it keep their positions.
        if (options.is_array() && !options.empty()) {
            labels.clear();
            for (auto const& option : options) labels.push_back(option.is_string() ? option.get<std::string>() : std::string());
        }
        auto choice = permission_choice_name(picked, labels);
        co_await apply_approval_choice(std::move(question.cid), std::move(choice), chat->turn);
    }
}

// More than one held chat can be bound to the same card, and each of them gets the event in turn.
// The record is therefore passed as a copy and not moved.
Task<void> card_event(HostHandlePtr host, std::string collection, std::string action, json::Value record) {
    co_await pass_through_executor();  // a void task never ends before it suspends
    auto const card = json::string_or_empty(record, "card");
    if (card.empty()) co_return;
    auto const chats = co_await held_chats(host->held);
    for (auto const& chat : chats) {
        auto const binding = chat ? chat->card_binding() : std::nullopt;
        if (!binding || binding->card_id != card) continue;
        // The caller lets only two collections in, so whatever is not a run is a card question.
        if (collection == "agent_runs") {
            co_await cancel_card_run(chat, action, record);
        } else {
            co_await answer_card_question(chat, record);
        }
    }
}

// The workspace deleted the chat: it leaves the list first, writes nothing more, its turn stops and its
// agent session closes; its messages go last.
Task<void> end_held_chat(HostHandlePtr host, HeldChatHandle chat) {
    co_await pass_through_executor();  // a void task never ends before it suspends
    (void)co_await drop_held_chat(*host, chat.get());
    {
        // With the id cleared under the thread's lock, store_session_record finds no match and
        // leaves a late session record out. The lock ends with this block, so it is not held while
        // the turn stops and the agent session closes.
        auto locked = co_await lock_thread(chat->thread);
        locked->session_id.clear();
        locked->ready = false;
    }
    if (chat->turn) (void)co_await stop_turn(chat->turn);
    if (chat->session) co_await session_close_agent_session(*chat->session);
    {
        auto locked = co_await lock_thread(chat->thread);
        locked->messages.clear();
    }
}

Task<void> store_session_record(HeldChatHandle chat, json::Value record, DispatchHooks hooks) {
    co_await pass_through_executor();  // a void task never ends before it suspends
    auto const id = json::string_or_empty(record, "id");
    {
        auto locked = co_await lock_thread(chat->thread);
        // Tested again under the lock, since the chat may have been ended between the lookup and
        // this point. The first half keeps a record without an id from matching a chat whose id
        // was cleared.
        if (locked->session_id.empty() || locked->session_id != id) co_return;
        locked->session_record = record;
    }
    // Runs after the lock is released, but is still awaited, so the next event in the queue starts
    // only when these settings have been applied.
    if (hooks.relay_settings) co_await hooks.relay_settings(chat, std::move(record));
}

// A held chat is ended or updated. For one that is not held, a deletion has nothing to do, and
// other changes open the chat only if this host has a relay and the record's relay control is
// recent for its device.
Task<void> session_event(HostHandlePtr host, DispatchHooks hooks, std::string action, json::Value record) {
    co_await pass_through_executor();  // a void task never ends before it suspends
    auto chat = co_await find_held_chat_promptly(host->held, json::string_or_empty(record, "id"));
    if (chat) {
        if (action == "delete") {
            co_await end_held_chat(host, std::move(chat));
        } else {
            co_await store_session_record(std::move(chat), std::move(record), std::move(hooks));
        }
        co_return;
    }
    if (action == "delete" || !host->relay) co_return;
    // The clock can be supplied through the hooks; without one, the wall clock is used.
    auto const now = hooks.now_ms ? hooks.now_ms() : now_ms();
    if (relay_control_recent(record, host->relay->device, now) && hooks.open_relayed)
        hooks.open_relayed(host, std::move(record));
}

// The two branches exclude each other: the record is moved away for a held chat, so the return
// must come before the kickoff push. Updates and deletions for a chat that is not held are
// ignored.
Task<void> message_event(HostHandlePtr host, DispatchHooks hooks, std::string action, json::Value record) {
    co_await pass_through_executor();  // a void task never ends before it suspends
    auto chat = co_await find_held_chat_promptly(host->held, json::string_or_empty(record, "session"));
    if (chat) {
        (void)co_await handle_message_record(std::move(chat), std::move(action), std::move(record),
                                             std::move(hooks.hand_over));
        co_return;
    }
    if (action == "create" && hooks.kickoff_push) hooks.kickoff_push(host, std::move(record));
}

// An ordinary function and not a task, so dispatch can call it directly without a lane. Both the
// device and the user must match the relay's, otherwise the request is ignored.
void change_request_event(HostHandlePtr const& host, DispatchHooks const& hooks, std::string const& action,
                          json::Value record) {
    if (action != "create" || !host->relay) return;
    if (json::string_or_empty(record, "device") != host->relay->device ||
        json::string_or_empty(record, "user") != host->relay->user_id)
        return;
    if (hooks.task_changes) hooks.task_changes(host, std::move(record));
}

}  // namespace

DispatchHooks default_dispatch_hooks() {
    DispatchHooks hooks;
    hooks.kickoff_push = spawn_kickoff_push;
    hooks.task_changes = spawn_task_changes;
    hooks.reconnect_catch_up = spawn_reconnect_catch_up;
    // The opening is handed to start_on, so the queue that received the session record does not
    // wait for it.
    hooks.open_relayed = [](HostHandlePtr host, json::Value record) {
        auto work = ensure_relayed_chat(host, std::move(record));
        start_on(host, std::move(work));
    };
    // Returns the task instead of starting it, because store_session_record awaits it.
    hooks.relay_settings = [](HeldChatHandle chat, json::Value record) {
        return apply_relay_settings(std::move(chat), std::move(record));
    };
    hooks.hand_over = [](HeldChat const& chat, ChatMessage message) {
        spawn_with_chat(chat, std::move(message), std::nullopt);
    };
    hooks.now_ms = [] { return now_ms(); };
    return hooks;
}

// A collection not named here falls through and does nothing, and so does an event without a host.
Task<void> handle_record_event(HostHandlePtr host, DispatchHooks hooks, std::string collection, std::string action,
                               json::Value record) {
    co_await pass_through_executor();  // a void task never ends before it suspends
    if (!host) co_return;
    if (collection == "agent_runs" || collection == "card_questions") {
        co_await card_event(std::move(host), std::move(collection), std::move(action), std::move(record));
    } else if (collection == "ai_chat_messages") {
        co_await message_event(std::move(host), std::move(hooks), std::move(action), std::move(record));
    } else if (collection == "ai_chat_sessions") {
        co_await session_event(std::move(host), std::move(hooks), std::move(action), std::move(record));
    } else if (collection == "agent_change_requests") {
        change_request_event(host, hooks, action, std::move(record));
    }
}

Task<void> handle_record_event(HostHandlePtr host, std::string collection, std::string action, json::Value record) {
    auto hooks = default_dispatch_hooks();
    co_await handle_record_event(std::move(host), std::move(hooks), std::move(collection), std::move(action),
                                 std::move(record));
}

// A message with session "s1" and the session record with id "s1" both give "session:s1", so a
// deletion waits behind the messages queued before it. The prefixes keep a card and a session with
// equal ids apart. Since cards have queues of their own, a chat bound to a card can have a card
// event and a message event running at the same time; order holds only within one queue.
std::string dispatch_queue_key(std::string_view collection, json::Value const& record) {
    if (collection == "ai_chat_messages") return "session:" + json::string_or_empty(record, "session");
    if (collection == "ai_chat_sessions") return "session:" + json::string_or_empty(record, "id");
    if (collection == "agent_runs" || collection == "card_questions")
        return "card:" + json::string_or_empty(record, "card");
    return {};
}

// One marker's share in one queue: the last share reached sets the marker.
struct MarkerShare {
    // The counter is shared by the shares of one flush. With three lanes it starts at 3, and the
    // lane that takes it from 1 to 0 sets the marker.
    std::shared_ptr<std::atomic<std::size_t>> left;
    std::shared_ptr<Latch> marker;
};

// Held by the map and by its running coroutine, so the signal stays alive for as long as that
// coroutine is connected to its slot, even after the lane has left the map.
struct RecordDispatch::Lane {
    std::deque<std::variant<RecordChange, MarkerShare>> items;
    asio::cancellation_signal stop;  // touched on the executor only
};

RecordDispatch::RecordDispatch(HostHandlePtr host, DispatchHooks hooks, std::optional<RealtimeEventFilter> filter,
                               asio::any_io_executor executor)
    : m_host(std::move(host)),
      m_hooks(std::move(hooks)),
      m_filter(std::move(filter)),
      m_executor(std::move(executor)),
      m_idle(std::make_shared<Latch>()) {
    // No lanes exist yet, so a wait for idle returns without any event having come.
    m_idle->set();
}

std::shared_ptr<RecordDispatch> record_dispatch_new(HostHandlePtr host, DispatchHooks hooks,
                                                    std::optional<RealtimeEventFilter> filter,
                                                    asio::any_io_executor executor) {
    // The object has to be owned by a shared_ptr: enqueue calls shared_from_this, which throws
    // otherwise.
    return std::make_shared<RecordDispatch>(std::move(host), std::move(hooks), std::move(filter), std::move(executor));
}

void RecordDispatch::dispatch(RealtimeEvent event) {
    // A connection passes neither the filter nor the queues, so the catch-up does not wait for
    // events still queued.
    if (std::holds_alternative<Connected>(event)) {
        if (m_hooks.reconnect_catch_up) m_hooks.reconnect_catch_up(m_host);
        return;
    }
    auto& change = std::get<RecordChange>(event);
    // The filter gets the whole event, so it must run before parts of the change are moved out. An
    // absent or empty filter lets everything through.
    if (m_filter && *m_filter && !(*m_filter)(event)) return;
    if (change.collection == "agent_change_requests") {
        // Starts its own task at once: nothing to keep in order.
        change_request_event(m_host, m_hooks, change.action, std::move(change.record));
        return;
    }
    auto key = dispatch_queue_key(change.collection, change.record);
    if (key.empty()) return;  // a collection the host does not follow
    enqueue(key, Item(std::move(change)));
}

// Adds the item and starts a coroutine only if the key had no lane. An existing lane needs no
// wake-up: its coroutine looks at the items again, under this same mutex, before it ends.
void RecordDispatch::enqueue(std::string const& key, Item item) {
    std::shared_ptr<Lane> start;
    {
        std::lock_guard lock(m_mutex);
        if (m_aborted) return;
        auto& lane = m_lanes[key];
        bool const fresh = !lane;
        if (fresh) lane = std::make_shared<Lane>();
        if (auto* change = std::get_if<RecordChange>(&item)) {
            lane->items.emplace_back(std::move(*change));
        } else {
            auto& marker = std::get<std::shared_ptr<Latch>>(item);
            lane->items.emplace_back(MarkerShare{std::make_shared<std::atomic<std::size_t>>(1), marker});
        }
        if (fresh) {
            start = lane;
            // A set latch stays set, so a new busy period needs a new one. Tasks that waited on
            // the old latch are not held up by it.
            if (m_idle->is_set()) m_idle = std::make_shared<Latch>();
        }
    }
    if (!start) return;
    auto self = shared_from_this();
    auto& slot_of = start->stop;
    // Started outside the lock. Another thread may already add to the lane by then, but it finds
    // the lane in the map and does not start a second coroutine.
    start_detached(m_executor, "dispatch lane", run_lane(self, key, start), {.stop = slot_of.slot()});
}

std::shared_ptr<Latch> RecordDispatch::flush() {
    auto marker = std::make_shared<Latch>();
    std::lock_guard lock(m_mutex);
    // A lane that is running its last event has no items but is still in the map, so the marker
    // waits for that event too. With no lanes at all, nothing would ever set the marker, so it is
    // set here.
    if (m_lanes.empty()) {
        marker->set();
        return marker;
    }
    auto left = std::make_shared<std::atomic<std::size_t>>(m_lanes.size());
    for (auto& [key, lane] : m_lanes) lane->items.emplace_back(MarkerShare{left, marker});
    return marker;
}

// The lanes stay in the map; each coroutine takes its own out when it next sees the flag. idle()
// therefore still waits for events that are being stopped.
void RecordDispatch::abort() {
    std::vector<std::shared_ptr<Lane>> lanes;
    {
        std::lock_guard lock(m_mutex);
        m_aborted = true;
        for (auto& [key, lane] : m_lanes) {
            // Queued events are dropped; the markers among them are still given.
            for (auto& item : lane->items)
                if (auto* share = std::get_if<MarkerShare>(&item))
                    if (share->left->fetch_sub(1) == 1 && share->marker) share->marker->set();
            lane->items.clear();
            lanes.push_back(lane);
        }
    }
    // A cancellation signal is not thread-safe, so it is emitted on the executor. The captured
    // pointers keep the lanes alive until then.
    asio::post(m_executor, [lanes = std::move(lanes)] {
        for (auto const& lane : lanes) lane->stop.emit(asio::cancellation_type::terminal);
    });
}

Task<void> RecordDispatch::idle() {
    co_await pass_through_executor();  // a void task never ends before it suspends
    std::shared_ptr<Latch> idle;
    {
        std::lock_guard lock(m_mutex);
        // The latch is copied under the lock and awaited without it, as enqueue may put another in
        // its place. The wait covers the busy period under way at this moment.
        idle = m_idle;
    }
    co_await idle->wait_until();
}

std::size_t RecordDispatch::queues() const {
    std::lock_guard lock(m_mutex);
    return m_lanes.size();
}

// Static with `self` as a parameter, so the coroutine's frame keeps the dispatcher alive until the
// lane has ended.
Task<void> RecordDispatch::run_lane(std::shared_ptr<RecordDispatch> self, std::string key, std::shared_ptr<Lane> lane) {
    // Moves the lane onto the executor before it does anything else, so no event is handled inside
    // the call to enqueue.
    co_await asio::post(self->m_executor, asio::use_awaitable);
    for (;;) {
        std::optional<std::variant<RecordChange, MarkerShare>> item;
        {
            std::lock_guard lock(self->m_mutex);
            // Finding the lane empty and erasing it happen under one lock. If the lock were let go
            // in between, enqueue could add an item to a lane whose coroutine is about to end, and
            // it would not be handled.
            if (lane->items.empty() || self->m_aborted) {
                auto it = self->m_lanes.find(key);
                if (it != self->m_lanes.end() && it->second == lane) self->m_lanes.erase(it);
                if (self->m_lanes.empty()) self->m_idle->set();
                co_return;
            }
            item.emplace(std::move(lane->items.front()));
            lane->items.pop_front();
        }
        if (auto* share = std::get_if<MarkerShare>(&*item)) {
            if (share->left->fetch_sub(1) == 1 && share->marker) share->marker->set();
            continue;
        }
        auto& change = std::get<RecordChange>(*item);
        try {
            // The host handle and the hooks are copied for each event, since the handlers move
            // from their parameters.
            co_await handle_record_event(self->m_host, self->m_hooks, std::move(change.collection),
                                         std::move(change.action), std::move(change.record));
        } catch (std::system_error const& e) {
            // This handler stands before the one for std::exception, the base class, which would
            // otherwise take cancellations as well. The flag is shared, so the other lanes stop
            // too when they come to their next item; the continue leads to the test above, where
            // this lane removes itself.
            if (is_cancellation(e.code())) {
                std::lock_guard lock(self->m_mutex);
                self->m_aborted = true;
                continue;
            }
            host_log(fmt::format("agent host: a record event failed ({})", e.what()));
        } catch (std::exception const& e) {
            // A failed event is logged and the loop goes on, so it does not hold up the later
            // events of its queue.
            host_log(fmt::format("agent host: a record event failed ({})", e.what()));
        }
    }
}

Task<void> drain_record_events(HostHandlePtr host, RealtimeReceiver events, std::optional<RealtimeEventFilter> filter) {
    auto const ex = co_await asio::this_coro::executor;
    auto dispatch = record_dispatch_new(std::move(host), default_dispatch_hooks(), std::move(filter), ex);
    co_await drain_record_events(std::move(events), std::move(dispatch));
}

// Takes items as fast as they come, because dispatch only queues or starts work. The end of the
// feed is an empty result from receive.
Task<void> drain_record_events(RealtimeReceiver events, std::shared_ptr<RecordDispatch> dispatch) {
    co_await pass_through_executor();  // a void task never ends before it suspends
    // An abort of the drain stops the queues as well; a closed feed lets them finish.
    struct StopQueues {
        std::shared_ptr<RecordDispatch> dispatch;
        bool finished = false;
        // The destructor also runs when the coroutine is destroyed or an exception leaves it,
        // paths on which no code after the loop is reached.
        ~StopQueues() {
            if (!finished && dispatch) dispatch->abort();
        }
    } stop{dispatch};
    for (;;) {
        auto next = co_await events.receive();
        if (!next) break;
        dispatch->dispatch(std::move(*next));
    }
    co_await dispatch->idle();
    // Set only after the queues are idle, so a cancellation during that wait stops them as well.
    stop.finished = true;
}

}  // namespace palvenor::agent
