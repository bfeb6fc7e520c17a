#pragma once
// git's unified diff of a task's work, cut into one section per file: each file's path, its added and
// removed line counts and whether git called it binary, and the diff text a changes record keeps,
// within fixed size limits. Also the task-key matching that finds a task's work by its card key (such
// as ABC-123) in branch names, history file names and commit subjects. Pure text work, any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace palvenor::agent {

// One file of a diff.
struct ChangedFile {
    std::string path;  // the new path of a renamed file, as the diff prints it
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    bool binary = false;  // git printed "Binary files " for it
    bool cut = false;     // its changed lines were left out of the kept text
    bool operator==(ChangedFile const&) const = default;
};

// What a task changed in one repository and where that was found.
struct ChangesRecord {
    std::string source;    // "worktree", "landed", "branch" or "commits"
    std::string branch;
    std::string base;      // the main checkout's branch; empty for "commits"
    std::string base_sha;  // the older end
    std::string head_sha;  // the newer end; empty for "worktree" (the working files)
    std::string diff;      // the kept diff text
    std::vector<ChangedFile> files;
    std::uint64_t earlier = 0;
    bool operator==(ChangesRecord const&) const = default;
};

json::Value changed_file_json(ChangedFile const& file);
// "source", "branch", "base", "base_sha", "head_sha", "diff", "files", "earlier", in this order.
json::Value changes_record_json(ChangesRecord const& record);

struct DiffLimits {
    std::size_t section = 0x80000;   // a longer file section is cut
    std::size_t kept = 0x400000;     // a section that would bring the kept text past this is cut
    std::size_t reserve = 4'198'400; // the most the whole-text form reserves at once
};

// Reads a diff as git writes it, in pieces of any size: memory holds the kept text (the current
// section at its end while it may still be kept), the section's header lines and the current line's
// start. Counts and the binary flag cover whole sections, cut or not. The header lines of a cut section
// are kept only while they fit the kept text's limit; the file is listed either way. `reserve` bytes
// of the kept text's room (at most the limits' `reserve`) are taken at once.
class DiffParser {
public:
    explicit DiffParser(DiffLimits limits = {}, std::size_t reserve = 0);
    void feed(std::string_view piece);
    // Ends the last line and section; the parser is spent afterwards.
    void finish();
    std::string take_diff();
    std::vector<ChangedFile> take_files() { return std::move(m_files); }
    // Whether any section has begun yet.
    bool empty() const { return m_files.empty() && !m_in_section; }

private:
    std::size_t body_lines(std::string_view piece);
    void bytes(std::string_view part, bool ends_line);
    void line_bytes(std::string_view part);
    void end_line();
    void begin_section();
    void end_section();

    DiffLimits m_limits;
    std::string m_kept;
    std::vector<ChangedFile> m_files;
    // The current line.
    std::string m_line;          // header lines whole; body lines only their first bytes
    bool m_classified = false;   // whether the line's first bytes were looked at
    // The current section.
    bool m_in_section = false;
    bool m_holding = false;      // it may still be kept whole: its bytes end the kept text
    std::size_t m_section_start = 0;  // where it starts in the kept text
    std::size_t m_section_size = 0;
    std::string m_header;        // its lines before the first "@@" line, each ending "\n"
    bool m_header_fits = true;
    bool m_hunks = false;        // its first "@@" line has passed
    bool m_first_line = true;
    std::string m_first;         // its first line
    bool m_path_found = false;
    bool m_has_old_path = false;
    std::string m_old_path;
    ChangedFile m_file;
};

// The record with the diff's kept text and files; `earlier` 0.
ChangesRecord parse_unified_diff(std::string source, std::string branch, std::string base, std::string base_sha,
                                 std::string head_sha, std::string_view diff, DiffLimits const& limits = {});
// The same record from a diff that was fed into `parser` as it streamed in; the parser is finished.
ChangesRecord parse_unified_diff(std::string source, std::string branch, std::string base, std::string base_sha,
                                 std::string head_sha, DiffParser& parser);

// Whether `text` names the task key: compared with ASCII letters in small case and "/" as "-", an
// occurrence counts when no ASCII letter or digit touches it on either side. An empty key names nothing.
bool mentions_key(std::string_view text, std::string_view key);

// The task keys in a branch or worktree folder name: neighbouring pieces (split at "-", "/", "_" and
// ".") of letters-and-digits starting with a letter, then digits, as "ABC-123", in order.
std::vector<std::string> branch_task_keys(std::string_view name);

}  // namespace palvenor::agent
