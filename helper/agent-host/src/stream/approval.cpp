/*
 * Reads loosely shaped agent JSON and builds the approval message a chat shows, with fallbacks for
 * absent fields instead of errors. codex_approval_request recasts one kind of elicitation into the
 * request shape that permission_request_message reads, so its result can be passed straight on.
 * Neither function keeps state between calls beyond one compiled pattern.
 */
#include "helper/agent-host/src/stream/approval.h"

#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/text.h"

namespace palvenor::agent {

namespace {

// The "optionId" of the first option of `kind` when it is a text; nothing when there is no such option
// or its id is no text.
std::optional<std::string> first_option_id(json::Value const& options, std::string_view kind) {
    for (auto const& o : options) {
        auto const* k = json::member(o, "kind");
        if (k == nullptr || !k->is_string() || k->get_ref<std::string const&>() != kind) continue;
        auto const* id = json::member(o, "optionId");
        // The first option of the kind settles it: a later one of the same kind is not tried, even
        // when this id is unusable.
        if (id == nullptr || !id->is_string()) return std::nullopt;
        return id->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

ChatMessage permission_request_message(json::Value const& request) {
    auto const& call = json::member_or_null(request, "toolCall");
    std::string const kind(json::text_or_empty(call, "kind"));
    std::string const title(json::text_or_empty(call, "title"));
    std::string const name(json::text_or_empty(call, "name"));
    auto const& raw_input = json::member_or_null(call, "rawInput");
    auto const& options_value = json::member_or_null(request, "options");
    // Anything but an array counts as no options, which leaves all the option ids below empty.
    auto const options = options_value.is_array() ? options_value : json::Value::array();

    std::string const summary = !title.empty() ? title : !kind.empty() ? kind : "Tool call";
    auto mcp = split_mcp_tool_name(name);
    // Some requests carry the MCP tool's name only in the title, so the summary is tried when the
    // name does not split.
    if (!mcp) mcp = split_mcp_tool_name(summary);
    bool const execute = kind == "execute";
    std::string command;
    if (execute) {
        auto const c = json::text_or_empty(raw_input, "command");
        // An execute request without a command shows its summary as the command.
        command = c.empty() ? summary : std::string(c);
    }
    std::string pending_summary;
    if (mcp) pending_summary = fmt::format("{}: {}", mcp->first, mcp->second);
    else if (execute) pending_summary = command == summary ? std::string() : summary;
    else pending_summary = summary;

    ChatMessage m = json::Value::object();
    m["role"] = "assistant";
    m["kind"] = "approval";
    m["acp"] = true;
    m["relay"] = true;
    m["state"] = json::Value::object({{"request_id", std::string(json::text_or_empty(request, "requestId"))}});
    m["board_id"] = "";
    m["tool_kind"] = kind.empty() ? "other" : kind;
    if (execute) m["command"] = command;
    json::Value tool = json::Value::object();
    tool["server"] = mcp ? mcp->first : std::string();
    tool["name"] = mcp ? mcp->second : name;
    m["tool"] = std::move(tool);
    m["args"] = tool_input_pairs(normalize_raw_input(raw_input));
    json::Value pending = json::Value::object();
    pending["summary"] = pending_summary;
    // Set by the tool kind alone; an execute request leaves it false.
    pending["danger"] = kind == "delete";
    pending["details"] = json::Value::array();
    m["pending"] = std::move(pending);
    json::Value ids = json::Value::object();
    // An empty id means that the agent offers no usable option of that kind.
    ids["allow_once"] = first_option_id(options, "allow_once").value_or("");
    ids["allow_always"] = first_option_id(options, "allow_always").value_or("");
    auto reject = first_option_id(options, "reject_once");
    // An agent that offers only a lasting rejection still gets a way to refuse: that id is placed
    // under "reject_once". An empty id counts as missing here.
    if (!reject || reject->empty()) {
        auto always = first_option_id(options, "reject_always");
        reject = always ? always : std::optional<std::string>(std::string());
    }
    ids["reject_once"] = *reject;
    m["acp_options"] = std::move(ids);
    m["decided"] = "";
    return m;
}

std::optional<json::Value> codex_approval_request(json::Value const& elicitation) {
    auto const& meta = json::member_or_null(elicitation, "_meta");
    if (json::text_or_empty(meta, "codex_approval_kind") != "mcp_tool_call") return std::nullopt;
    // Compiled once, on the first call. The whole message must match, with no white space in the
    // server name and no quote in the tool name: Allow the files MCP server to run tool "read"?
    // gives "mcp__files__read".
    static RE2 const re(
        fmt::format(R"re(^Allow the ([^{}]+) MCP server to run tool "([^"]+)"\?$)re", text::kWhiteSpaceClass));
    auto const message = json::text_or_empty(elicitation, "message");
    std::string server, tool;
    if (!RE2::FullMatch(re2::StringPiece(message.data(), message.size()), re, &server, &tool)) return std::nullopt;
    auto const title = fmt::format("mcp__{}__{}", server, tool);
    json::Value call = json::Value::object();
    call["kind"] = "other";
    call["title"] = title;
    call["name"] = title;
    call["rawInput"] = json::member_or_null(meta, "tool_params");
    // The only option made, so the message built from this request has empty ids for allowing
    // always and for rejecting.
    json::Value option = json::Value::object();
    option["optionId"] = "once";
    option["name"] = "Allow once";
    option["kind"] = "allow_once";
    json::Value out = json::Value::object();
    out["requestId"] = std::string(json::text_or_empty(elicitation, "requestId"));
    out["sessionId"] = std::string(json::text_or_empty(elicitation, "sessionId"));
    out["toolCall"] = std::move(call);
    out["options"] = json::Value::array({std::move(option)});
    return out;
}

}  // namespace palvenor::agent
