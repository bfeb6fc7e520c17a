/*
 * Rebinds a chat session to a live agent session. reopen_session asks the agent about the id that
 * id_to_check picks and stops with false if it is still held. Otherwise it lets the binding go,
 * builds a replay from the chat thread, awaits the opener and hands the result to take_opened. The
 * reopen lock is held for the whole run, while the session's mutex is taken here only for short
 * copies with no co_await inside.
 */
#include "helper/agent-host/src/session/reopen.h"

#include <algorithm>

#include <fmt/format.h>

#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/session/ops.h"

namespace palvenor::agent {
namespace {

// The bound id when the session's brand is allowed; nothing to check otherwise.
std::optional<std::string> id_to_check(AgentSession const& session, std::vector<std::string> const& allowed) {
    std::lock_guard lock(session.mutex);
    auto const& s = session.state;
    // Without a bound brand, `brand` decides. With {"claude"} allowed and "codex" bound the result
    // is none, so reopen_session skips the held check and goes on to close that session.
    auto const& brand = s.bound_brand.empty() ? s.brand : s.bound_brand;
    bool const allowed_brand = allowed.empty() || std::find(allowed.begin(), allowed.end(), brand) != allowed.end();
    if (!allowed_brand || s.session_id.empty()) return std::nullopt;
    return s.session_id;
}

void take_opened(AgentSession& session, OpenedSession opened) {
    std::lock_guard lock(session.mutex);
    auto& s = session.state;
    s.session_id = std::move(opened.session_id);
    s.bound_brand = opened.brand;
    // Must run before the next line moves `opened.brand` away. Going from "claude" to "codex"
    // clears the desired mode; reopening under the same brand keeps it.
    if (opened.brand != s.brand) s.desired_mode.clear();
    s.brand = std::move(opened.brand);
    s.model = std::move(opened.model);
    s.effort = std::move(opened.effort);
    s.cwd = std::move(opened.cwd);
    s.cwd_kind = opened.cwd_kind.empty() ? std::string("scratch") : std::move(opened.cwd_kind);
    s.models = std::move(opened.models);
    s.modes = std::move(opened.modes);
    // An empty current mode, as next_warm_task reports after a failed mode switch, gives way to
    // the fallback mode.
    s.current_mode = opened.current_mode.empty() ? std::move(opened.fallback_mode) : std::move(opened.current_mode);
    s.pending_preamble = std::move(opened.preamble);
    s.last_cost = opened.last_cost;
    if (!opened.branch.empty()) s.branch = std::move(opened.branch);
}

}  // namespace

Task<std::expected<bool, Error>> reopen_session(SessionHandle session, std::vector<std::string> allowed_brands) {
    // Two reopens of one session would open two agent sessions, one of them never closed.
    auto exclusive = co_await session->reopen_lock.lock();
    std::shared_ptr<SessionAgent> agent;
    std::shared_ptr<SessionOpener> opener;
    {
        std::lock_guard lock(session->mutex);
        agent = session->agent;
        opener = session->opener;
    }

    if (auto const id = id_to_check(*session, allowed_brands)) {
        if (agent && co_await agent->holds_session(*id)) co_return false;
        host_log(fmt::format("agent host: the runtime no longer holds session {}; opening another", *id));
        session_forget_binding(*session);
    }
    if (!session_acp_id(*session).empty()) co_await session_close_agent_session(*session);

    Replay replay;
    std::string session_key;
    if (auto const chat = session_chat_handle(*session)) {
        auto mark = co_await thread_field_text(chat);
        if (!mark.empty()) session_set_replay_mark(*session, std::move(mark));
        auto locked = co_await lock_thread(chat);
        replay = replay_turns(locked->messages);
        session_key = locked->session_id;
        locked.release();
    }
    // Counted now because `replay` is moved into the opener below. With 12 turns replayed and 5
    // dropped the turn counter becomes 17, so turns too old to replay still count.
    auto const history = static_cast<std::uint64_t>(replay.turns.size() + replay.dropped);

    if (!opener) co_return fail("no session opener");
    auto snapshot = session_snapshot(*session);
    snapshot.session_key = std::move(session_key);
    auto opened = co_await opener->open_session(std::move(snapshot), std::move(replay));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    session_set_turn_counter(*session, history);
    take_opened(*session, std::move(*opened));
    co_return true;
}

}  // namespace palvenor::agent
