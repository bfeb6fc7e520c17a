#pragma once
// Replays what an adapter sent during one turn, on a fake clock, through the agent host's streamed
// message road, and gives the chat thread's message records, the turn's usage and the answers the host
// sent by itself.
//
// Input: one JSON object a line. {"ms": N, "method": "session/update", "params": {...}} for a session
// update as routed to the turn (child sessions with "childSessionId"); {"ms": N, "method":
// "session/request_permission" or "elicitation/create", "id": ..., "params": {...}} for the adapter's
// requests; {"ms": N, "result": {...}} for the result of the prompt, which ends the turn. An optional
// first line {"replay": {"agent", "name", "machine", "board_id", "locale", "cwd", "level", "brand"}}
// sets the turn's context (the session the automatic permission rules read).
// Blank lines and lines starting with "//" are skipped.
//
// Output: each message of the thread as compact JSON, a line each, local ids renumbered "m1", "m2", ...
// in order of appearance; then {"usage": {"tokens", "models", "context"}}; then one {"answer": {"id",
// "result"}} line per request the host answered at once.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace palvenor::test {

struct ReplayResult {
    std::vector<json::Value> records;
    json::Value usage;
    std::vector<json::Value> answers;
    std::uint64_t updates = 0;  // session/update lines applied
};

std::expected<ReplayResult, std::string> replay_stream(std::string_view jsonl);
// The output text described above.
std::string replay_text(ReplayResult const& result);

}  // namespace palvenor::test
