/*
 * Builds the chat items a turn writes itself and makes small edits to its thread. The builders
 * return JSON that is not in the thread yet; the coroutines take the thread lock, change the
 * message list and let go at scope end. The turn's reply list has a separate lock, the turn's
 * mutex, taken inside name_answered.
 */
#include "helper/agent-host/src/turn/messages.h"

#include "helper/agent-host/src/stream/finish.h"
#include "helper/agent-host/src/stream/message.h"

namespace palvenor::agent {

json::Value turn_author(Turn const& turn) {
    auto const snapshot = session_snapshot(*turn.session);
    json::Value by = json::Value::object();
    by["kind"] = "acp";
    by["agent"] = snapshot.agent_id;
    by["name"] = snapshot.agent_name;
    if (!turn.machine.empty()) by["machine"] = turn.machine;
    return by;
}

// An empty reply list leaves the key out instead of storing an empty array. A message that is not
// an object stays unchanged.
void name_answered(Turn const& turn, ChatMessage& message) {
    std::lock_guard lock(turn.mutex);
    if (turn.state.reply_to.empty() || !message.is_object()) return;
    json::Value ids = json::Value::array();
    for (auto const& id : turn.state.reply_to) ids.push_back(id);
    message[kReplyToKey] = std::move(ids);
}

ChatMessage start_streaming_message(Turn const& turn) {
    auto message = new_streaming_message();
    message["cid"] = new_local_id();
    message["by"] = turn_author(turn);
    name_answered(turn, message);
    return message;
}

// Repeats are kept: "sub:a", "b", "sub:a" adds two entries.
void sub_tool_call_ids(std::vector<json::Value> const& values, std::vector<std::string>& ids) {
    for (auto const& value : values) {
        auto const* id = json::member(value, "toolCallId");
        if (id && id->is_string() && id->get_ref<std::string const&>().starts_with("sub:"))
            ids.push_back(id->get<std::string>());
    }
}

json::Value notice_message(std::string_view text) {
    json::Value notice = json::Value::object();
    notice["role"] = "notice";
    notice["content"] = std::string(text);
    return notice;
}

// The turn is held by reference across the wait for the lock, so the caller must keep it alive
// until this finishes.
Task<void> post_turn_notice(std::string text, Turn const& turn) {
    auto notice = notice_message(text);
    name_answered(turn, notice);
    auto locked = co_await lock_thread(turn.chat);
    locked->messages.push_back(std::move(notice));
}

Task<void> remove_messages_by_cid(std::string cid, ThreadHandle thread) {
    auto locked = co_await lock_thread(thread);
    std::erase_if(locked->messages, [&](ChatMessage const& m) { return message_cid(m) == cid; });
}

Task<void> finish_message_by_cid(std::string cid, ThreadHandle thread, std::string stop_reason) {
    auto locked = co_await lock_thread(thread);
    if (auto* message = message_by_cid(locked->messages, cid)) finish_streaming_message(*message, stop_reason, "");
}

}  // namespace palvenor::agent
