#pragma once
// Tool-call entries of a streamed chat message ("acp_tools"): built from an agent's tool_call and
// merged by tool-call id from its tool_call_update, with the display routines other modules reuse for
// tool calls (content block text, MCP tool names, raw inputs, value texts and display pairs).
// Everything here is a pure function over JSON values; lengths count UTF-16 code units.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

using ChatMessage = json::Value;  // an insertion-ordered JSON object

// Limits of the entries' texts, in UTF-16 code units.
inline constexpr std::size_t kToolNoteLimit = 1000;
inline constexpr std::size_t kToolOutputLimit = 4000;
inline constexpr std::size_t kDiffSideLimit = 6000;
inline constexpr std::size_t kToolPathsMax = 20;
inline constexpr std::size_t kFetchResourcesMax = 10;
inline constexpr std::size_t kFetchTitleLimit = 200;
inline constexpr std::size_t kInputPairsMax = 16;
inline constexpr std::size_t kInputValueLimit = 300;

// A text hash that also takes views, for maps keyed by text that are searched with views.
struct ToolTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Where the entries of one message's "acp_tools" sit by tool-call id, so that the updates of a long
// turn find their entry without walking a list that grows by one entry per tool call. The index
// remembers which list it describes (where the list keeps its elements and how many there are) and
// builds itself again when that changed behind its back: the message was copied or replaced, or other
// code added or removed entries. A position it answers is checked against that entry's id first, so
// entries moved around are found again too. What it cannot see is an entry overwritten in place by
// one with another id, with the list's length unchanged: nothing does that (entries are appended,
// merged by id, or go with the whole list). Lists shorter than `kIndexedFrom` are walked instead.
class ToolEntryIndex {
public:
    static constexpr std::size_t kIndexedFrom = 16;

    // The position in `list` of its first element that is an object whose "id" is the text `id`.
    std::optional<std::size_t> position(json::Value const& list, std::string_view id);
    // Appends `entry` to `list` (an array) and notes it.
    void append(json::Value& list, json::Value entry);

private:
    void rebuild(json::Value::array_t const& entries);

    std::unordered_map<std::string, std::size_t, ToolTextHash, std::equal_to<>> m_first;
    json::Value const* m_data = nullptr;  // the list's element storage when the index was in step
    std::size_t m_size = 0;               // and its length then
    bool m_built = false;
};

// The tool entry indexes of a chat thread's messages, by the message's "cid"; kept beside the
// messages, under the same lock.
class ToolEntryIndexes {
public:
    // The index of the message `cid` of `messages`. Before a new one is made, the indexes of messages
    // no longer in `messages` go once they outnumber the messages by `kSpare`.
    ToolEntryIndex& of(std::string_view cid, std::vector<ChatMessage> const& messages);
    std::size_t size() const { return m_by_cid.size(); }

    static constexpr std::size_t kSpare = 64;

private:
    std::unordered_map<std::string, ToolEntryIndex, ToolTextHash, std::equal_to<>> m_by_cid;
};

// Builds the entry of a tool_call update and merges it into the entry with the same id, or appends it.
// `index`, when given, is the message's tool entry index.
void add_tool_call(ChatMessage& message, json::Value const& update, ToolEntryIndex* index = nullptr);
// Applies a tool_call_update to the entry with its id; false (nothing changed) when there is none.
bool update_tool_call(ChatMessage& message, json::Value const& update, ToolEntryIndex* index = nullptr);
// The first element of `list` that is an object whose "id" is a text equal to `id`, found through
// `index` when one is given (the index of the message that holds `list`).
json::Value* find_tool_entry(json::Value& list, std::string_view id, ToolEntryIndex* index = nullptr);
json::Value const* find_tool_entry(json::Value const& list, std::string_view id, ToolEntryIndex* index = nullptr);

// The display keys of a call: "command" and "title" for kind "execute"; "title", "tool" and "server"
// for an MCP tool; else "title" (the title, the kind, or "tool").
json::Value tool_display_fields(std::string_view title, std::string_view kind);
// The program name of a command line (environment assignments and path left out), or "".
std::string command_name(std::string_view command);
// (server, tool) of "mcp__server__tool" or "server__tool", in any letter case.
std::optional<std::pair<std::string, std::string>> split_mcp_tool_name(std::string_view name);
// The first diff of a call's content as {"path", "old_text", "new_text"}.
std::optional<json::Value> tool_call_diff(json::Value const& content);
std::string diff_side_text(json::Value const& side);
// The paths an "edit", "move" or "delete" call touches (at most 20), or nothing.
std::optional<json::Value> tool_call_paths(json::Value const& locations, std::string_view kind);
// A bare string block, or the "text" of a block of type "text"; "" for any other block.
std::string content_block_text(json::Value const& block);
// The text items of a call's content, joined, unfenced, and kept to their last `limit` units.
std::string tool_call_text(json::Value const& content, std::size_t limit);
// Sets an entry's "output" or, for a fetch, its "resources" from an update's content.
void tool_output_summary(json::Value& entry, json::Value const& content);
// The "title (https://...)" lines of a text as [{"title", "url"}], at most 10.
json::Value fetch_resources(std::string_view text);
// A raw input as [[key, text], ...] display pairs, at most 16.
json::Value tool_input_pairs(json::Value const& raw_input);
// The text of a value: strings unquoted, numbers in plain decimal, containers as compact JSON.
std::string json_value_text(json::Value const& value);
// The input of a wrapped call ({"tool_name", "tool_input"}), else the input unchanged.
json::Value normalize_raw_input(json::Value const& raw_input);

}  // namespace palvenor::agent
