/*
 * Rewrites a message's "!file[id]" markers into numbered marks and appends a note telling the
 * agent what is attached and how to read it. file_marks settles the numbers once, and
 * user_text_with_attachments hands that one list to both the marker replacement and the note, so a
 * mark means the same file in both. Marker scanning goes through replace_markers, which asks a
 * callback for each replacement. Workspace texts reach the note through bare or in_quotes, and a
 * staged path only after safe_staged_path accepts it.
 */
#include "helper/agent-host/src/stream/attachments.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "helper/agent-host/src/stream/tools.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

// Groups 1 and 3 take one optional space on each side so that a replacement can settle the
// spacing; group 2 is the id. Of two markers with a single space between them, the first match
// consumes it.
RE2 const& marker_pattern() {
    static RE2 const re(R"(( ?)!file\[([A-Za-z0-9_-]+)\]( ?))");
    return re;
}

constexpr std::array<std::string_view, 5> kPictureExtensions = {"png", "jpg", "jpeg", "gif", "webp"};

bool has_picture_extension(std::string_view name) {
    auto const lower = text::ascii_lower(name);
    for (auto ext : kPictureExtensions) {
        auto const ending = fmt::format(".{}", ext);
        if (lower.size() >= ending.size() && lower.compare(lower.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    }
    return false;
}

bool field_set(json::Value const& ref, std::string_view key) {
    auto const* v = json::member(ref, key);
    return v != nullptr && json::is_set(*v);
}

// The text of a field; a missing one reads "undefined".
std::string field_text(json::Value const& ref, std::string_view key) {
    auto const* v = json::member(ref, key);
    return v == nullptr ? std::string("undefined") : json_value_text(*v);
}

bool is_attached_file(json::Value const& ref) {
    return json::text_or_empty(ref, "kind") == "file" && field_set(ref, "label");
}

// Texts from the workspace go into the note as they are only when they cannot change its shape: no
// quote, backslash, angle bracket, line break or other control character. Any other text goes in as a
// JSON string with "<" and ">" escaped too, so it can neither close the note nor start a line of it.
bool plain_text(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto const c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '<' || c == '>') return false;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte decides; C2 A0, the
        // no-break space, passes.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;  // C1
        if (c == 0xE2 && s.substr(i, 3) == "\xE2\x80\xA8") return false;                                   // U+2028
        if (c == 0xE2 && s.substr(i, 3) == "\xE2\x80\xA9") return false;                                   // U+2029
    }
    return text::is_valid_utf8(s);
}

// The text as a JSON string that stays inert in a page: "<", ">", U+2028, U+2029 and C1 controls escaped.
std::string safe_json_string(std::string_view s) {
    auto out = json::write_compact(json::Value(text::decode_utf8_lossy(s)));
    std::string safe;
    safe.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '<') safe += "\\u003c";
        else if (out[i] == '>') safe += "\\u003e";
        else if (out.compare(i, 3, "\xE2\x80\xA8") == 0) safe += "\\u2028", i += 2;
        else if (out.compare(i, 3, "\xE2\x80\xA9") == 0) safe += "\\u2029", i += 2;
        else if (static_cast<unsigned char>(out[i]) == 0xC2 && i + 1 < out.size() &&
                 static_cast<unsigned char>(out[i + 1]) < 0xA0)
            safe += fmt::format("\\u{:04x}", static_cast<unsigned char>(out[i + 1])), ++i;
        else safe += out[i];
    }
    return safe;
}

// A text in the place of a bare word, and between double quotes.
std::string bare(std::string_view s) { return plain_text(s) ? std::string(s) : safe_json_string(s); }
// Both functions fall back to the same JSON string, which brings its own quotes, so none are added
// around it here.
std::string in_quotes(std::string_view s) { return plain_text(s) ? fmt::format("\"{}\"", s) : safe_json_string(s); }

// A staged path is shown only when it stays inside the agent's working folder: relative, no ".."
// part, nothing that could break the note's line.
bool safe_staged_path(std::string_view p) {
    if (p.empty() || p.front() == '/' || p.front() == '\\' || (p.size() > 1 && p[1] == ':')) return false;
    if (!plain_text(p)) return false;
    std::size_t start = 0;
    // Both slash kinds separate parts, and only a part that is exactly ".." is refused: "a/../b"
    // fails, "a/..b" passes. After the last part start is one past the size, which ends the loop.
    while (start <= p.size()) {
        auto end = p.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// The replacement of a marker that numbers no attached file.
std::string_view unmarked_replacement(std::string_view text, std::size_t match_start, bool space_before,
                                      bool space_after) {
    // One of the two spaces must stay: "see !file[x] now" becomes "see now".
    if (space_before && space_after) return " ";
    // A space that only follows the marker goes at the start of the text or of a line, so the line
    // does not begin with a blank. Elsewhere it stays: "a!file[x] b" becomes "a b".
    if (space_after && !space_before) {
        if (match_start == 0 || text[match_start - 1] == '\n') return "";
        return " ";
    }
    return "";
}

// Copies the text between matches unchanged and inserts what `replace` returns for each marker.
// The callback gets the match's offset in the original text (that of the leading space, if one
// matched), then the leading space, the id and the trailing space, as views into `text`.
template <class Replace>
std::string replace_markers(std::string_view text, Replace replace) {
    std::string out;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece g[4];
    std::size_t pos = 0;
    while (pos <= text.size() && marker_pattern().Match(input, pos, input.size(), RE2::UNANCHORED, g, 4)) {
        auto const start = static_cast<std::size_t>(g[0].data() - text.data());
        out.append(text.substr(pos, start - pos));
        out += replace(start, std::string_view(g[1].data(), g[1].size()), std::string_view(g[2].data(), g[2].size()),
                       std::string_view(g[3].data(), g[3].size()));
        pos = start + g[0].size();
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

FileMark const* mark_for(std::vector<FileMark> const& marks, std::string_view id) {
    for (auto const& m : marks)
        if (m.id == id) return &m;
    return nullptr;
}

std::string mark_text(FileMark const& m) { return fmt::format("[{} {}]", m.picture ? "Image" : "File", m.number); }

std::string_view tool_for_kind(std::string_view kind) {
    if (kind == "card") return "cards_context";
    if (kind == "note") return "notes_get";
    if (kind == "board") return "boards_get";
    if (kind == "milestone") return "milestones_get";
    if (kind == "automation") return "automations_get";
    return "search";
}

}  // namespace

// The label wins over the path, so a file labelled "notes.txt" at "a.png" is no picture. Without a
// file path the answer is no, whatever the label; file_marks adds its own rule for local files.
bool attachment_is_image(json::Value const& ref) {
    if (json::text_or_empty(ref, "kind") != "file") return false;
    auto const path = json::text_or_empty(ref, "file_path");
    if (path.empty()) return false;
    auto const label = json::text_or_empty(ref, "label");
    return has_picture_extension(label.empty() ? path : label);
}

std::vector<std::string> marker_ids(std::string_view text) {
    std::vector<std::string> ids;
    replace_markers(text, [&](std::size_t, std::string_view, std::string_view id, std::string_view) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
        return std::string();
    });
    return ids;
}

void ids_with_records(std::vector<std::string>& ids, std::vector<json::Value> const& records) {
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (auto it = records.rbegin(); it != records.rend(); ++it) texts.push_back(field_text(*it, "id"));
    std::erase_if(ids, [&](std::string const& id) { return std::ranges::find(texts, id) == texts.end(); });
}

// Files with a marker in the text are numbered first, in marker order, then the others in
// reference order, with separate counters for pictures and other files. With pictures a and b,
// another file c and the text "!file[b]", b is Image 1, a is Image 2 and c is File 1. A marker
// that matches no file gets no entry.
std::vector<FileMark> file_marks(std::string_view text, json::Value const& refs) {
    std::vector<json::Value> files;
    if (refs.is_array())
        for (auto const& r : refs)
            if (is_attached_file(r)) files.push_back(r);
    auto kept = marker_ids(text);
    ids_with_records(kept, files);
    std::vector<std::string> order = kept;
    // Marked ids come up a second time here; the loop below skips an id that already has a mark,
    // so repeats use up no number. Files without an id share the text "undefined" and so one mark.
    for (auto const& f : files) order.push_back(field_text(f, "id"));
    std::vector<FileMark> marks;
    std::uint64_t pictures = 0, others = 0;
    for (auto const& id : order) {
        if (mark_for(marks, id) != nullptr) continue;
        json::Value const* last = nullptr;
        // The loop runs on after a match, so of several references with the same id the last one
        // decides whether it is a picture.
        for (auto const& f : files)
            if (field_text(f, "id") == id) last = &f;
        bool const picture = last != nullptr && (attachment_is_image(*last) ||
                                                 (field_set(*last, "local") &&
                                                  has_picture_extension(field_text(*last, "label"))));
        bool const marked = std::find(kept.begin(), kept.end(), id) != kept.end();
        marks.push_back(FileMark{id, picture ? ++pictures : ++others, picture, marked});
    }
    return marks;
}

std::string user_text_with_attachments(std::string_view text, json::Value const& refs) {
    auto const marks = file_marks(text, refs);
    // A known marker keeps the spaces it matched, since its mark takes its place in the sentence;
    // for an unknown one unmarked_replacement settles the spacing.
    auto replaced = replace_markers(text, [&](std::size_t start, std::string_view before, std::string_view id,
                                              std::string_view after) {
        if (auto const* m = mark_for(marks, id)) return fmt::format("{}{}{}", before, mark_text(*m), after);
        return std::string(unmarked_replacement(text, start, !before.empty(), !after.empty()));
    });
    return fmt::format("{}{}", replaced, attached_context_note(refs, marks));
}

std::string strip_file_markers(std::string_view text) {
    auto out = replace_markers(text, [&](std::size_t start, std::string_view before, std::string_view,
                                         std::string_view after) {
        return std::string(unmarked_replacement(text, start, !before.empty(), !after.empty()));
    });
    return std::string(text::trim_white_space(out));
}

std::string attached_context_note(json::Value const& refs, std::vector<FileMark> const& marks) {
    if (!refs.is_array()) return {};
    std::vector<std::string> lines;
    for (auto const& r : refs) {
        // A reference with "in_set" set gets no line. file_marks does not look at that field, so
        // such a file still takes up a number.
        if (!field_set(r, "kind") || !field_set(r, "label") || field_set(r, "in_set")) continue;
        lines.push_back(context_item_line(r, marks));
    }
    if (lines.empty()) return {};
    bool const any_marked = std::any_of(marks.begin(), marks.end(), [](FileMark const& m) { return m.marked; });
    // The sentence about marks appears only if the text held a marker for some file; otherwise the
    // message shows no mark that it could explain.
    std::string_view const header =
        any_marked ? "The user attached these as context for THIS message. A mark like [Image 1] in the message is "
                     "where the user placed that file:"
                   : "The user attached these as context for THIS message:";
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    return fmt::format("\n\n<attached-context>\n{}\n{}\n</attached-context>", header, joined);
}

std::string context_item_line(json::Value const& ref, std::vector<FileMark> const& marks) {
    std::string const kind(json::text_or_empty(ref, "kind"));
    auto const label = field_text(ref, "label");
    auto const id = field_text(ref, "id");
    if (kind == "file") {
        auto const* m = mark_for(marks, id);
        auto line = fmt::format("- {} file {}", m ? mark_text(*m) : std::string(), in_quotes(label));
        // The order decides what the agent is told: a usable staged path first, then the reason
        // for a failure, then the id. A path that safe_staged_path refuses is not shown, and the
        // line falls through to the other two.
        auto const staged = json::text_or_empty(ref, "staged_path");
        auto const error = json::text_or_empty(ref, "stage_error");
        if (!staged.empty() && safe_staged_path(staged)) return fmt::format("{} - already downloaded for you at ./{}", line, staged);
        if (!error.empty()) return fmt::format("{} - a picture that could not be delivered to you: {}", line, bare(error));
        return fmt::format("{} (id: {}) - attached to this message", line, bare(id));
    }
    if (kind == "note_folder") return describe_attached_folder(ref, label, id, "note", "notes", "notes_get");
    if (kind == "file_folder") return describe_attached_folder(ref, label, id, "file", "files", "files_read_text");
    return fmt::format("- {} {} (id: {}) - read it with your palvenor tool {}", bare(kind), in_quotes(label), bare(id),
                       tool_for_kind(kind));
}

// Entries lacking an id or a label are neither listed nor counted. The total is the listed entries
// plus "more": two listed notes and a "more" of 3 read "it holds 5 notes: ..., and 3 more".
std::string describe_attached_folder(json::Value const& ref, std::string_view label, std::string_view id,
                                     std::string_view singular, std::string_view plural, std::string_view tool) {
    std::vector<std::string> entries;
    if (auto const* holds = json::member(ref, "holds"); holds && holds->is_array()) {
        for (auto const& e : *holds) {
            if (!field_set(e, "id") || !field_set(e, "label")) continue;
            entries.push_back(fmt::format("{} (id: {})", in_quotes(field_text(e, "label")), bare(field_text(e, "id"))));
        }
    }
    std::uint64_t more = 0;
    if (auto const* m = json::member(ref, "more")) {
        // Only a finite, positive whole number counts, so 2.5 or -1 leaves `more` at 0. The checks
        // come before the conversion, which therefore gets no NaN, infinity or negative value.
        if (auto x = json::number(*m); x && std::isfinite(*x) && *x > 0 && std::floor(*x) == *x) more = json::rounded_u64(*x);
    }
    std::uint64_t const total = more + entries.size();
    auto const head = fmt::format("- folder of {} {} (id: {})", plural, in_quotes(label), bare(id));
    if (total == 0) return fmt::format("{} - it is empty", head);
    std::string list;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) list += ", ";
        list += entries[i];
    }
    auto const more_text = more > 0 ? fmt::format(", and {} more", more) : std::string();
    return fmt::format("{} - it holds {} {}: {}{}. Read one with your palvenor tool {}", head, total,
                       total == 1 ? singular : plural, list, more_text, tool);
}

}  // namespace palvenor::agent
