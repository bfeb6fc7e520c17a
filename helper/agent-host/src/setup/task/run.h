#pragma once
// Opening the agent session of a chat or task that has none: the agent checked against the user's
// agents, a linked brand and a known model chosen, the agent's workspace token checked or minted,
// the agent added to the task's board once, the working folder resolved, and then either the task
// handed to the warm lane that serves it, or the adapter started while the workspace is asked for the
// session's preamble and the chat is replayed, a fresh session opened in the mode of the permission
// level (never above the owner's ceiling), the first prompt built and the session made a warm lane.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "helper/agent-host/src/agent/adapters/utilities.h"
#include "helper/agent-host/src/chat/replay.h"
#include "helper/agent-host/src/session/reopen.h"
#include "helper/agent-host/src/setup/state.h"

namespace palvenor::agent {

// The runtime record {"brand", "model", "effort", "computer"}, cut to 40, 120, 40 and 120 characters.
json::Value runtime_record(std::string_view brand, std::string_view model, std::string_view effort,
                           std::string_view computer);

// The session's model: `chosen` when set, else read from the session answer's "models".
std::string parse_available_models(std::string const& chosen, json::Value const& models);

// Failures carry the codes "no_identity", "setup", "unlinked", "lane_busy", "tools_unreachable" and
// "signed_out".
Task<std::expected<OpenedSession, SetupFailure>> setup_task_run(HostState& host, SessionSnapshot snapshot,
                                                                Replay replay);

// The codes of setup_task_run's failures, as kinds of the Error its session opener passes on.
enum class TaskSetupCode : int {
    NoIdentity = 1,    // "no_identity"
    Setup,             // "setup"
    Unlinked,          // "unlinked"
    LaneBusy,          // "lane_busy"
    ToolsUnreachable,  // "tools_unreachable"
    SignedOut,         // "signed_out"
};

// A failure travels through the session's opener as the Error "{code}: {message}" of its code's kind;
// without a code, as "{message}" with no kind.
Error setup_failure_error(SetupFailure const& failure);
// The failure such an Error carries; an Error of no code's kind reads as code "" with its whole text
// as the message.
SetupFailure setup_failure_of(Error const& error);

// The session opener of the host's chats: setup_task_run and settle_task_lane over the host state.
class TaskRunOpener final : public SessionOpener {
public:
    explicit TaskRunOpener(HostStateHandle host) : m_host(std::move(host)) {}
    Task<std::expected<OpenedSession, Error>> open_session(SessionSnapshot snapshot, Replay replay) override;
    Task<bool> settle_task_lane(SessionSnapshot snapshot, bool turn_ended) override;

private:
    HostStateHandle m_host;
};

}  // namespace palvenor::agent
