/*
 * Takes one agent event, finds the live chat whose session it belongs to, and brings the event to
 * that chat's turn or to an answer. Updates go straight to the turn. Permissions and questions
 * first pass `turn_for_request`, then the automatic rules, and reach the thread through
 * `put_before_person` only when no rule decides. Without a turn the request is answered through
 * the session agent the host passes in, and the result is false. Thread and turn are changed under
 * their own locks, one after the other.
 */
#include "helper/agent-host/src/host/requests.h"

#include "helper/agent-host/src/ask/questions.h"
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/stream/approval.h"
#include "helper/agent-host/src/turn/asks.h"
#include "helper/agent-host/src/turn/messages.h"
#include "helper/agent-host/src/turn/permissions.h"
#include "helper/agent-host/src/turn/updates.h"

namespace palvenor::agent {
namespace {

// The turn of the live chat that holds the request's session, with `last_update_ms` noted; null when
// none holds it (or the chat's session was bound to another agent session meanwhile).
Task<TurnHandle> turn_for_request(RequestHost const& host, std::string session_id) {
    // The chat may be rebound while this lookup waits, hence the second look at the session. A
    // request for s1 whose chat is now bound to s2 gets no turn; if either id is empty the
    // comparison is skipped and the turn is used.
    auto chat = co_await find_agent_by_session(*host.chats, session_id);
    if (!chat || !chat->turn || !chat->session) co_return nullptr;
    auto const bound = session_snapshot(*chat->session).session_id;
    if (!session_id.empty() && !bound.empty() && bound != session_id) co_return nullptr;
    {
        std::lock_guard lock(chat->turn->mutex);
        chat->turn->state.last_update_ms = now_ms();
    }
    co_return chat->turn;
}

// The automatic decision on a permission request: the safe-tool rule, then the session's level.
std::string automatic_option(json::Value const& request, AgentSession const& session) {
    // An empty option means that a rule does not decide. The level is asked only then, and if it
    // gives nothing either, the request goes to a person.
    auto option = safe_tool_option(request, session_snapshot(session).cwd);
    if (option.empty()) option = client_level_decision(request, session_effective_level(session), session_brand(session));
    return option;
}

// Adds "cid" and "by" at the end and the session's board in place, appends the item as the thread's
// newest (an approval blocks steering while it waits), and marks that the next streamed output starts
// a fresh message.
Task<ChatMessage> put_before_person(Turn& turn, ChatMessage item) {
    item["board_id"] = session_snapshot(*turn.session).board_id;
    item["cid"] = new_local_id();
    item["by"] = turn_author(turn);
    name_answered(turn, item);
    {
        // The steering block is updated under the same lock as the append, so nobody who locks the
        // thread sees the new item with the old block.
        auto locked = co_await lock_thread(turn.chat);
        locked->messages.push_back(item);
        update_steering_block(turn, locked->messages);
    }
    {
        // Taken only after the thread's lock is released, so the two are not held together here.
        std::lock_guard lock(turn.mutex);
        turn.state.new_message = true;
    }
    co_return item;
}

// The missing option (`nullopt`) stands for "cancelled". Without an agent or a session id there is
// nowhere to send the answer, and the request is dropped.
Task<void> answer_unheld_permission(RequestHost const& host, std::string session_id, std::string request_id) {
    if (!host.agent || session_id.empty()) co_return;
    (void)co_await host.agent->answer_permission(std::move(session_id), std::move(request_id), std::nullopt);
}

Task<void> answer_unheld_question(RequestHost const& host, std::string session_id, std::string request_id) {
    if (!host.agent || session_id.empty()) co_return;
    json::Value cancel = json::Value::object();
    cancel["action"] = "cancel";
    (void)co_await host.agent->answer_question(std::move(session_id), std::move(request_id), std::move(cancel));
}

// The result says whether a live turn took the request, not whether it was allowed: an automatic
// answer and a waiting approval both give true.
Task<bool> run_permission(RequestHost const& host, json::Value request) {
    std::string session_id(json::text_or_empty(request, "sessionId"));
    std::string request_id(json::text_or_empty(request, "requestId"));
    auto turn = co_await turn_for_request(host, session_id);
    if (!turn) {
        co_await answer_unheld_permission(host, session_id, request_id);
        co_return false;
    }
    if (auto option = automatic_option(request, *turn->session); !option.empty()) {
        (void)co_await session_answer_permission(*turn->session, request_id, std::move(option));
        co_return true;
    }
    auto item = permission_request_message(request);
    // The returned copy carries the cid, board and author added on the way, so the turn records
    // the same message that stands in the thread.
    auto const message = co_await put_before_person(*turn, std::move(item));
    record_permission_request(*turn, message);
    // Watchers and the change hook come last, when the thread and the turn's record already hold
    // the request.
    notify_thread_watchers(turn->chat);
    turn->fire_change_hook();
    co_return true;
}

Task<bool> run_question(RequestHost const& host, json::Value request) {
    std::string session_id(json::text_or_empty(request, "sessionId"));
    std::string request_id(json::text_or_empty(request, "requestId"));
    auto turn = co_await turn_for_request(host, session_id);
    if (!turn) {
        co_await answer_unheld_question(host, session_id, request_id);
        co_return false;
    }
    // Some questions are really approvals and go through the same automatic rules. An option o1 is
    // sent back as {"action": "accept", "content": {"persist": "o1"}}. With no option, the
    // original question goes on to the person below.
    if (auto approval = codex_approval_request(request)) {
        if (auto option = automatic_option(*approval, *turn->session); !option.empty()) {
            json::Value reply = json::Value::object();
            reply["action"] = "accept";
            reply["content"] = json::Value::object();
            reply["content"]["persist"] = option;
            (void)co_await session_answer_question(*turn->session, request_id, std::move(reply));
            co_return true;
        }
    }
    // A question that cannot be shown as a message is declined at once, so that the agent is not
    // left waiting for it; a live turn took it, so the result is still true.
    auto ask = elicitation_message(request);
    if (!ask) {
        json::Value reply = json::Value::object();
        reply["action"] = "decline";
        (void)co_await session_answer_question(*turn->session, request_id, std::move(reply));
        co_return true;
    }
    (void)co_await put_before_person(*turn, std::move(*ask));
    notify_thread_watchers(turn->chat);
    turn->fire_change_hook();
    co_return true;
}

}  // namespace

// Both parameters are taken by value: the coroutine's frame keeps them through every wait, and the
// helpers it awaits may hold `host` by reference.
Task<bool> run_agent_request(AgentEvent event, RequestHost host) {
    if (host.chats == nullptr) co_return false;
    if (auto* update = std::get_if<SessionUpdate>(&event)) {
        // The id is copied out first because the params are moved into the turn further down.
        std::string session_id(json::text_or_empty(update->params, "sessionId"));
        auto chat = co_await find_agent_by_session(*host.chats, session_id);
        if (!chat || !chat->turn) co_return false;
        (void)co_await apply_session_update(chat->turn, std::move(update->params));
        co_return true;
    }
    if (auto* permission = std::get_if<Permission>(&event)) co_return co_await run_permission(host, std::move(permission->request));
    if (auto* question = std::get_if<Question>(&event)) co_return co_await run_question(host, std::move(question->request));
    co_return false;
}

}  // namespace palvenor::agent
