/*
 * Turns the agent's tool-call reports into the entries of a message's "acp_tools" and keeps them
 * up to date. add_tool_call builds an entry or merges it into the one with the same id, and
 * update_tool_call changes an existing one; both draw on the helpers for titles, diffs, paths and
 * output text. find_tool_entry looks entries up by a plain scan or through a ToolEntryIndex, which
 * remembers positions and checks them against the list. Appending through the index keeps it in
 * step; after other changes in length it is built again at the next lookup.
 */
#include "helper/agent-host/src/stream/tools.h"

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/text.h"

namespace palvenor::agent {

namespace {

bool is_nonempty_string(json::Value const* v) {
    return v != nullptr && v->is_string() && !v->get_ref<std::string const&>().empty();
}

std::string_view nonempty_text_or(json::Value const& object, std::string_view key, std::string_view fallback) {
    auto const t = json::text_or_empty(object, key);
    return t.empty() ? fallback : t;
}

// One code point's width in bytes at `s[i]` (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
    auto const c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - i);
}

// Whether the character at s[i] is Unicode white space (its width in `len`).
bool white_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    len = char_len(s, i);
    auto const one = s.substr(i, len);
    return text::trim_white_space(one).empty();
}

RE2 const& env_assignments() {
    // Matches one or more NAME=value parts, each with white space after it; a quoted value may
    // hold spaces. In `A=1 B="x y" make` the match ends just before "make".
    static RE2 const re(fmt::format(R"(^(?:[A-Za-z_][A-Za-z0-9_]*=(?:"[^"]*"|'[^']*'|[^{0}]+)[{0}]+)+)",
                                    text::kWhiteSpaceClass));
    return re;
}

}  // namespace

namespace {
std::string const* tool_entry_id(json::Value const& entry) {
    auto const* v = json::member(entry, "id");
    return v != nullptr && v->is_string() ? &v->get_ref<std::string const&>() : nullptr;
}

json::Value const* first_entry_with_id(json::Value const& list, std::string_view id) {
    if (!list.is_array()) return nullptr;
    for (auto const& e : list)
        if (auto const* at = tool_entry_id(e); at != nullptr && *at == id) return &e;
    return nullptr;
}
}  // namespace

// Short lists are scanned, and an index built earlier is dropped. For longer ones the stored
// address and length show whether the list has changed since the index was built, and a hit is
// compared with the entry itself before it is returned. A miss is final while address and length
// stay the same, so an entry's id must not be rewritten in place.
std::optional<std::size_t> ToolEntryIndex::position(json::Value const& list, std::string_view id) {
    if (!list.is_array()) return std::nullopt;
    auto const& entries = list.get_ref<json::Value::array_t const&>();
    if (entries.size() < kIndexedFrom) {
        if (m_built) {
            m_first.clear();
            m_built = false;
        }
        auto const* found = first_entry_with_id(list, id);
        if (found == nullptr) return std::nullopt;
        return static_cast<std::size_t>(found - entries.data());
    }
    if (!m_built || m_data != entries.data() || m_size != entries.size()) rebuild(entries);
    auto it = m_first.find(id);
    if (it == m_first.end()) return std::nullopt;
    if (auto const* at = tool_entry_id(entries[it->second]); at != nullptr && *at == id) return it->second;
    // Entries moved within the list: the index is built again and answers exactly.
    rebuild(entries);
    it = m_first.find(id);
    if (it == m_first.end()) return std::nullopt;
    return it->second;
}

void ToolEntryIndex::append(json::Value& list, json::Value entry) {
    // This has to be settled before push_back, which changes the length and may move the storage.
    bool const in_step = m_built && list.is_array() && m_data == list.get_ref<json::Value::array_t const&>().data() &&
                         m_size == list.size();
    list.push_back(std::move(entry));
    if (!in_step) {
        m_built = false;
        return;
    }
    auto const& entries = list.get_ref<json::Value::array_t const&>();
    if (auto const* id = tool_entry_id(entries.back())) m_first.emplace(*id, entries.size() - 1);
    m_data = entries.data();
    m_size = entries.size();
}

void ToolEntryIndex::rebuild(json::Value::array_t const& entries) {
    m_first.clear();
    // emplace leaves an id that is already present alone, so a repeated id keeps its first
    // position, the same answer a scan gives.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (auto const* id = tool_entry_id(entries[i])) m_first.emplace(*id, i);
    m_data = entries.data();
    m_size = entries.size();
    m_built = true;
}

// Returns the index kept for a cid, making an empty one at first use. Once the map holds kSpare
// more entries than there are messages, indexes whose cid no message has are dropped. That can end
// the life of an index handed out earlier, so fetch it anew rather than keep the reference across
// calls.
ToolEntryIndex& ToolEntryIndexes::of(std::string_view cid, std::vector<ChatMessage> const& messages) {
    if (auto it = m_by_cid.find(cid); it != m_by_cid.end()) return it->second;
    if (m_by_cid.size() >= messages.size() + kSpare) {
        std::unordered_set<std::string_view> live;
        for (auto const& m : messages) live.insert(json::text_or_empty(m, "cid"));
        std::erase_if(m_by_cid, [&](auto const& entry) { return !live.contains(entry.first); });
    }
    return m_by_cid.try_emplace(std::string(cid)).first->second;
}

json::Value const* find_tool_entry(json::Value const& list, std::string_view id, ToolEntryIndex* index) {
    if (index == nullptr) return first_entry_with_id(list, id);
    auto const at = index->position(list, id);
    return at ? &list[*at] : nullptr;
}
json::Value* find_tool_entry(json::Value& list, std::string_view id, ToolEntryIndex* index) {
    return const_cast<json::Value*>(find_tool_entry(std::as_const(list), id, index));
}

// Fills a complete entry first and then decides where it goes. If the id is already listed, the
// new fields overwrite the old ones, and fields the new entry lacks, such as "output", stay. A
// call without an id is appended each time, since nothing tells it from another one.
void add_tool_call(ChatMessage& message, json::Value const& update, ToolEntryIndex* index) {
    std::string const id(json::text_or_empty(update, "toolCallId"));
    std::string const kind(nonempty_text_or(update, "kind", "other"));
    json::Value entry = json::Value::object();
    entry["id"] = id;
    entry["kind"] = kind;
    entry["status"] = std::string(nonempty_text_or(update, "status", "pending"));
    // `display` has to be a named value: items() only refers to the object, and a temporary could
    // be gone before the loop runs.
    auto const display = tool_display_fields(json::text_or_empty(update, "title"), kind);
    for (auto const& [k, v] : display.items()) entry[k] = v;
    auto const& content = json::member_or_null(update, "content");
    if (auto diff = tool_call_diff(content)) entry["diff"] = std::move(*diff);
    if (auto const* locations = json::member(update, "locations")) {
        if (auto paths = tool_call_paths(*locations, kind)) entry["path"] = std::move(*paths);
    }
    if (auto const* meta = json::member(update, "_meta")) {
        if (auto const* claude = json::member(*meta, "claudeCode"); claude && claude->is_object()) {
            if (auto const* parent = json::member(*claude, "parentToolUseId"); is_nonempty_string(parent))
                entry["parent"] = *parent;
        }
    }
    if (kind == "think" || kind == "execute") {
        auto note = tool_call_text(content, kToolNoteLimit);
        if (!note.empty()) entry["note"] = std::move(note);
    }
    if (!message.contains("acp_tools") || !message["acp_tools"].is_array()) message["acp_tools"] = json::Value::array();
    auto& tools = message["acp_tools"];
    if (!id.empty()) {
        if (auto* found = find_tool_entry(tools, id, index)) {
            for (auto& [k, v] : entry.items()) (*found)[k] = v;
            return;
        }
    }
    if (index != nullptr) index->append(tools, std::move(entry));
    else tools.push_back(std::move(entry));
}

bool update_tool_call(ChatMessage& message, json::Value const& update, ToolEntryIndex* index) {
    std::string const id(json::text_or_empty(update, "toolCallId"));
    if (!message.is_object() || !message.contains("acp_tools")) return false;
    auto* entry = find_tool_entry(message["acp_tools"], id, index);
    if (entry == nullptr) return false;
    // Empty fields change nothing. The status is stored before tool_output_summary runs, because
    // that function keeps the output of most other kinds only when the entry has failed.
    if (auto s = json::text_or_empty(update, "status"); !s.empty()) (*entry)["status"] = std::string(s);
    if (auto k = json::text_or_empty(update, "kind"); !k.empty()) (*entry)["kind"] = std::string(k);
    // Read back after the update's own kind is stored, so an update that names no kind is handled
    // by the one the entry already has.
    std::string const kind(json::text_or_empty(*entry, "kind"));
    if (auto t = json::text_or_empty(update, "title"); !t.empty()) {
        auto const display = tool_display_fields(t, kind);
        for (auto const& [k, v] : display.items()) (*entry)[k] = v;
    }
    auto const& content = json::member_or_null(update, "content");
    auto diff = tool_call_diff(content);
    bool const had_diff = diff.has_value();
    if (diff) (*entry)["diff"] = std::move(*diff);
    if (auto const* locations = json::member(update, "locations")) {
        if (auto paths = tool_call_paths(*locations, kind)) (*entry)["path"] = std::move(*paths);
    }
    if (!had_diff) tool_output_summary(*entry, content);
    return true;
}

// For "execute" the title is a command line: "command" keeps it whole and command_name shortens it
// for "title". "mcp__files__read" gets the title "files: read". Other titles stay as they are,
// with the kind and then "tool" standing in for an empty one.
json::Value tool_display_fields(std::string_view title, std::string_view kind) {
    json::Value out = json::Value::object();
    if (kind == "execute") {
        out["command"] = std::string(title);
        out["title"] = command_name(title);
    } else if (auto mcp = split_mcp_tool_name(title)) {
        out["title"] = fmt::format("{}: {}", mcp->first, mcp->second);
        out["tool"] = mcp->second;
        out["server"] = mcp->first;
    } else {
        out["title"] = std::string(!title.empty() ? title : !kind.empty() ? kind : "tool");
    }
    return out;
}

// Finds the program a command line starts with: leading assignments are dropped, the rest is cut
// at the first white space, ";", "|" or "&", and only what follows the last slash is kept. "CI=1
// /usr/bin/make -j4" is reduced to "/usr/bin/make" and then to "make".
std::string command_name(std::string_view command) {
    std::string_view rest = command;
    re2::StringPiece input(rest.data(), rest.size());
    re2::StringPiece whole;
    if (env_assignments().Match(input, 0, input.size(), RE2::ANCHOR_START, &whole, 1)) rest.remove_prefix(whole.size());
    std::size_t end = 0;
    while (end < rest.size()) {
        std::size_t len = 1;
        char const c = rest[end];
        if (c == ';' || c == '|' || c == '&' || white_space_at(rest, end, len)) break;
        end += len;
    }
    std::string_view token = rest.substr(0, end);
    if (auto slash = token.rfind('/'); slash != std::string_view::npos) token.remove_prefix(slash + 1);
    // Quotes or parentheses may surround the word, and the path cut can leave just the closing
    // one: `"/usr/bin/env"` arrives here as `env"`.
    while (!token.empty() && (token.front() == '"' || token.front() == '\'' || token.front() == '`' || token.front() == '('))
        token.remove_prefix(1);
    while (!token.empty() && (token.back() == '"' || token.back() == '\'' || token.back() == '`' || token.back() == ')'))
        token.remove_suffix(1);
    static RE2 const program(R"(^[A-Za-z0-9_.+-]{1,32}$)");
    // A word with other characters than these, or longer than 32, gives an empty string, so the
    // title is either a plausible program name or nothing.
    return RE2::FullMatch(re2::StringPiece(token.data(), token.size()), program) ? std::string(token) : std::string();
}

std::optional<std::pair<std::string, std::string>> split_mcp_tool_name(std::string_view name) {
    // The server part matches as little as possible, so the first "__" after the prefix splits the
    // name: "mcp__a__b__c" is server "a" and tool "b__c".
    static RE2 const re(R"((?i)^(?:mcp__)?([a-z0-9_-]+?)__([a-z0-9_]+)$)");
    std::string server, tool;
    if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re, &server, &tool)) return std::nullopt;
    return std::pair{std::move(server), std::move(tool)};
}

std::string diff_side_text(json::Value const& side) {
    if (!side.is_string()) return {};
    auto const& s = side.get_ref<std::string const&>();
    if (text::utf16_length(s) <= kDiffSideLimit) return s;
    return fmt::format("{}\n[... truncated]", text::cut_utf16(s, kDiffSideLimit));
}

std::optional<json::Value> tool_call_diff(json::Value const& content) {
    if (!content.is_array()) return std::nullopt;
    for (auto const& item : content) {
        if (json::text_or_empty(item, "type") != "diff") continue;
        auto const* n = json::member(item, "newText");
        auto const* o = json::member(item, "oldText");
        // An item with neither side is passed over for a later one. If just one side is missing
        // the diff still stands and that side reads as empty text, as for a newly created file.
        if ((n == nullptr || n->is_null()) && (o == nullptr || o->is_null())) continue;
        static json::Value const null_value;
        json::Value diff = json::Value::object();
        diff["path"] = std::string(json::text_or_empty(item, "path"));
        diff["old_text"] = diff_side_text(o ? *o : null_value);
        diff["new_text"] = diff_side_text(n ? *n : null_value);
        return diff;
    }
    return std::nullopt;
}

std::optional<json::Value> tool_call_paths(json::Value const& locations, std::string_view kind) {
    if ((kind != "edit" && kind != "move" && kind != "delete") || !locations.is_array()) return std::nullopt;
    json::Value paths = json::Value::array();
    for (auto const& loc : locations) {
        auto p = json::text_or_empty(loc, "path");
        if (p.empty()) continue;
        paths.push_back(std::string(p));
        if (paths.size() == kToolPathsMax) break;
    }
    // Returning nothing instead of an empty array lets callers keep a path the entry already has.
    if (paths.empty()) return std::nullopt;
    return paths;
}

std::string content_block_text(json::Value const& block) {
    if (block.is_string()) return block.get<std::string>();
    if (json::text_or_empty(block, "type") == "text") return std::string(json::text_or_empty(block, "text"));
    return {};
}

// Joins the text blocks, takes off a code fence if it wraps the whole result, and cuts from the
// front when the text is too long, so the end of the output survives.
std::string tool_call_text(json::Value const& content, std::size_t limit) {
    if (!content.is_array()) return {};
    std::string joined;
    bool first = true;
    for (auto const& item : content) {
        if (json::text_or_empty(item, "type") != "content") continue;
        auto const* block = json::member(item, "content");
        if (block == nullptr) continue;
        auto t = content_block_text(*block);
        if (t.empty()) continue;
        if (!first) joined.push_back('\n');
        joined += t;
        first = false;
    }
    std::string_view text = text::trim_white_space(joined);
    static RE2 const fence(R"(^```[A-Za-z0-9_-]*\n([\s\S]*?)\n?```$)");
    re2::StringPiece body;
    if (RE2::FullMatch(re2::StringPiece(text.data(), text.size()), fence, &body))
        text = std::string_view(body.data(), body.size());
    if (text::utf16_length(text) <= limit) return std::string(text);
    auto tail = text::keep_tail_utf16(text, limit);
    // The cut may fall inside a line, so a partial first line of at most 199 units goes:
    // "lo\nworld" becomes "world". A longer one stays, as dropping it would cost much of the kept
    // tail.
    if (auto nl = tail.find('\n'); nl != std::string_view::npos && text::utf16_length(tail.substr(0, nl)) <= 199)
        tail.remove_prefix(nl + 1);
    return fmt::format("\xE2\x80\xA6\n{}", tail);
}

void tool_output_summary(json::Value& entry, json::Value const& content) {
    auto text = tool_call_text(content, kToolOutputLimit);
    if (text.empty()) return;
    if (auto const* note = json::member(entry, "note"); note && note->is_string() && note->get_ref<std::string const&>() == text)
        return;
    auto const kind = json::text_or_empty(entry, "kind");
    // For "fetch" only the recognised title and address pairs are kept; the text itself does not
    // become "output", even when the call failed.
    if (kind == "fetch") {
        auto resources = fetch_resources(text);
        if (!resources.empty()) entry["resources"] = std::move(resources);
        return;
    }
    if (kind == "execute" || kind == "think" || json::text_or_empty(entry, "status") == "failed")
        entry["output"] = std::move(text);
}

json::Value fetch_resources(std::string_view text) {
    // Expects a title, a space and the address in parentheses at the end of the line. An address
    // holding white space or ")" does not match, and its line is skipped.
    static RE2 const line_re(fmt::format(R"(^(.+) \((https?://[^{})]+)\)$)", text::kWhiteSpaceClass));
    json::Value out = json::Value::array();
    std::size_t start = 0;
    while (start <= text.size() && out.size() < kFetchResourcesMax) {
        auto nl = text.find('\n', start);
        auto line = text::trim_white_space(text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start));
        re2::StringPiece title, url;
        if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), line_re, &title, &url)) {
            json::Value r = json::Value::object();
            r["title"] = std::string(text::cut_utf16(text::trim_white_space(std::string_view(title.data(), title.size())),
                                                     kFetchTitleLimit));
            r["url"] = std::string(url.data(), url.size());
            out.push_back(std::move(r));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

json::Value tool_input_pairs(json::Value const& raw_input) {
    json::Value pairs = json::Value::array();
    if (!raw_input.is_object()) return pairs;
    for (auto const& [key, value] : raw_input.items()) {
        std::string t;
        if (value.is_null()) continue;
        if (value.is_string()) {
            t = value.get<std::string>();
        } else if (value.is_array()) {
            bool flat = true;
            for (auto const& e : value) flat = flat && !e.is_array() && !e.is_object();
            // An array of plain values reads as a list, so [1, "a", true] becomes "1, a, true";
            // one with an array or object inside is written as JSON, which keeps its nesting
            // visible.
            if (flat) {
                for (std::size_t i = 0; i < value.size(); ++i) {
                    if (i) t += ", ";
                    t += json_value_text(value[i]);
                }
            } else {
                t = json::write_compact(value);
            }
        } else if (value.is_object()) {
            t = json::write_compact(value);
        } else {
            t = json_value_text(value);
        }
        if (t.empty()) continue;
        if (text::utf16_length(t) > kInputValueLimit) t = fmt::format("{}\xE2\x80\xA6", text::cut_utf16(t, kInputValueLimit));
        pairs.push_back(json::Value::array({key, t}));
        if (pairs.size() == kInputPairsMax) break;
    }
    return pairs;
}

std::string json_value_text(json::Value const& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    // Unsigned has to be asked first: is_number_integer is true for unsigned values too, and those
    // above the signed range would come out wrong.
    if (value.is_number_unsigned()) return fmt::format("{}", value.get<std::uint64_t>());
    if (value.is_number_integer()) return fmt::format("{}", value.get<std::int64_t>());
    if (value.is_number_float()) {
        double const x = value.get<double>();
        if (x == 0) return "0";
        char buf[512];
        // Fixed notation avoids an exponent, so 1e21 is written out with its 21 zeros, and the
        // digits still read back as the same number. The longest doubles need a little over 300
        // characters, which the buffer holds.
        auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
        return r.ec == std::errc() ? std::string(buf, r.ptr) : fmt::format("{}", x);
    }
    if (value.is_string()) return value.get<std::string>();
    return json::write_compact(value);
}

// Unwraps an input of the form {"tool_name": ..., "tool_input": ...}. An inner object is returned
// as it is and an inner text that parses as JSON as its parsed value, so "{\"a\":1}" becomes an
// object; whatever does not fit this form comes back unchanged.
json::Value normalize_raw_input(json::Value const& raw_input) {
    auto const* name = json::member(raw_input, "tool_name");
    if (name == nullptr || !name->is_string()) return raw_input;
    auto const* input = json::member(raw_input, "tool_input");
    if (input == nullptr) return raw_input;
    if (input->is_object()) return *input;
    if (input->is_string()) {
        auto parsed = json::parse_or_discarded(input->get_ref<std::string const&>());
        if (!parsed.is_discarded()) return parsed;
    }
    return raw_input;
}

}  // namespace palvenor::agent
