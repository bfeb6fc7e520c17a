/*
 * Turns a streamed message into its finished form. finish_streaming_message drops the streaming
 * fields and empty parts, settles tool entries that never ended, and then passes the answer
 * through split_actions_block, which cuts a trailing fenced block and has make_action rebuild each
 * item. The order matters at the end: the fallback text is chosen only after the block is cut, so
 * an answer that held nothing but a block counts as empty.
 */
#include "helper/agent-host/src/stream/finish.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/text.h"

namespace palvenor::agent {

namespace {

bool is_string(json::Value const* v) { return v != nullptr && v->is_string(); }

// `text` without Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
    // The trimmed view lies inside `text`, so its offset plus its length is where the trailing
    // space starts: "  a b  " has "a b" at offset 2, and the first 2 + 3 bytes are kept.
    auto const trimmed = text::trim_white_space(text);
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string cut(std::string_view s, std::size_t limit) { return std::string(text::cut_utf16(s, limit)); }

json::Value board_or_empty(json::Value const& item) {
    auto const* b = json::member(item, "board");
    return is_string(b) ? *b : json::Value("");
}

// Only a JSON `true` counts; a missing field or the text "true" gives false.
bool auto_flag(json::Value const& item) {
    auto const* a = json::member(item, "auto");
    return a != nullptr && a->is_boolean() && a->get<bool>();
}

// One MessageAction from an agent's item, or nothing when the item does not fit its kind.
std::optional<json::Value> make_action(json::Value const& item) {
    if (!item.is_object()) return std::nullopt;
    auto const* kind_value = json::member(item, "kind");
    if (!is_string(kind_value)) return std::nullopt;
    auto const& kind = kind_value->get_ref<std::string const&>();
    auto get = [&](char const* key) { return json::member(item, key); };
    // The action is a fresh object that receives only the fields checked for its kind, so nothing
    // else an agent writes into an item reaches the message.
    json::Value a = json::Value::object();
    a["kind"] = kind;
    if (kind == "tour") {
        auto const* title = get("title");
        auto const* steps = get("steps");
        if (!is_string(title) || steps == nullptr || !steps->is_array()) return std::nullopt;
        a["title"] = cut(title->get_ref<std::string const&>(), kTourTitleLimit);
        json::Value out = json::Value::array();
        for (auto const& s : *steps) {
            if (out.size() == kTourStepsMax) break;
            json::Value step = json::Value::object();
            step["step"] = std::string(json::text_or_empty(s, "step"));
            step["instruction"] = cut(json::text_or_empty(s, "instruction"), kTourInstructionLimit);
            out.push_back(std::move(step));
        }
        a["steps"] = std::move(out);
    } else if (kind == "nudge" || kind == "assign") {
        auto const* user = get("user");
        auto const* card = get("card");
        if (!is_string(user) || !is_string(card)) return std::nullopt;
        a["user"] = *user;
        a["card"] = *card;
    } else if (kind == "set_view") {
        auto const* view = get("view");
        auto const* visible = get("visible");
        auto const* scope = get("scope");
        if (!is_string(view) || visible == nullptr || !visible->is_boolean() || !is_string(scope)) return std::nullopt;
        if (*scope != "you" && *scope != "everyone") return std::nullopt;
        a["view"] = *view;
        a["visible"] = *visible;
        a["scope"] = *scope;
        a["board"] = board_or_empty(item);
        a["auto"] = auto_flag(item);
    } else if (kind == "walkthrough") {
        auto const* mission = get("mission");
        if (!is_string(mission)) return std::nullopt;
        a["mission"] = *mission;
    } else if (kind == "set_columns") {
        auto const* columns = get("columns");
        if (columns == nullptr || !columns->is_object()) return std::nullopt;
        json::Value kept = json::Value::object();
        std::size_t looked = 0;
        for (auto const& [key, value] : columns->items()) {
            // The count includes the keys skipped below, so no more than kColumnsLooked (60)
            // entries are looked at, however few of them are kept.
            if (looked++ == kColumnsLooked) break;
            if (!value.is_boolean() || key.empty() || key == "title" || key == "select" || key == "completed") continue;
            kept[key] = value;
        }
        a["columns"] = std::move(kept);
        a["board"] = board_or_empty(item);
        a["auto"] = auto_flag(item);
    } else if (kind != "build_automation") {
        return std::nullopt;
    }
    return a;
}

}  // namespace

std::pair<std::string, json::Value> split_actions_block(std::string_view text) {
    // `$` is the end of the whole text here, so a block followed by anything but white space stays
    // in the answer.
    static RE2 const block(fmt::format(R"(```actions[{0}]*([\s\S]*?)```[{0}]*$)", text::kWhiteSpaceClass));
    json::Value actions = json::Value::array();
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece groups[2];
    if (!block.Match(input, 0, input.size(), RE2::UNANCHORED, groups, 2)) return {std::string(text), actions};
    auto const before = text.substr(0, static_cast<std::size_t>(groups[0].data() - text.data()));
    auto parsed = json::parse_or_discarded(std::string_view(groups[1].data(), groups[1].size()));
    // A block that is not valid JSON, or not an array, is still cut from the text; it just yields
    // no actions.
    if (parsed.is_array()) {
        for (auto const& item : parsed) {
            if (auto a = make_action(item)) {
                actions.push_back(std::move(*a));
                // Items that make_action refuses do not count towards the limit, so a later one
                // that fits can still be taken.
                if (actions.size() == kMaxActions) break;
            }
        }
    }
    return {std::string(trim_end(before)), std::move(actions)};
}

void finish_streaming_message(ChatMessage& message, std::string_view stop_reason, std::string_view fallback) {
    if (!message.is_object()) return;
    json::swap_remove(message, "streaming");
    json::swap_remove(message, "par_break");
    // Looked up only after the removals above, which may move the message's fields; the lookups
    // further down follow the same order.
    auto const* tools = json::member(message, "acp_tools");
    if (tools != nullptr && tools->is_array() && !tools->empty()) {
        for (auto& entry : message["acp_tools"]) {
            auto const status = json::text_or_empty(entry, "status");
            if (status == "pending" || status == "in_progress") entry["status"] = "failed";
        }
    } else {
        json::swap_remove(message, "acp_tools");
    }
    auto const* plan = json::member(message, "acp_plan");
    if (plan == nullptr || !plan->is_array() || plan->empty()) json::swap_remove(message, "acp_plan");
    auto const* thinking = json::member(message, "thinking");
    if (thinking == nullptr || !json::is_set(*thinking)) json::swap_remove(message, "thinking");
    auto const* content = json::member(message, "content");
    if (content != nullptr && content->is_string() && !content->get_ref<std::string const&>().empty()) {
        // split_actions_block returns copies, so `rest` does not depend on the content string that
        // the next line overwrites.
        auto [rest, actions] = split_actions_block(content->get_ref<std::string const&>());
        message["content"] = std::move(rest);
        if (!actions.empty()) message["actions"] = std::move(actions);
    }
    content = json::member(message, "content");
    bool const has_text = content != nullptr && content->is_string() && !content->get_ref<std::string const&>().empty();
    // A cancelled turn may keep an empty answer: it gets no fallback, and "stopped" tells the
    // reader why.
    if (!has_text && stop_reason != "cancelled") message["content"] = std::string(fallback);
    if (stop_reason == "cancelled") message["stopped"] = true;
}

}  // namespace palvenor::agent
