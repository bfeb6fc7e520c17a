/*
 * Turns a user message in Markdown-style text into one plain line for a chat's title, and decides
 * whether that line replaces the current one. next_chat_title walks the messages in order and
 * gives those of the user to make_chat_title, which runs a fixed chain of replacements; cut_title
 * then shortens the result. The order of the chain matters, since some patterns also match part of
 * what an earlier one takes. Backslash-escaped characters become private-use code points early on
 * and are brought back by untag_text near the end, so the patterns between do not see them.
 */
#include "helper/agent-host/src/chat/title.h"

#include <algorithm>
#include <functional>

#include <re2/re2.h>

#include "helper/agent-host/src/base/values.h"
#include "helper/agent-host/src/stream/attachments.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

// The patterns, compiled once at first use and shared.
#define PV_LINK_DEST R"re(\((?:<[^>\n]*>|[^() \t\n]*(?:\([^() \t\n]*\)[^() \t\n]*)*)(?:[ \t]+"[^"\n]*")?\))re"
// Images and links share one destination pattern: text in angle brackets, or a run without spaces
// that may hold parentheses one level deep, then an optional title in double quotes. A target like
// page_(draft) is therefore taken whole.
struct Patterns {
    RE2 wiki_link{R"re(\\?\[\\?\[([^\]\n|]+)(?:\|([^\]\n]+))?\]\])re"};
    RE2 escape{R"re(\\([!-/:-@\[-`{-~]))re"};
    RE2 fence{R"re(^[ \t]*(?:`{3,}|~{3,}))re"};
    RE2 rule{R"re(^[ \t]*(?:[-*_][ \t]*){3,}$)re"};
    // Each part is optional, so this matches on a line of any kind, if only with an empty prefix.
    // "> ## Plan" loses "> ## " and "- [x] ship" loses "- [x] ", while "#tag" stays whole, as a
    // heading needs a space after its signs.
    RE2 block_prefix{R"re(^[ \t]*(?:>[ \t]*)*(?:#{1,6}[ \t]+|(?:[-+*]|[0-9]{1,3}[.)])[ \t]+(?:\[[ xX]\][ \t]+)?)?)re"};
    RE2 board_link{R"re(@board\[[^\]\n]+\]\(([^)\n]+)\))re"};
    RE2 tag_link{R"re(!?#\[[^\]\n]+\]\(([^)\n]*)\))re"};
    RE2 image{R"re(!\[([^\]\n]*)\])re" PV_LINK_DEST};
    RE2 link{R"re(\[([^\[\]\n]*)\])re" PV_LINK_DEST};
    RE2 autolink{R"re(<((?:https?://|mailto:)[^<> \t\n]+)>)re"};
    RE2 html_tag{R"re(</?[A-Za-z][^<>\n]*>)re"};
    RE2 space_entity{R"re(&nbsp;|&#x20;|&#32;)re"};
    // A single "~" and underscores are left out, so "~5" and "snake_case" come through unchanged.
    RE2 emphasis{R"re([*`]+|~~+)re"};
    RE2 mention{R"re((^|[^0-9A-Za-z_])@([0-9A-Za-z_-]+))re"};
};
#undef PV_LINK_DEST

Patterns const& patterns() {
    // A local static is initialised once even when threads race for it, and a const RE2 can be
    // matched from several threads at once.
    static Patterns const p;
    return p;
}

// The capture groups of one match: [0] the whole match; an empty view with a null data pointer for
// a group that took no part.
using Groups = std::vector<std::string_view>;

// Replaces every non-overlapping match, left to right, with what `replace` makes of its groups.
std::string replace_all(std::string_view text, RE2 const& re, std::function<std::string(Groups const&)> const& replace) {
    int const n = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
    Groups groups(static_cast<std::size_t>(n));
    re2::StringPiece const whole(text.data(), text.size());
    std::string out;
    std::size_t pos = 0, copied = 0;
    while (pos <= text.size()) {
        // The search gets the whole text and a start position, not the remaining part, so "^"
        // still means the true start of the text after the first match.
        if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, pieces.data(), n)) break;
        for (std::size_t i = 0; i < pieces.size(); ++i) groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
        auto const start = static_cast<std::size_t>(groups[0].data() - text.data());
        auto const end = start + groups[0].size();
        out.append(text.substr(copied, start - copied));
        out += replace(groups);
        copied = end;
        // Without a step forward the same place would match for ever. The step covers a whole
        // UTF-8 sequence, so no character is split.
        if (end == start) {
            // an empty match: the next character is copied as it is
            if (end >= text.size()) break;
            std::size_t next = end + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0u) == 0x80u) ++next;
            out.append(text.substr(end, next - end));
            copied = pos = next;
        } else {
            pos = end;
        }
    }
    if (copied < text.size()) out.append(text.substr(copied));
    return out;
}

std::string replace_with_group(std::string_view text, RE2 const& re, int group) {
    return replace_all(text, re, [group](Groups const& g) { return std::string(g[static_cast<std::size_t>(group)]); });
}

// U+E05B, the tagged form of "[", takes the three-byte branch and becomes EE 81 9B; next_char
// reads those bytes back to the same value.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The next character of valid UTF-8 at `i`, and its width in bytes.
std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t i) {
    auto const b = static_cast<unsigned char>(s[i]);
    // Bytes missing from a sequence at the end count as 0, and the width is held to what is left,
    // so a caller that adds the width does not pass the end. A stray continuation byte gives
    // U+FFFD with width 1. `i` must be below s.size().
    auto cont = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3Fu : 0u; };
    if (b < 0x80) return {b, 1};
    if (b >= 0xF0) return {((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), std::min<std::size_t>(4, s.size() - i)};
    if (b >= 0xE0) return {((b & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), std::min<std::size_t>(3, s.size() - i)};
    if (b >= 0xC0) return {((b & 0x1Fu) << 6) | cont(1), std::min<std::size_t>(2, s.size() - i)};
    return {0xFFFD, 1};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The lines are views into `text`, which must outlive them. Empty lines are kept, and a text with
// n line breaks gives n + 1 lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto const nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// `from` must not be empty: the position moves on by its length only.
std::string replace_text(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto const at = text.find(from, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out += to;
        pos = at + from.size();
    }
    out.append(text, pos);
    return out;
}

}  // namespace

std::string untag_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto const [c, width] = next_char(text, i);
        if (c >= 0xE021 && c <= 0xE07E) out += static_cast<char>(c - 0xE000);
        else out.append(text.substr(i, width));
        i += width;
    }
    return out;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < text.size();) {
        auto const [c, width] = next_char(text, i);
        if (is_white_space(c)) {
            gap = true;
        } else {
            // The space is written only once a further word is found, so none stands at the start
            // or the end.
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out.append(text.substr(i, width));
        }
        i += width;
    }
    return out;
}

std::string cut_title(std::string_view text) {
    auto const cut = truncate_chars(text, kTitleCapUtf16);
    auto const trimmed = text::trim_white_space(cut);
    if (trimmed.empty()) return {};
    // `trimmed` must be a view into `cut`, as its end is found by pointer difference. White space
    // in front is kept: with "  ab " the offset 2 and the size 2 give the first 4 bytes.
    auto const end = static_cast<std::size_t>(trimmed.data() - cut.data()) + trimmed.size();
    return cut.substr(0, end);
}

// The steps up to the loop over the lines work while line breaks are still there. The later ones
// see one joined line, so a link whose label ran over two lines is still found.
TitleCandidate make_chat_title(std::string_view input) {
    auto const& p = patterns();
    TitleCandidate out;
    std::string text(input.substr(0, std::min(input.size(), input.find("<attached-context>"))));
    text = strip_file_markers(text);
    // The pairs go first; otherwise each "\r\n" would become two line breaks.
    text = replace_text(replace_text(std::move(text), "\r\n", "\n"), "\r", "\n");
    // Runs before the escapes are tagged, because this pattern accepts "\[\[" itself. "[[page|the
    // page]]" gives "the page"; without a label the second group has a null pointer and the target
    // "page" is used.
    text = replace_all(text, p.wiki_link, [](Groups const& g) { return std::string(g[2].data() ? g[2] : g[1]); });
    // "\*" becomes U+E02A here, is passed over by the emphasis step and ends as a plain "*".
    text = replace_all(text, p.escape, [](Groups const& g) {
        std::string tagged;
        append_utf8(tagged, 0xE000 + static_cast<unsigned char>(g[1][0]));
        return tagged;
    });
    std::string joined;
    bool first = true;
    for (auto line : split_lines(text)) {
        re2::StringPiece const piece(line.data(), line.size());
        // Only the fence line itself goes; the code between fences stays as text. Rules are tested
        // before the block prefix, which would take "- - -" for a list item and leave "- -".
        if (RE2::PartialMatch(piece, p.fence) || RE2::PartialMatch(piece, p.rule)) continue;
        re2::StringPiece prefix;
        if (p.block_prefix.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, &prefix, 1) &&
            !prefix.empty())
            line.remove_prefix(static_cast<std::size_t>(prefix.data() - line.data()) + prefix.size());
        if (!first) joined += ' ';
        joined.append(line);
        first = false;
    }
    // Board and tag links keep what stands in the parentheses. They go before p.link, which
    // matches their bracket part too and would keep the label instead.
    text = replace_with_group(joined, p.board_link, 1);
    text = replace_with_group(text, p.tag_link, 1);
    // Also before p.link, which would turn "![alt](src)" into "!alt". An image inside a link
    // leaves "[](url)", and the link step then reduces that to nothing.
    text = replace_all(text, p.image, [&](Groups const& g) {
        out.labels.push_back(collapse_whitespace(untag_text(g[1])));
        return std::string();
    });
    text = replace_with_group(text, p.link, 1);
    // Must precede html_tag, which also matches a web address in angle brackets and would blank
    // it.
    text = replace_with_group(text, p.autolink, 1);
    // A space and not nothing, so that "one<br>two" keeps its words apart.
    text = replace_all(text, p.html_tag, [](Groups const&) { return std::string(" "); });
    text = replace_all(text, p.space_entity, [](Groups const&) { return std::string(" "); });
    text = replace_all(text, p.emphasis, [](Groups const&) { return std::string(); });
    text = collapse_whitespace(untag_text(text));
    // Comes after untag_text so that a name with an escaped underscore is whole again:
    // "@build\_bot" and "@build_bot" both give "@build bot". In "a@b_c" a letter stands before the
    // sign, so it is left alone.
    text = replace_all(text, p.mention, [](Groups const& g) {
        std::string name(g[2]);
        std::replace(name.begin(), name.end(), '_', ' ');
        return std::string(g[1]) + "@" + name;
    });
    out.title = std::move(text);
    return out;
}

// The loop stops at the first user message that leaves text, so the fallback can come only from
// messages before it. It is worked out even when text follows, because the end compares `current`
// with it.
std::optional<std::string> next_chat_title(std::string_view current, std::vector<json::Value> const& messages) {
    std::string title, fallback;
    for (auto const& message : messages) {
        auto const* role = json::member(message, "role");
        if (!role || !role->is_string() || role->get_ref<std::string const&>() != "user") continue;
        auto candidate = make_chat_title(json::text_or_empty(message, "content"));
        if (!candidate.title.empty()) {
            title = cut_title(candidate.title);
            break;
        }
        // A message whose labels were all empty leaves the fallback open for the next one.
        if (!fallback.empty()) continue;
        std::vector<std::string> labels = std::move(candidate.labels);
        if (auto const* refs = json::member(message, "context_refs"); refs && refs->is_array())
            for (auto const& ref : *refs) labels.push_back(collapse_whitespace(json::text_or_empty(ref, "label")));
        std::vector<std::string> taken;
        // The first of equal labels keeps its place: "a.png", "", "a.png", "plan" give "a.png,
        // plan".
        for (auto& label : labels)
            if (!label.empty() && std::find(taken.begin(), taken.end(), label) == taken.end()) taken.push_back(std::move(label));
        std::string joined;
        for (std::size_t i = 0; i < taken.size(); ++i) joined += (i ? ", " : "") + taken[i];
        fallback = cut_title(joined);
    }
    if (title.empty()) title = fallback;
    if (title.empty() || title == current) return std::nullopt;
    // A chat titled "a.png" from its first image gets the text title later, since the same
    // fallback is computed again and equals `current`. A different title stays.
    if (current.empty() || current == fallback) return title;
    return std::nullopt;
}

}  // namespace palvenor::agent
