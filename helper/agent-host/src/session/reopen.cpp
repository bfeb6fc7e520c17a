#include "helper/agent-host/src/session/reopen.h"

#include <fmt/format.h>

#include "helper/agent-host/src/host_log.h"
#include "helper/agent-host/src/session/ops.h"

namespace palvenor::agent {

Task<std::expected<void, std::string>> reopen_session(AgentSession& session, ThreadHandle thread,
                                                      std::vector<std::string> /*brands*/) {
    std::shared_ptr<SessionAgent> agent;
    std::shared_ptr<SessionOpener> opener;
    std::string bound;
    {
        std::lock_guard lock(session.mutex);
        agent = session.agent;
        opener = session.opener;
        bound = session.state.session_id;
    }
    if (!bound.empty()) {
        if (agent && co_await agent->holds_session(bound)) co_return std::expected<void, std::string>{};
        host_log(fmt::format("agent host: the runtime no longer holds session {}; opening another", bound));
        co_await session_close_agent_session(session);
    }
    if (thread) session_set_replay_mark(session, co_await thread_field_text(thread));
    if (!opener) co_return std::unexpected(std::string("no session opener"));
    auto opened = co_await opener->open(session, {});
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::lock_guard lock(session.mutex);
    session.state.session_id = std::move(*opened);
    co_return std::expected<void, std::string>{};
}

}  // namespace palvenor::agent
