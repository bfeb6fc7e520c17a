// palvenor-bench-stream-fold: reads an adapter's session/update lines from standard input, then folds
// them, as a turn does, into the chat thread's records (the line parser, the subagent router, the
// streamed message and its tool entries, the turn's tool timings and usage), and prints on one line:
// the number of updates folded, the seconds the fold took, the seconds spent on the first and on the
// last 10% of the answer's text chunks, the records' size in bytes, and the seconds the lines took to
// parse beforehand (the ACP reader's share, timed apart). Used by bench/stream_fold; a measurement, not a test.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/stream/finish.h"
#include "helper/agent-host/src/turn/messages.h"
#include "helper/agent-host/src/turn/updates.h"

using namespace palvenor;
using namespace palvenor::agent;

int main() {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < input.size();) {
        auto nl = input.find('\n', pos);
        if (nl == std::string::npos) nl = input.size();
        if (nl > pos) lines.emplace_back(input.data() + pos, nl - pos);
        pos = nl + 1;
    }
    std::vector<bool> is_chunk(lines.size());
    std::size_t chunks = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        is_chunk[i] = lines[i].find("\"agent_message_chunk\"") != std::string_view::npos;
        chunks += is_chunk[i];
    }

    auto session = std::make_shared<AgentSession>();
    session->state.agent_id = "agent";
    session->state.agent_name = "Agent";
    NewTurn parts;
    parts.session = session;
    parts.machine = "bench";
    auto turn = new_turn(parts);
    std::vector<ChatMessage> messages;
    std::string cid;
    StreamTarget target{&messages, &cid, turn_author(*turn)};
    auto first = new_turn_message(target.author);
    cid = message_cid(first);
    messages.push_back(std::move(first));

    using clock = std::chrono::steady_clock;
    // The lines are parsed first (the ACP reader's work, timed apart), then folded.
    auto const parse_start = clock::now();
    std::vector<json::Value> updates_params;
    std::vector<bool> chunk_flags;
    updates_params.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto message = parse_rpc_message(lines[i]);
        if (!message) continue;
        auto* note = std::get_if<RpcNotification>(&*message);
        if (note == nullptr || note->method != "session/update") continue;
        updates_params.push_back(std::move(note->params));
        chunk_flags.push_back(is_chunk[i]);
    }
    std::chrono::duration<double> const parse_seconds = clock::now() - parse_start;

    std::uint64_t updates = 0;
    std::size_t chunk_index = 0;
    std::chrono::duration<double> early{0}, late{0};
    auto const start = clock::now();
    for (std::size_t i = 0; i < updates_params.size(); ++i) {
        auto const t0 = clock::now();
        apply_session_update(*turn, target, updates_params[i], static_cast<std::int64_t>(i));
        ++updates;
        if (chunk_flags[i]) {
            auto const spent = clock::now() - t0;
            if (chunk_index < chunks / 10) early += spent;
            else if (chunk_index >= chunks - chunks / 10) late += spent;
            ++chunk_index;
        }
    }
    if (auto* m = message_by_cid(messages, cid)) finish_streaming_message(*m, "end_turn", "");
    std::chrono::duration<double> const seconds = clock::now() - start;
    std::size_t record_bytes = 0;
    for (auto const& m : messages) record_bytes += json::write_compact(m).size();
    std::printf("%llu %.6f %.6f %.6f %zu %.6f\n", static_cast<unsigned long long>(updates), seconds.count(), early.count(),
                late.count(), record_bytes, parse_seconds.count());
    return 0;
}
