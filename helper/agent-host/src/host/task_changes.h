#pragma once
// Task changes: a person asks in the workspace what an agent changed while it worked on a card. The
// host gathers the folders the task may have run in (the working folders of the card's held chats,
// then the folder the workspace proposes for this computer, resolved here), has the changes computed
// on the blocking-work pool and posts the answer to the workspace.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/host/start.h"
#include "platform/json.h"

namespace palvenor::agent {

// The changes computation of a change request. Blocking; never fails: failures are told in the
// answer, an object with "status", "message" and, when found, the changes. `counts` is the one folder
// check, which a repository reached from a place must pass.
class ChangeAnswers {
public:
    virtual ~ChangeAnswers() = default;
    virtual json::Value change_request_answer(std::vector<std::filesystem::path> const& folders,
                                              std::vector<std::string> const& keys,
                                              std::vector<std::string> const& places,
                                              std::function<bool(std::filesystem::path const&)> const& counts) = 0;
};

// The host's own computation: `task_changes` with the default git limits and answer budget.
std::shared_ptr<ChangeAnswers> task_change_answers();

// The task body the dispatcher starts with a copy of an `agent_change_requests` record addressed to
// this computer and user. The request's places are kept only when they lie inside a candidate folder,
// a storage root or a clone root. A failed post is logged; nothing is retried.
Task<void> push_task_changes(HostHandlePtr host, json::Value request);

// Starts `push_task_changes` on the host's runtime, not waited for (the dispatcher's hook).
void spawn_task_changes(HostHandlePtr host, json::Value request);

}  // namespace palvenor::agent
