#include "helper/agent-host/src/session/ops.h"

namespace palvenor::agent {
namespace {

constexpr std::string_view kNoAgent = "agent is not running";

std::pair<std::shared_ptr<SessionAgent>, std::string> agent_and_id(AgentSession& session) {
    std::lock_guard lock(session.mutex);
    return {session.agent, session.state.session_id};
}

}  // namespace

Task<std::expected<void, std::string>> session_cancel(AgentSession& session) {
    auto [agent, id] = agent_and_id(session);
    if (!agent) co_return std::unexpected(std::string(kNoAgent));
    co_return co_await agent->cancel(std::move(id));
}

Task<void> session_close_agent_session(AgentSession& session) {
    auto const agent = agent_and_id(session).first;
    auto id = session_forget_binding(session);
    if (agent && !id.empty()) (void)co_await agent->close_session(std::move(id));
}

Task<std::expected<void, std::string>> session_answer_permission(AgentSession& session, std::string request_id,
                                                                 std::optional<std::string> option_id) {
    auto [agent, id] = agent_and_id(session);
    if (!agent) co_return std::unexpected(std::string(kNoAgent));
    co_return co_await agent->answer_permission(std::move(id), std::move(request_id), std::move(option_id));
}

Task<std::expected<void, std::string>> session_answer_question(AgentSession& session, std::string request_id,
                                                               json::Value reply) {
    auto [agent, id] = agent_and_id(session);
    if (!agent) co_return std::unexpected(std::string(kNoAgent));
    co_return co_await agent->answer_question(std::move(id), std::move(request_id), std::move(reply));
}

}  // namespace palvenor::agent
