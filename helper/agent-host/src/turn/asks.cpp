/*
 * Ends the open asks of a turn on both sides: the items in the chat thread and the requests the
 * agent's session still waits on. Items are read or changed under the thread lock, which is let go
 * before the session is called, and the steering block is recomputed after items were decided. A
 * stop collects the request ids first, expires the items, then cancels the prompt and answers each
 * id; expiry alone sends the session no answer. Where both locks are needed, the turn lock is
 * taken inside the thread lock.
 */
#include "helper/agent-host/src/turn/asks.h"


#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/turn/permissions.h"
#include "helper/agent-host/src/turn/records.h"

namespace palvenor::agent {
namespace {

using Outcome = std::expected<void, Error>;

// Runs one call to the adapter and waits for it at most `limit`; a late call goes on by itself and its
// result is dropped.
Task<Outcome> within(Task<Outcome> call, Clock::duration limit) {
    // Latch and slot are shared because the detached call may end after this frame has timed out
    // and gone; it then still has somewhere to write.
    auto done = std::make_shared<Latch>();
    auto result = std::make_shared<std::optional<Outcome>>();
    start_detached(
        co_await asio::this_coro::executor, "ask call",
        [](Task<Outcome> inner, std::shared_ptr<Latch> latch, std::shared_ptr<std::optional<Outcome>> slot) -> Task<void> {
            // The slot is filled before the latch is set, so the waiter that sees the latch set
            // can read the slot without a check.
            slot->emplace(co_await std::move(inner));
            latch->set();
        }(std::move(call), done, result));
    if (!co_await done->wait_until(Clock::now() + limit)) co_return fail("timed out");
    co_return std::move(**result);
}

// The session operations as tasks that hold the session for as long as they run.
Task<Outcome> cancel_call(SessionHandle session) {
    co_await session_cancel(*session);
    co_return Outcome{};
}
Task<Outcome> permission_call(SessionHandle session, std::string request_id, std::optional<std::string> option) {
    co_return co_await session_answer_permission(*session, std::move(request_id), std::move(option));
}
Task<Outcome> question_call(SessionHandle session, std::string request_id, json::Value reply) {
    co_return co_await session_answer_question(*session, std::move(request_id), std::move(reply));
}

}  // namespace

std::optional<std::string> question_request_id(ChatMessage const& item) {
    auto const* state = json::member(item, "state");
    if (state == nullptr) return std::nullopt;
    auto const id = json::text_or_empty(*state, "request_id");
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

std::vector<std::string> pending_request_ids(std::vector<ChatMessage> const& items, std::string_view kind) {
    std::vector<std::string> ids;
    for (auto const& item : items) {
        // An item without a request id is left out, since there is nothing to answer the session
        // with.
        if (!is_pending_approval(item) || json::text_or_empty(item, "kind") != kind) continue;
        if (auto id = question_request_id(item)) ids.push_back(std::move(*id));
    }
    return ids;
}

Task<void> apply_approval_choice(std::string cid, std::string choice, std::shared_ptr<Turn> turn) {
    std::string request_id;
    std::optional<std::string> option;
    // The options are keyed "reject_once" while the choice arrives as "reject"; any other choice
    // is the key itself.
    std::string key = choice == "reject" ? std::string("reject_once") : choice;
    {
        auto locked = co_await lock_thread(turn->chat);
        auto const* item = message_by_cid(locked->messages, cid);
        if (item == nullptr) co_return;
        if (auto const* state = json::member(*item, "state"))
            request_id = std::string(json::text_or_empty(*state, "request_id"));
        auto const* acp = json::member(*item, "acp");
        if (acp == nullptr || !json::is_set(*acp)) co_return;
        auto const* decided = json::member(*item, "decided");
        if ((decided != nullptr && json::is_set(*decided)) || request_id.empty()) co_return;
        if (auto const* options = json::member(*item, "acp_options")) {
            auto const id = json::text_or_empty(*options, key);
            if (!id.empty()) option = std::string(id);
        }
    }
    withdraw_permission_request(*turn, request_id);
    // Needs a found option id as well as an allowing key: "allow_always" on an item whose options
    // hold only "allow_once" finds none, so the item ends as "skip".
    bool const allowing = option && (key == "allow_once" || key == "allow_always");
    auto const answered = co_await session_answer_permission(*turn->session, request_id, option);
    {
        auto locked = co_await lock_thread(turn->chat);
        // The thread was unlocked during the session call, so the item is looked up again by cid;
        // the earlier pointer may be stale and the item may be gone.
        if (auto* item = message_by_cid(locked->messages, cid)) {
            if (!answered) {
                (*item)["decided"] = "expired";
            } else {
                (*item)["decided"] = allowing ? "apply" : "skip";
                if (allowing && choice == "allow_always") (*item)["always"] = true;
            }
            (*item)["state"] = nullptr;
        }
        update_steering_block(*turn, locked->messages);
    }
    notify_thread_watchers(turn->chat);
    turn->fire_change_hook();
}

Task<bool> stop_turn(std::shared_ptr<Turn> turn) {
    {
        // Checking and setting the flag under one lock lets only one of two simultaneous stops go
        // on.
        std::lock_guard lock(turn->mutex);
        auto const snapshot = session_snapshot(*turn->session);
        if (!snapshot.busy || turn->state.stop_requested) co_return false;
        turn->state.stop_requested = true;
    }
    // Must be collected before the expiry below, which nulls "state" and with it the request ids.
    std::vector<std::string> approvals, questions;
    {
        auto locked = co_await lock_thread(turn->chat);
        approvals = pending_request_ids(locked->messages, "approval");
        questions = pending_request_ids(locked->messages, "ask");
    }
    (void)co_await expire_turn_asks(turn);
    notify_thread_watchers(turn->chat);
    auto const limit = turn->permission_limits.cancel_limit;
    (void)co_await within(cancel_call(turn->session), limit);
    // Each call has its own limit, so two approvals and one question can take up to four limits,
    // the cancel included.
    for (auto const& id : approvals) (void)co_await within(permission_call(turn->session, id, std::nullopt), limit);
    for (auto const& id : questions) {
        json::Value cancel = json::Value::object();
        cancel["action"] = "cancel";
        (void)co_await within(question_call(turn->session, id, std::move(cancel)), limit);
    }
    co_return true;
}

Task<bool> expire_turn_asks(std::shared_ptr<Turn> turn) {
    std::vector<std::string> timed;
    {
        // The ids are copied so that the turn lock is released before the thread lock is awaited;
        // holding it there would reverse the lock order.
        std::lock_guard lock(turn->mutex);
        for (auto const& approval : turn->state.timed_approvals) timed.push_back(approval.request_id);
    }
    for (auto const& id : timed) withdraw_permission_request(*turn, id);
    bool changed = false;
    {
        auto locked = co_await lock_thread(turn->chat);
        for (auto& item : locked->messages) {
            if (!is_pending_approval(item)) continue;
            item["decided"] = "expired";
            item["state"] = nullptr;
            changed = true;
        }
        update_steering_block(*turn, locked->messages);
    }
    if (changed) turn->fire_change_hook();
    co_return changed;
}

void update_steering_block(Turn& turn, std::vector<ChatMessage> const& messages) {
    bool blocked = false;
    for (auto const& item : messages) {
        if (!is_pending_approval(item) || !question_request_id(item)) continue;
        // An open approval blocks by itself, a question only once its "sending" is set.
        if (json::text_or_empty(item, "kind") == "approval" || json::is_set(json::member_or_null(item, "sending"))) {
            blocked = true;
            break;
        }
    }
    std::lock_guard lock(turn.mutex);
    turn.state.steering_blocked = blocked;
}

}  // namespace palvenor::agent
