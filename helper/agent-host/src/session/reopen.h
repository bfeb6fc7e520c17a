#pragma once
// Reopening a session whose agent session is lost: another agent session is opened for it and bound.
#include <expected>
#include <string>
#include <vector>

#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/session/record.h"

namespace palvenor::agent {

// Opens a new agent session for a session, with the chat's history to replay; gives its id.
class SessionOpener {
public:
    virtual ~SessionOpener() = default;
    virtual Task<std::expected<std::string, std::string>> open(AgentSession& session,
                                                               std::vector<json::Value> history) = 0;
};

// Makes the session bound to a live agent session again. A binding the agent still holds is kept;
// otherwise it is dropped (with a log line), the thread's text becomes the replay mark and the
// session's opener opens another one. `brands` empty: every brand is allowed.
Task<std::expected<void, std::string>> reopen_session(AgentSession& session, ThreadHandle thread,
                                                      std::vector<std::string> brands);

}  // namespace palvenor::agent
