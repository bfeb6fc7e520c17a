/*
 * Spreads one stream of agent events over a queue per agent session, so that a slow request in one
 * session does not hold up the others while each session keeps its order. forward_session_updates
 * reads the stream, routes the params and enqueues; run_lane then handles the items of one key one
 * by one and removes its lane when it runs dry. The lanes, their items and the end flags share the
 * Drain's mutex. A Flush travels through the queues like an event, so its notifier is set once the
 * items ahead of it are done. When the stream ends the queues run out; an abort stops them.
 */
#include "helper/agent-host/src/host/notifications.h"

#include <deque>
#include <map>
#include <system_error>
#include <variant>

#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/adapters/adapter_start.h"
#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/agent/ensure.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/host/requests.h"
#include "helper/agent-host/src/turn/asks.h"

namespace palvenor::agent {
namespace {

// How many items a session queue handles before it lets the other tasks run.
constexpr std::size_t kStepsBeforeYield = 64;

// Expires the open asks of the held chats whose agent session id is `session_id` or empty
// (`expire_pending_asks` with that one id).
struct ExpireAsks {
    std::string session_id;
};
// One share of a marker that waits for every queue: the last share to be reached sets it.
struct MarkerShare {
    std::shared_ptr<std::atomic<std::size_t>> left;
    std::shared_ptr<Latch> marker;
};
using LaneItem = std::variant<AgentEvent, ExpireAsks, MarkerShare>;

struct DrainLane {
    std::deque<LaneItem> items;
    // Guarded by the drain's mutex and true from the moment a task is started for the lane, so a
    // lane has at most one task and its items keep their order.
    bool running = false;
    asio::cancellation_signal stop;  // touched on the executor only
    // Time of the last finished item. It is shared because a turn waiting on a marker keeps it
    // too, and the lane may be erased before the turn lets go.
    std::shared_ptr<std::atomic<Clock::rep>> last_step =
        std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
};

struct Drain {
    DrainParts parts;
    std::shared_ptr<DrainStats> stats;
    asio::any_io_executor executor;
    std::mutex mutex;  // the lanes and their items
    std::map<std::string, std::shared_ptr<DrainLane>> lanes;
    Latch finished;    // the last queue ended after the event queue closed
    // Set once the event stream has ended; from then on the lane that leaves the map empty sets
    // `finished`.
    bool closed = false;
    bool aborted = false;  // the drain was aborted: the queues stop
};

Task<void> run_lane(std::shared_ptr<Drain> drain, std::string key, std::shared_ptr<DrainLane> lane);

// Puts an item on the queue of `key`, starting the queue's task when it is not running.
void enqueue(std::shared_ptr<Drain> const& drain, std::string const& key, LaneItem item) {
    // Filled only when this call has to start the task, which happens after the mutex is released
    // because the new task locks it too.
    std::shared_ptr<DrainLane> start;
    {
        std::lock_guard lock(drain->mutex);
        if (drain->aborted) return;
        auto& lane = drain->lanes[key];
        if (!lane) lane = std::make_shared<DrainLane>();
        lane->items.push_back(std::move(item));
        if (!lane->running) {
            lane->running = true;
            start = lane;
            if (drain->stats) drain->stats->queues = drain->lanes.size();
        }
    }
    if (!start) return;
    // Taken before the call below moves `start` away, as the order in which arguments are
    // evaluated is not fixed. The reference stays valid because the task owns the lane.
    auto& stop = start->stop;
    start_detached(drain->executor, "notification lane", run_lane(drain, key, std::move(start)), {.stop = stop.slot()});
}

// The lane of `key` (made when there is none), for a marker that will wait in it.
std::shared_ptr<DrainLane> lane_of(Drain& drain, std::string const& key) {
    // The lane is made without a task: enqueue sees `running` false and starts one with the first
    // item.
    std::lock_guard lock(drain.mutex);
    auto& lane = drain.lanes[key];
    if (!lane) lane = std::make_shared<DrainLane>();
    return lane;
}

Task<void> handle(Drain& drain, LaneItem item) {
    if (auto* event = std::get_if<AgentEvent>(&item)) {
        if (auto* flush = std::get_if<Flush>(event)) {
            if (flush->notifier) flush->notifier->set();
            co_return;
        }
        RequestHost host{drain.parts.chats, drain.parts.agent};
        (void)co_await run_agent_request(std::move(*event), host);
        // Counts agent events that ran to the end; markers, expiries and events that threw are
        // left out.
        if (drain.stats) ++drain.stats->handled;
    } else if (auto* expire = std::get_if<ExpireAsks>(&item)) {
        std::vector<std::string> ids{std::move(expire->session_id)};
        (void)co_await expire_pending_asks(*drain.parts.chats, std::move(ids));
    } else if (auto* share = std::get_if<MarkerShare>(&item)) {
        // fetch_sub gives the value before the subtraction: with three queues the shares see 3, 2
        // and 1, and the one that sees 1 sets the marker.
        if (share->left->fetch_sub(1) == 1 && share->marker) share->marker->set();
    }
}

Task<void> run_lane(std::shared_ptr<Drain> drain, std::string key, std::shared_ptr<DrainLane> lane) {
    // Goes through the executor first, so the first item is not handled inside the enqueue call
    // that started the lane.
    co_await asio::post(drain->executor, asio::use_awaitable);
    std::size_t steps = 0;
    for (;;) {
        std::optional<LaneItem> item;
        {
            std::lock_guard lock(drain->mutex);
            // The empty test and `running = false` share one lock with enqueue's push. An item is
            // therefore either seen here or finds the lane stopped and starts a new task; with two
            // separate locks it could be left lying in a lane without a task.
            if (lane->items.empty() || drain->aborted) {
                lane->running = false;
                auto it = drain->lanes.find(key);
                // Removes just this lane: the key may by now belong to a newer one.
                if (it != drain->lanes.end() && it->second == lane) drain->lanes.erase(it);
                if (drain->stats) drain->stats->queues = drain->lanes.size();
                // After the stream has closed, the last lane to leave wakes
                // forward_session_updates.
                if (drain->closed && drain->lanes.empty()) drain->finished.set();
                co_return;
            }
            item.emplace(std::move(lane->items.front()));
            lane->items.pop_front();
        }
        // A failing item costs only itself, and the loop goes on with the next. The system_error
        // handler has to stand first, since std::exception would catch it as well; a cancellation
        // is expected on an abort and is not logged.
        try {
            co_await handle(*drain, std::move(*item));
        } catch (std::system_error const& e) {
            if (!is_cancellation(e.code()))
                host_log(fmt::format("agent host: an agent event failed ({})", e.what()));
        } catch (std::exception const& e) {
            host_log(fmt::format("agent host: an agent event failed ({})", e.what()));
        }
        // Stored after failed items too, as they also show that the lane is moving.
        lane->last_step->store(Clock::now().time_since_epoch().count());
        if (++steps % kStepsBeforeYield == 0) co_await asio::post(drain->executor, asio::use_awaitable);
    }
}

// The queue key of an event's params: the session's stable id after routing ("" when it has none).
std::string lane_key(json::Value const& params) { return std::string(json::text_or_empty(params, "sessionId")); }

// Records a current_mode_update of a session itself (not of a child) in the session's entry.
Task<void> note_mode(AgentState* state, json::Value const& params) {
    // The shape of the update is checked before the lock is taken, so the many events that carry
    // no mode change do not wait for the adapter table. `sid` and `mode` point into `params`,
    // which the caller keeps alive until this ends.
    if (state == nullptr) co_return;
    auto const& update = json::member_or_null(params, "update");
    if (json::text_or_empty(update, "sessionUpdate") != "current_mode_update") co_return;
    if (params.is_object() && params.contains("childSessionId")) co_return;
    auto const* sid = json::member(params, "sessionId");
    auto const* mode = json::member(update, "currentModeId");
    if (sid == nullptr || !sid->is_string() || mode == nullptr || !mode->is_string()) co_return;
    auto guard = co_await state->adapter_lock.lock();
    auto& sessions = state->adapter_table.sessions;
    if (auto it = sessions.find(sid->get_ref<std::string const&>()); it != sessions.end())
        set_current_mode_id(it->second.modes, mode->get_ref<std::string const&>());
}

// An adapter's output ended: it leaves the adapter table (the sessions it held stay) and the open asks
// of those sessions, and of chats without an agent session, expire on their queues.
Task<void> adapter_closed(std::shared_ptr<Drain> const& drain, std::uint64_t generation) {
    // The ids are gathered under the adapter lock and used after it, so neither stopping the
    // process nor queueing happens while the table is locked.
    std::vector<std::string> ids;
    AdapterHandle removed;
    if (auto* state = drain->parts.agent_state.get()) {
        auto guard = co_await state->adapter_lock.lock();
        auto& table = state->adapter_table;
        for (auto it = table.adapters.begin(); it != table.adapters.end(); ++it) {
            // Matching by generation leaves an adapter that has since taken the old one's place in
            // the table.
            if (it->second && it->second->generation == generation) {
                removed = std::move(it->second);
                table.adapters.erase(it);
                break;
            }
        }
        if (removed)
            for (auto const& [id, entry] : table.sessions)
                if (entry.adapter_generation == generation) ids.push_back(entry.session_id);
    }
    if (removed) co_await stop_adapter_process(*drain->parts.agent_state, removed);
    if (drain->parts.chats == nullptr) co_return;
    // An empty id matches the chats without an agent session. This is queued even when no adapter
    // had the generation.
    enqueue(drain, std::string(), ExpireAsks{std::string()});
    // Going through the session's own queue puts the expiry behind the events that arrived before
    // the adapter closed, so an ask still waiting there is opened first and then expired.
    for (auto& id : ids)
        if (!id.empty()) enqueue(drain, id, ExpireAsks{id});
}

// A drain marker: on the queue of the chat whose turn made it, else a share on every queue.
Task<void> route_marker(std::shared_ptr<Drain> const& drain, Flush flush) {
    // A marker without a notifier has nobody waiting for it.
    if (!flush.notifier) co_return;
    if (drain->parts.chats != nullptr) {
        auto const chats = co_await held_chats(*drain->parts.chats);
        for (auto const& chat : chats) {
            if (!chat || !chat->turn || !chat->session) continue;
            auto& turn = *chat->turn;
            {
                // The turn's mutex is held just for the comparison; the lane is looked up without
                // it.
                std::lock_guard lock(turn.drain_mutex);
                if (turn.drain_marker != flush.notifier) continue;
            }
            auto const key = session_snapshot(*chat->session).session_id;
            auto const lane = lane_of(*drain, key);
            {
                // The turn may have moved on to another marker since the first look, so it is
                // compared again before the lane's progress clock is handed to it.
                std::lock_guard lock(turn.drain_mutex);
                if (turn.drain_marker == flush.notifier) turn.drain_step = lane->last_step;
            }
            AgentEvent event = std::move(flush);
            enqueue(drain, key, std::move(event));
            co_return;
        }
    }
    // Copied first because enqueue locks the same mutex, which cannot be locked twice by one
    // thread.
    std::vector<std::string> keys;
    {
        std::lock_guard lock(drain->mutex);
        for (auto const& [key, lane] : drain->lanes) keys.push_back(key);
    }
    // With no queue there is nothing to wait for, and no share would ever set the marker.
    if (keys.empty()) {
        flush.notifier->set();
        co_return;
    }
    // The count is complete before the first share is queued; counting up along the way could let
    // a quick lane reach zero while others still wait.
    auto left = std::make_shared<std::atomic<std::size_t>>(keys.size());
    for (auto const& key : keys) enqueue(drain, key, MarkerShare{left, flush.notifier});
}

}  // namespace

namespace {

// Gives a marker that will not be reached now.
void give_marker(LaneItem& item) {
    // A waiter must not hang on a queue that is being thrown away. Other items are dropped without
    // being run.
    if (auto* event = std::get_if<AgentEvent>(&item)) {
        if (auto* flush = std::get_if<Flush>(event); flush && flush->notifier) flush->notifier->set();
    } else if (auto* share = std::get_if<MarkerShare>(&item)) {
        if (share->left->fetch_sub(1) == 1 && share->marker) share->marker->set();
    }
}

// An abort of the drain stops its queues; a closed queue lets them finish.
struct StopLanesOnAbort {
    std::shared_ptr<Drain> drain;
    bool finished = false;
    ~StopLanesOnAbort() {
        // `finished` is set on the normal way out only, so an exception or a cancellation in
        // forward_session_updates ends up below.
        if (finished || !drain) return;
        std::vector<std::shared_ptr<DrainLane>> lanes;
        {
            std::lock_guard lock(drain->mutex);
            // Set under the mutex together with the clearing, so enqueue cannot slip an item in
            // afterwards and a running lane ends at its next look.
            drain->aborted = true;
            for (auto& [key, lane] : drain->lanes) {
                for (auto& item : lane->items) give_marker(item);
                lane->items.clear();
                lanes.push_back(lane);
            }
        }
        // Posted because the signals may be touched on the executor only. The copied pointers keep
        // the lanes alive until then, even if their tasks have already left the map.
        asio::post(drain->executor, [lanes = std::move(lanes)] {
            for (auto const& lane : lanes) lane->stop.emit(asio::cancellation_type::terminal);
        });
    }
};

}  // namespace

DrainParts host_drain_parts(std::shared_ptr<Host> host, AgentStateHandle agent_state, AgentEvents::Receiver events) {
    DrainParts parts;
    parts.events = std::move(events);
    parts.agent_state = agent_state;
    parts.chats = host ? &host->held : nullptr;
    parts.agent = host ? host->session_agent : nullptr;
    if (agent_state) {
        // A weak pointer, so the callback by itself does not keep the agent state alive; once the
        // state is gone the params pass through unrouted.
        std::weak_ptr<AgentState> weak = agent_state;
        parts.route = [weak](json::Value const& params) {
            auto state = weak.lock();
            return state ? route_session_update(*state, params) : params;
        };
    }
    // `chats` points into the host, so the parts must own it. The move comes last because the
    // lines above still read `host`.
    parts.owner = std::move(host);
    return parts;
}

Task<void> forward_session_updates(DrainParts parts, std::shared_ptr<DrainStats> stats) {
    // Shared with the lanes, which may outlive this task when it is aborted.
    auto drain = std::make_shared<Drain>();
    drain->parts = std::move(parts);
    drain->stats = std::move(stats);
    drain->executor = co_await asio::this_coro::executor;
    StopLanesOnAbort stop{drain};
    std::size_t steps = 0;
    for (;;) {
        auto next = co_await drain->parts.events.receive();
        if (!next) break;
        auto& event = *next;
        if (auto* update = std::get_if<SessionUpdate>(&event)) {
            // Routing comes before the key is read: it can change the session id, and the key must
            // be the routed one for a session's events to meet in one queue.
            if (drain->parts.route) update->params = drain->parts.route(update->params);
            // The mode is recorded here rather than in the lane, so it is current even while that
            // session's queue is behind.
            co_await note_mode(drain->parts.agent_state.get(), update->params);
            auto key = lane_key(update->params);
            enqueue(drain, key, std::move(event));
        } else if (auto* permission = std::get_if<Permission>(&event)) {
            if (drain->parts.route) permission->request = drain->parts.route(permission->request);
            auto key = lane_key(permission->request);
            enqueue(drain, key, std::move(event));
        } else if (auto* question = std::get_if<Question>(&event)) {
            if (drain->parts.route) question->request = drain->parts.route(question->request);
            auto key = lane_key(question->request);
            enqueue(drain, key, std::move(event));
        } else if (auto* closed = std::get_if<Closed>(&event)) {
            // Awaited in the reading loop, so events that follow the closing are queued behind the
            // expiries it adds.
            co_await adapter_closed(drain, closed->generation);
        } else if (auto* flush = std::get_if<Flush>(&event)) {
            co_await route_marker(drain, std::move(*flush));
        }
        if (++steps % kStepsBeforeYield == 0) co_await asio::post(drain->executor, asio::use_awaitable);
    }
    {
        std::lock_guard lock(drain->mutex);
        drain->closed = true;
        // Lanes set `finished` as they leave, so with none left it has to be set here or the wait
        // below would not end.
        if (drain->lanes.empty()) drain->finished.set();
    }
    co_await drain->finished.wait_until();
    // Reached when the queues have run out, which leaves the destructor of `stop` nothing to do.
    stop.finished = true;
}

}  // namespace palvenor::agent
