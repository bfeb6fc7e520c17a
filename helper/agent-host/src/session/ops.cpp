/*
 * Carries a session's prompts, steering, answers, mode changes and closing to its coding agent.
 * Each operation first copies the agent handle and, where needed, the bound id under the session
 * lock, then awaits the agent without it. Permission levels and workspace modes are stored first
 * and reach the agent through `session_set_mode` only when the session is bound and the mode would
 * change. Closing works the other way round: the binding is dropped before the agent is asked to
 * close.
 */
#include "helper/agent-host/src/session/ops.h"

#include <algorithm>

#include "helper/agent-host/src/policy.h"

namespace palvenor::agent {
namespace {

constexpr std::string_view kNoAgent = "agent is not running";

// Agent and id are read in one locked step, so they belong together. The copied shared pointer
// keeps the agent alive across the await even if the session's own pointer is replaced meanwhile.
std::pair<std::shared_ptr<SessionAgent>, std::string> agent_and_id(AgentSession& session) {
    std::lock_guard lock(session.mutex);
    return {session.agent, session.state.session_id};
}

std::expected<void, Error> succeeded() { return {}; }

}  // namespace

Task<std::expected<json::Value, Error>> session_prompt(AgentSession& session, std::string text) {
    auto [agent, id] = agent_and_id(session);
    auto spec = session_agent_spec(session);
    if (!agent) co_return fail(std::string(kNoAgent));
    co_return co_await agent->prompt(std::move(id), std::move(text), std::move(spec));
}

Task<std::expected<std::string, Error>> session_send_steering(AgentSession& session, std::string text) {
    auto [agent, id] = agent_and_id(session);
    // The id is checked before the agent, so a session that lacks both reports "no session".
    if (id.empty()) co_return fail("no session");
    if (!agent) co_return fail(std::string(kNoAgent));
    auto answer = co_await agent->steer(std::move(id), std::move(text));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::string(json::text_or_empty(*answer, "outcome"));
}

Task<void> session_cancel(AgentSession& session) {
    auto [agent, id] = agent_and_id(session);
    if (agent) (void)co_await agent->cancel(std::move(id));
    else co_await asio::post(asio::use_awaitable);  // a void coroutine never ends before it suspends (g++ 12)
}

Task<std::expected<void, Error>> session_answer_permission(AgentSession& session, std::string request_id,
                                                           std::optional<std::string> option_id) {
    auto [agent, id] = agent_and_id(session);
    if (!agent) co_return fail(std::string(kNoAgent));
    co_return co_await agent->answer_permission(std::move(id), std::move(request_id), std::move(option_id));
}

Task<std::expected<void, Error>> session_answer_question(AgentSession& session, std::string request_id,
                                                         json::Value reply) {
    auto [agent, id] = agent_and_id(session);
    if (!agent) co_return fail(std::string(kNoAgent));
    co_return co_await agent->answer_question(std::move(id), std::move(request_id), std::move(reply));
}

Task<std::expected<void, Error>> session_set_mode(AgentSession& session, std::string mode_id) {
    auto [agent, id] = agent_and_id(session);
    if (!agent) co_return fail(std::string(kNoAgent));
    // `mode_id` is passed on without a move because it is still needed below, once the agent has
    // accepted it.
    auto answer = co_await agent->set_mode(std::move(id), mode_id);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    {
        // The lock is taken anew after the await. A refused mode has already returned above,
        // leaving `current_mode` as it was.
        std::lock_guard lock(session.mutex);
        session.state.current_mode = std::move(mode_id);
    }
    co_return succeeded();
}

Task<std::expected<void, Error>> session_apply_permission_level(AgentSession& session, std::string level) {
    auto const levels = permission_levels();
    // A text outside the known levels counts as success and changes nothing, not even the stored
    // level.
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) co_return succeeded();
    // The level is stored before the binding is looked at, so an unbound session keeps it for
    // later.
    auto const stored = session_store_level(session, level);
    auto const chosen = policy_mode(stored.brand, level, stored.modes);
    // The agent is left alone when no session is bound, when the brand has no mode for this level,
    // or when that mode is already current.
    if (!stored.bound || chosen.mode.empty() || chosen.mode == stored.current_mode) co_return succeeded();
    co_return co_await session_set_mode(session, chosen.mode);
}

Task<std::expected<void, Error>> session_apply_relay_mode(AgentSession& session, std::string mode_id) {
    // The brand decides which level a mode stands for, so the same mode id may be a level for one
    // brand and a plain mode for another.
    auto const level = level_for_mode(session_brand(session), mode_id);
    if (!level.empty()) co_return co_await session_apply_permission_level(session, level);
    // Storing the wanted mode also reports the binding and current mode from the same locked step,
    // which the next line decides by.
    auto const bound = session_set_desired_mode(session, mode_id);
    if (!bound.bound || mode_id == bound.current_mode) co_return succeeded();
    co_return co_await session_set_mode(session, std::move(mode_id));
}

Task<void> session_close_agent_session(AgentSession& session) {
    std::shared_ptr<SessionAgent> agent;
    {
        std::lock_guard lock(session.mutex);
        agent = session.agent;
    }
    // Taking the id out unbinds the session before the await. Of two closers running at once, only
    // the first gets the id, and the second finds it empty and asks nothing of the agent. The
    // session ends up unbound whatever the agent answers, and also when there is no agent.
    auto id = session_forget_binding(session);
    if (agent && !id.empty()) co_await agent->close_session(std::move(id));
    else co_await asio::post(asio::use_awaitable);  // a void coroutine never ends before it suspends (g++ 12)
}

}  // namespace palvenor::agent
