#pragma once
// What a task's first prompt is made of: the preamble the workspace's assistant gives for the session
// (asked with a description of the session and its folder's probe, cut to a size budget), the
// instruction for an agent working in a task worktree of its own, and the replay of the chat's recent
// turns. Task setup asks for the preamble and the replay together, after the folder's probe.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/chat/replay.h"
#include "helper/agent-host/src/pb/records.h"
#include "helper/agent-host/src/session/record.h"
#include "platform/json.h"

namespace palvenor::agent {

// "\n\n" and the eight lines of the worktree instruction when the value has a non-empty "path"; else
// the could-not-open sentence when `error` is not empty; else "".
std::string task_worktree_note(json::Value const& worktree, std::string_view error);

// The estimated size of the value written as JSON : 4 for null and true, 5 for false, a number's digits, texts and containers by their characters and separators.
std::uint64_t json_size_estimate(json::Value const& value);
inline constexpr std::uint64_t kProbeBudget = 3800;
// The probe within kProbeBudget: servers, then stacks, dropped from the end, then git nulled; null
// when it still does not fit.
json::Value trim_probe(json::Value probe);

// The description of the session the workspace is asked for a preamble with. `probe`: none when no
// probe was made.
json::Value build_session_preamble(SessionSnapshot const& snapshot, std::string const& language,
                                   std::optional<json::Value> probe, json::Value const& runtime);

// POST "/v1/ai/assistant/preamble"; after a 404 or 405, GET with the preamble's query.
Task<std::expected<json::Value, PbError>> fetch_preamble(PbClient& records, json::Value preamble);
// POST "/v1/ai/assistant/replay" with the last 400 turns; "" without turns or on failure (logged).
inline constexpr std::size_t kReplayRows = 400;
json::Value replay_body(Replay const& replay, std::string const& model);
Task<std::string> replay_thread(PbClient& records, Replay replay, std::string model);

// The first prompt: the answer's "preamble" text, the worktree note, then "\n\n" and the replay when
// there is one.
std::string first_prompt(json::Value const& preamble_answer, json::Value const& worktree,
                         std::string_view worktree_error, std::string_view replay);

}  // namespace palvenor::agent
