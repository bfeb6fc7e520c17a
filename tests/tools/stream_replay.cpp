/*
 * Feeds a recorded turn line by line into the host's update, permission and question functions,
 * with each line's "ms" in place of a real clock. replay_stream keeps one session, one turn and
 * one message list: the first line that is not context creates the turn, later lines change its
 * state or append messages, and the result line finishes the streamed message. A request is either
 * answered at once or becomes a thread message that stays unanswered. Local ids are renumbered
 * only at the end, since the lookup by cid during the replay needs the real ones. replay_text
 * turns the outcome into text.
 */
#include "tools/stream_replay.h"

#include <map>

#include <fmt/format.h>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/agent/rpc.h"
#include "helper/agent-host/src/ask/questions.h"
#include "helper/agent-host/src/stream/approval.h"
#include "helper/agent-host/src/stream/finish.h"
#include "helper/agent-host/src/turn/catalogue.h"
#include "helper/agent-host/src/turn/messages.h"
#include "helper/agent-host/src/turn/permissions.h"
#include "helper/agent-host/src/turn/updates.h"
#include "helper/agent-host/src/turn/usage.h"

namespace palvenor::test {

using namespace palvenor::agent;

namespace {

// Local ids become "m1", "m2", ... in order of first appearance, so records compare across runs.
void renumber(json::Value& v, std::map<std::string, std::string>& ids) {
    if (v.is_object()) {
        for (auto& [key, value] : v.items()) {
            if (key == "cid" && value.is_string()) {
                // An id seen before keeps its first number, because try_emplace leaves an existing
                // entry alone: cids x, y, x become m1, m2, m1.
                auto [it, added] = ids.try_emplace(value.get<std::string>(), fmt::format("m{}", ids.size() + 1));
                value = it->second;
            } else {
                renumber(value, ids);
            }
        }
    } else if (v.is_array()) {
        for (auto& e : v) renumber(e, ids);
    }
}

// The two automatic rules: a safe tool, then the level of a brand that levels by its client.
std::string automatic_option(AgentSession const& session, json::Value const& request) {
    // The order matters: the level is consulted only when the safe-tool rule gives no option. An
    // empty result means that neither rule decided and the user has to be asked.
    auto option = safe_tool_option(request, session_snapshot(session).cwd);
    if (option.empty()) option = client_level_decision(request, session_effective_level(session), session_brand(session));
    return option;
}

// Appends a finished message beside the streamed one. The push can move the vector's elements, so
// no pointer to a message may be kept across this call. It takes turn.mutex itself, so callers
// must have released it.
void put_in_thread(Turn& turn, StreamTarget& target, ChatMessage message, std::string_view board_id) {
    message["cid"] = new_local_id();
    message["by"] = target.author;
    message["board_id"] = std::string(board_id);
    target.messages->push_back(std::move(message));
    std::lock_guard lock(turn.mutex);
    turn.state.new_message = true;
}

}  // namespace

std::expected<ReplayResult, std::string> replay_stream(std::string_view jsonl) {
    auto session = std::make_shared<AgentSession>();
    NewTurn parts;
    parts.session = session;
    TurnHandle turn;
    std::vector<ChatMessage> messages;
    std::string cid;
    StreamTarget target{&messages, &cid, json::Value::object()};
    std::string board_id, locale = "en";
    ReplayResult out;
    bool started = false, ended = false;
    std::size_t line_no = 0;

    // Runs once. new_turn reads `parts`, so the context must be complete by then. The target holds
    // the addresses of `cid` and `messages`, so setting them here is enough for later updates to
    // find the streamed message.
    auto start = [&](std::int64_t ms) {
        started = true;
        turn = new_turn(parts);
        target.author = turn_author(*turn);
        std::lock_guard lock(turn->mutex);
        turn->state.since = ms;
        turn->state.last_update_ms = ms;
        auto m = new_turn_message(target.author);
        cid = message_cid(m);
        messages.push_back(std::move(m));
    };

    // A last line without a newline is still read: "a\n\nb" gives "a", an empty line and "b", and
    // pos then equals the size, 4. Skipped lines count too, so an error names the line as an
    // editor shows it.
    std::size_t pos = 0;
    while (pos < jsonl.size()) {
        auto nl = jsonl.find('\n', pos);
        auto line = jsonl.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? jsonl.size() : nl + 1;
        ++line_no;
        auto const trimmed = line.find_first_not_of(" \t\r");
        if (trimmed == std::string_view::npos || line.substr(trimmed).starts_with("//")) continue;
        auto v = json::parse_or_discarded(line);
        if (!v.is_object()) return std::unexpected(fmt::format("line {}: not a JSON object", line_no));
        if (auto const* r = json::member(v, "replay")) {
            if (started) return std::unexpected(fmt::format("line {}: the turn's context comes first", line_no));
            auto& st = session->state;
            st.agent_id = json::text_or_empty(*r, "agent");
            st.agent_name = json::text_or_empty(*r, "name");
            st.board_id = board_id = json::text_or_empty(*r, "board_id");
            st.cwd = json::text_or_empty(*r, "cwd");
            st.brand = json::text_or_empty(*r, "brand");
            // An absent or empty level or locale keeps the default instead of overwriting it with
            // nothing.
            if (auto level = json::text_or_empty(*r, "level"); !level.empty()) st.permission_level = level;
            parts.machine = json::text_or_empty(*r, "machine");
            if (auto l = json::text_or_empty(*r, "locale"); !l.empty()) locale = parts.locale = l;
            continue;
        }
        if (ended) return std::unexpected(fmt::format("line {}: after the prompt's result", line_no));
        // A line without a usable "ms" counts as time 0. The first such message line also sets the
        // turn's start time.
        std::int64_t const ms = json::member(v, "ms") ? json::rounded_i64(json::number(v["ms"]).value_or(0)) : 0;
        if (!started) start(ms);
        auto const method = json::text_or_empty(v, "method");
        static json::Value const null_value;
        auto const& params = json::member(v, "params") ? v["params"] : null_value;
        if (method == "session/update") {
            apply_session_update(*turn, target, params, ms);
            ++out.updates;
        } else if (method == "session/request_permission") {
            // The id is kept as parsed for the answer, so a numeric id goes back as a number; the
            // pending request gets its compact text.
            auto const id = v.value("id", json::Value());
            auto request = pending_permission(compact_json(id), params);
            {
                // The braces end the lock before put_in_thread, which locks the same mutex.
                std::lock_guard lock(turn->mutex);
                turn->state.last_update_ms = ms;
            }
            if (auto option = automatic_option(*session, request); !option.empty())
                out.answers.push_back(json::Value::object({{"id", id}, {"result", permission_result(option)}}));
            else put_in_thread(*turn, target, permission_request_message(request), board_id);
        } else if (method == "elicitation/create") {
            auto const id = v.value("id", json::Value());
            auto const decline = json::Value::object({{"id", id}, {"result", {{"action", "decline"}}}});
            // A request that is not a form is declined without leaving a trace in the thread.
            if (!is_form_elicitation(params)) {
                out.answers.push_back(decline);
                continue;
            }
            auto question = pending_question(compact_json(id), params);
            // Some questions are really tool approvals. Such a question goes through the same two
            // rules, and the chosen option is sent back as the form's "persist" field; if no rule
            // decides, it is shown like any other question.
            if (auto converted = codex_approval_request(question)) {
                if (auto option = automatic_option(*session, *converted); !option.empty()) {
                    auto reply = json::Value::object({{"action", "accept"}, {"content", {{"persist", option}}}});
                    out.answers.push_back(json::Value::object({{"id", id}, {"result", *elicitation_result(reply)}}));
                    continue;
                }
            }
            if (auto ask = elicitation_message(question)) put_in_thread(*turn, target, std::move(*ask), board_id);
            else out.answers.push_back(decline);
        } else if (auto const* result = json::member(v, "result")) {
            ended = true;
            std::string stop_reason;
            {
                std::lock_guard lock(turn->mutex);
                parse_token_usage(turn->state.usage, *result);
                stop_reason = json::text_or_empty(*result, "stopReason");
            }
            // Looked up by cid because messages added since the start may have moved it within the
            // vector.
            if (auto* m = message_by_cid(messages, cid))
                finish_streaming_message(*m, stop_reason, translate(locale, "wardhold2.pulse.error"));
        } else {
            return std::unexpected(fmt::format("line {}: neither an adapter message nor a result", line_no));
        }
    }
    // Input with only context, or none at all, still needs a turn: the lock and the usage below
    // dereference it. The records then hold just the message that start creates.
    if (!started) start(0);
    // One map serves all messages, so an id that appears in two records gets the same number in
    // both.
    std::map<std::string, std::string> ids;
    for (auto& m : messages) {
        renumber(m, ids);
        out.records.push_back(std::move(m));
    }
    std::lock_guard lock(turn->mutex);
    auto const& usage = turn->state.usage;
    out.usage = json::Value::object();
    out.usage["tokens"] = tokens_json(usage);
    out.usage["models"] = models_json(usage);
    // The context is null, not zeros, when no update or result set it.
    out.usage["context"] = usage.context ? json::Value::object({{"used", usage.context->first}, {"size", usage.context->second}})
                                         : json::Value();
    return out;
}

// The usage line is written even when there are no records or answers, so one record without
// answers gives two lines.
std::string replay_text(ReplayResult const& result) {
    std::string text;
    for (auto const& r : result.records) text += json::write_compact(r) + "\n";
    text += json::write_compact(json::Value::object({{"usage", result.usage}})) + "\n";
    for (auto const& a : result.answers) text += json::write_compact(json::Value::object({{"answer", a}})) + "\n";
    return text;
}

}  // namespace palvenor::test
