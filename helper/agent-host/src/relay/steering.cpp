/*
 * Brings a person's message into a turn that is still running. Blank text, an idle session or a
 * turn that blocks steering ends the attempt before anything is sent. Otherwise the open asks
 * decide the route: text that can answer the newest ask goes in as its answer, text that cannot is
 * sent as a redirect and the asks are declined, and without asks it is sent as a steering note.
 * Thread and turn locks are released before the agent is called.
 */
#include "helper/agent-host/src/relay/steering.h"

#include <fmt/format.h>

#include "helper/agent-host/src/ask/answers.h"
#include "helper/agent-host/src/base/wall_clock.h"
#include "helper/agent-host/src/relay/chat.h"
#include "helper/agent-host/src/relay/rules.h"
#include "helper/agent-host/src/session/ops.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

using json::Value;

void note_activity(Turn& turn) {
    std::lock_guard lock(turn.mutex);
    turn.state.last_update_ms = now_ms();
}

// Answers each open ask (the newest with the answers when there are some, every other one declined)
// and marks the thread's copies "steer", or "expired" where the agent refused the answer.
Task<void> settle_asks(TurnHandle const& turn, std::vector<OpenAsk> const& asks, std::optional<Value> const& answers) {
    co_await pass_through_executor();
    for (std::size_t i = 0; i < asks.size(); ++i) {
        auto const& ask = asks[i];
        Value reply = Value{{"action", "decline"}};
        // Asks are in the order `open_asks` gave them, and the last counts as the newest. With
        // three asks and answers, the first two are declined and the third accepted.
        if (i + 1 == asks.size() && answers)
            reply = Value{{"action", "accept"}, {"content", answers_to_content(ask.ask, *answers)}};
        auto answered = co_await session_answer_question(*turn->session, ask.request_id, std::move(reply));
        auto locked = co_await lock_thread(turn->chat);
        auto* stored = message_by_cid(locked->messages, ask.cid);
        // The thread was unlocked while the agent replied, so the message is looked up afresh by
        // its cid, and a decision stored in the meantime stands.
        if (!stored || json::is_set(json::member_or_null(*stored, "decided"))) continue;
        (*stored)["decided"] = answered ? "steer" : "expired";
        (*stored)["state"] = nullptr;
    }
    notify_thread_watchers(turn->chat);
    fire_turn_change_hook(*turn);
}

}  // namespace

Task<bool> steer_into_turn(TurnHandle turn, ChatMessage message) {
    auto const& content = json::member_or_null(message, "content");
    std::string const text(content.is_string() ? text::trim_white_space(content.get_ref<std::string const&>())
                                               : std::string_view());
    if (text.empty()) co_return false;
    if (!session_snapshot(*turn->session).busy) co_return false;
    {
        std::lock_guard lock(turn->mutex);
        if (turn->state.steering_blocked) co_return false;
    }
    std::vector<OpenAsk> asks;
    {
        auto locked = co_await lock_thread(turn->chat);
        // Taken as copies, so the list stays usable after the lock is released.
        asks = open_asks(locked->messages);
    }
    {
        std::lock_guard lock(turn->mutex);
        turn->state.steered = true;
    }
    if (!asks.empty()) {
        auto const redirect = fmt::format(fmt::runtime(kRedirectFrame), text);
        auto const answers = answers_from_free_text(asks.back().ask, redirect);
        if (answers) {
            note_activity(*turn);
            co_await settle_asks(turn, asks, answers);
            co_return true;
        }
        // The redirect goes first and the asks are declined only once it is "injected". If it is
        // not, they stay open and the caller still has the message to queue.
        auto outcome = co_await session_send_steering(*turn->session, redirect);
        if (!outcome || *outcome != "injected") co_return false;
        note_activity(*turn);
        std::optional<Value> const no_answers;
        co_await settle_asks(turn, asks, no_answers);
        co_return true;
    }
    auto outcome = co_await session_send_steering(*turn->session, fmt::format(fmt::runtime(kSteeringFrame), text));
    if (!outcome || *outcome != "injected") co_return false;
    note_activity(*turn);
    co_return true;
}

}  // namespace palvenor::agent
