#pragma once
// The agent's own workspace token on this computer: a saved one is checked against the workspace
// ("/v1/users/me" with that token alone), and when there is none, or the workspace no longer takes
// it, a new one is minted in the user's name and saved. The token goes to the workspace's own address
// only: no redirect is followed (a 3xx answer is a status like any other), and it is never logged,
// shown or put into an error. One agent's token is checked or minted by one set-up at a time; a
// set-up that waited for another one that made sure of it takes the token that one saved.
#include <expected>
#include <string>
#include <string_view>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/setup/state.h"

namespace palvenor::agent {

// 1 to `most` ASCII letters, digits, "_" or "-".
bool valid_record_id(std::string_view id, std::size_t most = 40);

// Errors: "invalid agent id"; the check's "{detail}" (403), "the workspace refused this agent's
// token" (403 without a text "detail"), "token check failed ({status})", "could not reach the
// workspace: {error}"; the mint's error message, else "token mint failed"; "workspace did not return
// a token"; the saving's error.
Task<std::expected<void, Error>> ensure_agent_token(HostState& host, std::string agent_id);

}  // namespace palvenor::agent
