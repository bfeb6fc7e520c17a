/*
 * Cuts git's unified diff into one section per file as the text arrives, and matches task keys in
 * names and subjects. Text goes to bytes, which holds a line's start until it can tell a new
 * section from the rest, or, inside hunks, to body_lines, which takes many whole lines at once.
 * Both pass their bytes to line_bytes, which builds the kept text within the limits, while
 * end_line reads paths and counts. A section is listed only when end_section closes it, so finish
 * has to run before the text and files are taken.
 */
#include "helper/agent-host/src/changes/diff.h"

#include <algorithm>

#include "platform/text.h"

namespace palvenor::agent {

namespace {

constexpr std::string_view kSectionStart = "diff --git ";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The line without its "\n" and a "\r" right before it.
std::string_view bare_line(std::string_view line) {
    // The "\n" has to go first: in "text\r\n" the "\r" is the last character only after that.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// ASCII capitals in small case and every "/" as "-".
std::string key_form(std::string_view text) {
    auto out = text::ascii_lower(text);
    std::replace(out.begin(), out.end(), '/', '-');
    return out;
}

}  // namespace

json::Value changed_file_json(ChangedFile const& file) {
    json::Value out = json::Value::object();
    out["path"] = file.path;
    out["added"] = file.added;
    out["removed"] = file.removed;
    out["binary"] = file.binary;
    out["cut"] = file.cut;
    return out;
}

json::Value changes_record_json(ChangesRecord const& record) {
    json::Value out = json::Value::object();
    out["source"] = record.source;
    out["branch"] = record.branch;
    out["base"] = record.base;
    out["base_sha"] = record.base_sha;
    out["head_sha"] = record.head_sha;
    out["diff"] = record.diff;
    // Starting from an array makes a record without files give an empty list here.
    json::Value files = json::Value::array();
    for (auto const& file : record.files) files.push_back(changed_file_json(file));
    out["files"] = std::move(files);
    out["earlier"] = record.earlier;
    return out;
}

DiffParser::DiffParser(DiffLimits limits, std::size_t reserve) : m_limits(limits) {
    // The caller's wish is capped by the limits, so a very long diff does not take more room ahead
    // than the kept text can use.
    if (reserve > 0) m_kept.reserve(std::min(reserve, m_limits.reserve));
}

void DiffParser::feed(std::string_view piece) {
    while (!piece.empty()) {
        // The quick way is open only at the start of a line within hunks. With part of a line
        // already held in m_line, the piece begins in the middle of that line and its first byte
        // must not be read as a "+" or "-" mark.
        if (m_in_section && m_hunks && !m_classified && m_line.empty()) {
            piece.remove_prefix(body_lines(piece));
            if (piece.empty()) return;
        }
        auto const nl = piece.find('\n');
        auto const n = nl == std::string_view::npos ? piece.size() : nl + 1;
        bytes(piece.substr(0, n), nl != std::string_view::npos);
        piece.remove_prefix(n);
    }
}

std::string DiffParser::take_diff() {
    // Room taken ahead for a long diff is given back when the kept text stayed short.
    if (m_kept.size() < m_kept.capacity() / 2) m_kept.shrink_to_fit();
    return std::move(m_kept);
}

void DiffParser::finish() {
    // A last line without "\n" is still waiting in m_line and not yet counted. It is ended here,
    // before its section is closed.
    if (m_classified || !m_line.empty()) bytes({}, true);
    end_section();
}

// The whole lines at the start of `piece` within a section's hunks, up to the first that may start a
// new section or does not end in `piece`: counted and held (or dropped) together. The bytes taken.
std::size_t DiffParser::body_lines(std::string_view piece) {
    std::size_t at = 0;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    while (at < piece.size()) {
        auto const rest = piece.substr(at);
        // Lines of a hunk start with a space, "+", "-", "\" or "@", so a "d" can only be a new
        // section. When fewer bytes are left than the mark has, the line is left to bytes, which
        // can wait for the next piece.
        if (rest.front() == kSectionStart.front() &&
            (rest.size() < kSectionStart.size() || rest.starts_with(kSectionStart)))
            break;
        auto const nl = rest.find('\n');
        if (nl == std::string_view::npos) break;
        if (rest.front() == '+') ++added;
        else if (rest.front() == '-') ++removed;
        at += nl + 1;
    }
    m_file.added += added;
    m_file.removed += removed;
    // The lines are added in one call, so the limits are checked once for the whole run. The
    // outcome is the same as line by line, since a section that passes a limit loses all its text
    // anyway.
    line_bytes(piece.substr(0, at));
    return at;
}

// A line is looked at once its first bytes can tell whether it starts a section. Header lines are held
// whole (their text gives the path); of a body line only its first bytes are held.
void DiffParser::bytes(std::string_view part, bool ends_line) {
    bool const whole = m_in_section && !m_hunks;
    if (!m_classified) {
        // An unclassified line never holds as many bytes as the mark has, so the subtraction
        // cannot wrap. If a piece ends after "diff --g", those 8 bytes wait in m_line and the next
        // piece gives the missing 3.
        auto const take = std::min(part.size(), kSectionStart.size() - m_line.size());
        m_line.append(part.substr(0, take));
        part.remove_prefix(take);
        if (m_line.size() < kSectionStart.size() && !ends_line) return;
        if (std::string_view(m_line).starts_with(kSectionStart)) {
            // The old section is closed first, because closing may still add a line end or its
            // header to the kept text, and the new section starts where that text then ends.
            end_section();
            begin_section();
        }
        m_classified = true;
        // The held first bytes count towards the section only now, once it is known which section
        // they belong to.
        line_bytes(m_line);
        if (m_in_section && !m_hunks && !part.empty()) m_line.append(part);
    } else if (whole) {
        m_line.append(part);
    }
    line_bytes(part);
    if (ends_line) end_line();
}

// A section's bytes go straight onto the kept text while it may still be kept whole; once it cannot,
// they are taken off again.
void DiffParser::line_bytes(std::string_view part) {
    if (!m_in_section || part.empty()) return;
    m_section_size += part.size();
    if (!m_holding) return;
    // With the default limits, a section of 200,000 bytes starting at 4,000,000 would end at
    // 4,200,000, past 4,194,304, and is cut although it is far below the section limit of 524,288.
    if (m_section_size > m_limits.section || m_section_start + m_section_size > m_limits.kept) {
        m_holding = false;
        // Only this section's bytes are taken off; the sections before it stay as they were.
        m_kept.resize(m_section_start);
        return;
    }
    m_kept.append(part);
}

void DiffParser::end_line() {
    m_classified = false;
    if (m_in_section) {
        auto const line = bare_line(m_line);
        if (!m_hunks) {
            if (m_first_line) {
                m_first = line;
                m_first_line = false;
            }
            if (line.starts_with("@@")) {
                // From here on "+" and "-" lines are counted and paths are no longer looked for. A
                // removed line with the text "-- a/x" is printed as "--- a/x" and must not be
                // taken for a path.
                m_hunks = true;
            } else {
                if (!m_path_found) {
                    // A deleted file has "+++ /dev/null" here, which does not match, so its path
                    // comes from the "--- a/" line when the section ends.
                    if (line.starts_with("+++ b/")) {
                        m_file.path = line.substr(6);
                        m_path_found = true;
                    } else if (line.starts_with("rename to ")) {
                        m_file.path = line.substr(10);
                        m_path_found = true;
                    } else if (line.starts_with("--- a/")) {
                        m_old_path = line.substr(6);
                        m_has_old_path = true;
                    }
                }
                if (line.starts_with("Binary files ")) m_file.binary = true;
                if (m_header_fits) {
                    if (m_header.size() + line.size() + 1 > m_limits.kept) {
                        m_header_fits = false;
                        // The swap gives the memory back, which clear would not have to do.
                        std::string().swap(m_header);
                    } else {
                        m_header.append(line);
                        m_header.push_back('\n');
                    }
                }
            }
        } else if (!line.starts_with("@@")) {
            if (line.starts_with('+')) ++m_file.added;
            else if (line.starts_with('-')) ++m_file.removed;
        }
    }
    m_line.clear();
}

void DiffParser::begin_section() {
    m_in_section = true;
    m_holding = true;
    m_section_start = m_kept.size();
    m_section_size = 0;
    m_header.clear();
    m_header_fits = true;
    m_hunks = false;
    m_first_line = true;
    m_first.clear();
    m_path_found = false;
    m_has_old_path = false;
    m_old_path.clear();
    m_file = ChangedFile{};
}

void DiffParser::end_section() {
    if (!m_in_section) return;
    // Without a new path the old one serves, as for a deleted file. A binary or mode-only change
    // has neither line, so the text after the last " b/" of the first line is used: "diff --git
    // a/x.png b/x.png" gives "x.png".
    if (!m_path_found) {
        if (m_has_old_path) {
            m_file.path = std::move(m_old_path);
        } else if (auto const at = m_first.rfind(" b/"); at != std::string::npos) {
            m_file.path = m_first.substr(at + 3);
        }
    }
    if (m_holding) {
        // Each kept section ends with a line end, so that the next "diff --git " starts on its own
        // line. The size check comes first because back() needs a text that is not empty.
        if (m_kept.size() == m_section_start || m_kept.back() != '\n') m_kept.push_back('\n');
    } else {
        m_file.cut = true;
        // The section's own bytes are already off the kept text, so the header lines take their
        // place. If even these do not fit, the file shows up in the list alone.
        if (m_header_fits && m_kept.size() + m_header.size() <= m_limits.kept) m_kept += m_header;
    }
    m_files.push_back(std::move(m_file));
    m_file = ChangedFile{};
    m_header.clear();
    m_in_section = false;
}

ChangesRecord parse_unified_diff(std::string source, std::string branch, std::string base, std::string base_sha,
                                 std::string head_sha, std::string_view diff, DiffLimits const& limits) {
    DiffParser parser(limits, diff.size());
    parser.feed(diff);
    return parse_unified_diff(std::move(source), std::move(branch), std::move(base), std::move(base_sha),
                              std::move(head_sha), parser);
}

ChangesRecord parse_unified_diff(std::string source, std::string branch, std::string base, std::string base_sha,
                                 std::string head_sha, DiffParser& parser) {
    // This closes the last section; without it that file would be missing from the list.
    parser.finish();
    return ChangesRecord{.source = std::move(source),
                         .branch = std::move(branch),
                         .base = std::move(base),
                         .base_sha = std::move(base_sha),
                         .head_sha = std::move(head_sha),
                         .diff = parser.take_diff(),
                         .files = parser.take_files(),
                         .earlier = 0};
}

bool mentions_key(std::string_view text, std::string_view key) {
    auto const t = key_form(text);
    auto const k = key_form(key);
    // An empty key would be found at every position without moving the search on, so the loop
    // might not end.
    if (k.empty()) return false;
    for (std::size_t at = t.find(k); at != std::string::npos; at = t.find(k, at)) {
        auto const end = at + k.size();
        // For the key "ABC-12", "feature/abc-123" does not count because "3" follows, while
        // "abc/12_fix" does: "/" was turned into "-" and "_" is neither letter nor digit.
        bool const before = at == 0 || !ascii_alnum(t[at - 1]);
        bool const after = end == t.size() || !ascii_alnum(t[end]);
        if (before && after) return true;
        at = end;
    }
    return false;
}

std::vector<std::string> branch_task_keys(std::string_view name) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        // The step at i == size closes the last piece. Two separators in a row give an empty
        // piece, so "abc--12" holds no key.
        if (i == name.size() || name[i] == '-' || name[i] == '/' || name[i] == '_' || name[i] == '.') {
            pieces.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<std::string> keys;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto const first = pieces[i];
        auto const second = pieces[i + 1];
        // "feature/abc-123-fix" gives the pieces feature, abc, 123 and fix, and only abc with 123
        // passes both checks, as "ABC-123". A key that stands twice in the name is returned twice.
        if (first.empty() || !ascii_letter(first[0]) || !std::ranges::all_of(first, ascii_alnum)) continue;
        if (second.empty() || !std::ranges::all_of(second, ascii_digit)) continue;
        std::string key(first);
        key += '-';
        key += second;
        for (auto& c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace palvenor::agent
