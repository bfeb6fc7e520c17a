#pragma once
// Permission requests during a turn. Each is tried by two automatic rules: calls that only think or
// look inside the session's working folder, and the read-only tools of the tools server this host
// registers, are allowed at once; for the brands whose level the host enforces itself, the session's
// permission level decides. Otherwise a person decides through an approval message; a card kickoff
// with a time limit also asks the question on the card after half the limit (at least 30 s) and
// expires the request at the limit.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "helper/agent-host/src/turn/state.h"
#include "platform/json.h"

namespace palvenor::agent {

// The id of the first "allow_once" option, else of the first "allow_always" one; empty for none.
std::string allow_option_id(json::Value const& request);

// The first rule; empty when it does not decide. "read" and "search" count only when the call names
// at least one path and every path it names, resolved against `cwd`, lies inside `cwd`.
std::string safe_tool_option(json::Value const& request, std::string_view cwd);

// The second rule, for brands listed as enforcing levels on the client: "autonomous" allows,
// "accept_edits" allows edits, anything else leaves it to a person.
std::string client_level_decision(json::Value const& request, std::string_view level, std::string_view brand);

// The limit L and the question delay D of a kickoff's approval, in milliseconds.
std::pair<std::uint64_t, std::uint64_t> permission_periods(double timeout_min, PermissionLimits const& limits);

// Keeps a time-limited approval for an approval message just stored (when the request has an id and
// the session a kickoff with a limit) and starts its question and expiry tasks.
void record_permission_request(Turn& turn, json::Value const& message);

// Takes the approval with that request id: both tasks stop, and a card question already posted is
// dismissed unless the approval expired. Nothing happens when there is none.
void withdraw_permission_request(Turn& turn, std::string_view request_id);

// The tasks, started by `record_permission_request`.
Task<void> permission_question(std::string request_id, std::chrono::milliseconds delay, std::weak_ptr<Turn> turn,
                               std::shared_ptr<Latch> stop);
Task<void> permission_wait(std::string request_id, std::chrono::milliseconds limit, std::weak_ptr<Turn> turn,
                           std::shared_ptr<Latch> stop);
Task<void> dismiss_question_task(std::string card_id, std::string question_id, TurnJobsHandle jobs);

}  // namespace palvenor::agent
