/*
 * Grows one assistant message in place from the agent's session updates. handle_session_update
 * picks a branch by the "sessionUpdate" kind, and its result tells the caller whether something
 * visible changed. Thoughts, plans and new tool calls interrupt the answer, so they set
 * "par_break" on the message; the next answer chunk that has text removes it and starts a new
 * paragraph.
 */
#include "helper/agent-host/src/stream/message.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "platform/text.h"

namespace palvenor::agent {

namespace {

bool nonempty_string(ChatMessage const& message, std::string_view key) {
    auto const* v = json::member(message, key);
    return v != nullptr && v->is_string() && !v->get_ref<std::string const&>().empty();
}

// A JSON number, or a text that (trimmed) reads as a decimal floating-point number.
std::optional<double> number_or_numeric_text(json::Value const* v) {
    if (v == nullptr) return std::nullopt;
    if (auto x = json::number(*v)) return x;
    if (!v->is_string()) return std::nullopt;
    auto t = text::trim_white_space(v->get_ref<std::string const&>());
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts no leading "+". A second sign is
    // refused, since from_chars would read what is left of "+-5" as -5.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    double x = 0;
    auto const r = std::from_chars(t.data(), t.data() + t.size(), x, std::chars_format::general);
    // The whole text must be used up, so "12k" is no number. "inf" and "nan" do parse, which is
    // why the caller still checks for finite values.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return negative ? -x : x;
}

void append_text(ChatMessage& message, std::string_view key, std::string_view text) {
    auto& v = message[std::string(key)];
    if (!v.is_string()) v = std::string();
    v.get_ref<std::string&>().append(text);
}

// Without answer text there is nothing to separate, so no break is owed.
void owe_break(ChatMessage& message) {
    if (nonempty_string(message, "content")) message["par_break"] = true;
}

}  // namespace

ChatMessage new_streaming_message() {
    ChatMessage m = json::Value::object();
    m["role"] = "assistant";
    m["streaming"] = true;
    m["acp"] = true;
    m["content"] = "";
    m["thinking"] = "";
    m["acp_tools"] = json::Value::array();
    m["acp_plan"] = nullptr;
    return m;
}

json::Value plan_entries(json::Value const& entries) {
    json::Value out = json::Value::array();
    if (!entries.is_array()) return out;
    for (auto const& e : entries) {
        json::Value p = json::Value::object();
        auto const status = json::text_or_empty(e, "status");
        p["content"] = std::string(json::text_or_empty(e, "content"));
        p["status"] = std::string(status.empty() ? "pending" : status);
        out.push_back(std::move(p));
    }
    return out;
}

bool handle_session_update(ChatMessage& message, json::Value const& update, ToolEntryIndex* index) {
    auto const* kind_value = json::member(update, "sessionUpdate");
    if (kind_value == nullptr || !kind_value->is_string() || !message.is_object()) return false;
    auto const& kind = kind_value->get_ref<std::string const&>();
    // `content` below is a reference, so a missing field needs a lasting null value for it to
    // refer to.
    static json::Value const null_value;
    auto const* content_field = json::member(update, "content");
    auto const& content = content_field ? *content_field : null_value;

    if (kind == "agent_message_chunk") {
        auto text = content_block_text(content);
        // An empty chunk leaves before "par_break" is touched, so the break stays owed until text
        // arrives.
        if (text.empty()) return false;
        if (json::swap_remove(message, "par_break")) {
            auto const* c = json::member(message, "content");
            if (c != nullptr && c->is_string()) {
                auto const& s = c->get_ref<std::string const&>();
                // With a break owed, "Done." and the chunk "Next" give "Done.\n\nNext". Text that
                // already ends in a line break gets nothing added, though the break counts as
                // paid.
                if (!s.empty() && s.back() != '\n') append_text(message, "content", "\n\n");
            }
        }
        append_text(message, "content", text);
        return true;
    }
    if (kind == "agent_thought_chunk") {
        auto text = content_block_text(content);
        if (text.empty()) return false;
        owe_break(message);
        append_text(message, "thinking", text);
        return true;
    }
    if (kind == "plan") {
        auto const* entries = json::member(update, "entries");
        auto list = entries != nullptr ? plan_entries(*entries) : json::Value::array();
        owe_break(message);
        // Each plan update replaces the whole plan; nothing is merged with the earlier entries.
        message["acp_plan"] = std::move(list);
        return true;
    }
    if (kind == "tool_call") {
        owe_break(message);
        add_tool_call(message, update, index);
        return true;
    }
    if (kind == "tool_call_update") return update_tool_call(message, update, index);
    if (kind == "usage_update") {
        auto used = number_or_numeric_text(json::member(update, "used"));
        auto size = number_or_numeric_text(json::member(update, "size"));
        // An unusable report leaves the earlier "acp_usage" as it was. The finite check has to
        // come before the rounding to integers.
        if (used && size && std::isfinite(*used) && std::isfinite(*size) && *size > 0) {
            json::Value usage = json::Value::object();
            usage["used"] = json::rounded_i64(*used);
            usage["size"] = json::rounded_i64(*size);
            message["acp_usage"] = std::move(usage);
        }
        return false;
    }
    return false;
}

}  // namespace palvenor::agent
